/*
 * Picks the path of the PKCS#11 module to load. A configured path wins and gets the library
 * extension if it lacks one; otherwise the platform decides. The short overload reads the running
 * system and WINDIR, then hands over to the full one, which depends only on its arguments.
 */
#include "cps/internal/SystemUtils.hpp"

#include <algorithm>
#include <cstdlib>

#include "support/Log.hpp"
#include "support/Text.hpp"

namespace mivora::cps::internal {

namespace {

// True for an empty string too. The unsigned type keeps UTF-8 bytes above 0x7F from counting as
// negative and so as blank.
bool blank(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c <= ' '; });
}

std::optional<std::string> windirVariable() {
    if (const char* w = std::getenv("WINDIR")) return std::string(w);
    return std::nullopt;
}

}  // namespace

std::string SystemUtils::getLibPath(const std::optional<std::string>& configured) {
    return getLibPath(configured, support::Platform::current(), windirVariable());
}

std::string SystemUtils::getLibPath(const std::optional<std::string>& configured,
                                    const support::Platform& p,
                                    const std::optional<std::string>& windir) {
    support::log().info("Path init = {}", configured.value_or("null"));
    support::log().info("OS name = {}", support::toLower(p.osName));
    const std::string extension = p.libExtension();
    if (configured && !blank(*configured)) {
        // The extension may stand anywhere: with "so", "/opt/p11.so.1" is kept as it is and
        // "/opt/p11" becomes "/opt/p11.so".
        if (configured->find("." + extension) != std::string::npos) return *configured;
        return *configured + "." + extension;
    }
    if (p.isMacOSX() || p.isMac()) return "/usr/local/lib/libcps3_pkcs11_osx.dylib";
    if (p.isLinux()) return "/usr/local/galss/libcps_pkcs11_lux.so";
    // Without WINDIR the path names no file and loading fails with the path in the message.
    if (p.isWindows() && p.is32Bit) return windir.value_or("") + "\\SysWOW64\\cps3_pkcs11_w32.dll";
    if (p.isWindows()) return windir.value_or("") + "\\System32\\cps3_pkcs11_w64.dll";
    return "cps3_pkcs11_w64." + extension;
}

}  // namespace mivora::cps::internal
