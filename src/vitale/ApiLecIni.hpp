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

/// A settings file that cannot be brought in step with the readers; the message says why, and
/// what an administrator must change where the file cannot be written.
class ApiLecIniError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// The settings text with its mode and reader lines set; every byte outside them is kept.
[[nodiscard]] std::string rewriteApiLecIni(std::string_view text, const ApiLecIniReaders& readers);

/// Whether a reader name can stand on a settings line (no line break, no NUL).
[[nodiscard]] bool isWritableReaderName(std::string_view name);

/// Brings the file in step, only when its content changes: replaced atomically (a temporary
/// file of the same folder renamed over it) where the folder allows, else written over in place,
/// so that a person who may write the file but not its root-owned folder keeps it in step.
/// Returns whether the file was written.
bool updateApiLecIni(const std::filesystem::path& file, const ApiLecIniReaders& readers);

}  // namespace mivora::vitale
