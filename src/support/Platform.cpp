/*
 * Detects the running system once and answers questions about it from its lower-cased name; the
 * library extension and path separator follow from those tests, so they depend on osName alone.
 */
#include "support/Platform.hpp"

#include <sys/utsname.h>

#include "support/Text.hpp"

namespace mivora::support {

namespace {
bool contains(const std::string& osName, std::string_view what) {
    return toLower(osName).find(what) != std::string::npos;
}
}  // namespace

const Platform& Platform::current() {
    static const Platform platform = [] {
        Platform p;
#if defined(__APPLE__)
        // The kernel calls itself Darwin; library defaults go by the system's name.
        p.osName = "Mac OS X";
#else
        utsname u{};
        p.osName = uname(&u) == 0 ? u.sysname : "Linux";
#endif
        p.is32Bit = sizeof(void*) == 4;
        return p;
    }();
    return platform;
}

bool Platform::isWindows() const { return toLower(osName).starts_with("windows"); }
bool Platform::isLinux() const { return contains(osName, "linux"); }
bool Platform::isMacOSX() const { return contains(osName, "mac os x"); }
// "mac os x" also contains "mac", so the longer name is ruled out first and the two Mac tests
// can't both hold.
bool Platform::isMac() const { return !isMacOSX() && contains(osName, "mac"); }

std::string Platform::libExtension() const {
    if (isWindows()) return "dll";
    if (isMacOSX() || isMac()) return "dylib";
    return "so";
}

char Platform::separator() const { return isWindows() ? '\\' : '/'; }

}  // namespace mivora::support
