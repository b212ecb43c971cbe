#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/BuildInfo.hpp"
#include "agent/diagnosis/MivoraDiagnosisScanner.hpp"
#include "agent/system/HttpProxyManager.hpp"
#include "agent/system/ShutdownManager.hpp"
#include "agent/update/MvrInstall4jUpdater.hpp"
#include "desktop/Desktop.hpp"
#include "support/Process.hpp"

namespace mivora::agent::stomp::client::stomp {
class MvrAgentStompClient;
}

namespace mivora::agent::system {

/// The agent's notification-area icon, its menu, the About box and the status dot: what they
/// show and do, without a toolkit (the desktop draws them).
class MivoraSystrayManager {
  public:
    using Font = desktop::MenuFont;
    enum class Action { About, CheckUpdate, Diagnosis, Proxy, Stop };
    /// One line of the menu: an entry, or a separator. An entry without font takes the
    /// toolkit's default menu font.
    struct MenuItem {
        bool separator = false;
        std::string text;
        std::optional<Font> font;
        Action action = Action::About;
    };
    struct Rgb {
        std::uint8_t red = 0, green = 0, blue = 0;
        bool operator==(const Rgb&) const = default;
    };
    using Image = desktop::Picture;
    /// The About text: pieces in order, each a text or the status dot, all in one font.
    struct AboutMessage {
        Font font{"SansSerif", 14};
        struct Piece {
            std::string text;
            std::optional<Image> dot;
        };
        std::vector<Piece> pieces;
        bool connected = false;
        /// The text with the dot left out.
        [[nodiscard]] std::string plainText() const;
    };
    struct Diagnosis {
        std::string reportAsString;
        diagnosis::MvrScanReport report;
    };

    struct Members {
        /// The configured session id ("null" unless set), shown when the link gives none.
        std::string sessionId = "null";
        BuildInfo infoProperties;
        ShutdownManager* shutdownManager = nullptr;
        update::MvrInstall4jUpdater* i4jUpdater = nullptr;
        std::shared_ptr<stomp::client::stomp::MvrAgentStompClient> mvrAgentStompClient;
        diagnosis::MivoraDiagnosisScanner* mivoraScanManager = nullptr;
        HttpProxyManager* httpProxyManager = nullptr;
    };

    /// The parts of the desktop that the shell uses.
    struct DesktopParts {
        desktop::EventLoop& eventLoop;
        desktop::Tray& tray;
        desktop::Boxes& boxes;
    };

    explicit MivoraSystrayManager(desktop::Desktop& desktop);
    MivoraSystrayManager(desktop::Desktop& desktop, Members members);
    MivoraSystrayManager(DesktopParts desktop, Members members);
    ~MivoraSystrayManager();
    MivoraSystrayManager(const MivoraSystrayManager&) = delete;
    MivoraSystrayManager& operator=(const MivoraSystrayManager&) = delete;

    /// "Mivora® Lecteur PCSC - {version}\n": tooltip and title of the boxes.
    [[nodiscard]] std::string title() const;
    [[nodiscard]] static std::vector<MenuItem> createPopupMenu();
    /// Fills the About text with what stands now (connection state, port, session id).
    void setMessage(AboutMessage& textPane) const;
    /// A 12×12 transparent picture with a filled circle of that colour, not anti-aliased.
    [[nodiscard]] static Image createCircleIcon(Rgb color);
    static constexpr Rgb GREEN{0, 255, 0};
    static constexpr Rgb RED{255, 0, 0};

    /// The program's picture of the icon and the boxes.
    static constexpr std::string_view PICTURE = "images/48.png";

    /// Adds the icon with its menu, or has it added when a notification area appears; false when
    /// the desktop can have none. Without an area now, one line tells why. An added icon also
    /// registers the process-exit task that logs "Shutdown detected" and takes the icons out.
    bool addTrayIcon();
    /// Runs one entry of the menu (on the event thread).
    void onMenu(Action action);
    /// Takes every icon of this process out of the notification area, logging "SystrayManager
    /// DONE " and the tooltip for each; returns at once and never throws, so it can run just
    /// before the process halts.
    void unregisterPreviousTrayIcons() noexcept;
    /// The local HTTP server has started on that port.
    void onWebServerInitialized(int port) { serverPort_.store(port); }
    [[nodiscard]] int serverPort() const { return serverPort_.load(); }

    // The menu's actions. The update check and the scan wait on the network and the cards: they
    // run on a thread of their own and hand their result to `done` there; asked again while one
    // runs, they start nothing and answer false.
    bool checkForUpdateAsync(std::function<void(bool updaterStarted)> done);
    bool diagnoseAsync(std::function<void(std::optional<Diagnosis>)> done);
    /// The scan, then the report's JSON text; nothing when writing it failed (logged).
    [[nodiscard]] std::optional<Diagnosis> diagnose() const;
    [[nodiscard]] HttpProxyManager::ProxyInfo proxyInfo() const;
    /// Saves the proxy the person gave; when it cannot be kept, a box tells them why.
    void saveProxy(const HttpProxyManager::ProxyInfo& info) const;
    /// The stop entry: the icon goes at once, then the shutdown (which halts the process).
    void stop();

  private:
    bool runInBackground(std::atomic<bool>& running, std::function<void()> work);
    void showAbout();
    void showUpToDate();
    void askProxy();

    desktop::EventLoop& eventLoop_;
    desktop::Tray& tray_;
    desktop::Boxes& boxes_;
    Members members_;
    std::atomic<int> serverPort_{0};
    std::optional<desktop::TrayIconId> trayIcon_;
    std::atomic<bool> updateRunning_{false};
    std::atomic<bool> scanRunning_{false};
    // Background actions still running; the destructor waits for them.
    std::mutex backgroundMutex_;
    std::condition_variable backgroundDone_;
    int background_ = 0;
    // Last: gone before anything it uses.
    std::optional<support::ExitTask> exitTask_;
};

}  // namespace mivora::agent::system
