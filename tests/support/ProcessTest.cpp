/*
 * Ends child processes through exitProcess and checks the status and stderr they leave. Hooks and
 * tasks are registered inside the EXPECT_EXIT statement, so they exist only in the child that
 * ends. The order expected is living tasks, hook, then status.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <thread>

#include "support/Process.hpp"

using namespace mivora::support;

TEST(ProcessDeathTest, anOrderlyExitRunsTheHookOnItsOwnThreadThenEndsWithTheStatus) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        std::function<void()> hook;
        int status;
        int expectedCode;
        const char* expectedOutput;
    };
    // The threadsafe style runs the test again in the child, so this is the id of the thread
    // calling exitProcess there.
    const auto caller = std::this_thread::get_id();
    const Case cases[] = {
        {"no hook", {}, 3, 3, ""},
        {"hook on another thread",
         [caller] {
             std::fputs(std::this_thread::get_id() == caller ? "same\n" : "other\n", stderr);
         },
         4, 4, "^other\n$"},
        {"hook that halts", [] { halt(0); }, 5, 0, ""},
        {"failing hook", [] { throw std::runtime_error("broken"); }, 6, 6, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty pattern matches any output, so those cases check the status alone: halt(0)
        // turns 5 into 0.
        EXPECT_EXIT(
            {
                setExitHook(c.hook);
                exitProcess(c.status);
            },
            ::testing::ExitedWithCode(c.expectedCode), c.expectedOutput);
    }
}

TEST(ProcessDeathTest, exitTasksRunBeforeTheHookWhileTheyLive) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The anchors make a "gone" line fail the match.
    EXPECT_EXIT(
        {
            {
                const ExitTask gone([] { std::fputs("gone\n", stderr); });
            }
            const ExitTask kept([] { std::fputs("task\n", stderr); });
            setExitHook([] { std::fputs("hook\n", stderr); });
            exitProcess(7);
        },
        ::testing::ExitedWithCode(7), "^task\nhook\n$");
}
