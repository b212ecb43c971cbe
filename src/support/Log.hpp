#pragma once
// One logging facade for the whole agent: console, plus a rotating file once configured.
#include <spdlog/spdlog.h>

#include <string>

namespace mivora::support {

/// The agent's logger; usable before set-up (console only).
spdlog::logger& log();

/// Adds the rotating file sink; an empty path keeps the console only.
void setupLogging(const std::string& filePath,
                  spdlog::level::level_enum level = spdlog::level::info);

/// Flushes every sink (before a halt).
void flushLogs();

}  // namespace mivora::support
