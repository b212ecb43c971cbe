#pragma once
// One logging facade for the whole agent: console, plus a rotating file once configured.
#include <spdlog/spdlog.h>

#include <string>
#include <string_view>

namespace mivora::support {

/// The agent's logger; usable before set-up (console only).
spdlog::logger& log();

/// Adds the rotating file sink; an empty path keeps the console only. A file that cannot be
/// opened is said once, and the log goes to the user's own file instead:
/// $XDG_STATE_HOME/mivora/log/mivora.log, else ~/.local/state/mivora/log/mivora.log.
void setupLogging(const std::string& filePath,
                  spdlog::level::level_enum level = spdlog::level::info);

/// Writes a line to the log files alone: one that the console showed before they were set up.
void logToFiles(spdlog::level::level_enum level, std::string_view text);

/// Flushes every sink (before a halt).
void flushLogs();

}  // namespace mivora::support
