#include "agent/NativeAgentApplication.hpp"

#include <malloc.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "agent/BuildInfo.hpp"
#include "agent/InstallationFolder.hpp"
#include "agent/LaunchArguments.hpp"
#include "agent/PropertiesConfiguration.hpp"
#include "agent/SingleInstance.hpp"
#include "support/Log.hpp"
#include "support/Process.hpp"
#include "support/SystemProperties.hpp"
#include "support/Text.hpp"

namespace mivora::agent {

namespace fs = std::filesystem;

namespace {
// Folders and properties as they may be printed: an argument or a folder's name may hold
// anything.
std::string printed(const std::optional<std::string>& value) {
    return support::escapeControl(support::orNull(value));
}

void printSetting(std::ostream& out) {
    auto& props = support::SystemProperties::instance();
    std::error_code ec;
    out << "current path : " << printed(fs::current_path(ec).string()) << '\n';
    out << "install4j install path : "
        << printed(support::environmentVariable("install4j.installationDir")) << '\n';
    out << "user dir : " << printed(props.get("user.dir")) << '\n';
    out << "user home : " << printed(props.get("user.home")) << '\n';
    out << "http.proxyHost : " << printed(props.get("http.proxyHost")) << '\n';
    out << "http.proxyPort : " << printed(props.get("http.proxyPort")) << '\n';
}

// Orderly end requests end the process through the exit hook (the application's close, once
// there is an application); blocked before any thread exists so that only the signal thread
// receives them, and waited for from the first moment, so that they work during the start too.
void startSignalThread() {
    sigset_t signals;
    sigemptyset(&signals);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&signals, s);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread([signals] {
        int received = 0;
        while (sigwait(&signals, &received) != 0) {
        }
        support::exitProcess(0);
    }).detach();
}
}  // namespace

Application::Properties NativeAgentApplication::startupDefaults(std::ostream& out) {
    Application::Properties defaults;
    std::error_code ec;
    // The folder is resolved for each use, so that both candidate listings are written here,
    // before the start-up defaults are printed.
    if (auto file = fs::path(mivoraHomeText()) / "application.yml"; fs::exists(file, ec))
        defaults["spring.config.location"] = file.string();
    if (auto log = PropertiesConfiguration::logFilePath(mivoraHomeText()); fs::exists(log, ec))
        defaults["logging.file.name"] = log;
    auto defaultOf = [&](const char* key) -> std::optional<std::string> {
        auto it = defaults.find(key);
        if (it == defaults.end()) return std::nullopt;
        return it->second;
    };
    out << "spring.config.location :" << printed(defaultOf("spring.config.location")) << '\n';
    out << "logging.file.name :" << printed(defaultOf("logging.file.name")) << '\n';
    return defaults;
}

std::vector<std::string> NativeAgentApplication::setSystemProperties(
    const std::vector<std::string>& args, std::ostream& out) {
    support::SystemProperties::instance().set("apple.awt.UIElement", "true");
    return parseArgs(args, out);
}

bool NativeAgentApplication::desktopAllowed() {
    auto& props = support::SystemProperties::instance();
    const auto headless = props.get("java.awt.headless");
    if (!headless) {
        props.set("java.awt.headless", "false");
        return true;
    }
    return support::toLower(*headless) != "true";
}

int NativeAgentApplication::main(const std::vector<std::string>& args, std::ostream& out,
                                 std::ostream& err) {
    // Printed before anything else: no other agent stopped, no file written, no connection. A
    // mistyped option starts nothing either, so that a typo never stops the running agent.
    const auto requested = requestOf(args);
    switch (requested.request) {
        case Request::usage:
            printUsage(out);
            return 0;
        case Request::version:
            out << buildInfo().name << ' ' << buildInfo().version << '\n' << std::flush;
            return 0;
        case Request::unknownOption:
            printUnknownOption(err, requested.option);
            return 2;
        case Request::start:
            break;
    }
    // A closed standard output or peer must not end the agent.
    signal(SIGPIPE, SIG_IGN);
    startSignalThread();
    auto warnings = setSystemProperties(args, out);
    printSetting(out);
    auto defaults = startupDefaults(out);
    // An installed configuration names no version, so that it stays the same across upgrades:
    // its "${project.version:DEV}" shows the installed agent's own (the embedded one keeps DEV).
    if (defaults.contains("spring.config.location"))
        defaults.emplace("project.version", std::string(buildInfo().version));
    if (support::SystemProperties::instance().get(MIVORA_SINGLE_INSTANCE) == "false") {
        out << "Multiple instance\n";
    } else {
        stopRunningProcess(out);
    }
    out.flush();

    try {
        Application app(
            Application::Options{std::move(defaults), desktopAllowed(), {}, std::move(warnings)});
        // An end request during the start halts at once with status 0; later it closes.
        support::setExitHook([&app] { app.close(); });
        try {
            app.start();
        } catch (...) {
            support::setExitHook({});
            throw;
        }
        // What the start used only while it ran goes back to the system before the agent waits.
        ::malloc_trim(0);
        app.run();
        support::setExitHook({});
    } catch (const std::exception& e) {
        support::log().error("Application run failed: {}", e.what());
        support::flushLogs();
        return 1;
    } catch (...) {
        support::log().error("Application run failed");
        support::flushLogs();
        return 1;
    }
    return 0;
}

}  // namespace mivora::agent
