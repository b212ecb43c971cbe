#include <gtest/gtest.h>

#include "support/YamlPropertySource.hpp"

using mivora::support::YamlError;
using mivora::support::YamlPropertySource;

TEST(YamlPropertySource, flattensToDottedKeys) {
    struct Case {
        const char* yaml;
        YamlPropertySource::Values expected;
    };
    const Case cases[] = {
        {"server:\n  port: 9998\n", {{"server.port", "9998"}}},
        {"a:\n  b:\n    c: \"${x:}\"\n  d: true\n", {{"a.b.c", "${x:}"}, {"a.d", "true"}}},
        {"list:\n  - one\n  - k: v\n", {{"list[0]", "one"}, {"list[1].k", "v"}}},
        {"empty:\nnone: ~\nmap: {}\n", {{"empty", ""}, {"none", ""}, {"map", ""}}},
        {"mivora.agent:\n  sessionId: x\n", {{"mivora.agent.sessionId", "x"}}},
        {"a: 1\n---\na: 2\nb: 3\n", {{"a", "2"}, {"b", "3"}}},
        {"", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(YamlPropertySource::flatten(c.yaml), c.expected) << c.yaml;
}

TEST(YamlPropertySource, badTextIsAClearError) {
    EXPECT_THROW((void)YamlPropertySource::flatten("a: [1, 2\n"), YamlError);
    EXPECT_THROW((void)YamlPropertySource::fromFile("/nonexistent/application.yml"), YamlError);
}
