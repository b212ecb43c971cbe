#pragma once
// The operating-system facts of the Vitale side and where its reading library is, over the
// system description that the whole agent shares.
#include <memory>
#include <optional>
#include <string>

#include "support/Platform.hpp"
#include "vitale/internal/ApiLecLibrary.hpp"

namespace mivora::vitale::internal {

class SystemUtils {
  public:
    using Platform = support::Platform;

    /// The system's name as the platform reports it ("Linux", "Windows 11").
    static const std::string& name() { return Platform::current().osName; }

    // Tests on a system; the forms without argument test this one.
    static bool isWindows(const Platform& p = Platform::current()) { return p.isWindows(); }
    static bool isLinux(const Platform& p = Platform::current()) { return p.isLinux(); }
    static bool isMacOSX(const Platform& p = Platform::current()) { return p.isMacOSX(); }
    static bool isMac(const Platform& p = Platform::current()) { return p.isMac(); }
    static bool isAix(const Platform& p = Platform::current());
    static bool isFreeBSD(const Platform& p = Platform::current());
    static bool isHPUX(const Platform& p = Platform::current());
    static bool isOpenUnix(const Platform& p = Platform::current());
    static bool isSolaris(const Platform& p = Platform::current());
    static bool isUnix(const Platform& p = Platform::current());
    /// True in a 32-bit process.
    static bool isX86Architecture(const Platform& p = Platform::current()) { return p.is32Bit; }
    /// Shared-library file extension without its dot ("so", "dll", "dylib").
    static std::string getLibExtension(const Platform& p = Platform::current()) {
        return p.libExtension();
    }

    /// The full path of the reading library for a configured path (absent or empty: the
    /// system's default); logged each time it is worked out.
    static std::string getLibPath(const std::optional<std::string>& path);
    /// The path for a configured path on a given system.
    static std::string libPathFor(const std::optional<std::string>& path, const Platform& platform,
                                  const char* programFiles);

    /// Opens the reading library of a configured path; VitaleException ERR_INIT_LIB (30) when it
    /// cannot be opened.
    static std::shared_ptr<ApiLecLibrary> declarationInstance(
        const std::optional<std::string>& path);

    /// The short name under which the library's folder is registered as a search folder.
    static std::string libraryShortName(const Platform& p = Platform::current());
};

}  // namespace mivora::vitale::internal
