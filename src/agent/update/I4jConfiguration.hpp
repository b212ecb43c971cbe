#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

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

        /// The start has completed: schedules the daily check.
        void onContextRefreshed();
        void scheduleUpdate();
        void hideSplashScreen();
        bool checkAndForceUpdate() override;
        /// Starts the updater application without waiting.
        void update();

      private:
        UpdateKit& kit_;
        ScheduleAtFixedRate taskScheduler_;
        ExitProcess exitProcess_;
    };

    /// Sets the kit's runtime folder to {home}/.install4j and returns the launcher.
    [[nodiscard]] static std::unique_ptr<Launcher> i4jLauncher(UpdateKit& kit,
                                                               const std::filesystem::path& home,
                                                               ScheduleAtFixedRate taskScheduler,
                                                               ExitProcess exitProcess);
};

}  // namespace mivora::agent::update
