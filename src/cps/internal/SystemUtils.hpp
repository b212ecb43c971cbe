#pragma once
#include <optional>
#include <string>

namespace mivora::cps::internal {

/// Which file is loaded as the card's PKCS#11 module.
class SystemUtils {
  public:
    /// Facts about the running system that the choice depends on.
    struct Platform {
        std::string osName;                 // as the system reports it, e.g. "Linux"
        bool is32Bit = false;               // 32-bit data model
        std::optional<std::string> windir;  // the WINDIR environment variable
        std::string libExtension;           // "dll", "so", "dylib"
    };

    [[nodiscard]] static const Platform& current();

    /// The configured path completed with the library extension, or the system's default
    /// when nothing (or only blanks) is configured.
    [[nodiscard]] static std::string getLibPath(const std::optional<std::string>& configured);
    [[nodiscard]] static std::string getLibPath(const std::optional<std::string>& configured,
                                                const Platform& platform);

    [[nodiscard]] static std::string getLibExtension() { return current().libExtension; }
    [[nodiscard]] static bool isWindows(const Platform& p);
    [[nodiscard]] static bool isMacOSX(const Platform& p);
    [[nodiscard]] static bool isMac(const Platform& p);
    [[nodiscard]] static bool isLinux(const Platform& p);
};

}  // namespace mivora::cps::internal
