#include "support/Log.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "support/Text.hpp"

namespace mivora::support {

namespace {
// The console sink, the logger's first.
std::shared_ptr<spdlog::sinks::sink>& consoleSink() {
    static std::shared_ptr<spdlog::sinks::sink> sink =
        std::make_shared<spdlog::sinks::stdout_color_sink_mt>();
    return sink;
}

std::shared_ptr<spdlog::logger> makeLogger() {
    auto console = consoleSink();
    auto logger = std::make_shared<spdlog::logger>("mivora", console);
    logger->set_pattern("%Y-%m-%d %H:%M:%S.%e %^%-5l%$ [%t] %v");
    logger->set_level(spdlog::level::info);
    // A warning may be the last line before a long wait: it reaches the file at once. Other
    // lines wait for the flusher (at most a second), so that no command pays a write per line.
    logger->flush_on(spdlog::level::warn);
    return logger;
}

std::shared_ptr<spdlog::logger>& instance() {
    static std::shared_ptr<spdlog::logger> logger = makeLogger();
    return logger;
}
std::mutex setupMutex;

// Flushes the log files once a second, so that a reader of the file sees what the console shows
// while the agent waits. Its own list of sinks: the logger's may change while it runs.
class Flusher {
  public:
    static constexpr std::chrono::seconds kPeriod{1};

    explicit Flusher(std::shared_ptr<spdlog::sinks::sink> sink) : sinks_{std::move(sink)} {
        thread_ = std::thread([this] { run(); });
    }
    ~Flusher() {
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    Flusher(const Flusher&) = delete;
    Flusher& operator=(const Flusher&) = delete;

    void add(std::shared_ptr<spdlog::sinks::sink> sink) {
        std::lock_guard lock(mutex_);
        sinks_.push_back(std::move(sink));
    }

  private:
    void run() {
        std::unique_lock lock(mutex_);
        while (!wake_.wait_for(lock, kPeriod, [this] { return stopped_; })) {
            for (const auto& sink : sinks_) {
                try {
                    sink->flush();
                } catch (...) {
                    // A full disk: the next second tries again.
                }
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopped_ = false;
    std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks_;
    std::thread thread_;
};

// Created with the first log file, after the logger, so that it stops before the logger goes.
std::unique_ptr<Flusher>& flusher() {
    static std::unique_ptr<Flusher> f;
    return f;
}

// Each file the sink opens (at the start and at each rotation) is closed in a started program.
spdlog::file_event_handlers closeOnExec() {
    spdlog::file_event_handlers handlers;
    handlers.after_open = [](const spdlog::filename_t&, std::FILE* file) {
        if (file) ::fcntl(::fileno(file), F_SETFD, FD_CLOEXEC);
    };
    return handlers;
}

// The rotating file, or why it cannot be opened (the system's reason alone).
std::shared_ptr<spdlog::sinks::sink> openFile(const std::string& filePath, std::string& why) {
    const int fd = ::open(filePath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        why = std::strerror(errno);
        return nullptr;
    }
    ::close(fd);
    try {
        auto file = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
            filePath, 10 * 1024 * 1024, 7, false, closeOnExec());
        file->set_pattern("%Y-%m-%d %H:%M:%S.%e %-5l [%t] %v");
        return file;
    } catch (const spdlog::spdlog_ex& e) {
        why = e.what();
        return nullptr;
    }
}

std::filesystem::path absoluteVariable(const char* name) {
    const char* value = std::getenv(name);
    std::filesystem::path path(value != nullptr ? value : "");
    return path.is_absolute() ? path : std::filesystem::path();
}

// The folders a person's own state goes to are theirs alone.
void createPrivateFolders(const std::filesystem::path& folder) {
    std::filesystem::path at;
    for (const auto& part : folder) {
        at /= part;
        ::mkdir(at.c_str(), 0700);
    }
}

// The log file of the person running the agent: $XDG_STATE_HOME/mivora/log/mivora.log, else
// ~/.local/state/mivora/log/mivora.log; empty without a home folder.
std::string userLogFile() {
    // From the environment of the person who started the agent, never from a property that a
    // launch URL can set.
    auto state = absoluteVariable("XDG_STATE_HOME");
    if (state.empty()) {
        auto home = absoluteVariable("HOME");
        if (home.empty()) {
            if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr)
                home = pw->pw_dir;
        }
        if (!home.is_absolute()) return {};
        state = home / ".local" / "state";
    }
    return (state / "mivora" / "log" / "mivora.log").string();
}

void addFile(spdlog::logger& logger, const std::shared_ptr<spdlog::sinks::sink>& file) {
    logger.sinks().push_back(file);
    if (auto& f = flusher())
        f->add(file);
    else
        f = std::make_unique<Flusher>(file);
}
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
    std::string why;
    auto file = openFile(filePath, why);
    if (file) {
        addFile(*logger, file);
        return;
    }
    // A folder the person cannot write to (an installation owned by another user): their own
    // file instead, so that there is always a log to read.
    const auto fallback = userLogFile();
    std::string fallbackWhy = fallback.empty() ? "no home folder" : why;
    if (!fallback.empty() && fallback != filePath) {
        createPrivateFolders(std::filesystem::path(fallback).parent_path());
        file = openFile(fallback, fallbackWhy);
    }
    if (!file) {
        logger->warn(
            "Cannot open the log file {}: {}, nor {}: {}. The log goes to the console only",
            escapeControl(filePath), why, escapeControl(fallback), fallbackWhy);
        return;
    }
    // Into that file too: a person reading it learns why it is there.
    addFile(*logger, file);
    logger->warn("Cannot open the log file {}: {}. The log goes to {}", escapeControl(filePath),
                 why, escapeControl(fallback));
}

void logToFiles(spdlog::level::level_enum level, std::string_view text) {
    auto& logger = instance();
    if (!logger->should_log(level)) return;
    const spdlog::details::log_msg message(logger->name(), level, text);
    for (const auto& sink : logger->sinks()) {
        if (sink == consoleSink() || !sink->should_log(level)) continue;
        try {
            sink->log(message);
            if (level >= logger->flush_level()) sink->flush();
        } catch (const std::exception&) {
            // A full disk loses the line, as the logger's own lines.
        }
    }
}

void flushLogs() { instance()->flush(); }

}  // namespace mivora::support
