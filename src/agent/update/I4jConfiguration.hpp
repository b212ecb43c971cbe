#pragma once
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "agent/update/MvrInstall4jUpdater.hpp"
#include "agent/update/UpdateKit.hpp"

namespace mivora::agent::update {

/// Creates the updater in use: the one backed by the update kit, with its daily check.
class I4jConfiguration {
  public:
    using Duration = std::chrono::steady_clock::duration;
    /// Runs a task first after initialDelay, then every period at a fixed rate.
    using ScheduleAtFixedRate =
        std::function<void(Duration initialDelay, Duration period, std::function<void()> task)>;
    /// Ends the process in an orderly way (exit hooks run).
    using ExitProcess = std::function<void(int status)>;

    /// The kit-backed updater and its daily check.
    class Launcher final : public MvrInstall4jUpdater {
      public:
        static constexpr std::chrono::hours ONE_DAY{24};
        static constexpr std::chrono::seconds FIRST_CHECK_DELAY{60};
        static constexpr std::string_view UPDATER_APPLICATION_ID = "1116";

        Launcher(UpdateKit& kit, ScheduleAtFixedRate taskScheduler, ExitProcess exitProcess);
        /// Waits for a scheduled check that is still running.
        ~Launcher() override;
        Launcher(const Launcher&) = delete;
        Launcher& operator=(const Launcher&) = delete;

        /// How long after the start the first check comes (FIRST_CHECK_DELAY unless told).
        void setFirstCheckDelay(Duration delay) { firstCheckDelay_ = delay; }
        /// The start has completed: schedules the daily check.
        void onContextRefreshed();
        void scheduleUpdate();
        void hideSplashScreen();
        bool checkAndForceUpdate() override;
        /// Starts the updater application without waiting.
        void update();
        /// The scheduled run: starts the check on a thread of its own, so that the scheduler
        /// never waits on the network; false (nothing started) while the previous one runs.
        bool startScheduledCheck();
        [[nodiscard]] bool scheduledCheckRunning() const { return checking_.load(); }
        /// Lets a scheduled check's thread end on its own, never awaited: only for a process
        /// that halts next.
        void releaseCheck();

      private:
        UpdateKit& kit_;
        ScheduleAtFixedRate taskScheduler_;
        ExitProcess exitProcess_;
        Duration firstCheckDelay_ = FIRST_CHECK_DELAY;
        std::mutex checkMutex_;
        std::atomic<bool> checking_{false};
        std::thread check_;
    };

    /// Sets the kit's runtime folder to {home}/.install4j and returns the launcher.
    [[nodiscard]] static std::unique_ptr<Launcher> i4jLauncher(UpdateKit& kit,
                                                               const std::filesystem::path& home,
                                                               ScheduleAtFixedRate taskScheduler,
                                                               ExitProcess exitProcess);
};

}  // namespace mivora::agent::update
