#pragma once
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "desktop/Desktop.hpp"

namespace mivora::desktop {

/// The desktop port handed out before the desktop is up. Opening a desktop maps the toolkit,
/// reads the fonts and connects to the display; nothing needs that before the link's first
/// attempt, so the start gives the card facades their windows here and opens the desktop after.
///
/// The desktop is opened once, on the thread that built this (the main thread, which then runs
/// its event loop): by open(), or by the first use on that thread. A use from another thread
/// before then waits for it. Notification-area icons added before then are put in the area once
/// it is open, in the order they came.
class LateDesktop final : public Desktop {
  public:
    using Opener = std::function<std::unique_ptr<Desktop>()>;

    /// `opener` gives the desktop (a headless one stands in when it gives none or throws);
    /// `areaExpected` is what the notification area's availability reads until then.
    LateDesktop(Opener opener, bool areaExpected);
    ~LateDesktop() override;
    LateDesktop(const LateDesktop&) = delete;
    LateDesktop& operator=(const LateDesktop&) = delete;

    /// Opens the desktop when it is not open yet (on the building thread), then returns it.
    Desktop& open();
    /// Whether the desktop is open.
    [[nodiscard]] bool isOpen() const { return desktop_.load() != nullptr; }

    EventLoop& eventLoop() override { return eventLoop_; }
    Tray& tray() override { return tray_; }
    Boxes& boxes() override { return boxes_; }
    PinWindow& pinWindow() override { return pinWindow_; }
    VitaleCardWindow& vitaleCardWindow() override { return vitaleCardWindow_; }
    CpsCardWindow& cpsCardWindow() override { return cpsCardWindow_; }
    void keepPinWindowUntilAnswered() override;

  private:
    // The open desktop: opened now on the building thread, waited for on any other.
    Desktop& ready();

    class LateEventLoop final : public EventLoop {
      public:
        explicit LateEventLoop(LateDesktop& owner) : owner_(owner) {}
        void run() override;
        void quit() override;
        void runOnEventThread(std::function<void()> task) override;

      private:
        LateDesktop& owner_;
    };

    class LateTray final : public Tray {
      public:
        explicit LateTray(LateDesktop& owner) : owner_(owner) {}
        [[nodiscard]] bool available() const override;
        [[nodiscard]] std::string absence() const override;
        std::optional<TrayIconId> addIcon(TrayIcon icon) override;
        void removeIcon(TrayIconId id) override;
        void removeIcons(IconTaken taken) noexcept override;

      private:
        LateDesktop& owner_;
    };

    class LateBoxes final : public Boxes {
      public:
        explicit LateBoxes(LateDesktop& owner) : owner_(owner) {}
        void showMessage(const MessageBox& box) override;
        void showRichMessage(const RichMessage& box) override;
        std::optional<ProxyFields> askProxy(const ProxyFields& current) override;
        void showDiagnosis(const DiagnosisView& view) override;

      private:
        LateDesktop& owner_;
    };

    class LatePinWindow final : public PinWindow {
      public:
        explicit LatePinWindow(LateDesktop& owner) : owner_(owner) {}
        void showError(const std::string& message, const ReaderAccess& readers) override;
        std::optional<support::SecretText> getPin(const ReaderAccess& readers) override;
        int selectActivity(const std::vector<std::string>& activities) override;

      private:
        LateDesktop& owner_;
    };

    class LateVitaleCardWindow final : public VitaleCardWindow {
      public:
        explicit LateVitaleCardWindow(LateDesktop& owner) : owner_(owner) {}
        void showError(const std::string& markup) override;
        bool waitUserAction(const std::string& markup) override;
        std::optional<int> selectBeneficiaire(const std::vector<std::string>& entries) override;
        std::optional<std::string> setReaders(const std::vector<ReaderEntry>& readers) override;

      private:
        LateDesktop& owner_;
    };

    class LateCpsCardWindow final : public CpsCardWindow {
      public:
        explicit LateCpsCardWindow(LateDesktop& owner) : owner_(owner) {}
        std::optional<support::SecretText> getPin(
            const std::optional<std::string>& message) override;
        bool waitUserAction(const std::string& markup) override;
        void showError(const std::string& markup) override;
        std::optional<std::string> setReaders(const std::vector<ReaderEntry>& readers) override;

      private:
        LateDesktop& owner_;
    };

    Opener opener_;
    const bool areaExpected_;
    const std::thread::id builder_ = std::this_thread::get_id();
    // Published once every part is ready to use.
    std::atomic<Desktop*> desktop_{nullptr};

    // Under mutex_: the desktop once it exists (its notification area is used from then on), the
    // icons by the ids handed out (with the area's own id once it has one), those still waiting
    // for the area, and a quit asked for before the opening.
    mutable std::mutex mutex_;
    std::unique_ptr<Desktop> owned_;
    Desktop* area_ = nullptr;
    std::condition_variable opened_;
    TrayIconId nextIcon_ = 1;
    std::map<TrayIconId, std::optional<TrayIconId>> icons_;
    std::vector<std::pair<TrayIconId, TrayIcon>> waitingIcons_;
    bool quitRequested_ = false;

    LateEventLoop eventLoop_{*this};
    LateTray tray_{*this};
    LateBoxes boxes_{*this};
    LatePinWindow pinWindow_{*this};
    LateVitaleCardWindow vitaleCardWindow_{*this};
    LateCpsCardWindow cpsCardWindow_{*this};
};

}  // namespace mivora::desktop
