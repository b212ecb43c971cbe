/*
 * Supplies a table of XML documents that must be refused, each with a near twin that must be read,
 * for tests that run the same cases through more than one reader. The documents are built around
 * one small valid document, so the expected error positions follow from its fixed length. Changing
 * that skeleton shifts most of the columns quoted in the messages.
 */
#pragma once
// Documents that only a conforming XML 1.0 parser refuses, each beside a twin that differs only
// in the fault and reads. Every document suits both the card reader and the strict reader of the
// library's information (an `apiLecVitale` element is skipped in a card).
#include <string>
#include <vector>

namespace vitale_test {

// One case. The twin shows that a refusal comes from the fault itself and not from something else
// in the document.
struct NotWellFormed {
    const char* what;
    // Held as std::string because some documents contain NUL characters, which would end a C
    // string early.
    std::string bad;
    std::string good;
    /// A part of the parser's message for `bad`.
    const char* reason;
};

// Returns a fresh list on each call. Documents with a NUL use the `s` suffix, which keeps the full
// length of the literal; without it "\0<j/>" would be taken as empty and the fault would vanish.
inline std::vector<NotWellFormed> notWellFormedDocuments() {
    using namespace std::string_literals;
    // Attributes start after 16 characters and children after 40 if there are no attributes.
    // Columns in the messages count from 1, so in "<tableHab>a\x01z" the control character has 40
    // + 10 + 1 characters before it and is reported at column 52.
    auto api = [](const std::string& attributes, const std::string& children = {}) {
        return "<i><apiLecVitale" + attributes + "><version>6.10</version>" + children +
               "</apiLecVitale></i>";
    };
    // The plain document is 59 characters long, so whatever is appended to it starts at column 60.
    const std::string doc = api("");
    // The reported place is where the parser gives up, not always where the fault begins: for
    // "]]>" it is the closing '>', and for "--" in a comment the character after the second dash.
    // NULs after the root are accepted when nothing else follows; with other content behind them,
    // the first NUL is reported at column 60. The version cases carry a message of their own
    // without a position, and any 1.x with a digit after the point, such as 1.1, is read.
    return {
        {"control character in text", api("", "<tableHab>a\x01z</tableHab>"),
         api("", "<tableHab>a\tz</tableHab>"),
         "not well-formed (invalid token) at line 1, column 52"},
        {"control character in an attribute", api(" tableHab='a\x1Fz'"), api(" tableHab='a z'"),
         "not well-formed (invalid token) at line 1, column 29"},
        {"control character in a comment", "<!-- \x08 -->" + doc, "<!-- \r\n -->" + doc,
         "not well-formed (invalid token) at line 1, column 6"},
        {"U+FFFE in text", api("", "<tableHab>\xEF\xBF\xBE</tableHab>"),
         api("", "<tableHab>\xEF\xBF\xBD</tableHab>"),
         "not well-formed (invalid token) at line 1, column 51"},
        {"U+FFFF in an attribute", api(" tableHab='\xEF\xBF\xBF'"), api(" tableHab='\xEF\xBF\xBD'"),
         "not well-formed (invalid token) at line 1, column 28"},
        {"repeated attribute", api(" tableHab='a' tableHab='b'"),
         api(" tableHab='a' tableLibVitale='b'"), "duplicate attribute at line 1, column 31"},
        {"]]> in text", api("", "<tableHab>a]]>z</tableHab>"),
         api("", "<tableHab>a]]&gt;z<![CDATA[]]]]><![CDATA[>]]></tableHab>"),
         "not well-formed (invalid token) at line 1, column 54"},
        {"< in an attribute value", api(" tableHab='a<z'"), api(" tableHab='a&lt;z>'"),
         "not well-formed (invalid token) at line 1, column 29"},
        {"-- inside a comment", doc + "<!-- a -- z -->", doc + "<!-- a - z -->",
         "not well-formed (invalid token) at line 1, column 69"},
        {"comment ending in --->", api("", "<!-- a --->"), api("", "<!-- a -->"),
         "not well-formed (invalid token) at line 1, column 50"},
        {"declaration after a comment", "<!-- c --><?xml version='1.0'?>" + doc,
         "<?xml version='1.0'?><!-- c -->" + doc,
         "XML or text declaration not at start of entity at line 1, column 11"},
        {"declaration after a blank", " <?xml version='1.0'?>" + doc,
         "<?xml version='1.0'?> " + doc,
         "XML or text declaration not at start of entity at line 1, column 2"},
        {"declaration inside the root", api("", "<?xml version='1.0'?>"), api("", "<?xmlx y?>"),
         "XML or text declaration not at start of entity at line 1, column 41"},
        {"declaration in capitals", "<?XML version='1.0'?>" + doc, "<?xml version='1.0'?>" + doc,
         "not well-formed (invalid token) at line 1, column 6"},
        {"version 9.9", "<?xml version=\"9.9\" encoding=\"UTF-8\"?>" + doc,
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + doc, "XML version \"9.9\" is not 1.x"},
        {"version 1.", "<?xml version='1.'?>" + doc, "<?xml version='1.1'?>" + doc,
         "XML version \"1.\" is not 1.x"},
        {"declaration without a version", "<?xml encoding='UTF-8'?>" + doc,
         "<?xml version='1.0' encoding='UTF-8' standalone='yes' ?>" + doc,
         "XML declaration not well-formed at line 1, column 7"},
        {"declaration out of order", "<?xml encoding='UTF-8' version='1.0'?>" + doc,
         "<?xml version = '1.0'\tencoding='UTF-8'?>" + doc,
         "XML declaration not well-formed at line 1, column 7"},
        {"second root after a NUL", doc + "\0<j/>"s, doc + "\0\0\0"s,
         "not well-formed (invalid token) at line 1, column 60"},
        {"text after a NUL", doc + "\0\0z"s, doc + "\0"s,
         "not well-formed (invalid token) at line 1, column 60"},
    };
}

}  // namespace vitale_test
