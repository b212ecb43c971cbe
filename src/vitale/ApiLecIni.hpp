#pragma once
// The reading library's settings file: only its mode line and its two reader lines are ours.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace mivora::vitale {

/// The reader lines and mode the settings file should hold.
struct ApiLecIniReaders {
    bool singleReader = false;  ///< one reader serves both cards
    std::string vitaleName;
    std::string cpsName;
};

/// A settings file that cannot be brought in step with the readers.
class ApiLecIniError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// The settings text with its mode and reader lines set; every byte outside them is kept.
[[nodiscard]] std::string rewriteApiLecIni(std::string_view text, const ApiLecIniReaders& readers);

/// Whether a reader name can stand on a settings line (no line break, no NUL).
[[nodiscard]] bool isWritableReaderName(std::string_view name);

/// Rewrites the file in place: written to a temporary file of the same folder and renamed over
/// it, and only when the content changes. Returns whether the file was replaced.
bool updateApiLecIni(const std::filesystem::path& file, const ApiLecIniReaders& readers);

}  // namespace mivora::vitale
