#pragma once
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "support/Records.hpp"
#include "support/StackFrame.hpp"

namespace mivora::agent::model {

/// The error part of a response.
struct MvrAgentError {
    std::optional<std::string> message;
    std::optional<std::string> sessionId;
    std::vector<support::StackFrame> stack;

    /// The failure's own message (absent when it has none) and the frames it recorded itself.
    [[nodiscard]] static MvrAgentError from(const std::exception& failure,
                                            const std::string& sessionId);
};
MIVORA_RECORD(MvrAgentError, "MvrAgentError", message, sessionId, stack)

}  // namespace mivora::agent::model
