#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "desktop/DesktopTypes.hpp"
#include "desktop/ShellTypes.hpp"

namespace mivora::desktop {

/// What the agent needs of the workstation's desktop: the notification area, the standard
/// boxes and the three card windows, with plain values in and out. The core never sees a
/// toolkit; the headless implementation serves machines without a display.
///
/// The card-window questions block the calling thread (the command worker) until the user
/// answers; they are never called on the event thread, which delivers the answers.
class Desktop {
  public:
    virtual ~Desktop() = default;

    // --- Event loop ---

    /// Runs the desktop's event loop on the calling (main) thread until quit().
    virtual void run() = 0;
    /// Ends run(); callable from any thread, also before run().
    virtual void quit() = 0;
    /// Runs the task on the event thread (at once when called there); never throws.
    virtual void runOnEventThread(std::function<void()> task) = 0;

    // --- Notification area and boxes ---

    /// Whether the desktop has a notification area.
    [[nodiscard]] virtual bool trayAvailable() const = 0;
    /// Puts an icon in the notification area; nothing when the area refuses it.
    virtual std::optional<TrayIconId> addTrayIcon(TrayIcon icon) = 0;
    /// Takes one icon out; an unknown id is ignored.
    virtual void removeTrayIcon(TrayIconId id) = 0;
    /// Removes every notification-area icon of this process; returns at once and never throws,
    /// also when there is no notification area.
    virtual void removeTrayIcons() noexcept = 0;
    /// A box the user closes; returns at once (not modal).
    virtual void showMessage(const MessageBox& box) = 0;
    /// A yes/no box; blocks until answered (false when there is nobody to answer).
    virtual bool confirm(const MessageBox& box) = 0;

    // --- Desktop shell boxes (nothing without a display) ---

    /// The About box; returns at once (not modal).
    virtual void showRichMessage(const RichMessage& box) { (void)box; }
    /// The proxy form in the modal "Configuration" OK/Cancel dialog; the fields on OK, nothing
    /// on Cancel or close. Runs on the event thread (the caller waits).
    virtual std::optional<ProxyFields> askProxy(const ProxyFields& current) {
        (void)current;
        return std::nullopt;
    }
    /// The modal "Diagnostique" box; returns when it is closed. Runs on the event thread.
    virtual void showDiagnosis(const DiagnosisView& view) { (void)view; }

    // --- CPS PIN window (CPS side) ---

    /// Shows the message with the inputs prepared from the readers; returns at once. An empty
    /// message shows nothing.
    virtual void pinShowError(const std::string& message, const ReaderAccess& readers) = 0;
    /// Asks for the PIN; nothing when the user cancels.
    virtual std::optional<std::string> pinAsk(const ReaderAccess& readers) = 0;
    /// Lets the user choose one of the activity entries; -1 when the user cancels.
    virtual int pinSelectActivity(const std::vector<std::string>& activities) = 0;
    /// Keeps the message that pinShowError put on screen until the person answers it (either
    /// button or a close request, which then does not end the process), running the event loop
    /// meanwhile; returns at once when nothing is shown. For a failed start, on the main thread.
    virtual void pinKeepUntilAnswered() {}

    // --- Vitale card window ---

    /// Shows the message (simple markup) and returns at once.
    virtual void vitaleShowError(const std::string& markup) = 0;
    /// Shows the request and waits: true for "Valider", false for "Annuler".
    virtual bool vitaleWaitUserAction(const std::string& markup) = 0;
    /// The position of the chosen entry; nothing when the user cancels.
    virtual std::optional<int> vitaleSelectBeneficiaire(
        const std::vector<std::string>& entries) = 0;
    /// Refills the window's reader list; the reader to report to the card side, if any.
    virtual std::optional<std::string> vitaleSetReaders(
        const std::vector<ReaderEntry>& readers) = 0;

    // --- CPS card window (Vitale side) ---

    /// Asks for the PIN under the message; nothing when the user cancels; never an empty PIN.
    virtual std::optional<std::string> cpsCardGetPin(const std::optional<std::string>& message) = 0;
    /// Shows the request and waits: true for "Valider", false for "Annuler".
    virtual bool cpsCardWaitUserAction(const std::string& markup) = 0;
    /// Shows the message (simple markup) and returns at once.
    virtual void cpsCardShowError(const std::string& markup) = 0;
    /// Refills the window's reader list; the reader to report to the card side, if any.
    virtual std::optional<std::string> cpsCardSetReaders(
        const std::vector<ReaderEntry>& readers) = 0;
};

}  // namespace mivora::desktop
