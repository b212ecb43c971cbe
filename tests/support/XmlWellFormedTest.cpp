// The reader's well-formedness check (Expat with the reader's rules): fixed verdicts on a table of
// documents, one refused document for each rule, and mutations of the test cards judged as a
// bare Expat parse of their bytes judges them.
#include <expat.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/Encoding.hpp"
#include "support/XmlMapping.hpp"
#include "vitale/NotWellFormedDocuments.hpp"

using namespace mivora::support;
using namespace std::string_literals;

namespace {

std::span<const std::uint8_t> bytesOf(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

/// The document as the reader takes it: without the NULs the library leaves after it (whole
/// code units of a UTF-16 document, and an odd one).
std::string withoutTrailingNuls(std::string doc) {
    const auto b = bytesOf(doc);
    const bool wide =
        b.size() >= 2 && ((b[0] == 0xFF && b[1] == 0xFE) || (b[0] == 0xFE && b[1] == 0xFF) ||
                          (b[0] == '<' && b[1] == 0) || (b[0] == 0 && b[1] == '<'));
    if (!wide) return doc.substr(0, doc.find_last_not_of('\0') + 1);
    if (doc.size() % 2 == 1 && doc.back() == '\0') doc.pop_back();
    while (doc.size() >= 2 && doc[doc.size() - 1] == '\0' && doc[doc.size() - 2] == '\0')
        doc.resize(doc.size() - 2);
    return doc;
}

/// The encoding a document's declaration names, read as the bytes stand (8-bit documents).
std::optional<std::string> declaredName(std::string_view doc) {
    if (!doc.starts_with("<?xml")) return std::nullopt;
    auto decl = doc.substr(0, doc.find("?>"));
    auto at = decl.find("encoding");
    if (at == std::string_view::npos) return std::nullopt;
    auto q = decl.find_first_of("\"'", at);
    if (q == std::string_view::npos) return std::nullopt;
    auto close = decl.find(decl[q], q + 1);
    if (close == std::string_view::npos) return std::nullopt;
    return std::string(decl.substr(q + 1, close - q - 1));
}

struct Oracle {
    std::string why;  // empty: well formed

    static void abort(void* data, const std::string& why) {
        auto* parser = static_cast<XML_Parser>(data);
        auto* self = static_cast<Oracle*>(XML_GetUserData(parser));
        if (self->why.empty()) self->why = why;
        XML_StopParser(parser, XML_FALSE);
    }
};

/// Single-byte encodings Expat does not know (Windows-1252, say), by the reader's own tables.
int XMLCALL unknownEncoding(void*, const XML_Char* name, XML_Encoding* info) {
    for (int b = 0; b < 256; ++b) {
        const std::uint8_t byte = static_cast<std::uint8_t>(b);
        auto utf8 = toUtf8(std::span(&byte, 1), name);
        if (!utf8) {
            info->map[b] = -1;
            continue;
        }
        const auto* p = reinterpret_cast<const unsigned char*>(utf8->data());
        int cp = p[0];
        if (utf8->size() == 2) cp = ((p[0] & 0x1F) << 6) | (p[1] & 0x3F);
        if (utf8->size() == 3) cp = ((p[0] & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
        if (utf8->size() > 3) return XML_STATUS_ERROR;
        info->map[b] = cp;
    }
    info->data = nullptr;
    info->convert = nullptr;
    info->release = nullptr;
    return XML_STATUS_OK;
}

/// A bare Expat parse of the bytes as they stand, Expat reading their encoding itself, with the
/// reader's two rules that Expat does not have: a
/// reference to an entity other than the predefined ones is refused, since the reader processes
/// no document type (Expat reports those in content to the default handler, and skips them with
/// an external subset); and the version is 1.x. A name the reader knows as an alias of an
/// encoding that Expat knows under another name is handed to Expat as that name.
std::string expatVerdict(const std::string& input) {
    const auto doc = withoutTrailingNuls(input);
    std::optional<std::string> protocol;
    if (auto named = declaredName(doc)) {
        const auto canonical = canonicalEncoding(*named);
        for (const char* known :
             {"UTF-8", "UTF-16", "UTF-16BE", "UTF-16LE", "ISO-8859-1", "US-ASCII"})
            if (canonical == known && canonical != *named) protocol = canonical;
    }
    XML_Parser parser = XML_ParserCreate(protocol ? protocol->c_str() : nullptr);
    Oracle oracle;
    XML_SetUserData(parser, &oracle);
    XML_UseParserAsHandlerArg(parser);
    XML_SetUnknownEncodingHandler(parser, unknownEncoding, nullptr);
    XML_SetCharacterDataHandler(parser, [](void*, const XML_Char*, int) {});
    XML_SetDefaultHandler(parser, [](void* p, const XML_Char* s, int len) {
        if (len > 1 && s[0] == '&' && s[1] != '#') Oracle::abort(p, "entity reference");
    });
    XML_SetSkippedEntityHandler(
        parser, [](void* p, const XML_Char*, int) { Oracle::abort(p, "skipped entity"); });
    XML_SetXmlDeclHandler(parser, [](void* p, const XML_Char* version, const XML_Char*, int) {
        std::string_view v = version ? version : "";
        if (v.size() < 3 || !v.starts_with("1.") ||
            v.find_first_not_of("0123456789", 2) != std::string_view::npos)
            Oracle::abort(p, "version");
    });
    const auto status = XML_Parse(parser, doc.data(), static_cast<int>(doc.size()), XML_TRUE);
    if (status != XML_STATUS_OK && oracle.why.empty())
        oracle.why = XML_ErrorString(XML_GetErrorCode(parser));
    XML_ParserFree(parser);
    return oracle.why;
}

/// The reader's verdict: empty when it parses the document.
std::string readerVerdict(const std::string& doc) {
    try {
        (void)parseXml(bytesOf(doc), {});
        return {};
    } catch (const XmlReadError& e) {
        return e.what();
    }
}

/// The documents of the table: each fault the check must find, each beside what it must let
/// through.
struct Verdict {
    std::string doc;
    bool wellFormed;
};

std::vector<Verdict> table() {
    std::vector<Verdict> docs = {
        // References everywhere, whatever the reader maps.
        {"<c><extension>A & B</extension></c>", false},
        {"<c><extension>A &amp; B</extension></c>", true},
        {"<c><extension>&bogus;</extension></c>", false},
        {"<c><extension a=\"&bogus;\"/></c>", false},
        {"<c><extension a=\"&lt;&#60;&#x3C;\"/></c>", true},
        {"<c><nomUsuel a=\"A & B\">X</nomUsuel></c>", false},
        {"<c><extension>&#0;</extension></c>", false},
        {"<c><extension>&#x10FFFF;&#9;</extension></c>", true},
        {"<c><e>&#x110000;</e></c>", false},
        {"<c><e>&#xD800;</e></c>", false},
        {"<c><e>&#xFFFE;</e></c>", false},
        {"<c><e>&#X41;</e></c>", false},
        {"<c><e>&#;</e></c>", false},
        {"<c><e>&#x;</e></c>", false},
        {"<c><e>&#12a;</e></c>", false},
        {"<c><e>&#0000065;</e></c>", true},
        {"<c><e>&#99999999999999999999;</e></c>", false},
        {"<c><e>&amp</e></c>", false},
        {"<c><e>& amp;</e></c>", false},
        {"<c><e>&1a;</e></c>", false},
        {"<c><e>&a b;</e></c>", false},
        {"<c><listeBenef>A & B<b/></listeBenef></c>", false},
        {"<c>A &amp; B<b/>&quot;&apos;</c>", true},
        // Outside the root element.
        {"<![CDATA[x]]><c/>", false},
        {"<c/><![CDATA[x]]>", false},
        {"<c><![CDATA[<&]]]]></c>", true},
        {"<c><![CDATA[x</c>", false},
        {"&amp;<c/>", false},
        {"<c/>&#32;", false},
        {"<c/> \r\n\t", true},
        {"x<c/>", false},
        {"<c/>x", false},
        {"<c/><d/>", false},
        {"", false},
        {" ", false},
        {"<c>", false},
        {"</c>", false},
        {"<c></c></c>", false},
        {"<!-- c -->", false},
        {"<?pi?>", false},
        // Document type declarations.
        {"<c/><!DOCTYPE c>", false},
        {"<!DOCTYPE c><!DOCTYPE c><c/>", false},
        {"<!DOCTYPE c><c/>", true},
        {"<?xml version='1.0'?><!-- x --><!DOCTYPE c SYSTEM 'c.dtd'><?p?><c/>", true},
        {"<!DOCTYPE c PUBLIC '-//X//Y//EN' \"c.dtd\"><c/>", true},
        {"<!DOCTYPE c PUBLIC '-//X//Y//EN'><c/>", false},
        {"<!DOCTYPE c PUBLIC 'a{b' 'c.dtd'><c/>", false},
        {"<!DOCTYPE c SYSTEM><c/>", false},
        {"<!DOCTYPE><c/>", false},
        {"<!DOCTYPE c [ ]><c/>", true},
        {"<!DOCTYPE c [ <!-- ' --> <?p ]>?> ]><c/>", true},
        {"<!DOCTYPE c [ x ]><c/>", false},
        {"<!DOCTYPE c [ <!ELEMENT c (#PCDATA|a|b)*> <!ELEMENT a EMPTY> <!ELEMENT b ANY> ]><c/>",
         true},
        {"<!DOCTYPE c [ <!ELEMENT c (a,(b|c)*,d?)+> ]><c/>", true},
        {"<!DOCTYPE c [ <!ELEMENT c (a|b,c)> ]><c/>", false},
        {"<!DOCTYPE c [ <!ELEMENT c (#PCDATA|a)> ]><c/>", false},
        {"<!DOCTYPE c [ <!ELEMENT c ( #PCDATA ) > ]><c/>", true},
        {"<!DOCTYPE c [ <!ELEMENT c> ]><c/>", false},
        {"<!DOCTYPE c [ <!ELEMENT c EMPTY ]><c/>", false},
        {"<!DOCTYPE c [ <!ATTLIST c a CDATA #IMPLIED b (x|y) 'x' n NOTATION (p) #REQUIRED> ]><c/>",
         true},
        {"<!DOCTYPE c [ <!ATTLIST c a CDATA #FIXED \"v>w\" b ID #IMPLIED> ]><c/>", true},
        {"<!DOCTYPE c [ <!ATTLIST c a CDATA '<'> ]><c/>", false},
        {"<!DOCTYPE c [ <!ATTLIST c a BOGUS #IMPLIED> ]><c/>", false},
        {"<!DOCTYPE c [ <!ATTLIST c a CDATA #IMPLIEDb CDATA #IMPLIED> ]><c/>", false},
        {"<!DOCTYPE c [ <!ENTITY e \"x &amp; &#65; &f;\"> <!ENTITY % p 'y'> %p; ]><c/>", true},
        {"<!DOCTYPE c [ <!ENTITY e '%p;'> ]><c/>", false},
        {"<!DOCTYPE c [ <!ENTITY e '100%'> ]><c/>", false},
        {"<!DOCTYPE c [ <!ENTITY e SYSTEM 'e.txt' NDATA gif> <!NOTATION gif PUBLIC 'g'> ]><c/>",
         true},
        {"<!DOCTYPE c [ <!ENTITY % e SYSTEM 'e.txt' NDATA gif> ]><c/>", false},
        {"<!DOCTYPE c [ <!ENTITY e 'x'> ]><c>&e;</c>", false},
        {"<!DOCTYPE c SYSTEM 'c.dtd'><c>&e;</c>", false},
        {"<!DOCTYPE c [ <!ENTITY ext SYSTEM 'file:///etc/passwd'> ]><c>&ext;</c>", false},
        {"<!DOCTYPE c [ <!NOTATION n SYSTEM 'n'> <!NOTATION m PUBLIC 'm' 'n'> ]><c/>", true},
        {"<!DOCTYPE c [ <!NOTATION n> ]><c/>", false},
        {"<!DOCTYPE c [ %p ]><c/>", false},
        {"<!DOCTYPE c [ ]<c/>", false},
        {"<c><!DOCTYPE c></c>", false},
        {"<!doctype c><c/>", false},
        // Tags and names.
        {"<c a='1'b='2'/>", false},
        {"<c a='1' b='2'/>", true},
        {"<c a = \"1\"\t/>", true},
        {"<c a/>", false},
        {"<c a=1/>", false},
        {"<c / >", false},
        {"<c/ >", false},
        {"<c a='1' a='2'/>", false},
        {"<c a:b='1' b:b='1' a:b:c='2' :d='3'/>", true},
        {"<x:c xmlns:y='u'/>", true},
        {"<1c/>", false},
        {"<-c/>", false},
        {"<.c/>", false},
        {"<c-1.\xC2\xB7/>", true},
        {"<\xC3\xA9t\xC3\xA9/>", true},
        {"<c\xC3\x97/>", false},
        {"<c></d>", false},
        {"<c></c >", true},
        {"<c></ c>", false},
        {"<c><d></c></d>", false},
        {"< c/>", false},
        {"<c a='x<y'/>", false},
        {"<c a=\"'\" b='\"'/>", true},
        {"<c>a]]>b</c>", false},
        {"<c>a]]b]>c</c>", true},
        {"<c>]]&gt;</c>", true},
        {"<c>\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E</c>", true},
        {"<c>\xEF\xBF\xBE</c>", false},
        {"<c>\x01</c>", false},
        // Comments and processing instructions.
        {"<c><!-- a - b --></c>", true},
        {"<c><!-- a -- b --></c>", false},
        {"<c><!----></c>", true},
        {"<c><!---></c>", false},
        {"<c><!-- a ---></c>", false},
        {"<c><!-- a </c>", false},
        {"<c><?p x?></c>", true},
        {"<c><?p?></c>", true},
        {"<c><?px?></c>", true},
        {"<c><?p#?></c>", false},
        {"<c><? p?></c>", false},
        {"<c><?xml-stylesheet x?></c>", true},
        {"<c><?XmL x?></c>", false},
        {"<c><?p x</c>", false},
        // The declaration.
        {"<?xml version='1.0' encoding='UTF-8' standalone='yes'?><c/>", true},
        {"<?xml version='1.0'?> <c/>", true},
        {"<?xml version=\"1.0' ?><c/>", false},
        {"<?xml version='1.0' standalone='maybe'?><c/>", false},
        {"<?xml version='1.0' encoding=''?><c/>", false},
        {"<?xml version='1.0' encoding='8859_1'?><c/>", false},
        {"<?xml version='1.0'encoding='UTF-8'?><c/>", false},
        {"<?xml?><c/>", false},
        {"<?xml version='2.0'?><c/>", false},
        {"<?xml version='1.0' standalone='yes' encoding='UTF-8'?><c/>", false},
        {"<?xml version='1.0' encoding='latin1'?><c>\xE9</c>", true},
        {"<?xml version='1.0' encoding='ISO8859_1'?><c>\xE9</c>", true},
        {"<?xml version='1.0' encoding='cp1252'?><c>\x80</c>", true},
        {"<?xml version='1.0' encoding='windows-1252'?><c>\x81</c>", false},
        {"<?xml version='1.0' encoding='UTF-8'?><c>\xE9</c>", false},
        {"\xEF\xBB\xBF<c/>", true},
        // NULs.
        {"<c/>\0\0"s, true},
        {"<c/>\0<d/>"s, false},
        {"<c>\0</c>"s, false},
    };
    for (const auto& c : vitale_test::notWellFormedDocuments()) {
        docs.push_back({c.bad, false});
        docs.push_back({c.good, true});
    }
    return docs;
}

std::vector<std::string> testCards() {
    std::vector<std::string> cards;
    for (const auto& entry :
         std::filesystem::directory_iterator(std::string(MIVORA_TEST_FIXTURES_DIR) + "/vitale"))
        if (entry.path().extension() == ".xml") {
            std::ifstream in(entry.path(), std::ios::binary);
            std::ostringstream s;
            s << in.rdbuf();
            cards.push_back(s.str());
        }
    std::sort(cards.begin(), cards.end());
    return cards;
}

/// Mutations of the test cards, the same on every run: bytes inserted, removed, swapped with
/// the next one, and markup characters dropped in.
std::vector<std::string> mutations(std::size_t perCard) {
    std::uint64_t state = 0x5EED2024;
    auto next = [&](std::uint64_t bound) {
        // splitmix64
        state += 0x9E3779B97F4A7C15ULL;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return (z ^ (z >> 31)) % bound;
    };
    constexpr std::string_view kMarkup = "<>&;#\"'=/!?[]-%x: \t";
    std::vector<std::string> out;
    for (const auto& card : testCards()) {
        for (std::size_t k = 0; k < perCard; ++k) {
            auto doc = card;
            // One to three changes to a document.
            for (auto changes = next(3) + 1; changes > 0 && !doc.empty(); --changes) {
                const auto at = next(doc.size());
                switch (next(4)) {
                    case 0:
                        doc.insert(doc.begin() + static_cast<std::ptrdiff_t>(at),
                                   static_cast<char>(next(256)));
                        break;
                    case 1:
                        doc.erase(at, 1);
                        break;
                    case 2:
                        if (at + 1 < doc.size()) std::swap(doc[at], doc[at + 1]);
                        break;
                    default:
                        doc.insert(doc.begin() + static_cast<std::ptrdiff_t>(at),
                                   kMarkup[next(kMarkup.size())]);
                }
            }
            out.push_back(std::move(doc));
        }
    }
    return out;
}

}  // namespace

TEST(XmlWellFormed, theTableIsJudgedAsXmlDefines) {
    for (const auto& [doc, wellFormed] : table()) {
        const auto reader = readerVerdict(doc);
        EXPECT_EQ(reader.empty(), wellFormed) << (reader.empty() ? "read" : reader) << "\n" << doc;
    }
}

// Each rule the reader keeps beside Expat's own, and Expat's own faults, refuse a document.
TEST(XmlWellFormed, eachRuleRefusesADocument) {
    // An entity expanded to about 3 MB inside an attribute value, from a document of 400 bytes.
    std::string laughs = "<!DOCTYPE c [ <!ENTITY a0 '0123456789'>";
    for (int level = 1; level <= 4; ++level) {
        laughs += " <!ENTITY a" + std::to_string(level) + " '";
        for (int k = 0; k < 10; ++k) laughs += "&a" + std::to_string(level - 1) + ";";
        laughs += "'>";
    }
    laughs += " ]><c x='";
    for (int k = 0; k < 30; ++k) laughs += "&a4;";
    laughs += "'/>";
    struct Rule {
        const char* rule;
        std::string doc;
        const char* reason;
    };
    const std::string refused = "reference to the entity &e;";
    for (const auto& [rule, doc, reason] : std::vector<Rule>{
             {"a declared entity used in content", "<!DOCTYPE c [ <!ENTITY e 'x'> ]><c>&e;</c>",
              refused.c_str()},
             {"a declared entity used in an attribute",
              "<!DOCTYPE c [ <!ENTITY e 'x'> ]><c a='&e;'/>", refused.c_str()},
             {"a declared entity used in an attribute's default",
              "<!DOCTYPE c [ <!ENTITY e 'x'> <!ATTLIST c a CDATA 'y&e;'> ]><c/>", refused.c_str()},
             {"an external entity",
              "<!DOCTYPE c [ <!ENTITY e SYSTEM 'file:///etc/passwd'> ]><c>&e;</c>",
              refused.c_str()},
             {"an entity of an external subset", "<!DOCTYPE c SYSTEM 'c.dtd'><c>&e;</c>",
              refused.c_str()},
             {"an entity of an external subset in an attribute",
              "<!DOCTYPE c SYSTEM 'c.dtd'><c a='&e;'/>", refused.c_str()},
             {"an undeclared entity", "<c>&e;</c>", "undefined entity"},
             {"entities expanded beyond the amplification limit", laughs, "amplification"},
             {"version 2.0", "<?xml version='2.0'?><c/>", "XML version \"2.0\" is not 1.x"},
             {"a version that is no number", "<?xml version='1.x'?><c/>", "is not 1.x"},
             {"an encoding nobody knows", "<?xml version='1.0' encoding='NO-SUCH'?><c/>",
              "not valid NO-SUCH"},
             {"bytes not in the declared encoding",
              "<?xml version='1.0' encoding='UTF-8'?><c>\xE9</c>", "invalid token"},
             {"content after a NUL", "<c/>\0<d/>"s, "invalid token"},
             {"an end tag that closes nothing open", "<c><d></c>", "mismatched tag"},
         }) {
        const auto reader = readerVerdict(doc);
        EXPECT_THAT(reader, ::testing::HasSubstr(reason)) << rule;
        // Expat's verdicts say where; a document that cannot be decoded reaches no parser.
        if (!reader.starts_with("the document is not valid")) {
            EXPECT_THAT(reader, ::testing::HasSubstr(" at line 1, column ")) << rule;
        }
    }
    // Declared and never used, an entity is no fault; nor is a reference to a predefined one.
    EXPECT_EQ(readerVerdict("<!DOCTYPE c [ <!ENTITY e 'x'> <!ATTLIST c a CDATA '&amp;&#38;'> ]>"
                            "<c b='&lt;'>&amp;</c>"),
              "");
}

TEST(XmlWellFormed, mutatedCardsAreJudgedAsABareExpatParseJudgesThem) {
    const auto docs = mutations(300);
    int refused = 0;
    for (std::size_t i = 0; i < docs.size(); ++i) {
        const auto& doc = docs[i];
        const auto expat = expatVerdict(doc);
        const auto reader = readerVerdict(doc);
        refused += !expat.empty();
        EXPECT_EQ(reader.empty(), expat.empty())
            << "#" << i << ": Expat: " << (expat.empty() ? "well formed" : expat)
            << ", reader: " << (reader.empty() ? "well formed" : reader) << "\n"
            << doc;
    }
    // Both kinds are there: the comparison is not a run of one verdict.
    EXPECT_GT(refused, 0);
    EXPECT_LT(refused, static_cast<int>(docs.size()));
}
