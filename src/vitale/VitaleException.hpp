#pragma once
#include <cstdint>
#include <exception>
#include <source_location>
#include <stdexcept>
#include <string>

#include "support/StackFrame.hpp"
#include "vitale/model/CodeErreur.hpp"

namespace mivora::vitale {

/// The failure of the Vitale side: a message (French, for the user) and the library return code
/// it stands for (10, ERR_INCONNUE, unless given).
class VitaleException : public std::runtime_error {
  public:
    using CodeErreur = model::CodeErreur;

    /// Message "label (Erreur : code)".
    explicit VitaleException(CodeErreur erreur,
                             std::source_location where = std::source_location::current());
    /// As from the entry that the number looks up.
    explicit VitaleException(std::int32_t code,
                             std::source_location where = std::source_location::current());
    VitaleException(const std::string& message, std::int32_t code,
                    std::source_location where = std::source_location::current());
    VitaleException(const std::string& message, CodeErreur erreur,
                    std::source_location where = std::source_location::current());
    /// Code 10, with the failure that caused it.
    VitaleException(const std::string& message, std::exception_ptr cause,
                    std::source_location where = std::source_location::current());

    [[nodiscard]] std::int32_t getCodeRetour() const { return codeRetour_; }
    [[nodiscard]] const std::exception_ptr& getCause() const { return cause_; }
    /// Where the failure was raised.
    [[nodiscard]] const support::StackFrame& getFrame() const { return frame_; }

    /// "label (Erreur : code)" of an entry.
    [[nodiscard]] static std::string messageOf(CodeErreur erreur);

  private:
    std::int32_t codeRetour_;
    std::exception_ptr cause_;
    support::StackFrame frame_;
};

}  // namespace mivora::vitale
