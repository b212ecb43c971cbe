/*
 * Defines the card failures as one family under CpsException, so that a single handler can catch
 * them all. Each carries its user text as what() and may keep the lower-level exception that led
 * to it, which callers read through cause() or causeMessage().
 */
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

    // May be null; the reference is valid only as long as this exception object.
    [[nodiscard]] const std::exception_ptr& cause() const noexcept { return cause_; }
    /// The cause's message, when there is a cause.
    [[nodiscard]] std::optional<std::string> causeMessage() const;

  private:
    std::exception_ptr cause_;
};

/// The user gave up at the PIN dialog.
class CancelException : public CpsException {
  public:
    // Sits outside CpsExceptions but is still a CpsException, so a handler that treats cancelling
    // differently must come before the general one.
    CancelException() : CpsException("Opération abandonnée") {}
};

/// The kinds of CPS failure, each with its fixed French message.
struct CpsExceptions final {
    // Never instantiated: the struct only groups the names of the kinds.
    CpsExceptions() = delete;

    class BadPin : public CpsException {
      public:
        explicit BadPin(std::exception_ptr cause = nullptr)
            : CpsException("Erreur de saisie du code PIN", std::move(cause)) {}
    };
    class CardNotFound : public CpsException {
      public:
        CardNotFound() : CpsException("Pas de carte disponible.") {}
    };
    class ModuleNotFound : public CpsException {
      public:
        // The path becomes part of the text the user sees.
        ModuleNotFound(const std::string& path, std::exception_ptr cause)
            : CpsException("Erreur lors du chargement du module " + path + ".", std::move(cause)) {}
    };
    class NoPin : public CpsException {
      public:
        NoPin() : CpsException("Code PIN non saisi") {}
    };
    class PinLocked : public CpsException {
      public:
        explicit PinLocked(std::exception_ptr cause = nullptr)
            : CpsException("Carte verrouillée", std::move(cause)) {}
    };
    class ReadError : public CpsException {
      public:
        // Takes the caller's text in place of the general one used by the constructor below.
        ReadError(const std::string& message, std::exception_ptr cause)
            : CpsException(message, std::move(cause)) {}
        explicit ReadError(std::exception_ptr cause)
            : CpsException("Erreur de lecture CPx", std::move(cause)) {}
    };
    class ReaderNotFound : public CpsException {
      public:
        ReaderNotFound() : CpsException("Erreur lors de la recheche de lecteur.") {}
    };
    class SessionClosed : public CpsException {
      public:
        SessionClosed() : CpsException("Aucune session CPx ouverte") {}
    };
    class SignError : public CpsException {
      public:
        // Has no default text, so the code that throws it must supply one.
        SignError(const std::string& message, std::exception_ptr cause)
            : CpsException(message, std::move(cause)) {}
    };
};

}  // namespace mivora::cps
