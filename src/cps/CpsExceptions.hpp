#pragma once
#include <string>

#include "cps/CpsException.hpp"

namespace mivora::cps {

/// The kinds of CPS failure, each with its fixed French message.
struct CpsExceptions final {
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
        SignError(const std::string& message, std::exception_ptr cause)
            : CpsException(message, std::move(cause)) {}
    };
};

}  // namespace mivora::cps
