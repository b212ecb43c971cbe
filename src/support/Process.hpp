#pragma once
#include <cstdint>
#include <functional>

namespace mivora::support {

/// Flushes the logs and ends the process at once: no exit hook runs, no thread is awaited.
[[noreturn]] void halt(int status);

/// What an orderly end runs before the process ends (the application's close); replaces the
/// earlier one, an empty one clears it.
void setExitHook(std::function<void()> hook);

/// A task that an orderly end runs while this object lives, on the exit hook's thread and before
/// the hook (which ends the process).
class ExitTask {
  public:
    explicit ExitTask(std::function<void()> task);
    ~ExitTask();
    ExitTask(const ExitTask&) = delete;
    ExitTask& operator=(const ExitTask&) = delete;

  private:
    std::uint64_t id_;
};

/// Ends the process in an orderly way, as an end request from outside does: the exit hook runs
/// once, after the exit tasks, on a thread of its own while the caller waits, then the process
/// halts with status. A later call waits for the first to end the process.
[[noreturn]] void exitProcess(int status);

}  // namespace mivora::support
