#pragma once
#include <functional>

#include "support/Log.hpp"

namespace mivora::desktop {

/// Runs a task of the desktop (a menu action, a button, a task for the event thread), logging
/// what it throws: nothing leaves the event loop.
inline void runGuarded(const std::function<void()>& task,
                       const char* what = "Desktop task") noexcept {
    try {
        if (task) task();
    } catch (const std::exception& e) {
        support::log().error("{} failed: {}", what, e.what());
    } catch (...) {
        support::log().error("{} failed", what);
    }
}

}  // namespace mivora::desktop
