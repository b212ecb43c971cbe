#pragma once
#include <atomic>
#include <memory>

#include "desktop/CpsCardWindowModel.hpp"
#include "desktop/Desktop.hpp"
#include "desktop/PinWindowModel.hpp"
#include "desktop/VitaleCardWindowModel.hpp"

class QApplication;

namespace mivora::desktop::qt {

class QtShell;
class PinWindowView;
class VitaleCardWindowView;
class CpsCardWindowView;

/// The desktop on Qt 6 Widgets. The application object lives on the thread that opens it (the
/// main thread), which then runs the event loop; every widget is touched there only.
class QtDesktop final : public Desktop {
  public:
    /// The Qt desktop when a display is present (DISPLAY or WAYLAND_DISPLAY) and the Qt
    /// platform opens on it; nothing otherwise. Call on the main thread, once.
    [[nodiscard]] static std::unique_ptr<QtDesktop> open();
    ~QtDesktop() override;
    QtDesktop(const QtDesktop&) = delete;
    QtDesktop& operator=(const QtDesktop&) = delete;

    void run() override;
    void quit() override;
    void runOnEventThread(std::function<void()> task) override;

    [[nodiscard]] bool trayAvailable() const override;
    std::optional<TrayIconId> addTrayIcon(TrayIcon icon) override;
    void removeTrayIcon(TrayIconId id) override;
    void removeTrayIcons() noexcept override;
    void showMessage(const MessageBox& box) override;
    bool confirm(const MessageBox& box) override;
    void showRichMessage(const RichMessage& box) override;
    std::optional<ProxyFields> askProxy(const ProxyFields& current) override;
    void showDiagnosis(const DiagnosisView& view) override;

    void pinShowError(const std::string& message, const ReaderAccess& readers) override;
    std::optional<std::string> pinAsk(const ReaderAccess& readers) override;
    int pinSelectActivity(const std::vector<std::string>& activities) override;
    void pinKeepUntilAnswered() override;

    void vitaleShowError(const std::string& markup) override;
    bool vitaleWaitUserAction(const std::string& markup) override;
    std::optional<int> vitaleSelectBeneficiaire(const std::vector<std::string>& entries) override;
    std::optional<std::string> vitaleSetReaders(const std::vector<ReaderEntry>& readers) override;

    std::optional<std::string> cpsCardGetPin(const std::optional<std::string>& message) override;
    bool cpsCardWaitUserAction(const std::string& markup) override;
    void cpsCardShowError(const std::string& markup) override;
    std::optional<std::string> cpsCardSetReaders(const std::vector<ReaderEntry>& readers) override;

    /// Whether the caller runs on the event thread.
    [[nodiscard]] bool onEventThread() const;

  private:
    explicit QtDesktop(std::unique_ptr<QApplication> app);

    // Declared first: destroyed last, after every widget.
    std::unique_ptr<QApplication> app_;
    std::unique_ptr<QtShell> shell_;
    // Each window's view, then its model; built hidden, once.
    std::unique_ptr<PinWindowView> pinView_;
    std::unique_ptr<PinWindowModel> pinModel_;
    std::unique_ptr<VitaleCardWindowView> vitaleView_;
    std::unique_ptr<VitaleCardWindowModel> vitaleModel_;
    std::unique_ptr<CpsCardWindowView> cpsCardView_;
    std::unique_ptr<CpsCardWindowModel> cpsCardModel_;
    std::atomic<bool> quitRequested_{false};
    mutable std::atomic<bool> trayAvailable_{false};
};

}  // namespace mivora::desktop::qt
