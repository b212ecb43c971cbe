// The reader's well-formedness verdict against a conforming parser's, Expat in its plain (not
// namespace-aware) mode, on a table of documents and on mutations of the test cards; and the
// check's vector paths against its byte-by-byte one.
#include <expat.h>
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
#include "support/XmlWellFormed.hpp"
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

/// Expat's verdict on the bytes, with the reader's two rules that Expat does not have: a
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

std::string scanVerdict(const std::string& doc, XmlScanPath path) {
    try {
        return "length " + std::to_string(checkWellFormed(doc, path));
    } catch (const XmlReadError& e) {
        return e.what();
    }
}

/// The documents of the table: each fault the check must find, each beside what it must let
/// through.
std::vector<std::string> table() {
    std::vector<std::string> docs = {
        // References everywhere, whatever the reader maps.
        "<c><extension>A & B</extension></c>",
        "<c><extension>A &amp; B</extension></c>",
        "<c><extension>&bogus;</extension></c>",
        "<c><extension a=\"&bogus;\"/></c>",
        "<c><extension a=\"&lt;&#60;&#x3C;\"/></c>",
        "<c><nomUsuel a=\"A & B\">X</nomUsuel></c>",
        "<c><extension>&#0;</extension></c>",
        "<c><extension>&#x10FFFF;&#9;</extension></c>",
        "<c><e>&#x110000;</e></c>",
        "<c><e>&#xD800;</e></c>",
        "<c><e>&#xFFFE;</e></c>",
        "<c><e>&#X41;</e></c>",
        "<c><e>&#;</e></c>",
        "<c><e>&#x;</e></c>",
        "<c><e>&#12a;</e></c>",
        "<c><e>&#0000065;</e></c>",
        "<c><e>&#99999999999999999999;</e></c>",
        "<c><e>&amp</e></c>",
        "<c><e>& amp;</e></c>",
        "<c><e>&1a;</e></c>",
        "<c><e>&a b;</e></c>",
        "<c><listeBenef>A & B<b/></listeBenef></c>",
        "<c>A &amp; B<b/>&quot;&apos;</c>",
        // Outside the root element.
        "<![CDATA[x]]><c/>",
        "<c/><![CDATA[x]]>",
        "<c><![CDATA[<&]]]]></c>",
        "<c><![CDATA[x</c>",
        "&amp;<c/>",
        "<c/>&#32;",
        "<c/> \r\n\t",
        "x<c/>",
        "<c/>x",
        "<c/><d/>",
        "",
        " ",
        "<c>",
        "</c>",
        "<c></c></c>",
        "<!-- c -->",
        "<?pi?>",
        // Document type declarations.
        "<c/><!DOCTYPE c>",
        "<!DOCTYPE c><!DOCTYPE c><c/>",
        "<!DOCTYPE c><c/>",
        "<?xml version='1.0'?><!-- x --><!DOCTYPE c SYSTEM 'c.dtd'><?p?><c/>",
        "<!DOCTYPE c PUBLIC '-//X//Y//EN' \"c.dtd\"><c/>",
        "<!DOCTYPE c PUBLIC '-//X//Y//EN'><c/>",
        "<!DOCTYPE c PUBLIC 'a{b' 'c.dtd'><c/>",
        "<!DOCTYPE c SYSTEM><c/>",
        "<!DOCTYPE><c/>",
        "<!DOCTYPE c [ ]><c/>",
        "<!DOCTYPE c [ <!-- ' --> <?p ]>?> ]><c/>",
        "<!DOCTYPE c [ x ]><c/>",
        "<!DOCTYPE c [ <!ELEMENT c (#PCDATA|a|b)*> <!ELEMENT a EMPTY> <!ELEMENT b ANY> ]><c/>",
        "<!DOCTYPE c [ <!ELEMENT c (a,(b|c)*,d?)+> ]><c/>",
        "<!DOCTYPE c [ <!ELEMENT c (a|b,c)> ]><c/>",
        "<!DOCTYPE c [ <!ELEMENT c (#PCDATA|a)> ]><c/>",
        "<!DOCTYPE c [ <!ELEMENT c ( #PCDATA ) > ]><c/>",
        "<!DOCTYPE c [ <!ELEMENT c> ]><c/>",
        "<!DOCTYPE c [ <!ELEMENT c EMPTY ]><c/>",
        "<!DOCTYPE c [ <!ATTLIST c a CDATA #IMPLIED b (x|y) 'x' n NOTATION (p) #REQUIRED> ]><c/>",
        "<!DOCTYPE c [ <!ATTLIST c a CDATA #FIXED \"v>w\" b ID #IMPLIED> ]><c/>",
        "<!DOCTYPE c [ <!ATTLIST c a CDATA '<'> ]><c/>",
        "<!DOCTYPE c [ <!ATTLIST c a BOGUS #IMPLIED> ]><c/>",
        "<!DOCTYPE c [ <!ATTLIST c a CDATA #IMPLIEDb CDATA #IMPLIED> ]><c/>",
        "<!DOCTYPE c [ <!ENTITY e \"x &amp; &#65; &f;\"> <!ENTITY % p 'y'> %p; ]><c/>",
        "<!DOCTYPE c [ <!ENTITY e '%p;'> ]><c/>",
        "<!DOCTYPE c [ <!ENTITY e '100%'> ]><c/>",
        "<!DOCTYPE c [ <!ENTITY e SYSTEM 'e.txt' NDATA gif> <!NOTATION gif PUBLIC 'g'> ]><c/>",
        "<!DOCTYPE c [ <!ENTITY % e SYSTEM 'e.txt' NDATA gif> ]><c/>",
        "<!DOCTYPE c [ <!ENTITY e 'x'> ]><c>&e;</c>",
        "<!DOCTYPE c SYSTEM 'c.dtd'><c>&e;</c>",
        "<!DOCTYPE c [ <!ENTITY ext SYSTEM 'file:///etc/passwd'> ]><c>&ext;</c>",
        "<!DOCTYPE c [ <!NOTATION n SYSTEM 'n'> <!NOTATION m PUBLIC 'm' 'n'> ]><c/>",
        "<!DOCTYPE c [ <!NOTATION n> ]><c/>",
        "<!DOCTYPE c [ %p ]><c/>",
        "<!DOCTYPE c [ ]<c/>",
        "<c><!DOCTYPE c></c>",
        "<!doctype c><c/>",
        // Tags and names.
        "<c a='1'b='2'/>",
        "<c a='1' b='2'/>",
        "<c a = \"1\"\t/>",
        "<c a/>",
        "<c a=1/>",
        "<c / >",
        "<c/ >",
        "<c a='1' a='2'/>",
        "<c a:b='1' b:b='1' a:b:c='2' :d='3'/>",
        "<x:c xmlns:y='u'/>",
        "<1c/>",
        "<-c/>",
        "<.c/>",
        "<c-1.\xC2\xB7/>",
        "<\xC3\xA9t\xC3\xA9/>",
        "<c\xC3\x97/>",
        "<c></d>",
        "<c></c >",
        "<c></ c>",
        "<c><d></c></d>",
        "< c/>",
        "<c a='x<y'/>",
        "<c a=\"'\" b='\"'/>",
        "<c>a]]>b</c>",
        "<c>a]]b]>c</c>",
        "<c>]]&gt;</c>",
        "<c>\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E</c>",
        "<c>\xEF\xBF\xBE</c>",
        "<c>\x01</c>",
        // Comments and processing instructions.
        "<c><!-- a - b --></c>",
        "<c><!-- a -- b --></c>",
        "<c><!----></c>",
        "<c><!---></c>",
        "<c><!-- a ---></c>",
        "<c><!-- a </c>",
        "<c><?p x?></c>",
        "<c><?p?></c>",
        "<c><?px?></c>",
        "<c><?p#?></c>",
        "<c><? p?></c>",
        "<c><?xml-stylesheet x?></c>",
        "<c><?XmL x?></c>",
        "<c><?p x</c>",
        // The declaration.
        "<?xml version='1.0' encoding='UTF-8' standalone='yes'?><c/>",
        "<?xml version='1.0'?> <c/>",
        "<?xml version=\"1.0' ?><c/>",
        "<?xml version='1.0' standalone='maybe'?><c/>",
        "<?xml version='1.0' encoding=''?><c/>",
        "<?xml version='1.0' encoding='8859_1'?><c/>",
        "<?xml version='1.0'encoding='UTF-8'?><c/>",
        "<?xml?><c/>",
        "<?xml version='2.0'?><c/>",
        "<?xml version='1.0' standalone='yes' encoding='UTF-8'?><c/>",
        "<?xml version='1.0' encoding='latin1'?><c>\xE9</c>",
        "<?xml version='1.0' encoding='ISO8859_1'?><c>\xE9</c>",
        "<?xml version='1.0' encoding='cp1252'?><c>\x80</c>",
        "<?xml version='1.0' encoding='windows-1252'?><c>\x81</c>",
        "<?xml version='1.0' encoding='UTF-8'?><c>\xE9</c>",
        "\xEF\xBB\xBF<c/>",
        // NULs.
        "<c/>\0\0"s,
        "<c/>\0<d/>"s,
        "<c>\0</c>"s,
    };
    for (const auto& c : vitale_test::notWellFormedDocuments()) {
        docs.push_back(c.bad);
        docs.push_back(c.good);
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

void expectSameVerdicts(const std::vector<std::string>& docs, const char* what) {
    int refused = 0;
    for (std::size_t i = 0; i < docs.size(); ++i) {
        const auto& doc = docs[i];
        const auto expat = expatVerdict(doc);
        const auto reader = readerVerdict(doc);
        refused += !expat.empty();
        EXPECT_EQ(reader.empty(), expat.empty())
            << what << " #" << i << ": Expat: " << (expat.empty() ? "well formed" : expat)
            << ", reader: " << (reader.empty() ? "well formed" : reader) << "\n"
            << doc;
    }
    // Both kinds are there: the comparison is not a run of one verdict.
    EXPECT_GT(refused, 0) << what;
    EXPECT_LT(refused, static_cast<int>(docs.size())) << what;
}

}  // namespace

TEST(XmlWellFormed, theReaderJudgesTheTableAsExpatDoes) { expectSameVerdicts(table(), "table"); }

TEST(XmlWellFormed, theReaderJudgesMutatedCardsAsExpatDoes) {
    expectSameVerdicts(mutations(300), "mutation");
}

TEST(XmlWellFormed, theVectorScansGiveThePlainScansVerdict) {
    auto docs = table();
    for (auto& m : mutations(100)) docs.push_back(std::move(m));
    // Faults at every place of a sixteen-byte block, and at the end of the input.
    for (std::size_t pad = 0; pad < 40; ++pad)
        for (const char* fault :
             {"\x01", "&", "<", "]]>", "\xEF\xBF\xBF", "\t", "\xC3\xA9", "\xC3", "\xED\xA0\x80"}) {
            docs.push_back("<c>" + std::string(pad, 'a') + fault + "</c>");
            docs.push_back("<c a='" + std::string(pad, 'a') + fault + "'/>");
            docs.push_back("<c><!--" + std::string(pad, '-' + 1) + fault + "--></c>");
        }
    // Content at every place of a 64-byte block and across two of them, elements after it, and
    // the last block at every length.
    std::string elements;
    while (elements.size() < 150) elements += "\n  <nomUsuel>ESSAI</nomUsuel><d/>";
    const std::string name16 = "abcdefghijklmnop";
    const std::string name32 = name16 + "qrstuvwxyzABCDEF";
    for (std::size_t pad = 40; pad < 140; ++pad)
        for (const std::string& content :
             std::vector<std::string>{"<nomUsuel>ESSAI</nomUsuel>",
                                      "<a/>",
                                      "<a />",
                                      "<a>x</a >",
                                      "<a/ >",
                                      "<" + name16 + ">x</" + name16 + ">",
                                      "<" + name16 + "q>x</" + name16 + "q>",
                                      "<" + name32 + ">x</" + name32 + ">",
                                      "<" + name32 + "G>x</" + name32 + "G>",
                                      "<" + name32 + ">x</" + name32 + "G>",
                                      "<" + name32 + "G>x</" + name32 + ">",
                                      "<" + name16 + "q>x</" + name16 + "r>",
                                      "<" + name16 + "q>x</b" + name16 + ">",
                                      "<" + name32 + ">x</" + name16 + "qrstuvwxyzABCDEG>",
                                      "<abc>x</abd>",
                                      "<abc>x</abcd>",
                                      "<abcd>x</abc>",
                                      "<a>x</a",
                                      "<a",
                                      "</",
                                      "<\xC3\xA9t\xC3\xA9>x</\xC3\xA9t\xC3\xA9>",
                                      "<e\xC3\xA9>x</e\xC3\xA9>",
                                      "<e\xC3\xA9>x</e>",
                                      "<e\xC3\x97>x</e\xC3\x97>",
                                      "x\xC3\xA9y",
                                      "\xE2\x82\xAC",
                                      "\xF0\x9D\x84\x9E",
                                      "\xC3",
                                      "\xC3<",
                                      "\xEF\xBF\xBE",
                                      "]]>",
                                      "]]x",
                                      "]",
                                      "&amp;",
                                      "&bogus;",
                                      "\x01",
                                      "\x7F",
                                      "\t\r\n",
                                      "<",
                                      "<1a/>",
                                      "<:a/>",
                                      "<a-b.c_d:e9>x</a-b.c_d:e9>",
                                      "<a/b>",
                                      "<e a='1'>x</e>",
                                      "<!-- c -->",
                                      "<?p?>",
                                      "<![CDATA[x]]>",
                                      "<!--" + std::string(70, '.') + "-->",
                                      "<e a='" + std::string(140, 'v') + "'>x</e>",
                                      "</r>",
                                      "</r><x/>",
                                      std::string(40, '<') + "x"}) {
            const std::string doc = "<r>" + std::string(pad, 'x') + content + elements + "</r>";
            docs.push_back(doc);
            docs.push_back(doc.substr(0, 3 + pad + content.size() + pad % 16));
        }
    // Deeper than the stack first made, and ended at every place.
    std::string deep;
    for (int k = 0; k < 70; ++k) deep += "<e" + std::to_string(k) + ">";
    for (int k = 69; k >= 0; --k) deep += "</e" + std::to_string(k) + ">";
    for (std::size_t size = 0; size <= deep.size(); ++size) docs.push_back(deep.substr(0, size));
    docs.push_back(deep.substr(0, deep.size() - 5) + "1>");
    for (const auto& doc : docs) {
        const auto plain = scanVerdict(doc, XmlScanPath::Plain);
        EXPECT_EQ(scanVerdict(doc, XmlScanPath::Simd), plain) << doc;
        EXPECT_EQ(scanVerdict(doc, XmlScanPath::Sse2), plain) << doc;
    }
}
