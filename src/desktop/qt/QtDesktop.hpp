#pragma once
#include <atomic>
#include <memory>
#include <optional>

#include "desktop/CpsCardWindowModel.hpp"
#include "desktop/Desktop.hpp"
#include "desktop/PinWindowModel.hpp"
#include "desktop/VitaleCardWindowModel.hpp"

class QApplication;

namespace mivora::desktop::qt {

class QtShell;
class HandOver;
class PinWindowView;
class VitaleCardWindowView;
class CpsCardWindowView;
template <class Window>
class LateWindowView;

/// The desktop on Qt 6 Widgets. The application object lives on the thread that opens it (the
/// main thread), which then runs the event loop; every widget is touched there only. It is its
/// own event loop, tray and boxes; each card window is its model.
class QtDesktop final : public Desktop, public EventLoop, public Tray, public Boxes {
  public:
    /// The Qt desktop when a display is present (DISPLAY or WAYLAND_DISPLAY) and the Qt
    /// platform opens on it; nothing otherwise. Call on the main thread, once. A close request
    /// on a card window runs `onCloseRequest` once the window has answered.
    [[nodiscard]] static std::unique_ptr<QtDesktop> open(
        const CloseRequestAction& onCloseRequest = {});
    ~QtDesktop() override;
    QtDesktop(const QtDesktop&) = delete;
    QtDesktop& operator=(const QtDesktop&) = delete;

    EventLoop& eventLoop() override { return *this; }
    Tray& tray() override { return *this; }
    Boxes& boxes() override { return *this; }
    PinWindow& pinWindow() override { return *pinModel_; }
    VitaleCardWindow& vitaleCardWindow() override { return *vitaleModel_; }
    CpsCardWindow& cpsCardWindow() override { return *cpsCardModel_; }

    void run() override;
    void quit() override;
    void runOnEventThread(std::function<void()> task) override;

    [[nodiscard]] bool available() const override;
    [[nodiscard]] std::string absence() const override;
    std::optional<TrayIconId> addIcon(TrayIcon icon) override;
    void removeIcon(TrayIconId id) override;
    void removeIcons(IconTaken taken) noexcept override;

    void showMessage(const MessageBox& box) override;
    void showRichMessage(const RichMessage& box) override;
    std::optional<ProxyFields> askProxy(const ProxyFields& current) override;
    void showDiagnosis(const DiagnosisView& view) override;

    void keepPinWindowUntilAnswered() override;
    /// Whether the caller runs on the event thread.
    [[nodiscard]] bool onEventThread() const;

    /// The display has gone: every open question answered "Annuler", then `onCloseRequest`
    /// (the answers sent, the process ended).
    void endAsTheDisplayIsGone(const CloseRequestAction& onCloseRequest);

  private:
    QtDesktop(std::unique_ptr<QApplication> app, const CloseRequestAction& onCloseRequest);
    /// Runs the task on the event thread and waits for its result (another thread); nothing when
    /// the task fails or never runs (the desktop ended first).
    template <class T>
    std::optional<T> waitOnEventThread(std::function<T()> task);

    // Declared first: destroyed last, after every widget.
    std::unique_ptr<QApplication> app_;
    std::unique_ptr<QtShell> shell_;
    // What other threads hand to the event thread. The loop no longer runs when the desktop
    // ends: what is still queued then is dropped with it, unrun.
    std::unique_ptr<HandOver> handOver_;
    // Each window's view, then its model; the window is built once, when first shown.
    std::unique_ptr<LateWindowView<PinWindowView>> pinView_;
    std::unique_ptr<PinWindowModel> pinModel_;
    std::unique_ptr<LateWindowView<VitaleCardWindowView>> vitaleView_;
    std::unique_ptr<VitaleCardWindowModel> vitaleModel_;
    std::unique_ptr<LateWindowView<CpsCardWindowView>> cpsCardView_;
    std::unique_ptr<CpsCardWindowModel> cpsCardModel_;
    std::atomic<bool> quitRequested_{false};
    mutable std::atomic<bool> trayAvailable_{false};
};

}  // namespace mivora::desktop::qt
