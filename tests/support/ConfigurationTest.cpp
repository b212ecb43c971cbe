#include <gtest/gtest.h>

#include <limits>

#include "support/Configuration.hpp"
#include "support/ConfigurationError.hpp"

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
                              {"nested", "${none:${b}}"},
                              {"kept", "${unknown}/x"}}));
    EXPECT_EQ(c.get("url"), "ws://localhost:8686");
    EXPECT_EQ(c.get("lib"), "");
    EXPECT_EQ(c.get("a"), "deep");
    EXPECT_EQ(c.get("nested"), "deep");
    EXPECT_EQ(c.get("kept"), "${unknown}/x");
    c.addFirst(source("sys", {{"mvr.url", "wss://backend"}}));
    EXPECT_EQ(c.get("url"), "wss://backend");
}

TEST(Configuration, typedReadsTakeTheFrameworksTexts) {
    struct Case {
        const char* text;
        std::optional<long long> number;  // read with default 1; nothing: not a number
        int flag;  // read with default false and true: 1 true, 0 false, -1 the default
    };
    const Case cases[] = {{"120", 120, -1},
                          {" 120 ", 120, -1},
                          {"+7", 7, -1},
                          {"-120", -120, -1},
                          {"0x1F", 31, -1},
                          {"#ff", 255, -1},
                          {"-0x10", -16, -1},
                          {"12x", {}, -1},
                          {"12.5", {}, -1},
                          {"abc", {}, -1},
                          {"", 1, -1},
                          {"  ", 1, -1},
                          {"0x", {}, -1},
                          {"+-1", {}, -1},
                          {"99999999999999999999", {}, -1},
                          {"TRUE", {}, 1},
                          {"on", {}, 1},
                          {"Yes", {}, 1},
                          {"1", 1, 1},
                          {"false", {}, 0},
                          {" OFF", {}, 0},
                          {"no", {}, 0},
                          {"0", 0, 0},
                          {"maybe", {}, -1},
                          {"-9223372036854775808", std::numeric_limits<long long>::min(), -1}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.text);
        Configuration c;
        c.addLast(source("s", {{"k", k.text}}));
        if (k.number) {
            EXPECT_EQ(c.getLong("k", 1), *k.number);
        } else {
            try {
                (void)c.getLong("k", 1);
                ADD_FAILURE() << "read as a number";
            } catch (const ConfigurationError& e) {
                EXPECT_EQ(std::string(e.what()),
                          std::string("Bad value for k: \"") + k.text + "\" is not a whole number");
            }
        }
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

TEST(Configuration, placeholdersThatCycleNestTooDeepOrGrowTooLongFailNamingTheKey) {
    std::map<std::string, std::string, std::less<>> values = {{"cycle", "${cycle}"},
                                                              {"a", "${b}"},
                                                              {"b", "x${a}"},
                                                              {"chain0", "end"},
                                                              {"p0", "0123456789"}};
    for (int i = 1; i <= 40; ++i)
        values["chain" + std::to_string(i)] = "${chain" + std::to_string(i - 1) + "}";
    // Each level doubles the one below: p20 would be 10 MB.
    for (int i = 1; i <= 20; ++i) {
        const auto below = "${p" + std::to_string(i - 1) + "}";
        values["p" + std::to_string(i)] = below + below;
    }
    Configuration c;
    c.addLast(source("file", values));
    EXPECT_EQ(c.get("chain" + std::to_string(Configuration::kMaxDepth)), "end");
    EXPECT_EQ(c.get("p12")->size(), 10u << 12);  // 40 KiB

    const std::pair<const char*, const char*> failing[] = {
        {"cycle", "nest deeper than 32 levels"},
        {"a", "nest deeper than 32 levels"},
        {"chain40", "nest deeper than 32 levels"},
        {"p20", "resolve to more than 65536 characters"},
    };
    for (const auto& [key, reason] : failing) {
        SCOPED_TRACE(key);
        try {
            (void)c.get(key);
            ADD_FAILURE() << "resolved";
        } catch (const ConfigurationError& e) {
            const std::string message = e.what();
            EXPECT_TRUE(message.starts_with(std::string("Bad value for ") + key + ": ")) << message;
            EXPECT_NE(message.find(reason), std::string::npos) << message;
        }
    }
}

TEST(Configuration, literalValuesAreNeitherResolvedNorResolvedThrough) {
    struct Literal final : PropertySource {
        const std::string& name() const override { return name_; }
        std::optional<std::string> get(std::string_view key) const override {
            if (key == "user" || key == "project.version") return "${mvr.basic}";
            return std::nullopt;
        }
        bool isLiteral(std::string_view) const override { return true; }
        std::string name_ = "url";
    };
    Configuration c;
    c.addLast(std::make_shared<Literal>());
    c.addLast(source("file", {{"mvr.basic", "s3cr3t"}, {"version", "${project.version:DEV}"}}));
    EXPECT_EQ(c.get("user"), "${mvr.basic}");
    EXPECT_EQ(c.get("version"), "${mvr.basic}");
}

TEST(Configuration, loggedTextsHaveEveryConfiguredCredentialMasked) {
    Configuration c;
    c.addLast(source("file", {{"mvr.basic", "s3cr3t"},
                              {"mivora.agent.backend.auth.password", "pw-1"},
                              {"mivora.agent.backend.auth.basic", "${mvr.basic}"}}));
    EXPECT_EQ(c.withoutCredentials("v s3cr3t/pw-1 s3cr3ts3cr3t"), "v ****/**** ********");
    EXPECT_EQ(Configuration().withoutCredentials("s3cr3t"), "s3cr3t");
}
