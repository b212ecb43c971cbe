#pragma once
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace mivora::support {

/// The process-wide property map, filled from the arguments and the launch URL and read by the
/// configuration and the proxy. Thread-safe.
class SystemProperties {
  public:
    static SystemProperties& instance();

    [[nodiscard]] std::optional<std::string> get(std::string_view key) const;
    void set(std::string_view key, std::string value);
    /// Sets a value that the configuration takes as written, its ${...} left unresolved (a
    /// launch URL's, which a web page chooses). A later set() makes it an ordinary value.
    void setLiteral(std::string_view key, std::string value);
    [[nodiscard]] bool isLiteral(std::string_view key) const;
    void erase(std::string_view key);
    [[nodiscard]] std::map<std::string, std::string, std::less<>> snapshot() const;

  private:
    SystemProperties();
    mutable std::mutex mutex_;
    std::map<std::string, std::string, std::less<>> values_;
    std::set<std::string, std::less<>> literal_;
};

}  // namespace mivora::support
