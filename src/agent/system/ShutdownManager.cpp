/*
 * Sleeps for the configured wait on the caller's own thread, then calls the close function given
 * at construction.
 */
#include "agent/system/ShutdownManager.hpp"

#include <thread>

namespace mivora::agent::system {

ShutdownManager::ShutdownManager(Close close, std::chrono::milliseconds wait)
    : close_(std::move(close)), wait_(wait) {}

void ShutdownManager::performShutdown() {
    std::this_thread::sleep_for(wait_);
    close_();
}

}  // namespace mivora::agent::system
