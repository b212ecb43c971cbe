/*
 * Checks how YAML becomes flat dotted keys, and that malformed, self-containing or greatly
 * expanding input is refused with a clear error. Small inputs are flattened in this process, where
 * outcome() turns a result or a refusal into one comparable text. Inputs that could hang or
 * exhaust memory are read in forked children under a timer, and the largest ones in a separate
 * program with a capped address space. The children report by exit status and, for that program,
 * through a pipe.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "common/ExpandingYaml.hpp"
#include "common/TempDir.hpp"
#include "support/YamlPropertySource.hpp"

using mivora::support::YamlError;
using mivora::support::YamlPropertySource;

namespace {
// What the flattening of the text gives: its number of keys, or the refusal's text.
std::string outcome(const std::string& yaml) {
    // Either way the result is a string, so one table can hold successes and refusals. The count
    // has no singular: one key gives "1 keys".
    try {
        return std::to_string(YamlPropertySource::flatten(yaml).size()) + " keys";
    } catch (const YamlError& e) {
        return e.what();
    }
}
}  // namespace

TEST(YamlPropertySource, flattensToDottedKeys) {
    struct Case {
        const char* yaml;
        YamlPropertySource::Values expected;
    };
    // List items get their index in brackets. A missing value, a null and an empty map each keep
    // their key with an empty value, while an empty text gives no keys. Dots already in a key are
    // kept as they are, and "${x:}" is not expanded. When the text holds several documents, a
    // later one overrides single keys: a becomes 2 and b is added.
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
    // The process number in the name keeps test programs running at the same time from sharing the
    // file.
    const auto file =
        std::filesystem::temp_directory_path() / ("yaml-bad-" + std::to_string(getpid()) + ".yml");
    // The second text puts the bad node in a second document, so an error after a good first
    // document must be reported too.
    for (const char* yaml : {",", "a: 1\n---\n,\n"}) {
        // The temporary stream closes at the end of this statement, so the child finds the whole
        // file.
        std::ofstream(file) << yaml;
        const pid_t child = fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            // The alarm's signal ends the child by default, which the parent sees as stopped by a
            // signal and not as an exit.
            alarm(5);
            try {
                (void)YamlPropertySource::fromFile(file);
            } catch (const YamlError& e) {
                // The exit status carries the result: 0 for an error that names the file and the
                // place, 2 for another YamlError, 1 when the file was read. _exit leaves at once,
                // without running the test program's exit handlers or flushing output buffers
                // copied by the fork.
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
    // A collection that holds itself would be flattened forever: refused at the alias.
    EXPECT_EQ(outcome("a: &x [1, *x]\n"),
              "yaml-cpp: error at line 1, column 11: a collection holds itself through an alias");
    // The loop need not be direct: here the alias sits in an inner map and names the outer one,
    // which is still open.
    EXPECT_EQ(outcome("&x {a: {b: *x}}\n"),
              "yaml-cpp: error at line 1, column 12: a collection holds itself through an alias");
}

namespace {
// That many keys: a list of 100, named again keys / 100 - 1 times, and the rest one by one.
std::string keysFromAliases(std::size_t keys) {
    // For 100,001 keys: the list a gives 100, b names it 999 times for 99,900 more, and the
    // remainder of 1 adds c0. At least 200 keys must be asked for, because the first alias is
    // written in any case, and below 100 the subtraction in the loop's bound would wrap round.
    std::string yaml = "a: &a [x";
    for (int i = 1; i < 100; ++i) yaml += ", x";
    yaml += "]\nb: [*a";
    for (std::size_t i = 1; i < keys / 100 - 1; ++i) yaml += ", *a";
    yaml += "]\n";
    for (std::size_t i = 0; i < keys % 100; ++i) yaml += "c" + std::to_string(i) + ": x\n";
    return yaml;
}

// A value of 60 KiB named 300 times: few keys, many bytes.
std::string repeatedLongValue() {
    // 61,440 bytes named 300 times are 18,432,000, above the bound of 16,777,216, with only 301
    // keys. The bound on keys therefore cannot be what refuses it.
    std::string yaml = "v: &v " + std::string(60 * 1024, 'y') + "\nl: [";
    for (int i = 0; i < 300; ++i) yaml += i ? ", *v" : "*v";
    return yaml + "]\n";
}
}  // namespace

TEST(YamlPropertySource, whatAliasesMayExpandToIsBoundedAndTheRefusalNamesTheBound) {
    using testing_support::aliasChain;
    using testing_support::aliasLaughs;
    struct Case {
        std::string name, yaml, expected;
    };
    // Bounds are tried from both sides. Four levels of laughs give 10 + 100 + 1000 + 10,000 =
    // 11,110 keys. A chain built with 34 holds 33 aliases and is refused, while 33 gives 32
    // aliases and passes. In the long texts, "a: " and the line end add 4 bytes, so 1,048,573
    // letters make 1,048,577 bytes and one letter fewer is exactly 1 MiB.
    const Case cases[] = {
        {"laughs 10 deep, 10 wide", aliasLaughs(10), "flattened to more than 100000 keys"},
        {"laughs 4 deep, 10 wide", aliasLaughs(4), "11110 keys"},
        {"a long value named 300 times", repeatedLongValue(),
         "flattened to more than 16777216 bytes of keys and values"},
        {"a chain of 5000 aliases", aliasChain(5000),
         "yaml-cpp: error at line 34, column 14: aliases nest deeper than 32 levels"},
        {"a chain of 33 aliases", aliasChain(34),
         "yaml-cpp: error at line 34, column 14: aliases nest deeper than 32 levels"},
        {"a chain of 32 aliases", aliasChain(33), "33 keys"},
        {"a text of 1 MiB and one byte", "a: " + std::string(1024 * 1024 - 3, 'x') + "\n",
         "larger than 1048576 bytes"},
        {"a text of 1 MiB", "a: " + std::string(1024 * 1024 - 4, 'x') + "\n", "1 keys"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.yaml), c.expected) << c.name;
}

// In a child without sanitizers, whose address space the test caps: a bound met late (or never)
// would run out of memory or past the time.
TEST(YamlPropertySource, filesThatExpandBeyondTheBoundsFailAtOnceUnderAnAddressSpaceCap) {
    testing_support::TempDir dir;
    // 50 MB of plain keys, 1.4 million of them.
    const auto large = dir.path() / "large.yml";
    {
        // The inner scope closes the stream, so the file is complete on disk before a child reads
        // it.
        std::ofstream out(large);
        char line[64];
        for (std::size_t i = 0, size = 0; size < std::size_t{50} * 1024 * 1024; ++i) {
            // With seven-digit numbers a line takes 33 characters, so it fits the buffer and n is
            // the number of bytes really there.
            const int n = std::snprintf(line, sizeof line, "key%zu: value of key %zu\n", i, i);
            out.write(line, n);
            size += static_cast<std::size_t>(n);
        }
    }
    struct Case {
        std::string name, yaml, expected;
    };
    const Case cases[] = {
        {"laughs.yml", testing_support::aliasLaughs(10), "flattened to more than 100000 keys"},
        {"laughs-6.yml", testing_support::aliasLaughs(6), "flattened to more than 100000 keys"},
        {"chain.yml", testing_support::aliasChain(5000), "aliases nest deeper than 32 levels"},
        {"bytes.yml", repeatedLongValue(), "bytes of keys and values"},
        {"large.yml", "", "larger than 1048576 bytes"},
        {"keys-100001.yml", keysFromAliases(100'001), "flattened to more than 100000 keys"},
        {"keys-100000.yml", keysFromAliases(100'000), "read 100000 keys"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty text stands for the file already written above; the other rows are written now.
        const auto file = c.yaml.empty() ? dir.path() / c.name : dir.write(c.name, c.yaml);
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        const auto started = std::chrono::steady_clock::now();
        const pid_t child = fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            dup2(out[1], STDOUT_FILENO);
            constexpr rlim_t kCap = rlim_t{256} * 1024 * 1024;
            const rlimit cap{kCap, kCap};
            // Set in the child, so the test program keeps its own limit. Both the cap and the
            // alarm stay in force across execl.
            setrlimit(RLIMIT_AS, &cap);
            alarm(10);  // a guard: the read takes milliseconds
            execl(YAML_CAPPED_READ, YAML_CAPPED_READ, file.c_str(), nullptr);
            // Reached only if execl failed; 127 matches neither status expected below.
            _exit(127);
        }
        // The parent must give up its copy of the write end: while it is open, the read loop would
        // never see the end of the output.
        close(out[1]);
        std::string printed;
        char buffer[4096];
        // Reads until the child's end closes, before waiting for it, so that a child with much to
        // print cannot block on a full pipe.
        for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
            printed.append(buffer, static_cast<std::size_t>(n));
        close(out[0]);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_TRUE(WIFEXITED(status)) << "stopped by signal " << WTERMSIG(status);
        EXPECT_NE(printed.find(c.expected), std::string::npos) << printed;
        // The expected text decides which way the program must end: it exits with 1 for a file it
        // read and with 0 for a refusal.
        if (c.expected.starts_with("read")) {
            // As many keys as the bound allows fit under the cap too.
            EXPECT_EQ(WEXITSTATUS(status), 1) << printed;
        } else {
            EXPECT_EQ(WEXITSTATUS(status), 0) << printed;
            EXPECT_TRUE(printed.starts_with(file.string() + ": ")) << printed;
            // Much tighter than the alarm, and it includes starting the program: a refusal that
            // came only after expanding the whole input should show here.
            EXPECT_LT(took, std::chrono::seconds(1));
        }
    }
}
