#pragma once
#include <stdexcept>
#include <string>

namespace mivora::support {

/// A configuration value that cannot be used: not a number where one is read, or placeholders
/// that do not resolve within bounds. Its message names the key; it fails the start.
class ConfigurationError : public std::runtime_error {
  public:
    explicit ConfigurationError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace mivora::support
