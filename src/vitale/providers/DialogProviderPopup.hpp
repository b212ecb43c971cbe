#pragma once
#include <memory>

#include "vitale/DialogProvider.hpp"
#include "vitale/providers/CardWindows.hpp"

namespace mivora::vitale::providers {

/// The two card windows of the desktop: PIN and CPS requests in the CPS window, everything
/// about the patient's card (and every error) in the Vitale window.
class DialogProviderPopup final : public DialogProvider {
  public:
    /// Windows of a desktop without display: every question is cancelled.
    DialogProviderPopup();
    DialogProviderPopup(std::shared_ptr<CpsCardWindow> cpsProvider,
                        std::shared_ptr<VitaleCardWindow> vitaleProvider);

    std::optional<std::string> getPin(const std::optional<std::string>& message) override;
    void registerFacade(VitaleFacade& facade) override;
    std::optional<std::int32_t> selectBeneficiaire(
        const std::vector<model::data::TAsnBeneficiaire>& listeBenef) override;
    void setReaders(const std::vector<model::CardReaderInfo>& readers) override;
    void showError(const std::string& message, model::CardType cardType) override;
    bool waitUserAction(const std::string& message, model::CardType cardType) override;

    /// "<html>" + the message with its line feeds as "<br/>" + "</html>".
    [[nodiscard]] static std::string formatToHtml(const std::string& message);

  private:
    std::shared_ptr<CpsCardWindow> cpsProvider_;
    std::shared_ptr<VitaleCardWindow> vitaleProvider_;
};

}  // namespace mivora::vitale::providers
