/*
 * Puts the agent's icon in the notification area and carries out its menu. A chosen entry arrives
 * in onMenu, which either acts directly or starts the update check or the scan on a detached
 * thread; their results come back through a callback that posts the box to the event thread. An
 * atomic flag for each of these two jobs keeps it from running twice at once, and a counter under
 * a mutex lets the destructor wait for the threads. The services in Members may be null, and each
 * use tests for that.
 */
#include "agent/system/MivoraSystrayManager.hpp"

#include <thread>

#include "agent/stomp/client/stomp/MvrAgentStompClient.hpp"
#include "support/Guarded.hpp"
#include "support/Log.hpp"
#include "support/Text.hpp"

namespace mivora::agent::system {

namespace {
const MivoraSystrayManager::Font kMenuFont{"SansSerif", 12};
}

std::string MivoraSystrayManager::AboutMessage::plainText() const {
    std::string out;
    for (const auto& p : pieces) out += p.text;
    return out;
}

MivoraSystrayManager::MivoraSystrayManager(desktop::Desktop& desktop)
    : MivoraSystrayManager(desktop, Members{}) {}

MivoraSystrayManager::MivoraSystrayManager(desktop::Desktop& desktop, Members members)
    : MivoraSystrayManager(DesktopParts{desktop.eventLoop(), desktop.tray(), desktop.boxes()},
                           std::move(members)) {}

MivoraSystrayManager::MivoraSystrayManager(DesktopParts desktop, Members members)
    : eventLoop_(desktop.eventLoop),
      tray_(desktop.tray),
      boxes_(desktop.boxes),
      members_(std::move(members)) {}

// The background threads are detached and use this object, so no member may be destroyed until the
// last thread has counted itself out.
MivoraSystrayManager::~MivoraSystrayManager() {
    std::unique_lock lock(backgroundMutex_);
    backgroundDone_.wait(lock, [this] { return background_ == 0; });
}

std::string MivoraSystrayManager::title() const {
    return "Mivora® Lecteur PCSC - " + std::string(members_.infoProperties.version) + "\n";
}

// The action of a separator is only a filler: addTrayIcon gives separators no callback.
std::vector<MivoraSystrayManager::MenuItem> MivoraSystrayManager::createPopupMenu() {
    // The labels are fixed texts: keep them exactly, typos and accents included.
    return {
        {false, "À propos", kMenuFont, Action::About},
        {false, "Vérifier les mise à jour", kMenuFont, Action::CheckUpdate},
        {true, "", std::nullopt, Action::About},
        {false, "Diagnostique", std::nullopt, Action::Diagnosis},
        {true, "", std::nullopt, Action::About},
        {false, "Configuration proxy http", std::nullopt, Action::Proxy},
        {true, "", std::nullopt, Action::About},
        {false, "Arréter la Mivora", kMenuFont, Action::Stop},
    };
}

MivoraSystrayManager::Image MivoraSystrayManager::createCircleIcon(Rgb color) {
    Image image{12, 12, std::vector<std::uint32_t>(144, 0)};
    // Packed as alpha, red, green, blue with full alpha, so GREEN gives 0xFF00FF00. Pixels outside
    // the circle stay 0, which is fully transparent.
    const std::uint32_t pixel = 0xFF000000u | (std::uint32_t{color.red} << 16) |
                                (std::uint32_t{color.green} << 8) | color.blue;
    // The circle inscribed in the square: a pixel is in when its centre is.
    for (int y = 0; y < 12; ++y)
        for (int x = 0; x < 12; ++x) {
            // Adding 0.5 moves to the pixel's centre, and 6 is the middle of the 12-pixel side. In
            // row 0, dy is -5.5: x = 4 is in (2.25 + 30.25 = 32.5) and x = 3 is out (6.25 + 30.25
            // = 36.5).
            const double dx = x + 0.5 - 6.0, dy = y + 0.5 - 6.0;
            if (dx * dx + dy * dy <= 36.0)
                image.argb[static_cast<std::size_t>(y) * 12 + static_cast<std::size_t>(x)] = pixel;
        }
    return image;
}

void MivoraSystrayManager::setMessage(AboutMessage& textPane) const {
    AboutMessage& m = textPane;
    const auto& link = members_.mvrAgentStompClient;
    const bool connected =
        link && link->getSessionHandler() && link->getSessionHandler()->isConnected();
    m.connected = connected;
    std::string sessionId = members_.sessionId;
    if (link)
        if (auto id = link->getSessionId()) sessionId = *id;
    const std::string endpoint =
        link ? support::escapeControl(support::withoutUserInfo(link->getEndPointUrl())) : "";
    const std::string version(members_.infoProperties.version);
    // The dot's piece has an empty text, so plainText needs no special case for it. Assigning the
    // whole list lets the same message be filled again.
    m.pieces = {
        {"\nMivora® lecteur PCSC - v " + version + "\n\n", std::nullopt},
        {"   Serveur : " + endpoint + "\n", std::nullopt},
        {"\n   Port local (HTTP) : " + std::to_string(serverPort_.load()) + "\n", std::nullopt},
        {"\n   Session Id : " + sessionId + "\n", std::nullopt},
        {"\n   Status: ", std::nullopt},
        {"", createCircleIcon(connected ? GREEN : RED)},
        {connected ? " Connecté\n" : " Déconnecté\n", std::nullopt},
    };
}

bool MivoraSystrayManager::addTrayIcon() {
    auto& log = support::log();
    log.info("addTrayIcon()");
    desktop::TrayIcon icon;
    icon.picture = std::string(PICTURE);
    icon.tooltip = title();
    for (const auto& item : createPopupMenu()) {
        desktop::MenuEntry entry;
        entry.separator = item.separator;
        entry.label = item.text;
        entry.font = item.font;
        if (!item.separator) entry.action = [this, a = item.action] { onMenu(a); };
        icon.menu.push_back(std::move(entry));
    }
    // Read before the icon is added and used only for the log line: with no area but an accepted
    // icon, the absence is logged and the result is still true.
    const bool areaThere = tray_.available();
    // Without an area now, a display's desktop keeps the icon for one that comes later.
    trayIcon_ = tray_.addIcon(std::move(icon));
    if (!areaThere || !trayIcon_) {
        const auto why = tray_.absence();
        log.info("No notification-area icon: {}",
                 why.empty() ? "the notification area refused it" : why);
    }
    if (!trayIcon_) return false;
    if (!exitTask_)
        exitTask_.emplace([this] {
            support::log().info("Shutdown detected");
            unregisterPreviousTrayIcons();
        });
    return true;
}

void MivoraSystrayManager::onMenu(Action action) {
    switch (action) {
        case Action::About:
            showAbout();
            break;
        case Action::CheckUpdate:
            // The callback runs on the worker thread, so the box is posted to the event thread. If
            // a check is already running, the call returns false without calling back and no box
            // appears.
            checkForUpdateAsync([this](bool started) {
                if (!started) eventLoop_.runOnEventThread([this] { showUpToDate(); });
            });
            break;
        case Action::Diagnosis:
            diagnoseAsync([this](std::optional<Diagnosis> d) {
                if (!d) return;
                // The report text is moved into the view, which the posted task carries by value,
                // because d may be gone by the time the task runs.
                desktop::DiagnosisView view{
                    diagnosis::MivoraDiagnosisScanner::statusRows(d->report),
                    std::move(d->reportAsString)};
                eventLoop_.runOnEventThread([this, view = std::move(view)] {
                    support::guarded("", [&] {
                        // The window's content is made now, from the report's text.
                        support::log().debug("DiagnostiquePanel({})", view.reportAsString);
                        boxes_.showDiagnosis(view);
                    });
                });
            });
            break;
        case Action::Proxy:
            askProxy();
            break;
        case Action::Stop:
            stop();
            break;
    }
}

void MivoraSystrayManager::showAbout() {
    AboutMessage m;
    setMessage(m);
    desktop::RichMessage box;
    box.title = title();
    box.picture = std::string(PICTURE);
    box.fontFamily = m.font.family;
    box.fontSize = m.font.size;
    for (const auto& p : m.pieces) box.pieces.push_back({p.text, p.dot});
    boxes_.showRichMessage(box);
}

void MivoraSystrayManager::showUpToDate() {
    boxes_.showMessage(
        {title(), "Version à jour.", desktop::BoxKind::information, std::string(PICTURE)});
}

void MivoraSystrayManager::askProxy() {
    const auto info = proxyInfo();
    const desktop::ProxyFields current{info.proxyHost.value_or(""),
                                       info.proxyPort ? std::to_string(*info.proxyPort) : ""};
    // No answer leaves the setting alone. An empty host counts as absent in save, and a port text
    // such as "80a" parses to nothing; in either case save removes that property and its line in
    // the file.
    if (auto answer = boxes_.askProxy(current))
        saveProxy({answer->host, HttpProxyManager::getProxyPort(answer->port)});
}

void MivoraSystrayManager::unregisterPreviousTrayIcons() noexcept {
    // A failing log line must not prevent the removal below, and an exception leaving this
    // noexcept function would end the process.
    try {
        support::log().info("unregisterPreviousTrayIcons()");
    } catch (...) {
    }
    tray_.removeIcons([](const std::string& tooltip) {
        // Fixed text, followed by the icon's tooltip.
        support::log().info("SystrayManager DONE {}", tooltip.empty() ? "null" : tooltip);
    });
}

bool MivoraSystrayManager::runInBackground(std::atomic<bool>& running, std::function<void()> work) {
    // exchange sets the flag and reads its old value in one step, so of two simultaneous calls
    // just one gets past.
    if (running.exchange(true)) return false;
    {
        std::lock_guard lock(backgroundMutex_);
        // Counted before the thread exists, so the destructor cannot see zero while a thread is
        // starting.
        ++background_;
    }
    auto finish = [this, &running] {
        // The flag is cleared first: once the count reaches zero the destructor may return, and
        // running refers to a member. The notification is sent with the mutex held for the same
        // reason, as the waiting destructor cannot go on until it is released.
        running.store(false);
        std::lock_guard lock(backgroundMutex_);
        --background_;
        backgroundDone_.notify_all();
    };
    try {
        std::thread([work = std::move(work), finish] {
            support::guarded("", work);
            finish();
        }).detach();
    } catch (const std::exception& e) {
        // No thread was started, so the flag and the count are undone here; otherwise later
        // requests would be refused and the destructor would wait forever.
        finish();
        support::log().error("{}", e.what());
        return false;
    }
    return true;
}

bool MivoraSystrayManager::checkForUpdateAsync(std::function<void(bool)> done) {
    return runInBackground(updateRunning_, [this, done = std::move(done)] {
        const bool started = members_.i4jUpdater && members_.i4jUpdater->checkAndForceUpdate();
        if (done) done(started);
    });
}

bool MivoraSystrayManager::diagnoseAsync(std::function<void(std::optional<Diagnosis>)> done) {
    return runInBackground(scanRunning_, [this, done = std::move(done)] {
        auto result = diagnose();
        if (done) done(std::move(result));
    });
}

std::optional<MivoraSystrayManager::Diagnosis> MivoraSystrayManager::diagnose() const {
    if (!members_.mivoraScanManager) return std::nullopt;
    // The scan stands outside the try: its exceptions go on to the caller, while a standard
    // exception from making the text below becomes an empty result.
    auto report = members_.mivoraScanManager->check();
    auto& log = support::log();
    try {
        log.debug("report complete");
        auto text = diagnosis::MivoraDiagnosisScanner::reportAsString(report);
        log.debug("open diagnostique Panel");
        return Diagnosis{std::move(text), std::move(report)};
    } catch (const std::exception& e) {
        log.error("{}", e.what());
        return std::nullopt;
    }
}

HttpProxyManager::ProxyInfo MivoraSystrayManager::proxyInfo() const {
    return members_.httpProxyManager ? members_.httpProxyManager->getInfo()
                                     : HttpProxyManager::ProxyInfo{};
}

void MivoraSystrayManager::saveProxy(const HttpProxyManager::ProxyInfo& info) const {
    support::log().debug("Save proxy {}", support::escapeControl(info.toString()));
    if (!members_.httpProxyManager) return;
    if (auto reason = members_.httpProxyManager->save(info))
        boxes_.showMessage(
            {title(),
             "Le réglage du proxy n'a pas pu être enregistré :\n" + support::escapeControl(*reason),
             desktop::BoxKind::error, ""});
}

void MivoraSystrayManager::stop() {
    // The icon is taken out before the shutdown, which may not return. Resetting the id keeps a
    // second stop from removing the same icon again.
    if (trayIcon_) tray_.removeIcon(*trayIcon_);
    trayIcon_.reset();
    if (members_.shutdownManager) members_.shutdownManager->performShutdown();
}

}  // namespace mivora::agent::system
