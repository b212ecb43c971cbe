#include <gtest/gtest.h>

#include "support/Records.hpp"

namespace fixture {
enum class Colour { RED, GREEN };
BOOST_DESCRIBE_ENUM(Colour, RED, GREEN)

struct Inner {
    std::optional<std::string> code;
    std::optional<std::string> codeLibelle;
    static constexpr bool jsonOmitAbsent = true;
};
MIVORA_RECORD(Inner, "Outer.Inner", code, codeLibelle)

struct Outer {
    std::optional<std::string> name;
    std::optional<std::int64_t> id;
    std::optional<bool> flag;
    std::optional<Colour> colour;
    std::optional<mivora::support::Bytes> content;
    std::vector<Inner> inners;
    std::optional<Inner> single;
    std::map<std::string, std::string> facts;
};
MIVORA_RECORD(Outer, "Outer", name, id, flag, colour, content, inners, single, facts)
}  // namespace fixture

using namespace mivora::support;
using fixture::Inner;
using fixture::Outer;

TEST(Records, jsonKeepsDeclarationOrderAndWritesAbsentAsNull) {
    Outer o;
    o.id = 7;
    o.inners = {Inner{"01", std::nullopt}};
    EXPECT_EQ(toJsonText(o), R"({"name":null,"id":7,"flag":null,"colour":null,"content":null,)"
                             R"("inners":[{"code":"01"}],"single":null,"facts":{}})");
}

TEST(Records, jsonRoundTripsEveryKind) {
    Outer o{
        "n",     -3,          true, fixture::Colour::GREEN, Bytes{0, 255, 16}, {Inner{"a", "b"}},
        Inner{}, {{"k", "v"}}};
    auto text = toJsonText(o);
    EXPECT_NE(text.find(R"("colour":"GREEN")"), std::string::npos);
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
            const std::string text = std::string(at, 'a') + special + std::string(20 - at, 'b');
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
    for (const char* body : {R"({"colour":"BLUE"})", R"({"colour":"red"})", R"({"content":"@@@@"})",
                             R"({"id":"7"})", R"({"id":1.5})", R"({"flag":1})", "[1]", "{"}) {
        EXPECT_THROW(fromJsonText<Outer>(body), JsonReadError) << body;
    }
}

TEST(Records, readingTakesEachMemberFromItsKeyInAnyOrderAndNamesTheFirstDeclaredFault) {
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
        EXPECT_STREQ(e.what(), "expected a number");
    }
}

TEST(Records, textFormNamesNestedRecordsAndPrintsBytesSigned) {
    Outer o;
    o.content = Bytes{1, 255};
    o.single = Inner{"x", std::nullopt};
    EXPECT_EQ(toText(o),
              "Outer(name=null, id=null, flag=null, colour=null, content=[1, -1], inners=[], "
              "single=Outer.Inner(code=x, codeLibelle=null), facts={})");
    o.content = Bytes{};
    EXPECT_NE(toText(o).find("content=[]"), std::string::npos);
}

TEST(Records, enumNamesAreCaseSensitive) {
    EXPECT_EQ(enumFromName<fixture::Colour>("RED"), fixture::Colour::RED);
    EXPECT_FALSE(enumFromName<fixture::Colour>("Red"));
    EXPECT_EQ(enumName(fixture::Colour::GREEN), "GREEN");
}
