// The reader's well-formedness check (Expat with the reader's rules): fixed verdicts on a table of
// documents, one refused document for each rule, and mutations of the test cards judged and read
// as a bare Expat parse of their bytes judges and reads them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/ExpatOracle.hpp"
#include "support/XmlMapping.hpp"
#include "vitale/NotWellFormedDocuments.hpp"

using namespace mivora::support;
using namespace std::string_literals;

namespace {

// A view of the same bytes, not a copy: the string must outlive the span.
std::span<const std::uint8_t> bytesOf(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

/// The reader's verdict: empty when it parses the document.
std::string readerVerdict(const std::string& doc) {
    // Only XmlReadError becomes a verdict; another exception leaves the function and fails the
    // test that called it. Since empty stands for "read", the callers rely on each refusal having
    // a text.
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
    // A std::string because some documents contain NULs. Those rows need the s suffix: a plain
    // literal would end at its first NUL, and "<c/>\0<d/>" would be judged as the well-formed
    // "<c/>".
    std::string doc;
    // The verdict expected of the reader, which is stricter than XML itself: a reference to an
    // entity declared in the document, as in "<!ENTITY e 'x'>" with "&e;" in the content, is false
    // here although XML allows it.
    bool wellFormed;
};

// Some rows differ from a neighbour by one detail. "(a|b,c)" mixes two separators and
// "(#PCDATA|a)" lacks the closing star, so both are refused. The byte E9 is a whole character in
// Latin-1 but a cut sequence in UTF-8, so the declared encoding decides the verdict. In
// windows-1252, 80 is the euro sign while 81 is unassigned. NULs that merely trail the root
// element are let through, but not an element after one.
std::vector<Verdict> table() {
    // A numeric reference must name a character XML allows: 0 is none, D800 is a surrogate, FFFE
    // is excluded and 110000 lies one past the last code point, 10FFFF. Leading zeros do not
    // matter, so "&#0000065;" is "A". The row with twenty nines checks that a number too large for
    // an integer type is refused and does not wrap round to an allowed one. The hexadecimal mark
    // must be a small x, hence the refusal of "&#X41;".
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
        {R"(<c a="'" b='"'/>)", true},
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
    // Each shared entry adds two rows, its faulty document and the sound one beside it, so an
    // entry added there is judged here too.
    for (const auto& c : vitale_test::notWellFormedDocuments()) {
        docs.push_back({c.bad, false});
        docs.push_back({c.good, true});
    }
    return docs;
}

// Returns the contents, not the names, of the .xml files. A missing directory throws; a directory
// without such files gives an empty list, which the mutation test notices by its count of
// refusals.
std::vector<std::string> testCards() {
    std::vector<std::string> cards;
    for (const auto& entry :
         std::filesystem::directory_iterator(std::string(MIVORA_TEST_FIXTURES_DIR) + "/vitale"))
        if (entry.path().extension() == ".xml") {
            // Binary, so that the bytes reach the parsers as they are stored, line ends and
            // encoding included.
            std::ifstream in(entry.path(), std::ios::binary);
            std::ostringstream s;
            s << in.rdbuf();
            cards.push_back(s.str());
        }
    // Directory order is unspecified. The random sequence runs on from card to card, so without a
    // fixed order the same seed would give other mutations on another machine.
    std::sort(cards.begin(), cards.end());
    return cards;
}

/// Mutations of the test cards, the same on every run: bytes inserted, removed, swapped with
/// the next one, and markup characters dropped in.
std::vector<std::string> mutations(std::size_t perCard) {
    // A fixed seed makes a failure repeatable: the number in a failure message names the same
    // document on the next run. Adding or editing a card, or changing perCard, shifts the sequence
    // and so changes documents that come later.
    std::uint64_t state = 0x5EED2024;
    // Gives a number from 0 to bound - 1 and advances the shared state. The bound must not be
    // zero, as it is the divisor of the final remainder. Each call consumes one step, so an extra
    // call alters what follows it.
    auto next = [&](std::uint64_t bound) {
        // splitmix64
        state += 0x9E3779B97F4A7C15ULL;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return (z ^ (z >> 31)) % bound;
    };
    // Drawn from in a quarter of the changes. A byte picked among 256 seldom hits the syntax,
    // while these characters open, close or break tags, references, comments and declarations.
    constexpr std::string_view kMarkup = "<>&;#\"'=/!?[]-%x: \t";
    std::vector<std::string> out;
    for (const auto& card : testCards()) {
        for (std::size_t k = 0; k < perCard; ++k) {
            // Each mutation starts from the untouched card, so changes do not pile up from one
            // document to the next.
            auto doc = card;
            // One to three changes to a document.
            for (auto changes = next(3) + 1; changes > 0 && !doc.empty(); --changes) {
                // Always the index of an existing byte. Insertions therefore go before some byte
                // and not after the last one, and the erase stays in range.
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
                        // At the last byte there is no neighbour and the change does nothing.
                        // Swapping two equal bytes does nothing either, so some mutations may
                        // equal their card and should then be judged as it is.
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
        // The message shows "read" when the reader accepted a document it should refuse, and
        // otherwise its reason for refusing.
        EXPECT_EQ(reader.empty(), wellFormed) << (reader.empty() ? "read" : reader) << "\n" << doc;
    }
}

// Each rule the reader keeps beside Expat's own, and Expat's own faults, refuse a document.
TEST(XmlWellFormed, eachRuleRefusesADocument) {
    // An entity expanded to about 3 MB inside an attribute value, from a document of 400 bytes.
    std::string laughs = "<!DOCTYPE c [ <!ENTITY a0 '0123456789'>";
    // Each level names the one below ten times. a0 has 10 characters, a1 has 100, a2 has 1000, a3
    // has 10,000 and a4 has 100,000.
    for (int level = 1; level <= 4; ++level) {
        laughs += " <!ENTITY a" + std::to_string(level) + " '";
        for (int k = 0; k < 10; ++k) laughs += "&a" + std::to_string(level - 1) + ";";
        laughs += "'>";
    }
    laughs += " ]><c x='";
    // Thirty uses of a4 come to 3,000,000 characters. The row below expects the amplification
    // limit as the reason and not the refusal of an entity reference, so the limit has to strike
    // before the reader gets to refuse the entity.
    for (int k = 0; k < 30; ++k) laughs += "&a4;";
    laughs += "'/>";
    struct Rule {
        const char* rule;
        std::string doc;
        // A part of the message, not all of it; the place is checked separately below.
        const char* reason;
    };
    // Named outside the loop because the rows keep pointers into it: the string has to live as
    // long as they are used.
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
        // A document that was read gives an empty verdict, which holds none of the reasons, so
        // acceptance fails here as well.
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
    // Three hundred documents from each card.
    const auto docs = mutations(300);
    int refused = 0;
    for (std::size_t i = 0; i < docs.size(); ++i) {
        const auto& doc = docs[i];
        const auto expat = testing_support::readWithExpat(doc);
        const auto reader = readerVerdict(doc);
        // Counts Expat's refusals, not the reader's. Documents with a document type are included,
        // as the count comes before they are set apart.
        refused += !expat.wellFormed();
        // Called only when an expectation fails, since GoogleTest evaluates the streamed message
        // just then; the many passing documents do not pay for building the text.
        const auto verdicts = [&] {
            return "#" + std::to_string(i) +
                   ": Expat: " + (expat.wellFormed() ? "well formed" : expat.fault) +
                   ", reader: " + (reader.empty() ? "well formed" : reader) + "\n" + doc;
        };
        // With a document type the reader refuses more (entities): only Expat's refusals hold.
        if (expat.documentType) {
            // One direction only: if Expat refuses, the reader must too. A document that Expat
            // reads and the reader refuses passes here, and the trees are not compared.
            EXPECT_TRUE(expat.wellFormed() || !reader.empty()) << verdicts();
            continue;
        }
        // An assertion, not an expectation: the comparison below parses the document again and
        // would throw if the reader refused what Expat reads.
        ASSERT_EQ(reader.empty(), expat.wellFormed()) << verdicts();
        if (expat.wellFormed()) {
            // Equal verdicts are not enough: a reader that lost or misplaced text would agree on
            // well-formedness. The document is parsed a second time because readerVerdict drops
            // its result.
            EXPECT_TRUE(testing_support::treeOf(parseXml(bytesOf(doc), {}).document_element()) ==
                        expat.root)
                << "#" << i << " read into another tree\n"
                << doc;
        }
    }
    // Both kinds are there: the comparison is not a run of one verdict.
    EXPECT_GT(refused, 0);
    // Also fails when there are no documents at all, as zero is not less than zero. The cast
    // avoids comparing a signed with an unsigned number.
    EXPECT_LT(refused, static_cast<int>(docs.size()));
}
