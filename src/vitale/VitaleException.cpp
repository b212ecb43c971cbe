/*
 * Builds the exception from an error entry, a number or a message, with each constructor
 * delegating until the one taking a message and a number sets the base, code and frame. The
 * caller's source location is handed along each step, because a default taken inside a delegating
 * call would name this file instead.
 */
#include "vitale/VitaleException.hpp"

#include <fmt/format.h>

namespace mivora::vitale {

namespace {
constexpr const char* kClassName = "mivora::vitale::VitaleException";
}

std::string VitaleException::messageOf(CodeErreur erreur) {
    return fmt::format("{} (Erreur : {})", erreur.getLabel(), erreur.getCode());
}

VitaleException::VitaleException(CodeErreur erreur, std::source_location where)
    : VitaleException(messageOf(erreur), erreur, where) {}

VitaleException::VitaleException(std::int32_t code, std::source_location where)
    : VitaleException(CodeErreur::getError(code), where) {}

// The number is stored as given, without a lookup among the entries.
VitaleException::VitaleException(const std::string& message, std::int32_t code,
                                 std::source_location where)
    : std::runtime_error(message),
      codeRetour_(code),
      frame_(support::StackFrame::here(kClassName, where)) {}

VitaleException::VitaleException(const std::string& message, CodeErreur erreur,
                                 std::source_location where)
    : VitaleException(message, erreur.getCode(), where) {}

VitaleException::VitaleException(const std::string& message, std::exception_ptr cause,
                                 std::source_location where)
    : VitaleException(message, CodeErreur::ERR_INCONNUE.getCode(), where) {
    // Assigned in the body because a delegating constructor cannot initialize members; after the
    // other constructors the cause is null.
    cause_ = std::move(cause);
}

}  // namespace mivora::vitale
