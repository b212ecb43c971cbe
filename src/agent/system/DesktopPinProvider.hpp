#pragma once
#include <atomic>
#include <optional>
#include <string>

#include "cps/CpsListener.hpp"
#include "cps/PinProvider.hpp"
#include "desktop/PinWindow.hpp"
#include "desktop/Tray.hpp"

namespace mivora::agent::system {

/// The CPS PIN window of the desktop as the CPS side sees it: the PIN, the errors, the choice
/// of an activity, and the card-removed notice.
class DesktopPinProvider final : public cps::PinProvider::WithSelectActivity,
                                 public cps::PinProvider::WithActions,
                                 public cps::CpsListener {
  public:
    /// With `systray`, the window also puts an icon in the notification area whose single
    /// entry "Quitter" takes it out and ends the agent.
    DesktopPinProvider(desktop::Tray& tray, desktop::PinWindow& window, bool systray);
    ~DesktopPinProvider() override;
    DesktopPinProvider(const DesktopPinProvider&) = delete;
    DesktopPinProvider& operator=(const DesktopPinProvider&) = delete;

    std::optional<support::SecretText> getPin() override;
    void showError(std::string_view message) override;
    void registerCps(cps::CpsFacade& facade) override;
    int selectActivity(
        const std::vector<cps::model::CpsCardInfo::CpsActivityPs>& activities) override;
    /// Nothing adds actions to this window: they are only logged.
    void addAction(std::string label, std::function<void()> action) override;

    void onLoggedIn() override {}
    void onInsert() override {}
    void onDislodge() override;

    /// The activity as the window lists it: its company name, " - ", its national id.
    [[nodiscard]] static std::string activityEntry(
        const cps::model::CpsCardInfo::CpsActivityPs& activity);

  private:
    [[nodiscard]] desktop::ReaderAccess readers();
    void leave();

    desktop::Tray& tray_;
    desktop::PinWindow& window_;
    std::atomic<cps::CpsFacade*> facade_{nullptr};
    std::optional<desktop::TrayIconId> trayIcon_;
};

}  // namespace mivora::agent::system
