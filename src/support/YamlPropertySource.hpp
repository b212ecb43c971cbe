#pragma once
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

#include "support/Configuration.hpp"

namespace mivora::support {

/// A YAML document that cannot be read.
class YamlError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// A YAML configuration flattened to dotted keys: nested maps join with ".", list items become
/// "key[0]", "key[1]"; a null value reads as the empty text. Later documents of a multi-document
/// file override earlier ones.
class YamlPropertySource {
  public:
    using Values = std::map<std::string, std::string, std::less<>>;

    /// Flattens YAML text; throws YamlError on a syntax error.
    [[nodiscard]] static Values flatten(std::string_view yaml);
    /// Reads and flattens a file; throws YamlError when it cannot be read or parsed.
    [[nodiscard]] static std::shared_ptr<MapPropertySource> fromFile(
        const std::filesystem::path& file);
    [[nodiscard]] static std::shared_ptr<MapPropertySource> fromText(std::string name,
                                                                     std::string_view yaml);
};

}  // namespace mivora::support
