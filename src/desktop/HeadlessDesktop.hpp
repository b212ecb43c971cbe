#pragma once
#include <condition_variable>
#include <mutex>

#include "desktop/Desktop.hpp"

namespace mivora::desktop {

/// An event loop without display: run() only waits for quit(). Tasks for the event thread run
/// at once on the caller's thread, there being no event thread.
class HeadlessEventLoop final : public EventLoop {
  public:
    void run() override;
    void quit() override;
    void runOnEventThread(std::function<void()> task) override;

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool quit_ = false;
};

/// No notification area.
class HeadlessTray final : public Tray {
  public:
    [[nodiscard]] bool available() const override { return false; }
    [[nodiscard]] std::string absence() const override { return "the desktop is headless"; }
    std::optional<TrayIconId> addIcon(TrayIcon) override { return std::nullopt; }
    void removeIcon(TrayIconId) override {}
    void removeIcons(IconTaken) noexcept override {}
};

/// Boxes logged.
class HeadlessBoxes final : public Boxes {
  public:
    void showMessage(const MessageBox& box) override;
};

/// Messages logged; every question answered "cancel".
class HeadlessPinWindow final : public PinWindow {
  public:
    void showError(const std::string& message, const ReaderAccess& readers) override;
    std::optional<support::SecretText> getPin(const ReaderAccess& readers) override;
    int selectActivity(const std::vector<std::string>& activities) override;
};

/// Messages logged; every question answered "cancel".
class HeadlessVitaleCardWindow final : public VitaleCardWindow {
  public:
    void showError(const std::string& markup) override;
    bool waitUserAction(const std::string& markup) override;
    std::optional<int> selectBeneficiaire(const std::vector<std::string>& entries) override;
    std::optional<std::string> setReaders(const std::vector<ReaderEntry>& readers) override;
};

/// Messages logged; every question answered "cancel".
class HeadlessCpsCardWindow final : public CpsCardWindow {
  public:
    std::optional<support::SecretText> getPin(const std::optional<std::string>& message) override;
    bool waitUserAction(const std::string& markup) override;
    void showError(const std::string& markup) override;
    std::optional<std::string> setReaders(const std::vector<ReaderEntry>& readers) override;
};

/// A desktop without display: no notification area, boxes logged, every card-window question
/// answered "cancel".
class HeadlessDesktop final : public Desktop {
  public:
    EventLoop& eventLoop() override { return eventLoop_; }
    Tray& tray() override { return tray_; }
    Boxes& boxes() override { return boxes_; }
    PinWindow& pinWindow() override { return pinWindow_; }
    VitaleCardWindow& vitaleCardWindow() override { return vitaleCardWindow_; }
    CpsCardWindow& cpsCardWindow() override { return cpsCardWindow_; }

  private:
    HeadlessEventLoop eventLoop_;
    HeadlessTray tray_;
    HeadlessBoxes boxes_;
    HeadlessPinWindow pinWindow_;
    HeadlessVitaleCardWindow vitaleCardWindow_;
    HeadlessCpsCardWindow cpsCardWindow_;
};

}  // namespace mivora::desktop
