#pragma once
#include <spdlog/common.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace testing_support {

/// Collects the agent log's messages (pattern "%l %v", one per line) while it lives, at debug
/// level; the level is restored and the capture ends when it goes, a failed assertion included.
class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    [[nodiscard]] std::string text() const;
    [[nodiscard]] bool contains(std::string_view part) const;
    /// Waits until a message holding `part` has been logged; false when the time ran out.
    bool waitFor(std::string_view part,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    /// The lines of one capture (public only for the process-wide sink that feeds it).
    class Sink;

  private:
    std::shared_ptr<Sink> sink_;
    spdlog::level::level_enum previous_{};
};

}  // namespace testing_support
