#include "agent/Application.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <vector>

#include "agent/BuildInfo.hpp"
#include "agent/InstallationFolder.hpp"
#include "agent/PropertiesConfiguration.hpp"
#include "agent/stomp/client/configuration/MvrAgentStompClientConfiguration.hpp"
#include "agent/system/DesktopDialogProvider.hpp"
#include "agent/system/DesktopPinProvider.hpp"
#include "agent/system/ProxyConfiguration.hpp"
#include "cps/igcsante/IGCSanteConfiguration.hpp"
#include "desktop/DesktopModule.hpp"
#include "desktop/Display.hpp"
#include "support/EnvironmentPropertySource.hpp"
#include "support/Guarded.hpp"
#include "support/Log.hpp"
#include "support/Process.hpp"
#include "support/StartSettings.hpp"
#include "support/SystemPropertySource.hpp"
#include "support/Text.hpp"
#include "support/YamlPropertySource.hpp"
#include "vitale/VitaleFacadeConfiguration.hpp"

namespace mivora::agent {

namespace fs = std::filesystem;

namespace {
std::shared_ptr<support::PropertySource> yamlFile(const fs::path& file) {
    try {
        return support::YamlPropertySource::fromFile(file);
    } catch (const support::YamlError& e) {
        throw StartupError(std::string("Configuration file cannot be read: ") + e.what());
    }
}

// The files next to the current folder that take precedence over the embedded one, highest
// first: config/*/application.yml (the last in name order first), config/, then the folder.
std::vector<fs::path> localConfigurationFiles() {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    std::vector<fs::path> files;
    std::vector<fs::path> nested;
    for (fs::directory_iterator it(cwd / "config", ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_directory(ec)) nested.push_back(it->path() / "application.yml");
    }
    std::sort(nested.rbegin(), nested.rend());
    files.insert(files.end(), nested.begin(), nested.end());
    files.push_back(cwd / "config" / "application.yml");
    files.push_back(cwd / "application.yml");
    std::erase_if(files, [](const fs::path& f) {
        std::error_code e;
        return !fs::is_regular_file(f, e);
    });
    return files;
}

// The first update check comes 60 s after the start. A test brings it forward through the
// environment it starts the agent in, which neither a launch URL nor a configuration reaches:
// whole seconds, at most a day; any other text is ignored.
std::optional<std::chrono::seconds> firstUpdateCheckDelay() {
    const auto text = support::environmentVariable("MIVORA_TEST_FIRST_UPDATE_CHECK_SECONDS");
    if (!text || text->empty() || text->size() > 5 ||
        !std::ranges::all_of(*text, [](unsigned char c) { return std::isdigit(c) != 0; }))
        return std::nullopt;
    const std::chrono::seconds delay(std::stoi(*text));
    if (delay > std::chrono::hours(24)) return std::nullopt;
    return delay;
}

fs::path configLocationFile(std::string location) {
    if (location.starts_with("file:")) location.erase(0, 5);
    fs::path p(location);
    std::error_code ec;
    if (fs::is_directory(p, ec)) p /= "application.yml";
    return p;
}
}  // namespace

Application::Application(Options options) : options_(std::move(options)) {
    if (!options_.halt) {
        options_.halt = [this](int status) {
            // The halt awaits no thread: those that may have ended are let go, so that none is
            // left unjoined.
            if (taskScheduler_) taskScheduler_->release();
            if (i4jLauncher_) i4jLauncher_->releaseCheck();
            support::halt(status);
        };
    }
}

Application::~Application() {
    answers_.store(nullptr);
    // Before the shell it tells the port of a late listening.
    mvrAgentController_.reset();
    // Before the facades and the scheduler it uses go: an attempt may still be in flight.
    if (mvrAgentWsClient_) mvrAgentWsClient_->stop();
}

void Application::start() {
    prepareEnvironment();
    createComponents();
    bool closeRequested = false;
    {
        std::lock_guard lock(closeMutex_);
        started_ = true;
        closeRequested = closing_;
    }
    if (closeRequested) closeNow();
}

void Application::prepareEnvironment() {
    auto systemProperties = std::make_shared<support::SystemPropertySource>();
    auto environment = std::make_shared<support::EnvironmentPropertySource>();
    auto defaults =
        std::make_shared<support::MapPropertySource>("defaultProperties", options_.startupDefaults);

    configuration_.addLast(systemProperties);
    configuration_.addLast(environment);
    support::Configuration locations;
    locations.addLast(systemProperties);
    locations.addLast(environment);
    locations.addLast(defaults);
    addConfigurationFiles(locations);
    configuration_.addLast(defaults);

    setupLogging();
    for (const auto& line : options_.startWarnings) support::logToFiles(spdlog::level::warn, line);
    PropertiesConfiguration().onEnvironmentPrepared(configuration_);
}

void Application::addConfigurationFiles(const support::Configuration& locations) {
    // A named file (the installed one) replaces the embedded file entirely: the two are not merged.
    if (auto location = locations.get(support::startKey("spring.config.location"));
        location && !location->empty()) {
        auto file = configLocationFile(*location);
        std::error_code ec;
        if (!fs::is_regular_file(file, ec))
            throw StartupError("Configuration file not found: " +
                               support::escapeControl(file.string()));
        configuration_.addLast(yamlFile(file));
        return;
    }
    for (const auto& file : localConfigurationFiles()) configuration_.addLast(yamlFile(file));
    configuration_.addLast(support::YamlPropertySource::fromText("embedded application.yml",
                                                                 embeddedApplicationYml()));
}

void Application::setupLogging() {
    // spdlog reads an unknown level name as "off": keep information level then.
    const auto name = configuration_.get(support::startKey("logging.level.root"), "info");
    auto level = spdlog::level::from_str(name);
    if (level == spdlog::level::off && name != "off") level = spdlog::level::info;
    support::setupLogging(configuration_.get(support::startKey("logging.file.name"), ""), level);
}

// Creation order: each component after everything it needs; the first connection attempt of the
// link starts while it is built.
void Application::createComponents() {
    // Before any other component: the saved HTTP proxy into "http.proxyHost"/"http.proxyPort".
    system::ProxyConfiguration::proxyInitializer()();
    // The desktop's port only: the desktop itself opens after the link's first attempt.
    createDesktop();
    // Local HTTP server created (bound, not accepting yet).
    linkIo_ = std::make_unique<link::IoThread>();
    createLocalEndpoint();

    taskScheduler_ = std::make_unique<support::Scheduler>("scheduling-1");
    shutdownTimer_ = std::make_unique<support::Scheduler>("shutdown");
    shutdownManager_ = std::make_unique<system::ShutdownManager>([this] { close(); });
    // The updater launcher, its kit's runtime folder in the installation folder.
    updateKit_ = std::make_unique<update::LocalUpdateKit>(std::string(buildInfo().version),
                                                          support::HttpsOptions{});
    i4jLauncher_ = update::I4jConfiguration::i4jLauncher(
        *updateKit_, getMivoraHome(),
        [scheduler = taskScheduler_.get()](auto initialDelay, auto period, auto task) {
            scheduler->scheduleAtFixedRate(initialDelay, period, std::move(task));
        },
        [](int status) { support::exitProcess(status); });
    if (auto delay = firstUpdateCheckDelay()) i4jLauncher_->setFirstCheckDelay(*delay);
    // CPS facade, asking for its PIN in the desktop's PIN window (a facade that cannot be built
    // fails the start).
    cpsFacadeConfiguration_ = std::make_unique<cps::CpsFacadeConfiguration>(
        configuration_, cps::providers::PinProviderFactory([this](bool systray) {
            return std::make_shared<system::DesktopPinProvider>(desktop_->tray(),
                                                                desktop_->pinWindow(), systray);
        }));
    cpsFacade_ = cpsFacadeConfiguration_->cpsFacade();
    if (!cpsFacade_) {
        // The PIN window shows why, when it is the provider: the start fails once it is read.
        desktop_->keepPinWindowUntilAnswered();
        throw StartupError("The CPS facade cannot be built");
    }
    // Vitale facade, with the desktop's two card windows (a facade that cannot be built fails the
    // start).
    vitaleFacade_ =
        vitale::VitaleFacadeConfiguration(
            configuration_, std::make_shared<system::DesktopDialogProvider>(
                                desktop_->cpsCardWindow(), desktop_->vitaleCardWindow()))
            .vitaleFacade();
    if (!vitaleFacade_) throw StartupError("The Vitale facade cannot be built");
    // Link client (needs both facades and the task scheduler; makes its first attempt here).
    using LinkConfiguration = stomp::client::configuration::MvrAgentStompClientConfiguration;
    mvrAgentWsClient_ = LinkConfiguration::mvrAgentWsClient(
        LinkConfiguration::read(configuration_), [this] { close(); }, *cpsFacade_, *vitaleFacade_,
        [scheduler = taskScheduler_.get()](std::chrono::milliseconds delay,
                                           std::function<void()> task) {
            scheduler->schedule(delay, std::move(task));
        },
        linkIo_->context(), {},
        [timer = shutdownTimer_.get()](std::chrono::milliseconds delay,
                                       std::function<void()> task) {
            timer->schedule(delay, std::move(task));
        });
    // The desktop, while the first attempt goes on: nothing before needed it (unless a failed CPS
    // facade showed its message), and a question that comes meanwhile waits for it.
    desktop_->open();
    // An end after a person's answer lets that answer reach the backend first.
    answers_.store(mvrAgentWsClient_->getSessionHandler().get());
    diagnosis::MivoraDiagnosisScanner::Settings scan;
    scan.portalUrl =
        configuration_.get(support::startKey(diagnosis::MivoraDiagnosisScanner::PORTAL_URL_KEY),
                           diagnosis::MivoraDiagnosisScanner::DEFAULT_PORTAL_URL);
    scan.withoutCredentials = [this](std::string_view text) {
        return configuration_.withoutCredentials(text);
    };
    mivoraDiagnosisScanner_ = std::make_unique<diagnosis::MivoraDiagnosisScanner>(
        configuration_.get(support::startKey("application.version"), "'?'"),
        [this] { return cpsFacade_; }, [this] { return vitaleFacade_; }, scan);
    httpProxyManager_ = std::make_unique<system::HttpProxyManager>();
    systrayManager_ = std::make_unique<system::MivoraSystrayManager>(
        *desktop_,
        system::MivoraSystrayManager::Members{
            .sessionId = configuration_.get(support::startKey("mivora.agent.sessionId"), "null"),
            .infoProperties = buildInfo(),
            .shutdownManager = shutdownManager_.get(),
            .i4jUpdater = i4jLauncher_.get(),
            .mvrAgentStompClient = mvrAgentWsClient_,
            .mivoraScanManager = mivoraDiagnosisScanner_.get(),
            .httpProxyManager = httpProxyManager_.get()});
    contextClosedHandler_ =
        std::make_unique<ContextClosedHandler>(*taskScheduler_, *systrayManager_, options_.halt);
    closedHandler_.store(contextClosedHandler_.get());
    // The notification-area icon, after the link's first attempt has started.
    systrayManager_->addTrayIcon();
    // Built after the icon, in registration order, though nothing fetches certificates yet.
    httpGetter_ = cps::igcsante::IGCSanteConfiguration().httpGetter();
    // Local HTTP server accepts connections on server.port; the shell shows the port, now or
    // once a port held by another session's agent has been freed.
    if (mvrAgentController_) {
        mvrAgentController_->start([shell = systrayManager_.get()](std::uint16_t port) {
            shell->onWebServerInitialized(port);
        });
    }
    // Refreshed: the update check 60 s later, then every 24 h.
    i4jLauncher_->onContextRefreshed();
}

// The Qt desktop when windows are allowed and a display opens, else the headless one; opened
// on this (the main) thread, by the start or by a first use on it.
void Application::createDesktop() {
    const bool allowed = options_.desktopAllowed;
    const bool areaExpected = allowed && desktop::displayPresent();
    desktop_ = std::make_unique<desktop::LateDesktop>(
        [this, allowed]() -> std::unique_ptr<desktop::Desktop> {
            if (!allowed) {
                support::log().info("The desktop is headless: java.awt.headless is true");
                return nullptr;
            }
            return desktop::openDesktopModule(desktop::qtDesktopModule(),
                                              [this] { onCloseRequest(); });
        },
        areaExpected);
}

void Application::createLocalEndpoint() {
    // A bad value fails the start; 0 asks the system for a free port. A port that cannot be
    // bound is logged and tried again: the link is the agent's reason to exist, and runs on.
    const auto port =
        configuration_.getPort(support::startKey("server.port", support::ValueKind::port), 8080);
    mvrAgentController_ = std::make_unique<stomp::client::rest::MvrAgentController>(
        linkIo_->context(), static_cast<std::uint16_t>(port),
        [this]() -> std::optional<std::string> {
            return mvrAgentWsClient_ ? mvrAgentWsClient_->getSessionId() : std::nullopt;
        });
}

void Application::run() { desktop_->eventLoop().run(); }

void Application::close() {
    {
        std::lock_guard lock(closeMutex_);
        if (closing_) return;
        closing_ = true;
        if (!started_) return;  // the start closes once it has ended
    }
    closeNow();
}

void Application::onCloseRequest() {
    if (auto* handler = answers_.load()) {
        support::guarded("Waiting for the answers failed",
                         [&] { handler->awaitAnswers(std::chrono::seconds(2)); });
    }
    support::exitProcess(0);
}

void Application::closeNow() {
    if (auto* handler = closedHandler_.load()) {
        handler->onApplicationEvent();
    } else {
        options_.halt(0);
    }
    // Reached only when the halt was replaced.
    desktop_->eventLoop().quit();
}

}  // namespace mivora::agent
