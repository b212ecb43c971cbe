#include "cps/internal/SystemUtils.hpp"

#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "support/Log.hpp"

namespace mivora::cps::internal {

namespace {

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

bool blank(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c <= ' '; });
}

SystemUtils::Platform detect() {
    SystemUtils::Platform p;
#if defined(__APPLE__)
    // The kernel calls itself Darwin; the module defaults go by the system's name.
    p.osName = "Mac OS X";
#else
    utsname u{};
    p.osName = uname(&u) == 0 ? u.sysname : "";
#endif
    p.is32Bit = sizeof(void*) == 4;
    if (const char* w = std::getenv("WINDIR")) p.windir = w;
#if defined(_WIN32)
    p.libExtension = "dll";
#elif defined(__APPLE__)
    p.libExtension = "dylib";
#else
    p.libExtension = "so";
#endif
    return p;
}

}  // namespace

const SystemUtils::Platform& SystemUtils::current() {
    static const Platform p = detect();
    return p;
}

bool SystemUtils::isWindows(const Platform& p) { return lower(p.osName).starts_with("windows"); }
bool SystemUtils::isLinux(const Platform& p) {
    return lower(p.osName).find("linux") != std::string::npos;
}
bool SystemUtils::isMacOSX(const Platform& p) {
    return lower(p.osName).find("mac os x") != std::string::npos;
}
bool SystemUtils::isMac(const Platform& p) {
    return lower(p.osName).find("mac") != std::string::npos && !isMacOSX(p);
}

std::string SystemUtils::getLibPath(const std::optional<std::string>& configured) {
    return getLibPath(configured, current());
}

std::string SystemUtils::getLibPath(const std::optional<std::string>& configured,
                                    const Platform& p) {
    support::log().info("Path init = {}", configured.value_or("null"));
    support::log().info("OS name = {}", lower(p.osName));
    if (configured && !blank(*configured)) {
        if (configured->find("." + p.libExtension) != std::string::npos) return *configured;
        return *configured + "." + p.libExtension;
    }
    if (isMacOSX(p) || isMac(p)) return "/usr/local/lib/libcps3_pkcs11_osx.dylib";
    if (isLinux(p)) return "/usr/local/galss/libcps_pkcs11_lux.so";
    // Without WINDIR the path names no file and loading fails with the path in the message.
    if (isWindows(p) && p.is32Bit) return p.windir.value_or("") + "\\SysWOW64\\cps3_pkcs11_w32.dll";
    if (isWindows(p)) return p.windir.value_or("") + "\\System32\\cps3_pkcs11_w64.dll";
    return "cps3_pkcs11_w64." + p.libExtension;
}

}  // namespace mivora::cps::internal
