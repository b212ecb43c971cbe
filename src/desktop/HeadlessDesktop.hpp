#pragma once
#include <condition_variable>
#include <mutex>

#include "desktop/Desktop.hpp"

namespace mivora::desktop {

/// A desktop without display: no notification area, boxes logged, every card-window question
/// answered "cancel"; run() only waits for quit(). Tasks for the event thread run at once on
/// the caller's thread, there being no event thread.
class HeadlessDesktop final : public Desktop {
  public:
    void run() override;
    void quit() override;
    void runOnEventThread(std::function<void()> task) override;

    [[nodiscard]] bool trayAvailable() const override { return false; }
    std::optional<TrayIconId> addTrayIcon(TrayIcon) override { return std::nullopt; }
    void removeTrayIcon(TrayIconId) override {}
    void removeTrayIcons() noexcept override {}
    void showMessage(const MessageBox& box) override;
    bool confirm(const MessageBox& box) override;

    void pinShowError(const std::string& message, const ReaderAccess& readers) override;
    std::optional<std::string> pinAsk(const ReaderAccess& readers) override;
    int pinSelectActivity(const std::vector<std::string>& activities) override;

    void vitaleShowError(const std::string& markup) override;
    bool vitaleWaitUserAction(const std::string& markup) override;
    std::optional<int> vitaleSelectBeneficiaire(const std::vector<std::string>& entries) override;
    std::optional<std::string> vitaleSetReaders(const std::vector<ReaderEntry>& readers) override;

    std::optional<std::string> cpsCardGetPin(const std::optional<std::string>& message) override;
    bool cpsCardWaitUserAction(const std::string& markup) override;
    void cpsCardShowError(const std::string& markup) override;
    std::optional<std::string> cpsCardSetReaders(const std::vector<ReaderEntry>& readers) override;

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool quit_ = false;
};

}  // namespace mivora::desktop
