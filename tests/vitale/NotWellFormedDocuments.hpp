#pragma once
// Documents that only a conforming XML 1.0 parser refuses, each beside a twin that differs only
// in the fault and reads. Every document suits both the card reader and the strict reader of the
// library's information (an `apiLecVitale` element is skipped in a card).
#include <string>
#include <vector>

namespace vitale_test {

struct NotWellFormed {
    const char* what;
    std::string bad;
    std::string good;
    /// A part of the parser's message for `bad`.
    const char* reason;
};

inline std::vector<NotWellFormed> notWellFormedDocuments() {
    using namespace std::string_literals;
    auto api = [](const std::string& attributes, const std::string& children = {}) {
        return "<i><apiLecVitale" + attributes + "><version>6.10</version>" + children +
               "</apiLecVitale></i>";
    };
    const std::string doc = api("");
    return {
        {"control character in text", api("", "<tableHab>a\x01z</tableHab>"),
         api("", "<tableHab>a\tz</tableHab>"), "U+0001"},
        {"control character in an attribute", api(" tableHab='a\x1Fz'"), api(" tableHab='a z'"),
         "U+001F"},
        {"control character in a comment", "<!-- \x08 -->" + doc, "<!-- \r\n -->" + doc, "U+0008"},
        {"U+FFFE in text", api("", "<tableHab>\xEF\xBF\xBE</tableHab>"),
         api("", "<tableHab>\xEF\xBF\xBD</tableHab>"), "U+FFFE"},
        {"U+FFFF in an attribute", api(" tableHab='\xEF\xBF\xBF'"), api(" tableHab='\xEF\xBF\xBD'"),
         "U+FFFF"},
        {"repeated attribute", api(" tableHab='a' tableHab='b'"),
         api(" tableHab='a' tableLibVitale='b'"), "attribute \"tableHab\" repeated"},
        {"]]> in text", api("", "<tableHab>a]]>z</tableHab>"),
         api("", "<tableHab>a]]&gt;z<![CDATA[]]]]><![CDATA[>]]></tableHab>"), "\"]]>\" in text"},
        {"< in an attribute value", api(" tableHab='a<z'"), api(" tableHab='a&lt;z>'"),
         "\"<\" in the value of attribute \"tableHab\""},
        {"-- inside a comment", doc + "<!-- a -- z -->", doc + "<!-- a - z -->", "\"--\""},
        {"comment ending in --->", api("", "<!-- a --->"), api("", "<!-- a -->"), "\"--\""},
        {"declaration after a comment", "<!-- c --><?xml version='1.0'?>" + doc,
         "<?xml version='1.0'?><!-- c -->" + doc, "XML declaration anywhere but at the start"},
        {"declaration after a blank", " <?xml version='1.0'?>" + doc,
         "<?xml version='1.0'?> " + doc, "XML declaration anywhere but at the start"},
        {"declaration inside the root", api("", "<?xml version='1.0'?>"), api("", "<?xmlx y?>"),
         "XML declaration anywhere but at the start"},
        {"declaration in capitals", "<?XML version='1.0'?>" + doc, "<?xml version='1.0'?>" + doc,
         "malformed XML declaration"},
        {"version 9.9", "<?xml version=\"9.9\" encoding=\"UTF-8\"?>" + doc,
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + doc, "XML version \"9.9\" is not 1.x"},
        {"version 1.", "<?xml version='1.'?>" + doc, "<?xml version='1.1'?>" + doc,
         "XML version \"1.\" is not 1.x"},
        {"declaration without a version", "<?xml encoding='UTF-8'?>" + doc,
         "<?xml version='1.0' encoding='UTF-8' standalone='yes' ?>" + doc,
         "malformed XML declaration"},
        {"declaration out of order", "<?xml encoding='UTF-8' version='1.0'?>" + doc,
         "<?xml version = '1.0'\tencoding='UTF-8'?>" + doc, "malformed XML declaration"},
        {"second root after a NUL", doc + "\0<j/>"s, doc + "\0\0\0"s, "after a NUL"},
        {"text after a NUL", doc + "\0\0z"s, doc + "\0"s, "after a NUL"},
    };
}

}  // namespace vitale_test
