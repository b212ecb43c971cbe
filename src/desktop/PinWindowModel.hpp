#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop/CardWindowModel.hpp"
#include "desktop/DesktopTypes.hpp"
#include "desktop/PinWindow.hpp"
#include "support/SecretText.hpp"

namespace mivora::desktop {

struct PinWindowAnswer {
    bool validated = false;
    std::optional<support::SecretText> pin;
    int activity = -1;
};

/// The CPS PIN window, without toolkit: which rows show, the message line, the reader list and
/// the activity list, the open question and its answer. The asking thread calls showError,
/// getPin and selectActivity; the event thread calls the on...() handlers.
class PinWindowModel final : public CardWindowModel<PinWindowModel, PinWindowAnswer>,
                             public PinWindow {
  public:
    /// `exit` ends the process after a close request (the orderly exit, status 0).
    PinWindowModel(CardWindowView& view, std::function<void()> exit)
        : CardWindowModel(view, std::move(exit)) {}

    /// Shows the message with the inputs prepared; returns at once. No message shows nothing.
    void showError(const std::string& message, const ReaderAccess& readers) override;
    /// The PIN typed; nothing when the user cancels. Blocks until answered.
    [[nodiscard]] std::optional<support::SecretText> getPin(const ReaderAccess& readers) override;
    /// The position of the chosen activity; -1 when the user cancels. Blocks until answered.
    [[nodiscard]] int selectActivity(const std::vector<std::string>& activities) override;

    /// Keeps the shown window until the person answers it: `answered` runs once, on the event
    /// thread, at "Valider", "Annuler" or a close request, which then does not end the process.
    /// False (nothing kept) when the window is not shown; an empty `answered` keeps nothing.
    bool keepUntilAnswered(std::function<void()> answered);

    /// "Valider" or Enter in the PIN field, with the field's characters.
    void onValidate(support::SecretText pin);
    /// "Annuler", then what a kept window waits for.
    void onCancel();
    /// The window system asks to close the window: "Annuler", then the end of the process
    /// unless the window was kept after a failed start.
    void onCloseRequest();
    void onReaderSelected(int index);
    void onChoiceSelected(int index);

    // Fixed texts, typo included ("recheche").
    static constexpr const char* noReader = "Erreur lors de la recheche de lecteur.";
    static constexpr const char* noCard = "Pas de carte disponible.";
    static constexpr const char* noPin = "Code PIN non saisi";

  private:
    friend CardWindowModel;
    // "Annuler" also clears the message and the PIN field.
    static void cancelled(CardWindowState& state);

    // Shows the window with its inputs prepared from the readers and the message (none: the
    // line keeps its text), then selects the first reader holding a card in the card side.
    // `asking`: inside a question, which an early answer may already have closed.
    void prepare(const std::optional<std::string>& message, const std::vector<ReaderEntry>& readers,
                 const ReaderAccess& access, bool asking);
    // Under lock_; the reader to select in the card side, if any.
    std::optional<std::string> initInputs(const std::vector<ReaderEntry>& readers);

    std::vector<std::string> readerIds_;
    std::function<void(const std::string&)> selectReader_;
    bool lastPinEmpty_ = false;
    std::function<void()> kept_;
};

}  // namespace mivora::desktop
