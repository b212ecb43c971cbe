#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

/// Sets or removes process-wide system properties for a test; each one is given back its
/// earlier value (or removed again) when the object goes, a failed assertion included.
class ScopedProperties {
  public:
    ScopedProperties() = default;
    ScopedProperties(const std::string& key, const std::string& value) { set(key, value); }
    ~ScopedProperties();
    ScopedProperties(const ScopedProperties&) = delete;
    ScopedProperties& operator=(const ScopedProperties&) = delete;

    ScopedProperties& set(const std::string& key, const std::string& value);
    ScopedProperties& erase(const std::string& key);

  private:
    void remember(const std::string& key);
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace testing_support
