#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mivora::support {

/// Standard alphabet, "=" padding, no line breaks.
[[nodiscard]] std::string base64Encode(std::span<const std::uint8_t> bytes);

/// Strict decoding: any character outside the alphabet, or a bad padding, gives nothing.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text);

}  // namespace mivora::support
