#pragma once
#include <cstddef>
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
/// file override earlier ones. What a text may expand to is bounded, far above any real
/// configuration (a few kilobytes): aliases that name a collection many times, one within the
/// other, would otherwise fill the memory from a few hundred bytes.
class YamlPropertySource {
  public:
    using Values = std::map<std::string, std::string, std::less<>>;

    /// The largest text (or file) read.
    static constexpr std::size_t kMaxTextBytes = std::size_t{1024} * 1024;
    /// The most keys that flattening may give, over all the documents.
    static constexpr std::size_t kMaxKeys = 100'000;
    /// The most bytes of keys and values that flattening may give, over all the documents.
    static constexpr std::size_t kMaxFlattenedBytes = std::size_t{16} * 1024 * 1024;
    /// The most aliases followed one within another.
    static constexpr int kMaxAliasDepth = 32;

    /// Flattens YAML text; throws YamlError on a syntax error, a collection that holds itself
    /// through an alias, or a text beyond one of the bounds (naming it).
    [[nodiscard]] static Values flatten(std::string_view yaml);
    /// Reads and flattens a file; throws YamlError naming the file when it cannot be read (or is
    /// larger than kMaxTextBytes) or does not flatten.
    [[nodiscard]] static std::shared_ptr<MapPropertySource> fromFile(
        const std::filesystem::path& file);
    [[nodiscard]] static std::shared_ptr<MapPropertySource> fromText(std::string name,
                                                                     std::string_view yaml);
};

}  // namespace mivora::support
