/*
 * Drives the XML readers behind VitaleXmlMapper with fixture files and inline documents, and
 * checks either the JSON of the result or the XmlReadError thrown. Card documents mostly pass
 * through cardJson, which parses the bytes and serialises the tree, so one string comparison
 * covers members, values and absences. Information documents go through readInformationAPI, which
 * is stricter about unknown elements and keeps blanks. Fixtures are edited as raw bytes to vary
 * their encoding, and the goldens hold the expected JSON plus a final newline. The tests share no
 * state apart from the fixture directory, whose goldens are rewritten when VITALE_UPDATE_GOLDEN is
 * set.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include "ApiLecSimFixture.hpp"
#include "NotWellFormedDocuments.hpp"
#include "vitale/internal/VitaleXmlMapper.hpp"
#include "vitale/model/InformationAPI.hpp"

using namespace mivora::vitale::internal;
using mivora::support::toJsonText;
using mivora::support::XmlReadError;
using ::testing::HasSubstr;

namespace {

// Opens in binary mode so that no newline translation touches UTF-16 or the other encoded bytes. A
// file that cannot be opened gives an empty string rather than an error, so a missing golden shows
// up as a failed comparison.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A view without a copy: the string must outlive every use of the span. A temporary passed here
// lives until the end of the full expression, which covers a readValue call made in that same
// expression.
std::span<const std::uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Returns the JSON without a trailing newline, so comparisons with a golden add one. An
// XmlReadError from the mapper passes through to the caller, which the refusal tests rely on.
std::string cardJson(const std::string& xml) {
    return toJsonText(VitaleXmlMapper().readValue(bytes(xml)));
}

namespace describe = boost::describe;
namespace mp11 = boost::mp11;

/// Each member of T as its own element, holding a value that tells the member (its index).
template <class T>
std::string everyMemberDocument() {
    // The root name is arbitrary. A member that is neither a string, a bool nor a list keeps an
    // empty value, so its element is present but has no content.
    std::string xml = "<r>";
    std::size_t i = 0;
    // The index follows the order in which Boost.Describe lists the members. expectEveryMemberRead
    // walks the same list, so both sides compute the same expected value without sharing a table.
    mp11::mp_for_each<describe::describe_members<T, describe::mod_public>>([&](auto d) {
        using M = std::remove_cvref_t<decltype(std::declval<T&>().*d.pointer)>;
        std::string value;
        if constexpr (std::is_same_v<M, std::optional<std::string>>) {
            value = "v" + std::to_string(i);
        } else if constexpr (std::is_same_v<M, bool>) {
            value = "true";
        } else if constexpr (mivora::support::detail::IsVector<typename M::value_type>::value) {
            // The member at index 2 gets three elements, and the one at index 0 still gets one, so
            // a list that was read can be told from an empty one.
            for (std::size_t n = 0; n <= i; ++n) value += "<e/>";  // one more than the index
        }
        xml += "<" + std::string(d.name) + ">" + value + "</" + std::string(d.name) + ">";
        ++i;
    });
    return xml + "</r>";
}

/// Fails unless every member of `rec` holds the value its element gave.
template <class T>
void expectEveryMemberRead(const T& rec, std::string_view record) {
    // Must advance exactly as in everyMemberDocument: the string at index 3 is expected to be
    // "v3", a list at index 3 to hold four items.
    std::size_t i = 0;
    mp11::mp_for_each<describe::describe_members<T, describe::mod_public>>([&](auto d) {
        const auto& m = rec.*d.pointer;
        using M = std::remove_cvref_t<decltype(m)>;
        // The bool case has to come first, because the other branch uses has_value and
        // M::value_type, which a plain bool lacks. The constexpr test keeps that branch from being
        // instantiated for it.
        if constexpr (std::is_same_v<M, bool>) {
            EXPECT_TRUE(m) << record << "." << d.name;
        } else {
            // A fatal check, because the comparisons below dereference the optional.
            ASSERT_TRUE(m.has_value()) << record << "." << d.name;
            if constexpr (std::is_same_v<M, std::optional<std::string>>) {
                EXPECT_EQ(*m, "v" + std::to_string(i)) << record << "." << d.name;
            } else if constexpr (mivora::support::detail::IsVector<typename M::value_type>::value) {
                EXPECT_EQ(m->size(), i + 1) << record << "." << d.name;
            }
        }
        ++i;
    });
}

}  // namespace

// Element names are looked up by a hash per record: each member still gets its own element.
TEST(VitaleXmlMapper, everyMemberOfEveryRecordIsReadFromItsElement) {
    using namespace mivora::vitale::model;
    using Records =
        mp11::mp_list<data::TAsnAMC, data::TAsnAMO, data::TAsnAT, data::TAsnAdresse,
                      data::TAsnBeneficiaire, data::TAsnCMU, data::TAsnDonneesVitale,
                      data::TAsnE112, data::Naissance, data::TAsnIdentification,
                      data::TAsnInfosTechniques, data::TAsnListeAT, data::TAsnMutuelle,
                      data::TAsnPeriode, data::TAsnServiceAMO, data::TAsnServices, ApiLecVitale>;
    // mp_for_each hands over a default-constructed object of each type; only its type is used. A
    // record added to the list needs Boost.Describe metadata and a mivoraRecordName overload.
    mp11::mp_for_each<Records>([](auto record) {
        using T = decltype(record);
        auto xml = everyMemberDocument<T>();
        auto rec = mivora::support::readXmlDocument<T>(bytes(xml), {.trimText = true});
        // The null pointer serves only to carry the type T to mivoraRecordName; the name it gives
        // labels the failure messages.
        expectEveryMemberRead(rec, mivoraRecordName(static_cast<const T*>(nullptr)));
    });
}

// Each card document and the JSON of the tree it gives (goldens: <fixture>.json, one line).
TEST(VitaleXmlMapper, cardDocumentsGiveTheirGoldenJson) {
    for (const char* name : {"card-full", "card-identification", "card-latin1", "card-windows1252",
                             "card-utf16", "card-whitespace", "card-unknown", "card-repetition"}) {
        auto dir = vitale_test::fixturesDir() + "/";
        auto json = cardJson(readFile(dir + name + ".xml"));
        // Only the presence of the variable counts, not its value. The stream is a temporary, so
        // it is flushed and closed at the end of the statement, before the golden is read back
        // below. In such a run the comparison therefore sees the JSON just written.
        if (std::getenv("VITALE_UPDATE_GOLDEN"))
            std::ofstream(dir + name + ".json") << json << '\n';
        auto golden = readFile(dir + name + ".json");
        EXPECT_EQ(json + "\n", golden) << name;
    }
}

// The cases mix XML faults, such as crossed tags, two roots or text after the root, with
// well-formed documents whose content does not fit the model, such as text where a record or list
// belongs, or "oui" and "tRuE" for a boolean. All must throw, with no partial result returned.
TEST(VitaleXmlMapper, malformedDocumentsFailTheWholeRead) {
    auto latin1 = readFile(vitale_test::fixturesDir() + "/card-latin1.xml");
    // Without its declaration the document counts as UTF-8, and its Latin-1 accented bytes are not
    // valid UTF-8. The 2 skips the "?>" itself.
    auto undeclared = latin1.substr(latin1.find("?>") + 2);
    for (const std::string& doc :
         {std::string(), std::string("   "), std::string("<a><b></a>"), std::string("<a/><b/>"),
          std::string("<a/>text"), std::string("<c>texte</c>"),
          std::string("<c><listeBenef>texte</listeBenef></c>"),
          std::string("<c><tech>texte</tech></c>"),
          std::string("<c><tech><carteDeTest>oui</carteDeTest></tech></c>"),
          std::string("<c><tech><carteDeTest>tRuE</carteDeTest></tech></c>"),
          std::string("<c><listeBenef><b><ident "
                      "nomUsuel='x'><adresse>y</adresse></ident></b></listeBenef></c>"),
          std::string("<?xml version='1.0' encoding='NO-SUCH'?><c/>"),
          std::string("<!DOCTYPE c [<!ENTITY e 'x'>]><c><tech><numSerie>&e;</numSerie></tech></c>"),
          std::string("<c><tech><numSerie>&#0;</numSerie></tech></c>"),
          std::string("<c><tech numSerie='&bad'/></c>"), undeclared}) {
        EXPECT_THROW((void)VitaleXmlMapper().readValue(bytes(doc)), XmlReadError) << doc;
    }
}

// A card library may name its encoding by any usual alias, in any case.
TEST(VitaleXmlMapper, encodingsAreKnownByTheirUsualNames) {
    // Each fixture is reread with only the encoding name in its declaration changed. An accepted
    // alias must give the same golden JSON, so a name mapped to the wrong character set would show
    // in the accented text.
    const auto dir = vitale_test::fixturesDir() + "/";
    struct Case {
        const char* fixture;
        const char* declared;
        std::vector<const char*> names;
    };
    for (const auto& c : {
             Case{"card-latin1",
                  "ISO-8859-1",
                  {"ISO8859_1", "ISO_8859_1", "ISO-LATIN-1", "iso-latin-1", "latin1", "LATIN1",
                   "l1", "L1", "ISO8859-1", "iso_8859-1", "CP819", "IBM819", "csISOLatin1"}},
             Case{"card-windows1252",
                  "windows-1252",
                  {"WINDOWS-1252", "Cp1252", "CP1252", "windows1252", "cp-1252"}},
             Case{"card-full", "UTF-8", {"utf-8", "UTF8", "utf8", "UTF_8"}},
         }) {
        const auto original = readFile(dir + c.fixture + ".xml");
        const auto golden = readFile(dir + c.fixture + ".json");
        const auto at = original.find(c.declared);
        // Stops here if the name is absent, since replace at npos would throw std::out_of_range.
        ASSERT_NE(at, std::string::npos) << c.fixture;
        for (const char* name : c.names) {
            auto doc = original;
            // The new name may be longer or shorter than the old one. Replacing by the old length
            // leaves the quotes and the rest of the declaration intact.
            doc.replace(at, std::strlen(c.declared), name);
            EXPECT_EQ(cardJson(doc) + "\n", golden) << name;
        }
        // Near misses and unknown names are refused rather than guessed: a missing prefix, a
        // trailing letter, a truncated alias. "UTF-16" is a known name but contradicts a document
        // written in single bytes.
        for (const char* name : {"8859_1", "ISO-8859-1X", "LATIN", "NO-SUCH", "UTF-16"}) {
            auto doc = original;
            doc.replace(at, std::strlen(c.declared), name);
            EXPECT_THROW((void)cardJson(doc), XmlReadError) << name;
        }
    }
    // A document in UTF-16 may name UTF-16 or its own byte order, by any alias; nothing else.
    const auto wide = readFile(dir + "card-utf16.xml");
    // Turns ASCII into UTF-16LE by following each character with a zero byte. Appending a braced
    // list keeps that zero, which a C string would lose.
    const auto widened = [](std::string_view ascii) {
        std::string out;
        for (char ch : ascii) out += {ch, '\0'};
        return out;
    };
    const auto at = wide.find(widened("UTF-16"));
    ASSERT_NE(at, std::string::npos);
    for (auto [name, reads] :
         std::initializer_list<std::pair<const char*, bool>>{{"utf-16", true},
                                                             {"UTF16", true},
                                                             {"UTF-16LE", true},
                                                             {"utf_16le", true},
                                                             {"UTF-8", false},
                                                             {"UTF-16BE", false},
                                                             {"ISO-8859-1", false}}) {
        auto doc = wide;
        // The 12 is the byte length of "UTF-16" in this encoding: six characters of two bytes. The
        // replacement may differ in length, for instance 10 bytes for "UTF16" or 16 for
        // "utf_16le".
        doc.replace(at, 12, widened(name));
        if (reads)
            EXPECT_EQ(cardJson(doc) + "\n", readFile(dir + "card-utf16.json")) << name;
        else
            EXPECT_THROW((void)cardJson(doc), XmlReadError) << name;
    }
}

// The declaration is "<?xml" and a blank, read whole up to "?>": a long one still names the
// encoding, and a processing instruction whose target only begins with "xml" names none.
TEST(VitaleXmlMapper, theDeclarationIsReadAsXmlDefinesIt) {
    const auto dir = vitale_test::fixturesDir() + "/";
    const auto latin1 = readFile(dir + "card-latin1.xml");
    const auto golden = readFile(dir + "card-latin1.json");
    const auto at = latin1.find("encoding");
    // Ensures that the first "encoding" lies inside the declaration, so the edits below change the
    // declaration and not the content. A failed search gives npos, which also fails this check.
    ASSERT_LT(at, latin1.find("?>"));
    for (const std::string& blanks : {std::string(300, ' '), std::string(" \t\r\n")}) {
        auto doc = latin1;
        // Position at - 1 is the blank before "encoding". It becomes 300 spaces, which pushes the
        // name far from the start, or a mix of the four XML blanks.
        doc.replace(at - 1, 1, blanks);
        EXPECT_EQ(cardJson(doc) + "\n", golden) << doc.substr(0, doc.find("?>"));
    }
    auto tabbed = latin1;
    // Index 5, the character right after "<?xml", becomes a tab, so the declaration must not be
    // recognised by a space alone.
    tabbed[std::string_view("<?xml").size()] = '\t';
    EXPECT_EQ(cardJson(tabbed) + "\n", golden);

    const std::string utf8Card = "<r><tech><numSerie>\xC3\xA9</numSerie></tech></r>";
    // Sets the baseline: the bytes C3 A9 are one character in UTF-8. If one of the instructions
    // below were taken for a declaration of ISO-8859-1, they would become two characters and the
    // JSON would differ.
    ASSERT_THAT(cardJson(utf8Card), HasSubstr("\"\xC3\xA9\""));
    for (const char* instruction :
         {"<?xmlfoo encoding='ISO-8859-1'?>", "<?xml-stylesheet encoding='ISO-8859-1'?>",
          "<?xmlencoding ='ISO-8859-1'?>"})
        EXPECT_EQ(cardJson(instruction + utf8Card), cardJson(utf8Card)) << instruction;
}

// Each document is refused by both readers for its fault, and its twin without the fault reads.
TEST(VitaleXmlMapper, onlyWellFormedXmlIsRead) {
    // Returns the error message, or "read" when nothing was thrown, so that a document wrongly
    // accepted fails the substring check with a readable text. Exceptions of other types are not
    // caught and fail the test by themselves.
    auto reason = [](auto read) -> std::string {
        try {
            read();
        } catch (const XmlReadError& e) {
            return e.what();
        }
        return "read";
    };
    for (const auto& c : vitale_test::notWellFormedDocuments()) {
        EXPECT_THAT(reason([&] { (void)VitaleXmlMapper().readValue(bytes(c.bad)); }),
                    HasSubstr(c.reason))
            << c.what;
        EXPECT_THAT(reason([&] { (void)VitaleXmlMapper::readInformationAPI(c.bad); }),
                    HasSubstr(c.reason))
            << c.what;
        // One twin serves both readers: the card reader finds none of its members in it and gives
        // an empty object, while the information reader finds the version.
        EXPECT_EQ(cardJson(c.good), "{}") << c.what;
        EXPECT_EQ(VitaleXmlMapper::readInformationAPI(c.good).apiLecVitale->version, "6.10")
            << c.what;
    }
}

namespace {
// The order matters: the values index the forms array in the byte-order mark test, so a new form
// needs a name at the same position there and a case in encoded.
enum class Form { Utf8, Latin1, Utf16LE, Utf16BE, Utf32LE };

/// Characters in one of the forms (Latin-1 only for the characters it has).
std::string encoded(std::u32string_view text, Form form) {
    std::string out;
    for (char32_t c : text) {
        // Appends the low bytes of a number in the chosen order. For U+20AC in two bytes,
        // little-endian gives AC 20 and big-endian gives 20 AC.
        auto unit = [&](std::uint32_t u, int size, bool bigEndian) {
            for (int i = 0; i < size; ++i)
                out += static_cast<char>(u >> (8 * (bigEndian ? size - 1 - i : i)));
        };
        switch (form) {
            case Form::Latin1:
                out += static_cast<char>(c);
                break;
            case Form::Utf16LE:
            case Form::Utf16BE:
                // One 16-bit unit per character with no surrogate pairs, so the text must stay at
                // or below U+FFFF.
                unit(c, 2, form == Form::Utf16BE);
                break;
            case Form::Utf32LE:
                unit(c, 4, false);
                break;
            // Covers one to three bytes, enough up to U+FFFF. U+00E9 becomes C3 A9, U+20AC becomes
            // E2 82 AC, and the mark U+FEFF becomes EF BB BF.
            case Form::Utf8:
                if (c < 0x80) {
                    out += static_cast<char>(c);
                } else if (c < 0x800) {
                    out += static_cast<char>(0xC0 | (c >> 6));
                    out += static_cast<char>(0x80 | (c & 0x3F));
                } else {
                    out += static_cast<char>(0xE0 | (c >> 12));
                    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                    out += static_cast<char>(0x80 | (c & 0x3F));
                }
        }
    }
    return out;
}
}  // namespace

// A byte-order mark names the encoding; a declaration may name that encoding or, for a wide one,
// its family, and nothing else. A second mark is the character U+FEFF before the declaration.
TEST(VitaleXmlMapper, aByteOrderMarkAndADeclarationThatDisagreeAreRefused) {
    // The marks and the body have separate forms so that a row can put a UTF-8 mark before Latin-1
    // content. The refusal is a fragment of the expected message, which tells a conflict of
    // encodings from a second mark.
    struct Case {
        Form mark;
        int marks;
        const char* declared;  // no declaration when null
        Form body;
        const char* refusal;  // read when null, the serial number then "é€"
    };
    const char* conflict = "the byte-order mark says";
    // The same position is expected in every encoding, although the second mark starts at byte 2,
    // 3 or 4 depending on the form. The column therefore does not count bytes.
    const char* secondMark = "not well-formed (invalid token) at line 1, column 2";
    const auto utf8 = Form::Utf8;
    const auto le = Form::Utf16LE;
    const auto be = Form::Utf16BE;
    const auto utf32 = Form::Utf32LE;
    // The UTF-32LE mark FF FE 00 00 begins with the UTF-16LE mark FF FE, so the rows for utf32
    // also check that the longer mark is the one recognised.
    for (const auto& c : std::vector<Case>{
             {utf8, 1, nullptr, utf8, nullptr},
             {utf8, 1, "UTF-8", utf8, nullptr},
             {utf8, 1, "utf8", utf8, nullptr},
             // What a conforming parser may read after the mark is UTF-8 and nothing else, however
             // the declaration names another encoding (the € of UTF-8 is not "в‚¬").
             {utf8, 1, "windows-1251", utf8, conflict},
             {utf8, 1, "ISO-8859-1", Form::Latin1, conflict},
             {utf8, 1, "US-ASCII", utf8, conflict},
             {utf8, 1, "UTF-16", utf8, conflict},
             {utf8, 1, "wi6", utf8, conflict},
             {utf8, 2, nullptr, utf8, secondMark},
             {utf8, 2, "UTF-8", utf8, secondMark},
             {le, 1, nullptr, le, nullptr},
             {le, 1, "UTF-16", le, nullptr},
             {le, 1, "utf_16le", le, nullptr},
             {le, 1, "UTF-16BE", le, conflict},
             {le, 1, "UTF-8", le, conflict},
             {le, 1, "ISO-8859-1", le, conflict},
             {le, 1, "wi6", le, conflict},
             {le, 2, "UTF-16", le, secondMark},
             {be, 1, "UTF-16", be, nullptr},
             {be, 1, "UTF-16BE", be, nullptr},
             {be, 1, "UTF-16LE", be, conflict},
             {be, 2, nullptr, be, secondMark},
             {utf32, 1, "UTF-32", utf32, nullptr},
             {utf32, 1, "UTF-16", utf32, conflict},
             {utf32, 2, "UTF-32", utf32, secondMark},
         }) {
        // Repeats U+FEFF once per mark and encodes it in the mark's own form, ahead of anything
        // else.
        auto doc = encoded(std::u32string(static_cast<std::size_t>(c.marks), U'\uFEFF'), c.mark);
        // Declaration and content are joined as code points first and encoded together below, so
        // in a wide form the declaration is wide as well.
        std::u32string text;
        if (c.declared)
            for (char ch : "<?xml version='1.0' encoding='" + std::string(c.declared) + "'?>")
                text += static_cast<char32_t>(ch);
        // Latin-1 has no euro sign.
        text += c.body == Form::Latin1 ? U"<r><tech><numSerie>\u00E9</numSerie></tech></r>"
                                       : U"<r><tech><numSerie>\u00E9\u20AC</numSerie></tech></r>";
        doc += encoded(text, c.body);
        // Indexed by the numeric value of Form, so it must keep the order of the enum.
        const char* forms[] = {"UTF-8", "Latin-1", "UTF-16LE", "UTF-16BE", "UTF-32LE"};
        const auto name = std::to_string(c.marks) + " mark(s) of " +
                          forms[static_cast<int>(c.mark)] + ", declared " +
                          (c.declared ? c.declared : "(none)");
        if (c.refusal == nullptr) {
            // Whatever the input encoding, the JSON holds the same UTF-8 bytes. carteDeTest
            // appears as false though no element gave it, because it is a plain bool and has no
            // absent state.
            EXPECT_EQ(cardJson(doc),
                      "{\"tech\":{\"numSerie\":\"\xC3\xA9\xE2\x82\xAC\",\"carteDeTest\":false}}")
                << name;
            continue;
        }
        // A try block instead of EXPECT_THROW, because the message has to be checked as well as
        // the type.
        try {
            (void)cardJson(doc);
            ADD_FAILURE() << name << ": read";
        } catch (const XmlReadError& e) {
            EXPECT_THAT(e.what(), HasSubstr(c.refusal)) << name;
        }
    }
}

// The library leaves NULs after a document, in whatever encoding it wrote it.
TEST(VitaleXmlMapper, trailingNulsAreCutInEveryEncodingAndNothingElseFollowsThem) {
    using namespace std::string_literals;
    for (const char* name : {"card-full", "card-latin1", "card-utf16"}) {
        auto dir = vitale_test::fixturesDir() + "/";
        auto doc = readFile(dir + name + ".xml");
        // Three is odd on purpose for the UTF-16 fixture: the padding need not be a whole number
        // of two-byte units.
        EXPECT_EQ(cardJson(doc + std::string(3, '\0')) + "\n", readFile(dir + name + ".json"))
            << name;
        const bool wide = std::string_view(name) == "card-utf16";
        // A NUL followed by another element, in the encoding of the fixture. The s suffix keeps
        // the embedded zeros; as a plain C string each literal would end at its first NUL, nothing
        // would be appended and the document would read.
        auto more = wide ? "\0\0<\0j\0/\0>\0"s : "\0<j/>"s;
        EXPECT_THROW((void)cardJson(doc + more), XmlReadError) << name;
    }
}

TEST(VitaleXmlMapper, emptyElementsArePresentAndAnyRootIsAccepted) {
    // Members without an element are left out of the JSON, so a root with no known children gives
    // an empty object.
    EXPECT_EQ(cardJson("<anything/>"), "{}");
    EXPECT_EQ(cardJson("<r><listeBenef/></r>"), R"({"listeBenef":[]})");
    // The children of a list are items whatever their names, here a and b. An empty text element
    // gives an empty string, not an absent member.
    EXPECT_EQ(cardJson("<r><listeBenef><a/><b><ident><nomUsuel/></ident></b></listeBenef></r>"),
              R"({"listeBenef":[{},{"ident":{"nomUsuel":""}}]})");
    // The text "null" reads as false for a boolean. The three leading bytes are the UTF-8
    // byte-order mark.
    EXPECT_EQ(cardJson("\xEF\xBB\xBF<r><tech><carteDeTest>null</carteDeTest></tech></r>"),
              R"({"tech":{"carteDeTest":false}})");
    // A nil element counts as absent, and nil is known by its namespace, whatever the prefix. The
    // second listeBenef also discards the list read from the first, since the last one wins.
    EXPECT_EQ(
        cardJson(R"(<r xmlns:x="http://www.w3.org/2001/XMLSchema-instance"><tech x:nil="true"/>)"
                 R"(<listeBenef><b/></listeBenef><listeBenef x:nil="true"/></r>)"),
        "{}");
    // The same attribute name in another namespace has no effect: tech is present and empty.
    EXPECT_EQ(cardJson(R"(<r xmlns:x="urn:other"><tech x:nil="true"/></r>)"),
              R"({"tech":{"carteDeTest":false}})");
}

// An element's text is its pieces joined in document order (the first one held by the element
// itself), whatever markup stands between them.
TEST(VitaleXmlMapper, textPiecesAreJoinedInDocumentOrder) {
    // Blanks are trimmed only at the two ends of the joined text, even when they come from CDATA,
    // and a text of nothing but blanks becomes an empty string. The expected texts are pasted into
    // JSON as they stand, so a tab is written as its escape.
    const std::pair<const char*, const char*> cases[] = {
        {"<numSerie> a&amp;b<![CDATA[<c>]]><!-- n -->d </numSerie>", "a&b<c>d"},
        {"<numSerie><![CDATA[ x]]>y&#65;</numSerie>", "xyA"},
        {"<numSerie>x<?pi?>&lt;y</numSerie>", "x<y"},
        {"<numSerie>&amp;</numSerie>", "&"},
        {"<numSerie> \t </numSerie>", ""},
        // Blanks between two pieces are text.
        {"<numSerie>a<!-- n --> <!-- m -->b</numSerie>", "a b"},
        {"<numSerie><![CDATA[a]]>\t<![CDATA[b]]></numSerie>", "a\\tb"},
        {"<numSerie>a<?p?> <?q?>b</numSerie>", "a b"},
    };
    for (const auto& [element, text] : cases)
        EXPECT_EQ(cardJson(std::string("<r><tech>") + element + "</tech></r>"),
                  std::string(R"({"tech":{"numSerie":")") + text + R"(","carteDeTest":false}})")
            << element;
}

// Elements are matched to members by their whole local name, in any order; the last of a
// repeated member is kept and names that are longer or shorter than a member's are skipped.
TEST(VitaleXmlMapper, elementsMatchMembersByWholeNameInAnyOrder) {
    // The prefix is ignored, so p:numSerie and numSerie feed the same member and the later value,
    // 4, is kept. The JSON follows the order of the members, not that of the document.
    EXPECT_EQ(
        cardJson(R"(<r xmlns:p="urn:p"><tech><accesCompl>3</accesCompl>)"
                 R"(<p:numSerie>2</p:numSerie><finValidite>1</finValidite>)"
                 R"(<numSerie>4</numSerie><numSeri>5</numSeri><numSerieX>6</numSerieX>)"
                 R"(<n/></tech></r>)"),
        R"({"tech":{"finValidite":"1","numSerie":"4","accesCompl":"3","carteDeTest":false}})");
    // With only the near names present, numSerie stays absent, so neither a prefix of the name nor
    // an extension of it is taken for the member.
    EXPECT_EQ(
        cardJson("<r><tech><numSerieX>6</numSerieX><numSeri>5</numSeri><accesCompl>3</accesCompl>"
                 "</tech></r>"),
        R"({"tech":{"accesCompl":"3","carteDeTest":false}})");
    EXPECT_EQ(cardJson("<r><tech><numSerie>1</numSerie><numSerie>2</numSerie></tech></r>"),
              R"({"tech":{"numSerie":"2","carteDeTest":false}})");
}

TEST(VitaleXmlMapper, informationDocumentIsReadStrictly) {
    auto info = VitaleXmlMapper::readInformationAPI(
        readFile(vitale_test::fixturesDir() + "/informations.xml"));
    // An unset runningInfos is written as null here, whereas the card tree leaves its unset
    // members out.
    EXPECT_EQ(
        toJsonText(info),
        R"({"apiLecVitale":{"version":"6.10","tableLibVitale":"TLV-2026.03","tableLibOrgDest":"TLOD-2026.01",)"
        R"("tableHab":"HAB-17"},"runningInfos":null})");
    auto blanks = VitaleXmlMapper::readInformationAPI(
        "<api><apiLecVitale><version> 6.10 "
        "</version></apiLecVitale><runningInfos><OS>x</OS></runningInfos></api>");
    // Blanks around the text are kept, unlike in the card reader, which trims them.
    EXPECT_EQ(blanks.apiLecVitale->version, " 6.10 ");
    EXPECT_FALSE(blanks.apiLecVitale->tableHab);
    // Child elements of runningInfos become entries keyed by element name, so a name such as OS
    // needs no matching member.
    EXPECT_EQ(blanks.runningInfos->at("OS"), "x");
    // Unknown elements, which the card reader skips, are errors here both inside apiLecVitale and
    // beside it. An unclosed document, bare text in the root and empty input fail as well.
    for (const char* bad :
         {"<i><apiLecVitale><version>6</version><extra/></apiLecVitale></i>",
          "<i><apiLecVitale/><autre/></i>", "<i><apiLecVitale>", "<i>6.10</i>", ""}) {
        EXPECT_THROW((void)VitaleXmlMapper::readInformationAPI(bad), XmlReadError) << bad;
    }
}
