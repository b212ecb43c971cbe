#pragma once
#include <functional>

namespace mivora::support {

/// Flushes the logs and ends the process at once: no exit hook runs, no thread is awaited.
[[noreturn]] void halt(int status);

/// What an orderly end runs before the process ends (the application's close); replaces the
/// earlier one, an empty one clears it.
void setExitHook(std::function<void()> hook);

/// Ends the process in an orderly way, as an end request from outside does: the exit hook runs
/// once, on a thread of its own while the caller waits, then the process halts with status. A
/// later call waits for the first to end the process.
[[noreturn]] void exitProcess(int status);

}  // namespace mivora::support
