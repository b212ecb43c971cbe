/*
 * Keeps one map of properties for the process, seeded with platform facts at first use and changed
 * afterwards by set, setLiteral and erase. A second container marks the keys whose values are
 * literal. One mutex guards both, so a value and its mark change together.
 */
#include "support/SystemProperties.hpp"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace mivora::support {

SystemProperties& SystemProperties::instance() {
    static SystemProperties props;
    return props;
}

SystemProperties::SystemProperties() {
    // The few platform facts the agent reads, as a Java runtime would provide them.
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (!ec) values_["user.dir"] = cwd.string();
    // An unset or empty HOME falls back to the user database; if that gives no directory either,
    // user.home stays absent.
    if (const char* home = std::getenv("HOME"); home && *home) {
        values_["user.home"] = home;
    } else if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) {
        values_["user.home"] = pw->pw_dir;
    }
    utsname u{};
    if (uname(&u) == 0) values_["os.name"] = u.sysname;
    values_["file.separator"] = "/";
}

std::optional<std::string> SystemProperties::get(std::string_view key) const {
    std::lock_guard lock(mutex_);
    if (auto it = values_.find(key); it != values_.end()) return it->second;
    return std::nullopt;
}

void SystemProperties::set(std::string_view key, std::string value) {
    std::lock_guard lock(mutex_);
    values_.insert_or_assign(std::string(key), std::move(value));
    // Drops the mark an earlier setLiteral left, or the new value would still count as literal.
    if (auto it = literal_.find(key); it != literal_.end()) literal_.erase(it);
}

void SystemProperties::setLiteral(std::string_view key, std::string value) {
    std::lock_guard lock(mutex_);
    values_.insert_or_assign(std::string(key), std::move(value));
    literal_.emplace(key);
}

bool SystemProperties::isLiteral(std::string_view key) const {
    std::lock_guard lock(mutex_);
    return literal_.contains(key);
}

void SystemProperties::erase(std::string_view key) {
    std::lock_guard lock(mutex_);
    if (auto it = values_.find(key); it != values_.end()) values_.erase(it);
    if (auto it = literal_.find(key); it != literal_.end()) literal_.erase(it);
}

// Returns a copy, so the caller can walk it without the lock; later changes and the literal marks
// do not show in it.
std::map<std::string, std::string, std::less<>> SystemProperties::snapshot() const {
    std::lock_guard lock(mutex_);
    return values_;
}

}  // namespace mivora::support
