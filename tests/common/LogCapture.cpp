#include "common/LogCapture.hpp"

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "support/Log.hpp"

namespace testing_support {

class LogCapture::Sink {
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
    void append(std::string_view line) {
        {
            std::lock_guard lock(textMutex_);
            text_.append(line);
        }
        logged_.notify_all();
    }

  private:
    mutable std::mutex textMutex_;
    mutable std::condition_variable logged_;
    std::string text_;
};

namespace {

// One sink for the whole process that hands each line to the captures alive: spdlog's sink list
// may not change while other threads log, and a capture must not go while a thread writes to
// it (the attach and detach take the lock under which every line is written).
class Dispatch final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    void attach(LogCapture::Sink* capture) {
        std::lock_guard lock(mutex_);
        captures_.push_back(capture);
    }
    void detach(LogCapture::Sink* capture) {
        std::lock_guard lock(mutex_);
        std::erase(captures_, capture);
    }

  protected:
    void sink_it_(const spdlog::details::log_msg& message) override {
        if (captures_.empty()) return;
        spdlog::memory_buf_t line;
        formatter_->format(message, line);
        for (auto* capture : captures_) capture->append({line.data(), line.size()});
    }
    void flush_() override {}

  private:
    std::vector<LogCapture::Sink*> captures_;
};

std::shared_ptr<Dispatch> dispatch() {
    static const auto sink = [] {
        auto s = std::make_shared<Dispatch>();
        s->set_pattern("%l %v");
        return s;
    }();
    return sink;
}

}  // namespace

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
    auto& logger = mivora::support::log();
    previous_ = logger.level();
    // Added once per logger: a new logger set up by a start gets it at the next capture.
    auto& sinks = logger.sinks();
    if (std::find(sinks.begin(), sinks.end(), dispatch()) == sinks.end())
        sinks.push_back(dispatch());
    dispatch()->attach(sink_.get());
    logger.set_level(spdlog::level::debug);
}

LogCapture::~LogCapture() {
    dispatch()->detach(sink_.get());
    mivora::support::log().set_level(previous_);
}

std::string LogCapture::text() const { return sink_->text(); }

bool LogCapture::contains(std::string_view part) const {
    return text().find(part) != std::string::npos;
}

bool LogCapture::waitFor(std::string_view part, std::chrono::milliseconds timeout) const {
    return sink_->waitFor(part, timeout);
}

}  // namespace testing_support
