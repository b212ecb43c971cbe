#include "support/Log.hpp"

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <filesystem>
#include <mutex>

namespace mivora::support {

namespace {
std::shared_ptr<spdlog::logger> makeLogger() {
    auto console = std::make_shared<spdlog::sinks::stdout_color_sink_mt>();
    auto logger = std::make_shared<spdlog::logger>("mivora", console);
    logger->set_pattern("%Y-%m-%d %H:%M:%S.%e %^%-5l%$ [%t] %v");
    logger->set_level(spdlog::level::info);
    // Warnings come in bursts (one per missing label): they wait for the next error, the next
    // explicit flush or the halt, which flushes.
    logger->flush_on(spdlog::level::err);
    return logger;
}

std::shared_ptr<spdlog::logger>& instance() {
    static std::shared_ptr<spdlog::logger> logger = makeLogger();
    return logger;
}
std::mutex setupMutex;
}  // namespace

spdlog::logger& log() { return *instance(); }

void setupLogging(const std::string& filePath, spdlog::level::level_enum level) {
    std::lock_guard lock(setupMutex);
    auto& logger = instance();
    logger->set_level(level);
    if (filePath.empty()) return;
    std::error_code ec;
    auto parent = std::filesystem::path(filePath).parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent, ec);
    try {
        auto file =
            std::make_shared<spdlog::sinks::rotating_file_sink_mt>(filePath, 10 * 1024 * 1024, 7);
        file->set_pattern("%Y-%m-%d %H:%M:%S.%e %-5l [%t] %v");
        logger->sinks().push_back(file);
    } catch (const spdlog::spdlog_ex& e) {
        logger->warn("Cannot open log file {}: {}", filePath, e.what());
    }
}

void flushLogs() { instance()->flush(); }

}  // namespace mivora::support
