#pragma once
// The Vitale side's dialogs in the desktop's two card windows.
#include <atomic>

#include "desktop/CpsCardWindow.hpp"
#include "desktop/VitaleCardWindow.hpp"
#include "vitale/DialogProvider.hpp"

namespace mivora::agent::system {

/// The readers as a card window lists them.
[[nodiscard]] std::vector<desktop::ReaderEntry> readerEntries(
    const std::vector<vitale::model::CardReaderInfo>& readers);

/// The window dialog provider `DialogProviderPopup` ("swing", the default): the PIN and the
/// requests about the health professional card in the CPS card window, everything about the
/// patient's card and every error in the Vitale card window, messages as window text.
class DesktopDialogProvider final : public vitale::DialogProvider {
  public:
    DesktopDialogProvider(desktop::CpsCardWindow& cpsWindow,
                          desktop::VitaleCardWindow& vitaleWindow)
        : cpsWindow_(cpsWindow), vitaleWindow_(vitaleWindow) {}

    std::optional<support::SecretText> getPin(const std::optional<std::string>& message) override;
    void registerFacade(vitale::VitaleFacade& facade) override { facade_.store(&facade); }
    std::optional<std::int32_t> selectBeneficiaire(
        const std::vector<vitale::model::data::TAsnBeneficiaire>& listeBenef) override;
    /// To the CPS card window, then to the Vitale card window; each reports its reader.
    void setReaders(const std::vector<vitale::model::CardReaderInfo>& readers) override;
    void showError(const std::string& message, vitale::model::CardType cardType) override;
    bool waitUserAction(const std::string& message, vitale::model::CardType cardType) override;

    /// The beneficiary as the list shows it: "name first-name - birth date" ("null" for what
    /// is absent).
    [[nodiscard]] static std::string beneficiaireEntry(
        const vitale::model::data::TAsnBeneficiaire& beneficiaire);

  private:
    void report(const std::optional<std::string>& reader);

    desktop::CpsCardWindow& cpsWindow_;
    desktop::VitaleCardWindow& vitaleWindow_;
    std::atomic<vitale::VitaleFacade*> facade_{nullptr};
};

}  // namespace mivora::agent::system
