#include "vitale/internal/SystemUtils.hpp"

#include <sys/utsname.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "support/Log.hpp"
#include "vitale/VitaleException.hpp"

namespace mivora::vitale::internal {

namespace {

std::string lower(std::string_view s) {
    std::string r(s);
    std::transform(r.begin(), r.end(), r.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return r;
}

bool has(std::string_view osname, std::string_view what) {
    return lower(osname).find(what) != std::string::npos;
}

std::mutex pathMutex;
std::optional<std::string> configuredPath;

}  // namespace

const std::string& SystemUtils::name() {
    static const std::string osname = [] {
#if defined(__APPLE__)
        // The kernel calls itself Darwin; the library defaults go by the system's name.
        return std::string("Mac OS X");
#else
        utsname u{};
        return uname(&u) == 0 ? std::string(u.sysname) : std::string("Linux");
#endif
    }();
    return osname;
}

bool SystemUtils::isWindows(std::string_view osname) {
    return lower(osname).starts_with("windows");
}
bool SystemUtils::isLinux(std::string_view osname) { return has(osname, "linux"); }
bool SystemUtils::isMacOSX(std::string_view osname) { return has(osname, "mac os x"); }
bool SystemUtils::isMac(std::string_view osname) { return !isMacOSX(osname) && has(osname, "mac"); }
bool SystemUtils::isAix(std::string_view osname) { return has(osname, "aix"); }
bool SystemUtils::isFreeBSD(std::string_view osname) { return has(osname, "freebsd"); }
bool SystemUtils::isHPUX(std::string_view osname) { return has(osname, "hp-ux"); }
bool SystemUtils::isOpenUnix(std::string_view osname) { return has(osname, "openunix"); }
bool SystemUtils::isSolaris(std::string_view osname) {
    return has(osname, "solaris") || has(osname, "sunos");
}
bool SystemUtils::isUnix(std::string_view osname) {
    return isAix(osname) || isFreeBSD(osname) || isHPUX(osname) || isLinux(osname) ||
           isMacOSX(osname) || isOpenUnix(osname) || isSolaris(osname);
}

bool SystemUtils::isX86Architecture() { return sizeof(void*) == 4; }

std::string SystemUtils::getLibExtension(std::string_view osname) {
    if (isWindows(osname)) return "dll";
    if (isMacOSX(osname) || isMac(osname)) return "dylib";
    return "so";
}

std::string SystemUtils::libraryShortName(std::string_view osname) {
    bool x86 = isX86Architecture();
    if (isLinux(osname)) return x86 ? "apileclux" : "apileclux64";
    if (isWindows(osname)) return x86 ? "api_lec" : "api_lec64";
    return "api_lec";
}

void SystemUtils::setPath(std::optional<std::string> path) {
    std::lock_guard lock(pathMutex);
    configuredPath = std::move(path);
}

std::string SystemUtils::libPathFor(const std::optional<std::string>& path, std::string_view osname,
                                    bool x86, const char* programFiles) {
    std::string ext = getLibExtension(osname);
    if (path && !path->empty()) {
        if (path->find("." + ext) != std::string::npos) return *path;
        return *path + "." + ext;
    }
    if (isMacOSX(osname) || isMac(osname)) return "/usr/local/lib/libapi_lec.dylib";
    if (isLinux(osname))
        return x86 ? "/opt/santesocial/api_lec/lib/libapileclux.so"
                   : "/opt/santesocial/api_lec/lib/libapileclux64.so";
    if (isWindows(osname))
        return std::string(programFiles ? programFiles : "") +
               (x86 ? R"(\santesocial\api_lec\api_lec.dll)"
                    : R"(\santesocial\api_lec\api_lec64.dll)");
    return "api_lec." + ext;
}

std::string SystemUtils::getLibPath() {
    std::optional<std::string> path;
    {
        std::lock_guard lock(pathMutex);
        path = configuredPath;
    }
    auto& log = support::log();
    log.info("Path init = {}", path.value_or("null"));
    log.info("OS name = {}", lower(name()));
    return libPathFor(path, name(), isX86Architecture(), std::getenv("PROGRAMFILES"));
}

std::shared_ptr<ApiLecLibrary> SystemUtils::declarationInstance() {
    try {
        return ApiLecLibrary::open(getLibPath());
    } catch (const std::exception& e) {
        support::log().error("{}", e.what());
        throw VitaleException(
            std::string(model::CodeErreur::ERR_INIT_LIB.getLabel()) + " - " + getLibPath(),
            model::CodeErreur::ERR_INIT_LIB);
    }
}

}  // namespace mivora::vitale::internal
