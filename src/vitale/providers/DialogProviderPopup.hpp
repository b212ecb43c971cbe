#pragma once
#include "vitale/DialogProvider.hpp"

namespace mivora::vitale::providers {

/// The window dialog provider when the facade is given no desktop windows: every question is
/// cancelled and every message logged. The agent hands the facade its desktop's windows instead.
class DialogProviderPopup final : public DialogProvider {
  public:
    std::optional<support::SecretText> getPin(const std::optional<std::string>& message) override;
    std::optional<std::int32_t> selectBeneficiaire(
        const std::vector<model::data::TAsnBeneficiaire>& listeBenef) override;
    void setReaders(const std::vector<model::CardReaderInfo>& readers) override;
    void showError(const std::string& message, model::CardType cardType) override;
    bool waitUserAction(const std::string& message, model::CardType cardType) override;

    /// The window text of a message: "<html>" + the message with its line feeds as "<br/>" +
    /// "</html>".
    [[nodiscard]] static std::string formatToHtml(const std::string& message);
};

}  // namespace mivora::vitale::providers
