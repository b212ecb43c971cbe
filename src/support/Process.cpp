#include "support/Process.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>

#include "support/Log.hpp"

namespace mivora::support {

namespace {
std::mutex hookMutex;
std::function<void()> exitHook;
std::atomic<bool> exiting{false};
}  // namespace

void halt(int status) {
    flushLogs();
    std::fflush(nullptr);
    _exit(status);
}

void setExitHook(std::function<void()> hook) {
    std::lock_guard lock(hookMutex);
    exitHook = std::move(hook);
}

void exitProcess(int status) {
    if (exiting.exchange(true)) {
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    std::function<void()> hook;
    {
        std::lock_guard lock(hookMutex);
        hook = exitHook;
    }
    if (hook) {
        std::thread([&hook] {
            try {
                hook();
            } catch (const std::exception& e) {
                log().error("Exit hook failed: {}", e.what());
            } catch (...) {
                log().error("Exit hook failed");
            }
        }).join();
    }
    halt(status);
}

}  // namespace mivora::support
