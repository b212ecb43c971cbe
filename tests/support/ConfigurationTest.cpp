#include <gtest/gtest.h>

#include "support/Configuration.hpp"

using namespace mivora::support;

namespace {
std::shared_ptr<MapPropertySource> source(std::string name, std::map<std::string, std::string, std::less<>> v) {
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

TEST(Configuration, typedReadsFallBackOnUnreadableValues) {
    Configuration c;
    c.addLast(source("s", {{"n", "120"}, {"bad", "12x"}, {"t", "TRUE"}, {"f", "no"}}));
    EXPECT_EQ(c.getLong("n", 1), 120);
    EXPECT_EQ(c.getLong("bad", 1), 1);
    EXPECT_TRUE(c.getBool("t", false));
    EXPECT_TRUE(c.getBool("f", true));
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
