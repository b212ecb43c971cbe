#pragma once
#include <exception>
#include <string_view>

#include "support/Log.hpp"
#include "support/Text.hpp"

namespace mivora::support {

/// Runs f and logs what it throws, its control characters escaped (a message may carry a peer's
/// text): nothing leaves the link's I/O loop, an Asio handler, a scheduled task, a command, a menu
/// action, an exit task or a report of the STOMP layer. The line is "what: message", or the
/// message alone when what is empty.
template <class F>
void guarded(std::string_view what, F&& f) noexcept {
    try {
        f();
    } catch (const std::exception& e) {
        if (what.empty())
            support::log().error("{}", support::escapeControl(e.what()));
        else
            support::log().error("{}: {}", what, support::escapeControl(e.what()));
    } catch (...) {
        if (what.empty())
            support::log().error("unknown failure");
        else
            support::log().error("{}: unknown failure", what);
    }
}

}  // namespace mivora::support
