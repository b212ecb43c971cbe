#pragma once
// The operating-system facts of the Vitale side and where its reading library is.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vitale/internal/ApiLecLibrary.hpp"

namespace mivora::vitale::internal {

class SystemUtils {
  public:
    /// The system's name as the platform reports it ("Linux", "Windows 11").
    static const std::string& name();

    // Tests on a system name; the forms without argument test this system.
    static bool isWindows(std::string_view osname = name());
    static bool isLinux(std::string_view osname = name());
    static bool isMacOSX(std::string_view osname = name());
    static bool isMac(std::string_view osname = name());
    static bool isAix(std::string_view osname = name());
    static bool isFreeBSD(std::string_view osname = name());
    static bool isHPUX(std::string_view osname = name());
    static bool isOpenUnix(std::string_view osname = name());
    static bool isSolaris(std::string_view osname = name());
    static bool isUnix(std::string_view osname = name());
    /// True in a 32-bit process.
    static bool isX86Architecture();
    /// Shared-library file extension without its dot ("so", "dll", "dylib").
    static std::string getLibExtension(std::string_view osname = name());

    /// The full path of the reading library for a configured path (absent or empty: the
    /// system's default); logged each time it is worked out.
    static std::string getLibPath(const std::optional<std::string>& path);
    /// The path for a configured path on a given system.
    static std::string libPathFor(const std::optional<std::string>& path, std::string_view osname,
                                  bool x86, const char* programFiles);

    /// Opens the reading library of a configured path; VitaleException ERR_INIT_LIB (30) when it
    /// cannot be opened.
    static std::shared_ptr<ApiLecLibrary> declarationInstance(
        const std::optional<std::string>& path);

    /// The short name under which the library's folder is registered as a search folder.
    static std::string libraryShortName(std::string_view osname = name());
};

}  // namespace mivora::vitale::internal
