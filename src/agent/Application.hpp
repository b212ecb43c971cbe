#pragma once
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/ContextClosedHandler.hpp"
#include "agent/diagnosis/MivoraDiagnosisScanner.hpp"
#include "agent/link/IoThread.hpp"
#include "agent/stomp/client/rest/MvrAgentController.hpp"
#include "agent/stomp/client/stomp/MvrAgentStompClient.hpp"
#include "agent/system/HttpProxyManager.hpp"
#include "agent/system/MivoraSystrayManager.hpp"
#include "agent/system/ShutdownManager.hpp"
#include "agent/update/I4jConfiguration.hpp"
#include "agent/update/LocalUpdateKit.hpp"
#include "cps/CpsFacade.hpp"
#include "cps/CpsFacadeConfiguration.hpp"
#include "cps/igcsante/CertificateFetcher.hpp"
#include "desktop/LateDesktop.hpp"
#include "support/Configuration.hpp"
#include "support/Scheduler.hpp"
#include "vitale/VitaleFacade.hpp"

namespace mivora::agent {

/// A start that cannot go on (unreadable configuration file, a component that cannot be built).
class StartupError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// The composition root: the one place where the agent's components are created, once, in the
/// order their needs impose, and where they live until the process halts.
class Application {
  public:
    using Properties = std::map<std::string, std::string, std::less<>>;

    struct Options {
        /// The configuration source of lowest precedence ("spring.config.location",
        /// "logging.file.name" prepared by the process entry).
        Properties startupDefaults;
        /// Whether windows and the notification-area icon may be shown (when a display opens).
        bool desktopAllowed = true;
        /// How the process ends once closed; tests replace it.
        ContextClosedHandler::Halt halt;
        /// Warnings logged before logging was set up, which only the console has seen: written
        /// to the log files once they are open.
        std::vector<std::string> startWarnings;
    };

    explicit Application(Options options);
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    /// Assembles the configuration, sets up logging, prepares the environment, then creates every
    /// component. Throws StartupError (or the failing component's error) when the start fails.
    void start();
    /// Runs the desktop's event loop, or waits for the close when headless (main thread).
    void run();
    /// Closes the application from any thread: the process halts with status 0. Runs once; during
    /// the start, once the start has ended (not at all when it fails).
    void close();

    [[nodiscard]] support::Configuration& configuration() { return configuration_; }
    [[nodiscard]] support::Scheduler& taskScheduler() { return *taskScheduler_; }
    [[nodiscard]] desktop::Desktop& desktop() { return *desktop_; }
    [[nodiscard]] const std::shared_ptr<cps::CpsFacade>& cpsFacade() const { return cpsFacade_; }
    [[nodiscard]] const std::shared_ptr<vitale::VitaleFacade>& vitaleFacade() const {
        return vitaleFacade_;
    }
    /// The backend link, the STOMP client (its endpoint, session id and connection state); named
    /// after the component it is registered as.
    [[nodiscard]] const std::shared_ptr<stomp::client::stomp::MvrAgentStompClient>&
    mvrAgentWsClient() const {
        return mvrAgentWsClient_;
    }

    /// The embedded application.yml.
    [[nodiscard]] static std::string_view embeddedApplicationYml();

  private:
    void prepareEnvironment();
    void addConfigurationFiles(const support::Configuration& locations);
    void setupLogging();
    void createComponents();
    void createDesktop();
    void createLocalEndpoint();
    void closeNow();
    // A close request on a card window: the answer it gave reaches the backend first (2 s at
    // most), then the process ends as an end request from outside does.
    void onCloseRequest();

    Options options_;
    // A close asked for during the start takes effect once the start has ended.
    std::mutex closeMutex_;
    bool closing_ = false;
    bool started_ = false;
    support::Configuration configuration_;

    // Components, declared in creation order; each lives until the process halts. When the
    // start fails they are destroyed in reverse order, a dependent before what it needs (a card
    // facade's destructor closes it).
    std::unique_ptr<desktop::LateDesktop> desktop_;
    std::unique_ptr<link::IoThread> linkIo_;
    std::unique_ptr<stomp::client::rest::MvrAgentController> mvrAgentController_;
    std::unique_ptr<support::Scheduler> taskScheduler_;
    // ADMIN_SHUTDOWN's close, away from what the task scheduler may be busy with.
    std::unique_ptr<support::Scheduler> shutdownTimer_;
    std::unique_ptr<system::ShutdownManager> shutdownManager_;
    std::unique_ptr<update::UpdateKit> updateKit_;
    std::unique_ptr<update::I4jConfiguration::Launcher> i4jLauncher_;
    std::unique_ptr<cps::CpsFacadeConfiguration> cpsFacadeConfiguration_;
    std::shared_ptr<cps::CpsFacade> cpsFacade_;
    std::shared_ptr<vitale::VitaleFacade> vitaleFacade_;
    std::shared_ptr<stomp::client::stomp::MvrAgentStompClient> mvrAgentWsClient_;
    std::unique_ptr<diagnosis::MivoraDiagnosisScanner> mivoraDiagnosisScanner_;
    std::unique_ptr<system::HttpProxyManager> httpProxyManager_;
    std::unique_ptr<system::MivoraSystrayManager> systrayManager_;
    std::unique_ptr<ContextClosedHandler> contextClosedHandler_;
    std::optional<cps::igcsante::CertificateFetcher> httpGetter_;
    // Published once built, for a close from another thread.
    std::atomic<ContextClosedHandler*> closedHandler_{nullptr};
    // Published once the link is built, for the close request of a card window.
    std::atomic<stomp::client::stomp::MvrAgentStompSessionHandler*> answers_{nullptr};
};

}  // namespace mivora::agent
