#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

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

// Run in a child: a parser that no longer advances must not hang the test program, nor fill the
// machine's memory. The limit is a guard, far above the microseconds a read takes.
TEST(YamlPropertySource, aNodeThatCannotStartFailsTheFileWithoutHanging) {
    const auto file =
        std::filesystem::temp_directory_path() / ("yaml-bad-" + std::to_string(getpid()) + ".yml");
    for (const char* yaml : {",", "a: 1\n---\n,\n"}) {
        std::ofstream(file) << yaml;
        const pid_t child = fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            alarm(5);
            try {
                (void)YamlPropertySource::fromFile(file);
            } catch (const YamlError& e) {
                _exit(std::string_view(e.what()).starts_with(file.string() + ": yaml-cpp: error at")
                          ? 0
                          : 2);
            }
            _exit(1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "[" << yaml << "] "
            << (WIFSIGNALED(status)        ? "stopped by the guard"
                : WEXITSTATUS(status) == 1 ? "read"
                                           : "error without the file or the place");
    }
    std::filesystem::remove(file);
}

TEST(YamlPropertySource, anchorsAndAliasesReadAsTheirNodes) {
    EXPECT_EQ(
        YamlPropertySource::flatten("a: &x {b: 1, c: [2]}\nd: *x\ne: &y 3\nf: *y\n"),
        (YamlPropertySource::Values{
            {"a.b", "1"}, {"a.c[0]", "2"}, {"d.b", "1"}, {"d.c[0]", "2"}, {"e", "3"}, {"f", "3"}}));
    // A collection that holds itself would be flattened forever.
    EXPECT_THROW((void)YamlPropertySource::flatten("a: &x [1, *x]\n"), YamlError);
    EXPECT_THROW((void)YamlPropertySource::flatten("&x {a: {b: *x}}\n"), YamlError);
}
