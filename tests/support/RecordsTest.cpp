/*
 * Checks how records and enums are written as JSON and as text and read back from JSON. The
 * fixture types are registered with MIVORA_RECORD or BOOST_DESCRIBE_ENUM, and the tests pass them
 * to toJsonText, fromJsonText and toText, comparing exact texts, member values or error messages.
 * Reading is strict about values but lenient about keys: a mismatched value throws JsonReadError,
 * while an unknown key is skipped. The tests share these types and no state, so changing a
 * fixture's members or their order changes what several of them expect.
 */
#include <gtest/gtest.h>

#include "support/Records.hpp"

namespace fixture {
enum class Colour { RED, GREEN };
// Enumerators are known by this list, so one added to the enum must be added here too before its
// name can be written or read.
BOOST_DESCRIBE_ENUM(Colour, RED, GREEN)

struct Inner {
    std::optional<std::string> code;
    std::optional<std::string> codeLibelle;
    // Leaves absent members out of the JSON instead of writing null; the text form still prints
    // them as null.
    static constexpr bool jsonOmitAbsent = true;
};
// The quoted name is what the text form prints before the parentheses, here Outer.Inner although
// the C++ type is Inner.
MIVORA_RECORD(Inner, "Outer.Inner", code, codeLibelle)

struct Outer {
    std::optional<std::string> name;
    std::optional<std::int64_t> id;
    std::optional<bool> flag;
    std::optional<Colour> colour;
    std::optional<mivora::support::Bytes> content;
    // Not optional, so with nothing in them this member and facts are written as [] and {}, never
    // as null.
    std::vector<Inner> inners;
    std::optional<Inner> single;
    std::map<std::string, std::string> facts;
};
// Same order as in the struct. The expected JSON and text, and which of two faults is named,
// depend on it.
MIVORA_RECORD(Outer, "Outer", name, id, flag, colour, content, inners, single, facts)

struct Numbers {
    // The four members differ in width and sign, so one number can fit one and be refused by
    // another: 1e10 fits wide but is out of range for narrow.
    std::optional<std::int64_t> wide;
    std::optional<std::int32_t> narrow;
    std::optional<std::uint16_t> small;
    std::optional<std::uint64_t> unsignedWide;
};
MIVORA_RECORD(Numbers, "Numbers", wide, narrow, small, unsignedWide)

// Names long enough that the name index's cheap key leaves some of their characters out.
struct Request {
    std::optional<std::string> agentSessionId;
    std::optional<std::string> location;
    std::optional<bool> selectBeneficiaire;
    std::optional<bool> selectActivity;
    std::optional<std::string> readerName;
};
MIVORA_RECORD(Request, "Request", agentSessionId, location, selectBeneficiaire, selectActivity,
              readerName)
}  // namespace fixture

using namespace mivora::support;
using fixture::Inner;
using fixture::Outer;

TEST(Records, jsonKeepsDeclarationOrderAndWritesAbsentAsNull) {
    Outer o;
    o.id = 7;
    // The Inner has a code and no codeLibelle, so its object holds code alone, while the absent
    // members of the Outer around it appear as null.
    o.inners = {Inner{"01", std::nullopt}};
    EXPECT_EQ(toJsonText(o), R"({"name":null,"id":7,"flag":null,"colour":null,"content":null,)"
                             R"("inners":[{"code":"01"}],"single":null,"facts":{}})");
}

TEST(Records, jsonRoundTripsEveryKind) {
    // The values are given by position, so a member inserted in Outer shifts those after it. The
    // Inner{} for single is a present record with nothing set, unlike an absent one.
    Outer o{
        "n",     -3,          true, fixture::Colour::GREEN, Bytes{0, 255, 16}, {Inner{"a", "b"}},
        Inner{}, {{"k", "v"}}};
    auto text = toJsonText(o);
    EXPECT_NE(text.find(R"("colour":"GREEN")"), std::string::npos);
    // Bytes travel as base64: 0, 255, 16 are the bits 000000 001111 111100 010000, which are the
    // letters A, P, 8, Q.
    EXPECT_NE(text.find(R"("content":"AP8Q")"), std::string::npos);
    auto back = fromJsonText<Outer>(text);
    EXPECT_EQ(back.name, o.name);
    EXPECT_EQ(back.id, o.id);
    EXPECT_EQ(back.colour, o.colour);
    EXPECT_EQ(back.content, o.content);
    ASSERT_EQ(back.inners.size(), 1u);
    EXPECT_EQ(back.inners[0].codeLibelle, "b");
    EXPECT_EQ(back.facts.at("k"), "v");
}

// Texts are scanned for escapes several bytes a step: a character to escape is found wherever it
// stands, in a text alone and in a member written with its key.
TEST(Records, jsonEscapesACharacterAtEveryPlaceOfAText) {
    for (const std::string special : {"\"", "\\", "\n", "\x01", "\x1f", "\x7f", "\xc3\xa9"}) {
        for (std::size_t at = 0; at <= 20; ++at) {
            // Twenty filler characters are split around the special one, so it moves from the
            // first place to the last while the filler length stays the same.
            const std::string text = std::string(at, 'a') + special + std::string(20 - at, 'b');
            // Boost.JSON's own serializer gives the expected text, so no escape is spelled out
            // here.
            const auto expected = boost::json::serialize(boost::json::string(text));
            EXPECT_EQ(toJsonText(text), expected) << at;
            EXPECT_EQ(toJsonText(Inner{text, std::nullopt}), R"({"code":)" + expected + "}") << at;
        }
    }
}

TEST(Records, readingIgnoresUnknownMembersAndTakesNullAsAbsent) {
    auto o = fromJsonText<Outer>(R"({"unknown":{"deep":[1]},"name":null,"id":12})");
    EXPECT_FALSE(o.name);
    EXPECT_EQ(o.id, 12);
    EXPECT_FALSE(o.flag);
}

TEST(Records, readingRejectsMismatches) {
    // In turn: an unknown enumerator, one in the wrong case, invalid base64, a string and a
    // fraction for an integer, a number for a boolean, an array instead of an object, and a cut
    // text.
    for (const char* body : {R"({"colour":"BLUE"})", R"({"colour":"red"})", R"({"content":"@@@@"})",
                             R"({"id":"7"})", R"({"id":1.5})", R"({"flag":1})", "[1]", "{"}) {
        EXPECT_THROW(fromJsonText<Outer>(body), JsonReadError) << body;
    }
}

TEST(Records, readingTakesEachMemberFromItsKeyInAnyOrderAndNamesTheFirstDeclaredFault) {
    // The keys name2 and nam are one character longer and shorter than name; taking either for it
    // would overwrite "n", since both come later in the text.
    auto o = fromJsonText<Outer>(
        R"({"facts":{"a":"b"},"single":{"codeLibelle":"l","code":"c"},"flag":false,"x":1,)"
        R"("colour":"RED","id":-4,"name":"n","name2":"m","nam":"o"})");
    EXPECT_EQ(o.name, "n");
    EXPECT_EQ(o.id, -4);
    EXPECT_EQ(o.flag, false);
    EXPECT_EQ(o.colour, fixture::Colour::RED);
    ASSERT_TRUE(o.single);
    EXPECT_EQ(o.single->code, "c");
    EXPECT_EQ(o.single->codeLibelle, "l");
    EXPECT_EQ(o.facts.at("a"), "b");
    // Two faults, the later declared one first in the text: the member declared first is named.
    try {
        (void)fromJsonText<Outer>(R"({"flag":1,"id":"7"})");
        ADD_FAILURE() << "no fault";
    } catch (const JsonReadError& e) {
        // The message is that of id, declared before flag, although the bad flag is met first.
        EXPECT_STREQ(e.what(), "expected a number");
    }
}

// A JSON number is an integer member's value only when it is exactly that integer, whether it is
// written as one or with a fraction or an exponent; a number that is none (a fraction, or beyond
// 64 bits) is refused, even where a double would round it to a whole one.
TEST(Records, readingTakesANumberForAnIntegerMemberOnlyWhenItIsExactlyThatInteger) {
    using fixture::Numbers;
    constexpr auto kMost = std::numeric_limits<std::int64_t>::max();
    constexpr auto kLeast = std::numeric_limits<std::int64_t>::min();
    struct Case {
        const char* body;
        std::optional<std::int64_t> wide;
        const char* error;
    };
    // A null error means the body must be read and give wide; otherwise the message must match
    // exactly. For example 12300e-2 is exactly 123 and is taken, while 1e-999 is not zero and is
    // refused, though a double would round it to 0.
    const Case cases[] = {
        {R"({"wide":7.0})", 7, nullptr},
        {R"({"wide":1e2})", 100, nullptr},
        {R"({"wide":1.23E2})", 123, nullptr},
        {R"({"wide":12300e-2})", 123, nullptr},
        {R"({"wide":-0.0})", 0, nullptr},
        {R"({"wide":0e999})", 0, nullptr},
        {R"({"wide":1e-999})", std::nullopt, "not a whole number"},
        // Beyond 2^53, where a double no longer tells integers apart (and this Boost.JSON reads
        // 9007199254740991.0 as ...990).
        {R"({"wide":9007199254740991.0})", 9007199254740991, nullptr},
        {R"({"wide":-9007199254740991.0})", -9007199254740991, nullptr},
        {R"({"wide":9007199254740993.0})", 9007199254740993, nullptr},
        {R"({"wide":9007199254740993.007199})", std::nullopt, "not a whole number"},
        {R"({"wide":1.0000000000000001})", std::nullopt, "not a whole number"},
        {R"({"wide":9223372036854775807})", kMost, nullptr},
        {R"({"wide":9.223372036854775807e18})", kMost, nullptr},
        {R"({"wide":-9223372036854775808})", kLeast, nullptr},
        {R"({"wide":-9223372036854775808.0})", kLeast, nullptr},
        {R"({"wide":9223372036854775808})", std::nullopt, "number out of range"},
        {R"({"wide":9223372036854775808.0})", std::nullopt, "number out of range"},
        {R"({"wide":-9223372036854775809})", std::nullopt, "number out of range"},
        {R"({"wide":-9223372036854775809.0})", std::nullopt, "number out of range"},
        {R"({"wide":1e19})", std::nullopt, "number out of range"},
        {R"({"wide":-1e19})", std::nullopt, "number out of range"},
        {R"({"wide":1e300})", std::nullopt, "number out of range"},
        {R"({"wide":-1e300})", std::nullopt, "number out of range"},
        {R"({"wide":1.5})", std::nullopt, "not a whole number"},
        {R"({"wide":-0.5e-300})", std::nullopt, "not a whole number"},
        {R"({"wide":1e-400})", std::nullopt, "not a whole number"},
        {R"({"narrow":2147483648.0})", std::nullopt, "number out of range"},
        {R"({"narrow":2147483648})", std::nullopt, "number out of range"},
        {R"({"narrow":1e10})", std::nullopt, "number out of range"},
        {R"({"small":-1.0})", std::nullopt, "negative value for an unsigned member"},
        {R"({"small":65536.0})", std::nullopt, "number out of range"},
        {R"({"small":-1})", std::nullopt, "negative value for an unsigned member"},
        {R"({"unsignedWide":18446744073709551616})", std::nullopt, "number out of range"},
        {R"({"unsignedWide":1.8446744073709551616e19})", std::nullopt, "number out of range"},
    };
    for (const auto& c : cases) {
        try {
            const auto n = fromJsonText<Numbers>(c.body);
            EXPECT_EQ(c.error, nullptr) << c.body;
            EXPECT_EQ(n.wide, c.wide) << c.body;
        } catch (const JsonReadError& e) {
            // Also catches a refusal where a value was expected: a null c.error never equals the
            // message.
            EXPECT_STREQ(e.what(), c.error) << c.body;
        }
    }
    // The outermost values each type still takes, written with a fraction or an exponent; one
    // further is refused in the cases above.
    const auto n = fromJsonText<Numbers>(
        R"({"narrow":-2147483648.0,"small":65535.0,"unsignedWide":1.8446744073709551615e19})");
    EXPECT_EQ(n.narrow, std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(n.small, 65535);
    EXPECT_EQ(n.unsignedWide, 18446744073709551615U);
    // 1e19 lies between the signed limit, about 9.22e18, and the unsigned one, about 1.84e19, so
    // it is read here but refused for wide.
    EXPECT_EQ(fromJsonText<Numbers>(R"({"unsignedWide":1e19})").unsignedWide,
              10000000000000000000U);
}

// The name index places names by a cheap key (the length and a few characters): a key that
// differs from a member's name in one character the cheap key leaves out lands on the member's
// slot, and must still be ignored.
TEST(Records, readingIgnoresAKeyOneCharacterFromAMembersName) {
    using fixture::Request;
    using Index = detail::MemberIndex<Request>;
    static_assert(!Index::table.full, "the fixture's names are told apart by the cheap key");
    std::size_t tried = 0;
    for (const std::string_view name : detail::MemberNames<Request>::names) {
        // The members starting with "select" are booleans and the others strings; a value of the
        // wrong type would throw instead of being stored.
        const auto value = name.starts_with("select") ? std::string("true") : R"("v")";
        const auto exact = fromJsonText<Request>("{\"" + std::string(name) + "\":" + value + "}");
        // Shows that the exact key does set the member. Without this, the comparison with an empty
        // Request below could pass because nothing is ever read.
        EXPECT_NE(toJsonText(exact), toJsonText(Request{})) << name;
        for (std::size_t at = 0; at < name.size(); ++at) {
            std::string near(name);
            // Puts x in the place, or y where x already stands, so the key always differs from the
            // name and keeps its length.
            near[at] = near[at] == 'x' ? 'y' : 'x';
            // A different cheap key says nothing about the full comparison of names, so only keys
            // that collide with the name are tried.
            if (Index::key(near, false) != Index::key(name, false)) continue;
            ++tried;
            const auto read = fromJsonText<Request>("{\"" + near + "\":" + value + "}");
            EXPECT_EQ(toJsonText(read), toJsonText(Request{})) << near << " taken for " << name;
        }
    }
    // Guards against an empty test: if the cheap key came to cover nearly all characters, the loop
    // would skip almost everything and still pass. The five names offer 64 places in all.
    EXPECT_GE(tried, 20U);
}

TEST(Records, textFormNamesNestedRecordsAndPrintsBytesSigned) {
    Outer o;
    o.content = Bytes{1, 255};
    o.single = Inner{"x", std::nullopt};
    // Byte 255 prints as -1, its value as a signed 8-bit number.
    EXPECT_EQ(toText(o),
              "Outer(name=null, id=null, flag=null, colour=null, content=[1, -1], inners=[], "
              "single=Outer.Inner(code=x, codeLibelle=null), facts={})");
    o.content = Bytes{};
    // Present but empty content prints as [], which keeps it apart from the null of absent
    // content.
    EXPECT_NE(toText(o).find("content=[]"), std::string::npos);
}

TEST(Records, enumNamesAreCaseSensitive) {
    EXPECT_EQ(enumFromName<fixture::Colour>("RED"), fixture::Colour::RED);
    // An unknown name gives an empty result, not an exception.
    EXPECT_FALSE(enumFromName<fixture::Colour>("Red"));
    EXPECT_EQ(enumName(fixture::Colour::GREEN), "GREEN");
}
