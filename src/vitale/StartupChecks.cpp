/*
 * Works out folder paths, tests a version number and loads a module, as independent functions that
 * share no state. An unreadable version throws, while a module that does not load gives false and
 * two log entries.
 */
#include "vitale/StartupChecks.hpp"

#include <dlfcn.h>

#include <cctype>
#include <charconv>
#include <stdexcept>

#include "support/Log.hpp"
#include "support/Text.hpp"

namespace mivora::vitale {

namespace {
constexpr char kSeparator = '/';
}

std::string defaultModulePath() { return "/etc/opt/santesocial/api_lec/"; }

std::string modulePathFromIniSetting(std::string_view value) {
    std::string folder;
    // "/opt/x/api.ini" gives "/opt/x/", "/opt/x" gives "/opt/x/", and "api.ini" gives an empty
    // folder.
    if (value.find('.') != std::string_view::npos) {
        auto sep = value.rfind(kSeparator);
        if (sep != std::string_view::npos) folder = value.substr(0, sep + 1);
    } else {
        folder = value;
    }
    if (!folder.empty() && folder.back() != kSeparator) folder += kSeparator;
    return folder;
}

bool isSupportedLibraryVersion(std::string_view version) {
    // Taking unsigned char keeps bytes above 127 from reaching isspace as negative values, which
    // is undefined.
    auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!version.empty() && blank(version.front())) version.remove_prefix(1);
    while (!version.empty() && blank(version.back())) version.remove_suffix(1);
    double value = 0;
    const char* end = version.data() + version.size();
    auto [stop, ec] = std::from_chars(version.data(), end, value, std::chars_format::fixed);
    // from_chars stops at the first character it cannot use, so "6.0a" is refused by the end test.
    // The comparison is numeric: "10.2" passes, though as text it sorts before "6.0".
    if (version.empty() || ec != std::errc{} || stop != end)
        throw std::invalid_argument("version illisible : \"" + std::string(version) + "\"");
    return value >= 6.0;
}

bool preloadCryptoModule(const std::string& path) {
    // Kept loaded for the life of the process, as the reading library expects it in memory.
    if (::dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL) != nullptr) return true;
    // Read before anything else can call into the loader, since dlerror reports the latest failure
    // and may return null.
    const char* why = ::dlerror();
    support::log().warn("Crypto lib non trouvé: {}", support::escapeControl(path));
    support::log().debug("dlopen: {}", support::escapeControl(why ? why : "unknown failure"));
    return false;
}

}  // namespace mivora::vitale
