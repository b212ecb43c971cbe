/*
 * Ties the update kit to a daily background check. Once the start has completed, a timer is set
 * whose runs each try to start a check on a separate thread. The check asks the kit for the
 * descriptor address, reads the descriptor and launches the updater when a newer version is
 * listed; the updater's shutdown request then comes back through the callback and ends the
 * process. checking_ keeps scheduled checks from overlapping, and checkMutex_ guards the thread
 * handle.
 */
#include "agent/update/I4jConfiguration.hpp"

#include <pthread.h>

#include <system_error>

#include "support/Log.hpp"
#include "support/Text.hpp"

namespace mivora::agent::update {

namespace {
// What the started updater tells back, on the kit's thread.
class UpdaterCallback final : public LaunchCallback {
  public:
    explicit UpdaterCallback(I4jConfiguration::ExitProcess exitProcess)
        : exitProcess_(std::move(exitProcess)) {}
    void exited(int) override { support::log().info("####### update finished"); }
    void prepareShutdown() override {
        support::log().info("####### prepare shutdown");
        exitProcess_(0);
    }

  private:
    // A copy of its own, so the callback does not depend on the launcher still existing.
    I4jConfiguration::ExitProcess exitProcess_;
};

std::string printable(const std::optional<std::string>& v) {
    return support::escapeControl(support::withoutUserInfo(support::orNull(v)));
}
}  // namespace

bool MvrMockUpdater::checkAndForceUpdate() {
    support::log().debug("checkAndForceUpdate");
    return false;
}

std::unique_ptr<I4jConfiguration::Launcher> I4jConfiguration::i4jLauncher(
    UpdateKit& kit, const std::filesystem::path& home, ScheduleAtFixedRate taskScheduler,
    ExitProcess exitProcess) {
    // Made absolute so that a later change of working directory cannot move it; the parameter file
    // with the descriptor address is looked up here.
    kit.setRuntimeDir(std::filesystem::absolute(home / ".install4j"));
    return std::make_unique<Launcher>(kit, std::move(taskScheduler), std::move(exitProcess));
}

I4jConfiguration::Launcher::Launcher(UpdateKit& kit, ScheduleAtFixedRate taskScheduler,
                                     ExitProcess exitProcess)
    : kit_(kit), taskScheduler_(std::move(taskScheduler)), exitProcess_(std::move(exitProcess)) {}

// The check's thread uses this object, so it has to end before the members go. It never takes
// checkMutex_, so joining under the lock cannot deadlock.
I4jConfiguration::Launcher::~Launcher() {
    std::lock_guard lock(checkMutex_);
    if (check_.joinable()) check_.join();
}

void I4jConfiguration::Launcher::onContextRefreshed() {
    scheduleUpdate();
    hideSplashScreen();
}

void I4jConfiguration::Launcher::scheduleUpdate() {
    auto& log = support::log();
    log.info("scheduleInstall4jUpdate()");
    // A kit that refuses the schedule does not stop the timer below from being set.
    try {
        kit_.setUpdateSchedule(UpdateSchedule::DAILY);
    } catch (const std::exception& e) {
        log.error("Not able to schedule update: {}", e.what());
    }
    log.info("schedule spring at fixed rate : {}", "PT24H");
    // The task captures this, so it must not run after the launcher is destroyed. A changed first
    // delay counts only if set before this call.
    taskScheduler_(firstCheckDelay_, ONE_DAY, [this] { (void)startScheduledCheck(); });
}

bool I4jConfiguration::Launcher::startScheduledCheck() {
    std::lock_guard lock(checkMutex_);
    // Tests and sets in one step, so of two simultaneous calls only one goes on.
    if (checking_.exchange(true)) {
        support::log().info("check for update still running: this run is skipped");
        return false;
    }
    // A finished thread stays joinable, and assigning over a joinable std::thread would terminate
    // the process.
    if (check_.joinable()) check_.join();  // the previous one has ended
    try {
        check_ = std::thread([this] {
            pthread_setname_np(pthread_self(), "update-check");
            // An exception leaving a thread's function would terminate the process, so both
            // handlers end here and the flag below is still cleared.
            try {
                (void)checkAndForceUpdate();
            } catch (const std::exception& e) {
                support::log().error("Update check failed: {}", e.what());
            } catch (...) {
                support::log().error("Update check failed");
            }
            checking_.store(false);
        });
    } catch (const std::system_error& e) {
        // No thread exists to clear the flag, and left set it would make every later run skip.
        checking_.store(false);
        support::log().error("Update check not started: {}", e.what());
        return false;
    }
    return true;
}

void I4jConfiguration::Launcher::releaseCheck() {
    std::lock_guard lock(checkMutex_);
    if (check_.joinable()) check_.detach();
}

void I4jConfiguration::Launcher::hideSplashScreen() { support::log().info("splash screen hide"); }

bool I4jConfiguration::Launcher::checkAndForceUpdate() {
    auto& log = support::log();
    try {
        log.info("check for update : {}", printable(kit_.getCompilerVariable("sys.env")));
        log.info("find i4jparams.conf in : {}", kit_.getRuntimeDir().string());
        const auto url = kit_.getCompilerVariable("sys.updatesUrl");
        log.info("check for update : {}", printable(url));
        // Caught below, so a missing address ends as a warning and false.
        if (!url) throw UpdateIoError("No update descriptor address (sys.updatesUrl)");
        const auto descriptor = kit_.getUpdateDescriptor(*url, ApplicationDisplayMode::GUI);
        log.debug("descriptor : {}", descriptor.getEntries().size());
        if (descriptor.getPossibleUpdateEntry()) {
            update();
            return true;
        }
        log.info("no need to update");
        return false;
    } catch (const UpdateIoError& e) {
        log.warn("{}", e.what());
    } catch (const UserCanceledException& e) {
        log.warn("{}", e.what());
    }
    return false;
}

void I4jConfiguration::Launcher::update() {
    try {
        kit_.launchApplication(UPDATER_APPLICATION_ID, {}, false,
                               std::make_shared<UpdaterCallback>(exitProcess_));
    } catch (const UpdateIoError& e) {
        support::log().warn("{}", e.what());
    }
}

}  // namespace mivora::agent::update
