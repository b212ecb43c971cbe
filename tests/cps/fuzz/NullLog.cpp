// The fuzz build logs nowhere.
#include <spdlog/sinks/null_sink.h>

#include "support/Log.hpp"

spdlog::logger& mivora::support::log() {
    static spdlog::logger logger("fuzz", std::make_shared<spdlog::sinks::null_sink_mt>());
    return logger;
}
