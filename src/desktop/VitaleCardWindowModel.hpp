#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop/CardWindowModel.hpp"
#include "desktop/DesktopTypes.hpp"
#include "desktop/VitaleCardWindow.hpp"

namespace mivora::desktop {

struct VitaleCardWindowAnswer {
    bool validated = false;
    std::optional<int> index;
};

/// The patient card window, without toolkit: its requests, errors and beneficiary choice. The
/// asking thread calls the questions; the event thread calls the on...() handlers.
class VitaleCardWindowModel final
    : public CardWindowModel<VitaleCardWindowModel, VitaleCardWindowAnswer>,
      public VitaleCardWindow {
  public:
    VitaleCardWindowModel(CardWindowView& view, std::function<void()> exit)
        : CardWindowModel(view, std::move(exit)) {}

    /// True for "Valider", false for "Annuler" or a close request. Blocks until answered.
    [[nodiscard]] bool waitUserAction(const std::string& markup) override;
    /// Shows the message; returns at once.
    void showError(const std::string& markup) override;
    /// The position of the chosen entry; nothing for "Annuler". Blocks until answered.
    [[nodiscard]] std::optional<int> selectBeneficiaire(
        const std::vector<std::string>& entries) override;
    /// Refills the (hidden) reader list; the reader to report to the card side, if any.
    std::optional<std::string> setReaders(const std::vector<ReaderEntry>& readers) override;

    void onValidate();
    void onChoiceSelected(int index);

    static constexpr const char* chooseBeneficiaire = "Veuillez sélectionner un bénéficiaire";
};

/// Refills a hidden reader list: with several readers, the first holding a card that `first`
/// accepts goes first (and is the one reported), then every other; one reader is reported
/// alone and not listed.
std::optional<std::string> fillReaders(CardWindowState& state,
                                       const std::vector<ReaderEntry>& readers,
                                       const std::function<bool(const ReaderEntry&)>& first);

}  // namespace mivora::desktop
