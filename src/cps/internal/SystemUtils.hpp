#pragma once
#include <optional>
#include <string>

#include "support/Platform.hpp"

namespace mivora::cps::internal {

/// Which file is loaded as the card's PKCS#11 module.
class SystemUtils {
  public:
    /// The configured path completed with the library extension, or the system's default
    /// when nothing (or only blanks) is configured.
    [[nodiscard]] static std::string getLibPath(const std::optional<std::string>& configured);
    /// The same for a given system and WINDIR (the Windows defaults live under it).
    [[nodiscard]] static std::string getLibPath(const std::optional<std::string>& configured,
                                                const support::Platform& platform,
                                                const std::optional<std::string>& windir);

    [[nodiscard]] static std::string getLibExtension() {
        return support::Platform::current().libExtension();
    }
};

}  // namespace mivora::cps::internal
