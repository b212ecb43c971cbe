#include "common/LogCapture.hpp"

#include <spdlog/sinks/base_sink.h>

#include <condition_variable>
#include <mutex>

#include "support/Log.hpp"

namespace testing_support {

class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
  public:
    std::string text() const {
        std::lock_guard lock(textMutex_);
        return text_;
    }
    bool waitFor(std::string_view part, std::chrono::milliseconds timeout) const {
        std::unique_lock lock(textMutex_);
        return logged_.wait_for(lock, timeout,
                                [&] { return text_.find(part) != std::string::npos; });
    }

  protected:
    void sink_it_(const spdlog::details::log_msg& message) override {
        spdlog::memory_buf_t line;
        formatter_->format(message, line);
        {
            std::lock_guard lock(textMutex_);
            text_.append(line.data(), line.size());
        }
        logged_.notify_all();
    }
    void flush_() override {}

  private:
    mutable std::mutex textMutex_;
    mutable std::condition_variable logged_;
    std::string text_;
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
    sink_->set_pattern("%l %v");
    auto& logger = mivora::support::log();
    previous_ = logger.level();
    logger.sinks().push_back(sink_);
    logger.set_level(spdlog::level::debug);
}

LogCapture::~LogCapture() {
    auto& logger = mivora::support::log();
    std::erase(logger.sinks(), sink_);
    logger.set_level(previous_);
}

std::string LogCapture::text() const { return sink_->text(); }

bool LogCapture::contains(std::string_view part) const {
    return text().find(part) != std::string::npos;
}

bool LogCapture::waitFor(std::string_view part, std::chrono::milliseconds timeout) const {
    return sink_->waitFor(part, timeout);
}

}  // namespace testing_support
