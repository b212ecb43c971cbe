#pragma once
#include <exception>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>

#include "support/StackFrame.hpp"

namespace mivora::agent::model {

/// The agent's own failure: a message, optionally a cause, and the frame where it was raised.
class MvrAgentException : public std::runtime_error {
  public:
    MvrAgentException(const std::string& message, std::exception_ptr cause,
                      std::source_location where = std::source_location::current());
    /// The message is the cause's text form: its type name, then ": " and its message.
    explicit MvrAgentException(const std::exception_ptr& cause,
                               std::source_location where = std::source_location::current());

    [[nodiscard]] const std::exception_ptr& cause() const noexcept { return cause_; }
    [[nodiscard]] const support::StackFrame& frame() const noexcept { return frame_; }

    /// A request lacks a member its command requires.
    class BadRequest;

  private:
    std::exception_ptr cause_;
    support::StackFrame frame_;
};

class MvrAgentException::BadRequest : public MvrAgentException {
  public:
    explicit BadRequest(const std::string& message,
                        std::source_location where = std::source_location::current())
        : MvrAgentException(message, nullptr, where) {}
};

/// A failure that has no message of its own (a value the command cannot do without is absent).
class MissingValue : public std::exception {
  public:
    explicit MissingValue(std::source_location where = std::source_location::current());
    [[nodiscard]] const char* what() const noexcept override { return "null"; }
    [[nodiscard]] const support::StackFrame& frame() const noexcept { return frame_; }

  private:
    support::StackFrame frame_;
};

/// The text form of a failure: its type name, then ": " and its message when it has one.
[[nodiscard]] std::string failureText(const std::exception& failure);

}  // namespace mivora::agent::model
