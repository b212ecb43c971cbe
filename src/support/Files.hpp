#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace mivora::support {

/// The whole file as bytes; throws std::filesystem::filesystem_error when it cannot be read.
[[nodiscard]] std::string readFile(const std::filesystem::path& file);

/// Replaces the file's content: written to a temporary file in the same folder, flushed to disk
/// and renamed over the original, so a reader sees the old or the new content, never a part.
/// Keeps the original's permissions. Throws std::filesystem::filesystem_error on failure and
/// leaves the original untouched.
void writeFileAtomically(const std::filesystem::path& file, std::string_view content);

}  // namespace mivora::support
