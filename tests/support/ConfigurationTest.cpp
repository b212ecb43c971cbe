/*
 * Checks how a Configuration picks a value from its ordered sources, resolves the ${key:default}
 * placeholders in it and reads it as a number, a switch or a port. Each test fills its own
 * Configuration from sources held in memory, so nothing passes from one test to the next. Values
 * that cannot be read or resolved are expected to throw ConfigurationError, and the message is
 * compared as well, so a change of wording shows up here. The later tests cover the bounds on
 * placeholders, sources whose values are taken literally, and the masking of credentials.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "support/Configuration.hpp"
#include "support/ConfigurationError.hpp"

using namespace mivora::support;

namespace {
// The map's std::less<> lets it be searched with a string_view without building a string for the
// lookup.
std::shared_ptr<MapPropertySource> source(std::string name,
                                          std::map<std::string, std::string, std::less<>> v) {
    return std::make_shared<MapPropertySource>(std::move(name), std::move(v));
}
}  // namespace

TEST(Configuration, firstSourceWins) {
    Configuration c;
    c.addLast(source("low", {{"k", "low"}, {"only", "x"}}));
    // Added second but placed ahead of "low", so rank comes from the position and not from the
    // order of the calls. "only" is still found in the source behind.
    c.addFirst(source("high", {{"k", "high"}}));
    EXPECT_EQ(c.get("k"), "high");
    EXPECT_EQ(c.get("only"), "x");
    EXPECT_FALSE(c.get("missing"));
    EXPECT_EQ(c.get("missing", "def"), "def");
}

TEST(Configuration, placeholdersResolveRecursivelyWithDefaults) {
    Configuration c;
    // The key ends at the first colon, so the default of "url" keeps its own colons. "a" goes to
    // "${b}", then "${c:deep}", and as c is unset ends as "deep"; "nested" falls back to a default
    // that is itself a placeholder.
    c.addLast(source("file", {{"url", "${mvr.url:ws://localhost:8686}"},
                              {"lib", "${cps.module.path:}"},
                              {"a", "${b}"},
                              {"b", "${c:deep}"},
                              {"nested", "${none:${b}}"},
                              {"kept", "${unknown}/x"}}));
    EXPECT_EQ(c.get("url"), "ws://localhost:8686");
    // An empty default gives a value that is set and empty, which differs from no value.
    EXPECT_EQ(c.get("lib"), "");
    EXPECT_EQ(c.get("a"), "deep");
    EXPECT_EQ(c.get("nested"), "deep");
    // An unknown key without a default leaves its placeholder as written when there is other text
    // around it.
    EXPECT_EQ(c.get("kept"), "${unknown}/x");
    // "url" was read before this source existed: placeholders have to be resolved anew after a
    // source is added, not answered from the earlier read.
    c.addFirst(source("sys", {{"mvr.url", "wss://backend"}}));
    EXPECT_EQ(c.get("url"), "wss://backend");
}

TEST(Configuration, typedReadsTakeTheFrameworksTextsAndRefuseAnyOther) {
    constexpr int kBad = -2;
    struct Case {
        const char* text;
        std::optional<long long> number;  // read with default 1; nothing: not a number
        int flag;   // read with default false and true: 1 true, 0 false, -1 the default, kBad fails
        bool port;  // reads as a port
    };
    // Blank texts count as unset, so their number is the default 1 and their flag -1. The large
    // values sit on both sides of the port, 32-bit and 64-bit limits: 2147483648 is still a number
    // but no longer a 32-bit one, and 0x80000000 must not wrap to a negative.
    const Case cases[] = {
        {"120", 120, kBad, true},
        {" 120 ", 120, kBad, true},
        {"+7", 7, kBad, true},
        {"-120", -120, kBad, false},
        {"0x1F", 31, kBad, true},
        {"#ff", 255, kBad, true},
        {"-0x10", -16, kBad, false},
        {"12x", {}, kBad, false},
        {"12.5", {}, kBad, false},
        {"abc", {}, kBad, false},
        {"", 1, -1, true},
        {"  ", 1, -1, true},
        {"0x", {}, kBad, false},
        {"+-1", {}, kBad, false},
        {"99999999999999999999", {}, kBad, false},
        {"TRUE", {}, 1, false},
        {"on", {}, 1, false},
        {"Yes", {}, 1, false},
        {"1", 1, 1, true},
        {"false", {}, 0, false},
        {" OFF", {}, 0, false},
        {"no", {}, 0, false},
        {"0", 0, 0, true},
        {"65535", 65535, kBad, true},
        {"65536", 65536, kBad, false},
        {"maybe", {}, kBad, false},
        {"t", {}, kBad, false},
        {"truee", {}, kBad, false},
        {"-9223372036854775808", std::numeric_limits<long long>::min(), kBad, false},
        {"9223372036854775807", std::numeric_limits<long long>::max(), kBad, false},
        {"-9223372036854775809", {}, kBad, false},
        {"9223372036854775808", {}, kBad, false},
        {"1e3", {}, kBad, false},
        // A number is a sign directly followed by its digits, a switch its word: only the blanks
        // at their ends go.
        {"1 2", {}, kBad, false},
        {"- 1", {}, kBad, false},
        {"+ 7", {}, kBad, false},
        {"0x 1F", {}, kBad, false},
        {"# ff", {}, kBad, false},
        {" -0x10 ", -16, kBad, false},
        {" true ", {}, 1, false},
        {"t rue", {}, kBad, false},
        {"of f", {}, kBad, false},
        {"2147483647", 2147483647, kBad, false},
        {"2147483648", 2147483648, kBad, false},
        {"-2147483648", -2147483648LL, kBad, false},
        {"-2147483649", -2147483649LL, kBad, false},
        {"0x80000000", 2147483648, kBad, false}};
    // The read is passed as a callable so that it runs inside the try. An exception of another
    // type is not caught here and fails the test.
    const auto failsWith = [](const auto& read, const std::string& message) {
        try {
            (void)read();
            ADD_FAILURE() << "read";
        } catch (const ConfigurationError& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.text);
        Configuration c;
        c.addLast(source("s", {{"k", k.text}}));
        // The message quotes the text as configured, outer blanks included, although the reading
        // ignores them.
        const std::string quoted = std::string("Bad value for k: \"") + k.text + "\"";
        if (k.number) {
            EXPECT_EQ(c.getLong("k", 1), *k.number);
        } else {
            failsWith([&] { return c.getLong("k", 1); }, quoted + " is not a whole number");
        }
        if (k.flag == kBad) {
            failsWith([&] { return c.getBool("k", false); },
                      quoted + " is not a switch (true/false, on/off, yes/no, 1/0)");
        } else {
            // Two reads with opposite defaults tell a value from a default: flag 1 gives true
            // twice, 0 gives false twice, and -1 gives false, then true.
            EXPECT_EQ(c.getBool("k", false), k.flag == 1);
            EXPECT_EQ(c.getBool("k", true), k.flag != 0);
        }
        const bool fits32 = k.number && *k.number >= std::numeric_limits<std::int32_t>::min() &&
                            *k.number <= std::numeric_limits<std::int32_t>::max();
        if (fits32) {
            EXPECT_EQ(c.getInt("k", 1), *k.number);
        } else {
            // The reason depends on what failed: "2147483648" is whole but too large, "abc" is no
            // number at all.
            failsWith(
                [&] { return c.getInt("k", 1); },
                quoted + (k.number ? " is not a 32-bit whole number" : " is not a whole number"));
        }
        if (k.port) {
            EXPECT_EQ(c.getPort("k", 1), k.number.value_or(1));
        } else {
            // A port has one message for both failures, so "abc" and "65536" are refused in the
            // same words.
            failsWith([&] { return c.getPort("k", 1); },
                      quoted + " is not a port (1 to 65535, or 0 for any)");
        }
        // The same verdict for a text alone, as a launch URL's value is checked.
        EXPECT_EQ(!Configuration::misread(ValueKind::wholeNumber, k.text), k.number.has_value());
        // misread() converts to false for a text that reads well, hence the negation. Its verdict
        // has to match the typed reads above, blank texts included.
        EXPECT_EQ(!Configuration::misread(ValueKind::wholeNumber32, k.text), fits32);
        EXPECT_EQ(!Configuration::misread(ValueKind::onOff, k.text), k.flag != kBad);
        EXPECT_EQ(!Configuration::misread(ValueKind::port, k.text), k.port);
    }
    EXPECT_EQ(Configuration().getLong("absent", 1), 1);
    EXPECT_TRUE(Configuration().getBool("absent", true));
    // Control characters in the key or the value never reach the message raw.
    Configuration c;
    // The escape \x1b ends at '[', which is no hex digit, so the value is "a", the escape
    // character and "[2J".
    c.addLast(source("s", {{"k\n", "a\x1b[2J"}}));
    failsWith([&] { return c.getBool("k\n", false); },
              "Bad value for k\\n: \"a\\x1b[2J\" is not a switch (true/false, on/off, yes/no, "
              "1/0)");
}

TEST(Configuration, aSolePlaceholderWithoutDefaultReadsAsUnsetUntilItsKeyIsSet) {
    Configuration c;
    c.addLast(source("file", {{"basic", "${mvr.basic}"}, {"mixed", "x${mvr.basic}"}}));
    // A value that is nothing but an unresolved placeholder reads as absent, so the caller's
    // default applies on the next line, while "mixed" keeps its text.
    EXPECT_FALSE(c.get("basic"));
    EXPECT_EQ(c.get("basic", "null"), "null");
    EXPECT_EQ(c.get("mixed"), "x${mvr.basic}");
    c.addFirst(source("sys", {{"mvr.basic", "token"}}));
    EXPECT_EQ(c.get("basic"), "token");
}

TEST(Configuration, placeholdersThatCycleNestTooDeepOrGrowTooLongFailNamingTheKey) {
    // "cycle" names itself, "a" and "b" name each other. Both are expected to fail with the same
    // depth message as the long but finite chain40.
    std::map<std::string, std::string, std::less<>> values = {{"cycle", "${cycle}"},
                                                              {"a", "${b}"},
                                                              {"b", "x${a}"},
                                                              {"chain0", "end"},
                                                              {"p0", "0123456789"}};
    for (int i = 1; i <= 40; ++i)
        values["chain" + std::to_string(i)] = "${chain" + std::to_string(i - 1) + "}";
    // Each level doubles the one below: p20 would be 10 MB.
    for (int i = 1; i <= 20; ++i) {
        // p0 has 10 characters, so pN has 10 * 2^N: p12 has 40960 and stays under the bound of
        // 65536, p13 with 81920 is already over it.
        const auto below = "${p" + std::to_string(i - 1) + "}";
        values["p" + std::to_string(i)] = below + below;
    }
    // Each level names the one below three times, and all resolve to nothing: 3^20 paths lead to
    // e0, which is resolved once.
    values["e0"] = "";
    // Following each path separately would take about 3.5 billion steps, so this test would hardly
    // end if results were not reused.
    for (int i = 1; i <= 20; ++i) {
        const auto below = "${e" + std::to_string(i - 1) + "}";
        values["e" + std::to_string(i)] = below + below + below;
    }
    Configuration c;
    c.addLast(source("file", values));
    // The longest chain allowed when read directly: the bound itself still resolves.
    EXPECT_EQ(c.get("chain" + std::to_string(Configuration::kMaxDepth)), "end");
    EXPECT_EQ(c.get("p12")->size(), 10u << 12);  // 40 KiB
    EXPECT_EQ(c.get("e20"), "");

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
            // The message has to open with the key that was asked for, not one met on the way:
            // reading "a" also passes through "b".
            EXPECT_TRUE(message.starts_with(std::string("Bad value for ") + key + ": ")) << message;
            EXPECT_NE(message.find(reason), std::string::npos) << message;
        }
    }
}

// A key resolved once and named again counts as deep as where it is named, so that the order of
// a value's placeholders does not change its verdict: "x" reaches chain20 at the third level,
// "chain1" at the twenty-first.
TEST(Configuration, thePlaceholderDepthBoundGivesTheSameVerdictWhateverTheOrderOfThePlaceholders) {
    std::map<std::string, std::string, std::less<>> values = {{"chain0", "end"},
                                                              {"x", "${chain20}"}};
    for (int i = 1; i <= 40; ++i)
        values["chain" + std::to_string(i)] = "${chain" + std::to_string(i - 1) + "}";
    // From the top, chainN's own text is resolved at level 40 - N (the first at 1).
    struct Case {
        const char* value;
        bool resolves;
    };
    // Most rows come in both orders. In "${x}${chain34}", x has already resolved chain20 and all
    // below it when chain34 gets there; that must not make the chain count as shorter, so the row
    // fails like its mirror. A default counts only when used: x is set, so its chain40 is ignored,
    // while the unset "none" needs it.
    const Case cases[] = {
        {"${x}${chain40}", false}, {"${chain40}${x}", false},     {"${x}${chain32}", true},
        {"${chain32}${x}", true},  {"${x}${chain34}", false},     {"${chain34}${x}", false},
        {"${x:${chain40}}", true}, {"${none:${chain40}}", false}, {"${chain40}${chain40}", false},
    };
    for (const auto& [value, resolves] : cases) {
        SCOPED_TRACE(value);
        Configuration c;
        auto file = values;
        file["k"] = value;
        c.addLast(source("file", file));
        try {
            (void)c.get("k");
            // Reached only when get() returned, as the catch below is only when it threw, so a
            // wrong verdict fails either way.
            EXPECT_TRUE(resolves);
        } catch (const ConfigurationError& e) {
            EXPECT_FALSE(resolves) << e.what();
            EXPECT_NE(std::string(e.what()).find("nest deeper than 32 levels"), std::string::npos);
        }
    }
}

TEST(Configuration, literalValuesAreNeitherResolvedNorResolvedThrough) {
    // Stands for a source whose texts are data: it claims every key as literal and answers two of
    // them with something that looks like a placeholder.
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
    // mvr.basic is set in the source behind, so resolving this text would give "s3cr3t".
    EXPECT_EQ(c.get("user"), "${mvr.basic}");
    // The file's own placeholder is resolved, but the literal text it brings in is not resolved
    // again.
    EXPECT_EQ(c.get("version"), "${mvr.basic}");
}

TEST(Configuration, loggedTextsHaveEveryConfiguredCredentialMasked) {
    Configuration c;
    c.addLast(source("file", {{"mvr.basic", "s3cr3t"},
                              {"mivora.agent.backend.auth.password", "pw-1"},
                              {"mivora.agent.backend.auth.basic", "${mvr.basic}"}}));
    // Each occurrence becomes four stars whatever its length, six characters or four, so the mask
    // does not tell how long the credential is; two in a row give eight.
    EXPECT_EQ(c.withoutCredentials("v s3cr3t/pw-1 s3cr3ts3cr3t"), "v ****/**** ********");
    // With nothing configured there is nothing to mask, and the text comes back unchanged.
    EXPECT_EQ(Configuration().withoutCredentials("s3cr3t"), "s3cr3t");
}
