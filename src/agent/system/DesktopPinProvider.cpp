/*
 * Connects the CPS side to the desktop's PIN window: requests for a PIN, an error or a choice of
 * activity become calls on the window, and the window reaches the card readers through two
 * callbacks. Those callbacks go through one atomic facade pointer, null until registerCps stores
 * it, so a window shown before that just has an empty reader list. An optional tray icon offers a
 * way to end the process.
 */
#include "agent/system/DesktopPinProvider.hpp"

#include "cps/CpsExceptions.hpp"
#include "cps/CpsFacade.hpp"
#include "support/Log.hpp"
#include "support/Process.hpp"

namespace mivora::agent::system {

DesktopPinProvider::DesktopPinProvider(desktop::Tray& tray, desktop::PinWindow& window,
                                       bool systray)
    : tray_(tray), window_(window) {
    // Without an area now, a display's desktop keeps the icon for one that comes later.
    if (systray) {
        desktop::TrayIcon icon;
        icon.picture = "images/16X16.png";
        icon.menu.push_back({"Quitter", [this] { leave(); }});
        trayIcon_ = tray_.addIcon(std::move(icon));
    }
}

// The icon's menu entry captures this, so the icon must not outlast the object.
DesktopPinProvider::~DesktopPinProvider() {
    if (trayIcon_) tray_.removeIcon(*trayIcon_);
}

void DesktopPinProvider::leave() {
    if (trayIcon_) tray_.removeIcon(*trayIcon_);
    support::exitProcess(0);
}

// Both callbacks load the facade when the window calls them, not here, so the same pair works
// before and after registration. They capture this and must not be called once this object is
// gone.
desktop::ReaderAccess DesktopPinProvider::readers() {
    desktop::ReaderAccess access;
    access.list = [this] {
        std::vector<desktop::ReaderEntry> entries;
        auto* facade = facade_.load();
        if (!facade) return entries;
        for (const auto& reader : facade->getAvailableReaders()) {
            desktop::ReaderEntry entry;
            entry.id = reader.id ? std::to_string(*reader.id) : std::string();
            entry.text = reader.displayLine();
            entry.cardPresent = reader.cardPresent;
            entries.push_back(std::move(entry));
        }
        return entries;
    };
    access.select = [this](const std::string& id) {
        auto* facade = facade_.load();
        if (!facade) return;
        std::optional<std::int64_t> reader;
        // Reverses the mapping of the list: a reader with id 3 is listed as "3" and comes back as
        // 3, while one without id is listed as "" and comes back as no id. Other text that is not
        // a number makes stoll throw.
        if (!id.empty()) reader = std::stoll(id);
        facade->selectReader(reader);
    };
    return access;
}

std::optional<support::SecretText> DesktopPinProvider::getPin() {
    support::log().debug("getPin()");
    auto pin = window_.getPin(readers());
    // An empty answer becomes an exception, so a normal return holds a PIN.
    if (!pin) throw cps::CancelException();
    return pin;
}

void DesktopPinProvider::showError(std::string_view message) {
    support::log().debug("showError({})", message);
    window_.showError(std::string(message), readers());
}

void DesktopPinProvider::registerCps(cps::CpsFacade& facade) {
    facade.addListener(*this);
    facade_.store(&facade);
}

int DesktopPinProvider::selectActivity(
    const std::vector<cps::model::CpsCardInfo::CpsActivityPs>& activities) {
    support::log().debug("selectActivity({})", activities.size());
    std::vector<std::string> entries;
    entries.reserve(activities.size());
    for (const auto& activity : activities) entries.push_back(activityEntry(activity));
    return window_.selectActivity(entries);
}

void DesktopPinProvider::addAction(std::string label, std::function<void()>) {
    support::log().debug("addAction({})", label);
}

void DesktopPinProvider::onDislodge() { showError(cps::CpsExceptions::CardNotFound().what()); }

std::string DesktopPinProvider::activityEntry(
    const cps::model::CpsCardInfo::CpsActivityPs& activity) {
    return activity.structRaisSoc.value_or("null") + " - " + activity.structIdNat.value_or("null");
}

}  // namespace mivora::agent::system
