#pragma once
#include <exception>

#include "support/Log.hpp"
#include "support/Text.hpp"

namespace mivora::support {

/// Runs f and logs what it throws: nothing leaves an Asio handler, a scheduled task or a report
/// of the STOMP layer.
template <class F>
void guarded(const char* what, F&& f) noexcept {
    try {
        f();
    } catch (const std::exception& e) {
        support::log().error("{}: {}", what, support::escapeControl(e.what()));
    } catch (...) {
        support::log().error("{}: unknown failure", what);
    }
}

}  // namespace mivora::support
