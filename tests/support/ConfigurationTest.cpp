#include <gtest/gtest.h>

#include <limits>

#include "support/Configuration.hpp"

using namespace mivora::support;

namespace {
std::shared_ptr<MapPropertySource> source(std::string name,
                                          std::map<std::string, std::string, std::less<>> v) {
    return std::make_shared<MapPropertySource>(std::move(name), std::move(v));
}
}  // namespace

TEST(Configuration, firstSourceWins) {
    Configuration c;
    c.addLast(source("low", {{"k", "low"}, {"only", "x"}}));
    c.addFirst(source("high", {{"k", "high"}}));
    EXPECT_EQ(c.get("k"), "high");
    EXPECT_EQ(c.get("only"), "x");
    EXPECT_FALSE(c.get("missing"));
    EXPECT_EQ(c.get("missing", "def"), "def");
}

TEST(Configuration, placeholdersResolveRecursivelyWithDefaults) {
    Configuration c;
    c.addLast(source("file", {{"url", "${mvr.url:ws://localhost:8686}"},
                              {"lib", "${cps.module.path:}"},
                              {"a", "${b}"},
                              {"b", "${c:deep}"},
                              {"cycle", "${cycle}"},
                              {"nested", "${none:${b}}"},
                              {"kept", "${unknown}/x"}}));
    EXPECT_EQ(c.get("url"), "ws://localhost:8686");
    EXPECT_EQ(c.get("lib"), "");
    EXPECT_EQ(c.get("a"), "deep");
    EXPECT_EQ(c.get("nested"), "deep");
    EXPECT_EQ(c.get("kept"), "${unknown}/x");
    EXPECT_TRUE(c.get("cycle"));  // terminates
    c.addFirst(source("sys", {{"mvr.url", "wss://backend"}}));
    EXPECT_EQ(c.get("url"), "wss://backend");
}

TEST(Configuration, typedReadsTakeTheFrameworksTextsAndFallBackOnUnreadableValues) {
    struct Case {
        const char* text;
        long long number;  // read with default 1
        int flag;          // read with default false and true: 1 true, 0 false, -1 the default
    };
    const Case cases[] = {{"120", 120, -1},
                          {" 120 ", 120, -1},
                          {"+7", 7, -1},
                          {"-120", -120, -1},
                          {"0x1F", 31, -1},
                          {"#ff", 255, -1},
                          {"-0x10", -16, -1},
                          {"12x", 1, -1},
                          {"", 1, -1},
                          {"0x", 1, -1},
                          {"+-1", 1, -1},
                          {"TRUE", 1, 1},
                          {"on", 1, 1},
                          {"Yes", 1, 1},
                          {"1", 1, 1},
                          {"false", 1, 0},
                          {" OFF", 1, 0},
                          {"no", 1, 0},
                          {"0", 0, 0},
                          {"maybe", 1, -1},
                          {"-9223372036854775808", std::numeric_limits<long long>::min(), -1}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.text);
        Configuration c;
        c.addLast(source("s", {{"k", k.text}}));
        EXPECT_EQ(c.getLong("k", 1), k.number);
        EXPECT_EQ(c.getBool("k", false), k.flag == 1);
        EXPECT_EQ(c.getBool("k", true), k.flag != 0);
    }
    EXPECT_EQ(Configuration().getLong("absent", 1), 1);
}

TEST(Configuration, aSolePlaceholderWithoutDefaultReadsAsUnsetUntilItsKeyIsSet) {
    Configuration c;
    c.addLast(source("file", {{"basic", "${mvr.basic}"}, {"mixed", "x${mvr.basic}"}}));
    EXPECT_FALSE(c.get("basic"));
    EXPECT_EQ(c.get("basic", "null"), "null");
    EXPECT_EQ(c.get("mixed"), "x${mvr.basic}");
    c.addFirst(source("sys", {{"mvr.basic", "token"}}));
    EXPECT_EQ(c.get("basic"), "token");
}
