/*
 * Recognises the operating system by its reported name and works out from it where the reading
 * library lies. Opening goes from the configured path, through a path choice that depends only on
 * its arguments, to the loaded library. A failure on the way is turned into a VitaleException with
 * ERR_INIT_LIB.
 */
#include "vitale/internal/SystemUtils.hpp"

#include <cstdlib>

#include "support/Log.hpp"
#include "support/Text.hpp"
#include "vitale/VitaleException.hpp"

namespace mivora::vitale::internal {

namespace {

// Only the system's name is lowered, so `what` must be given in lower case: "SunOS" matches
// "sunos".
bool has(const support::Platform& p, std::string_view what) {
    return support::toLower(p.osName).find(what) != std::string::npos;
}

}  // namespace

bool SystemUtils::isAix(const Platform& p) { return has(p, "aix"); }
bool SystemUtils::isFreeBSD(const Platform& p) { return has(p, "freebsd"); }
bool SystemUtils::isHPUX(const Platform& p) { return has(p, "hp-ux"); }
bool SystemUtils::isOpenUnix(const Platform& p) { return has(p, "openunix"); }
bool SystemUtils::isSolaris(const Platform& p) { return has(p, "solaris") || has(p, "sunos"); }
bool SystemUtils::isUnix(const Platform& p) {
    return isAix(p) || isFreeBSD(p) || isHPUX(p) || p.isLinux() || p.isMacOSX() || isOpenUnix(p) ||
           isSolaris(p);
}

std::string SystemUtils::libraryShortName(const Platform& p) {
    if (p.isLinux()) return p.is32Bit ? "apileclux" : "apileclux64";
    if (p.isWindows()) return p.is32Bit ? "api_lec" : "api_lec64";
    return "api_lec";
}

std::string SystemUtils::libPathFor(const std::optional<std::string>& path,
                                    const Platform& platform, const char* programFiles) {
    const bool x86 = platform.is32Bit;
    std::string ext = platform.libExtension();
    if (path && !path->empty()) {
        // The extension counts wherever it stands, so on Linux "libx.so.1" is kept as it is, while
        // "/opt/libx" becomes "/opt/libx.so".
        if (path->find("." + ext) != std::string::npos) return *path;
        return *path + "." + ext;
    }
    if (platform.isMacOSX() || platform.isMac()) return "/usr/local/lib/libapi_lec.dylib";
    if (platform.isLinux())
        return x86 ? "/opt/santesocial/api_lec/lib/libapileclux.so"
                   : "/opt/santesocial/api_lec/lib/libapileclux64.so";
    // A null `programFiles` counts as empty, since building a string from null is undefined; the
    // path then starts at "\santesocial".
    if (platform.isWindows())
        return std::string(programFiles ? programFiles : "") +
               (x86 ? R"(\santesocial\api_lec\api_lec.dll)"
                    : R"(\santesocial\api_lec\api_lec64.dll)");
    return "api_lec." + ext;
}

std::string SystemUtils::getLibPath(const std::optional<std::string>& path) {
    auto& log = support::log();
    log.info("Path init = {}", path.value_or("null"));
    log.info("OS name = {}", support::toLower(name()));
    return libPathFor(path, Platform::current(), std::getenv("PROGRAMFILES"));
}

std::shared_ptr<ApiLecLibrary> SystemUtils::declarationInstance(
    const std::optional<std::string>& path) {
    try {
        return ApiLecLibrary::open(getLibPath(path));
    } catch (const std::exception& e) {
        // The cause is kept only in the log: the exception thrown below carries just the error's
        // label and the path, which is worked out, and so logged, a second time.
        support::log().error("{}", e.what());
        throw VitaleException(
            std::string(model::CodeErreur::ERR_INIT_LIB.getLabel()) + " - " + getLibPath(path),
            model::CodeErreur::ERR_INIT_LIB);
    }
}

}  // namespace mivora::vitale::internal
