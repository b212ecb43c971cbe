/*
 * Ends the process in order: the first exitProcess call copies the registered tasks and the hook,
 * runs them on a separate thread, waits for it and halts.
 */
#include "support/Process.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "support/Guarded.hpp"
#include "support/Log.hpp"

namespace mivora::support {

namespace {
std::mutex hookMutex;
std::function<void()> exitHook;
std::map<std::uint64_t, std::function<void()>> exitTasks;
std::uint64_t nextExitTask = 0;
std::atomic<bool> exiting{false};
}  // namespace

ExitTask::ExitTask(std::function<void()> task) {
    std::lock_guard lock(hookMutex);
    id_ = ++nextExitTask;
    exitTasks.emplace(id_, std::move(task));
}

ExitTask::~ExitTask() {
    std::lock_guard lock(hookMutex);
    exitTasks.erase(id_);
}

void halt(int status) {
    flushLogs();
    // _exit skips the flushing of stdio buffers that a normal exit does, so it is done here.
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
    std::vector<std::function<void()>> tasks;
    {
        // Copied so that the lock is free while they run: a task or hook can then take hookMutex
        // itself, say by creating an ExitTask, without deadlock. Ids only grow, so tasks run in
        // creation order.
        std::lock_guard lock(hookMutex);
        hook = exitHook;
        for (const auto& [id, task] : exitTasks) tasks.push_back(task);
    }
    if (hook || !tasks.empty()) {
        std::thread([&hook, &tasks] {
            for (const auto& task : tasks) guarded("Exit task failed", task);
            if (hook) guarded("Exit hook failed", hook);
        }).join();
    }
    halt(status);
}

}  // namespace mivora::support
