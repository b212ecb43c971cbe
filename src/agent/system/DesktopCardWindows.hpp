#pragma once
// The Vitale side's two card windows on the desktop.
#include <atomic>

#include "desktop/Desktop.hpp"
#include "vitale/VitaleFacade.hpp"
#include "vitale/providers/CardWindows.hpp"

namespace mivora::agent::system {

/// The readers as a card window lists them.
[[nodiscard]] std::vector<desktop::ReaderEntry> readerEntries(
    const std::vector<vitale::model::CardReaderInfo>& readers);

/// The health professional card window of the Vitale side.
class DesktopCpsCardWindow final : public vitale::providers::CpsCardWindow {
  public:
    explicit DesktopCpsCardWindow(desktop::Desktop& desktop) : desktop_(desktop) {}
    std::optional<std::string> getPin(const std::optional<std::string>& message) override;
    void setReaders(const std::vector<vitale::model::CardReaderInfo>& readers) override;
    bool waitUserAction(const std::string& markup, vitale::model::CardType cardType) override;
    void registerFacade(vitale::VitaleFacade& facade) override { facade_.store(&facade); }

  private:
    desktop::Desktop& desktop_;
    std::atomic<vitale::VitaleFacade*> facade_{nullptr};
};

/// The patient card window.
class DesktopVitaleCardWindow final : public vitale::providers::VitaleCardWindow {
  public:
    explicit DesktopVitaleCardWindow(desktop::Desktop& desktop) : desktop_(desktop) {}
    std::optional<std::int32_t> selectBeneficiaire(
        const std::vector<vitale::model::data::TAsnBeneficiaire>& listeBenef) override;
    void setReaders(const std::vector<vitale::model::CardReaderInfo>& readers) override;
    void showError(const std::string& markup, vitale::model::CardType cardType) override;
    bool waitUserAction(const std::string& markup, vitale::model::CardType cardType) override;
    void registerFacade(vitale::VitaleFacade& facade) override { facade_.store(&facade); }

    /// The beneficiary as the list shows it: "name first-name - birth date" ("null" for what
    /// is absent).
    [[nodiscard]] static std::string beneficiaireEntry(
        const vitale::model::data::TAsnBeneficiaire& beneficiaire);

  private:
    desktop::Desktop& desktop_;
    std::atomic<vitale::VitaleFacade*> facade_{nullptr};
};

}  // namespace mivora::agent::system
