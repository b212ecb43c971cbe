#pragma once
// Start-up rules of the Vitale side that need no library: where its files are, which library
// version it accepts, and the CPS module preload.
#include <string>
#include <string_view>

namespace mivora::vitale {

/// The folder of the library's settings and table files on this system, ending with "/".
[[nodiscard]] std::string defaultModulePath();

/// The folder named by the settings-file setting: a value holding a "." names the file, so its
/// folder is kept up to its last separator (empty without one); any other value is the folder.
/// A non-empty folder always ends with the separator.
[[nodiscard]] std::string modulePathFromIniSetting(std::string_view value);

/// Whether the library version text reads as a decimal number of at least 6.0; throws
/// std::invalid_argument when it is not a decimal number.
[[nodiscard]] bool isSupportedLibraryVersion(std::string_view version);

/// Loads the CPS card module into the process ahead of the reading library; a failure is only
/// logged. Returns whether it loaded.
bool preloadCryptoModule(const std::string& path);

}  // namespace mivora::vitale
