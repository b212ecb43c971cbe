#pragma once
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

namespace mivora::cps {

/// The failure of the CPS side; its message is what the user or the backend sees.
class CpsException : public std::runtime_error {
  public:
    explicit CpsException(const std::string& message, std::exception_ptr cause = nullptr)
        : std::runtime_error(message), cause_(std::move(cause)) {}

    [[nodiscard]] const std::exception_ptr& cause() const noexcept { return cause_; }
    /// The cause's message, when there is a cause.
    [[nodiscard]] std::optional<std::string> causeMessage() const;

  private:
    std::exception_ptr cause_;
};

/// The user gave up at the PIN dialog.
class CancelException : public CpsException {
  public:
    CancelException() : CpsException("Opération abandonnée") {}
};

}  // namespace mivora::cps
