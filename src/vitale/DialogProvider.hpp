#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/SecretText.hpp"
#include "vitale/model/CardReaderInfo.hpp"
#include "vitale/model/CardType.hpp"
#include "vitale/model/data/TAsnBeneficiaire.hpp"

namespace mivora::vitale {

class VitaleFacade;

/// The user dialogs the Vitale side needs. Blocking operations run on the facade caller's thread.
class DialogProvider {
  public:
    virtual ~DialogProvider() = default;

    /// The PIN typed by the user, or nothing when cancelled; `message` is the prompt, if any.
    virtual std::optional<support::SecretText> getPin(
        const std::optional<std::string>& message) = 0;
    /// Called once, when the facade is built, before any other operation.
    virtual void registerFacade(VitaleFacade& /*facade*/) {}
    /// The position of the chosen beneficiary in the list, or nothing.
    virtual std::optional<std::int32_t> selectBeneficiaire(
        const std::vector<model::data::TAsnBeneficiaire>& listeBenef) = 0;
    /// After every successful reader listing; returns at once.
    virtual void setReaders(const std::vector<model::CardReaderInfo>& readers) = 0;
    /// Shows an error without waiting for the user.
    virtual void showError(const std::string& message, model::CardType cardType) = 0;
    /// Asks the user to insert a card or a reader; true when the user did, false to give up.
    virtual bool waitUserAction(const std::string& message, model::CardType cardType) = 0;
    /// True for a provider with no user to ask: the facade then answers with the PIN given to it.
    [[nodiscard]] virtual bool hasNoUser() const noexcept { return false; }
};

}  // namespace mivora::vitale
