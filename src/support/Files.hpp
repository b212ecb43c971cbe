#pragma once
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mivora::support {

/// The whole file as bytes; throws std::filesystem::filesystem_error when it cannot be read.
[[nodiscard]] std::string readFile(const std::filesystem::path& file);

/// The largest file read by readSmallRegularFile unless told otherwise.
inline constexpr std::size_t kSmallFileBytes = std::size_t{1024} * 1024;

/// The file's bytes when it is a regular file of at most maxBytes; nothing when it does not
/// exist. Anything else (a folder, a pipe, a device, a larger file) throws
/// std::filesystem::filesystem_error without reading it: the file is opened without blocking and
/// looked at before a byte is read.
[[nodiscard]] std::optional<std::string> readSmallRegularFile(
    const std::filesystem::path& file, std::size_t maxBytes = kSmallFileBytes);

/// Replaces the file's content: written to a temporary file in the same folder, flushed to disk
/// and renamed over the original, so a reader sees the old or the new content, never a part.
/// Keeps the original's permissions; a new file gets the usual ones (0666 less the umask).
/// Throws std::filesystem::filesystem_error on failure and leaves the original untouched.
void writeFileAtomically(const std::filesystem::path& file, std::string_view content);

/// Writes the content over an existing regular file (through a symbolic link, the file it
/// names), from its start, cuts it to the new length and flushes it to disk. Needs write access
/// to the file only, not to its folder; the file keeps its owner, mode and links, but a reader
/// may meanwhile see a part of the new content. Throws std::filesystem::filesystem_error on
/// failure; what is not a regular file is refused without a byte written, and a missing file is
/// not created.
void writeFileInPlace(const std::filesystem::path& file, std::string_view content);

}  // namespace mivora::support
