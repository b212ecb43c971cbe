/*
 * Fits the configuration to the machine and its installation folder. onEnvironmentPrepared logs
 * three settings as they came in, then runs the update steps in turn. Two of them put in-memory
 * sources in front of the environment and so act on the current start; another rewrites
 * placeholders in the installed application.yml, and the last settles java.home. The in-memory
 * step and the file step build their paths with the same helpers, so both name the same libraries.
 */
#include "agent/PropertiesConfiguration.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <map>

#include "agent/InstallationFolder.hpp"
#include "support/Files.hpp"
#include "support/Log.hpp"
#include "support/StartSettings.hpp"
#include "support/SystemProperties.hpp"
#include "support/Text.hpp"

namespace mivora::agent {

namespace fs = std::filesystem;

namespace {
using Values = std::map<std::string, std::string, std::less<>>;

const Values& springProperties() {
    static const Values values = {
        {"spring.jackson.default-property-inclusion", "non_null"},
        {"spring.jackson.deserialization.adjust_dates_to_context_time_zone", "false"}};
    return values;
}

// Empty counts as absent because a placeholder with an empty default, such as ${cps.module.path:},
// yields an empty text when nothing defines it.
bool absentOrEmpty(const std::optional<std::string>& v) { return !v || v->empty(); }

// Any Mac system, the older names included.
bool isAnyMac(const support::Platform& p) { return p.isMacOSX() || p.isMac(); }
}  // namespace

// The name starts with a separator, so callers append it straight to the folder. Bitness matters
// only on Windows; a system that is neither Windows nor Mac gets the .so name.
std::string PropertiesConfiguration::getCpsLibName(const support::Platform& p) {
    if (p.isWindows())
        return p.is32Bit ? R"(\santesocial\cps\cps3_pkcs11_w32.dll)"
                         : R"(\santesocial\cps\cps3_pkcs11_w64.dll)";
    if (isAnyMac(p)) return "/santesocial/cps/libcps3_pkcs11_osx.dylib";
    return "/santesocial/cps/libcps3_pkcs11_lux.so";
}

std::string PropertiesConfiguration::getApiLecLibName(const support::Platform& p) {
    if (p.isWindows())
        return p.is32Bit ? R"(\santesocial\api_lec\api_lec.dll)"
                         : R"(\santesocial\api_lec\api_lec64.dll)";
    if (isAnyMac(p)) return "/santesocial/api_lec/libapi_lec.dylib";
    return "/santesocial/api_lec/libapileclux64.so";
}

std::string PropertiesConfiguration::getApiLecIniName(const support::Platform& p) {
    if (p.isWindows()) return R"(\santesocial\api_lec\api_lec.ini)";
    return "/santesocial/api_lec/api_lec.ini";
}

// startupDefaults looks for an existing log through this same function, so both uses agree on the
// path.
std::string PropertiesConfiguration::logFilePath(std::string_view home) {
    const char sep = support::Platform::current().separator();
    return std::string(home) + sep + "log" + sep + "mivora.log";
}

void PropertiesConfiguration::onEnvironmentPrepared(support::Configuration& environment) const {
    auto& log = support::log();
    // Outside values that may copy a credential: masked, control characters escaped.
    const auto logged = [&](std::string_view key) {
        // Masking sees the raw value; escaping first could alter a credential's characters before
        // the comparison.
        return support::escapeControl(
            environment.withoutCredentials(support::orNull(environment.get(key))));
    };
    log.info("version: {}", logged(support::startKey("application.version")));
    log.info("spring.config.location: {}", logged(support::startKey("spring.config.location")));
    log.info("logging.file.name: {}", logged(support::startKey("logging.file.name")));
    updateSpringProperties(environment);
    updatePropertiesInMemory(environment);
    updateApplicationYml();
    updateJrePath();
}

void PropertiesConfiguration::updateSpringProperties(support::Configuration& environment) const {
    auto& log = support::log();
    log.info("override some spring properties");
    for (const auto& [key, value] : springProperties()) log.debug("{}: {}", key, value);
    environment.addFirst(std::make_shared<support::MapPropertySource>(std::string(kFixedSettings),
                                                                      springProperties()));
}

void PropertiesConfiguration::updatePropertiesInMemory(support::Configuration& environment) const {
    const std::string home = mivoraHomeText();
    Values entries;
    const std::array<std::pair<std::string_view, std::string>, 3> libraries = {{
        {support::startKey("mivora.cps.module.path"), getCpsLibName()},
        {support::startKey("mivora.vitale.libFilePath"), getApiLecLibName()},
        {support::startKey("mivora.vitale.iniFilePath"), getApiLecIniName()},
    }};
    // A configured path wins, even if its file does not exist; otherwise the default goes in only
    // when the file is there, so an absent library leaves its key untouched.
    for (const auto& [key, relative] : libraries) {
        if (!absentOrEmpty(environment.get(key))) continue;
        // Joined as text: with the path operator /, a second part starting with a separator would
        // discard the folder instead of extending it.
        fs::path file(home + relative);
        std::error_code ec;
        if (fs::exists(file, ec)) entries[std::string(key)] = fs::absolute(file, ec).string();
    }
    // Unlike the libraries, the log path needs no existing file, so a first start gets one too.
    if (absentOrEmpty(environment.get(support::startKey("logging.file.name")))) {
        auto path = logFilePath(home);
        entries["logging.file.name"] = path;
        support::log().info("PUT logging.file.name : {}", support::escapeControl(path));
    }
    if (!entries.empty())
        environment.addFirst(std::make_shared<support::MapPropertySource>(
            std::string(kInstallationPaths), std::move(entries)));
}

std::optional<std::string> PropertiesConfiguration::replacePlaceholders(std::string_view text,
                                                                        std::string_view home) {
    const std::string h(home);
    const std::array<std::pair<std::string_view, std::string>, 4> table = {{
        {"${vitale.libFilePath:}", h + getApiLecLibName()},
        {"${vitale.iniFilePath:}", h + getApiLecIniName()},
        {"${cps.module.path:}", h + getCpsLibName()},
        {"${mivora.logFilePath:./log/mivora.log}", logFilePath(home)},
    }};
    std::string out(text);
    bool replaced = false;
    for (const auto& [placeholder, replacement] : table) {
        // The search resumes behind the inserted path, so a folder name containing the same
        // placeholder cannot loop forever. With home "/opt/m" on Linux, "a: ${cps.module.path:}"
        // matches at 3; the 19 characters become a path of 44, and the next search starts at 47.
        for (auto at = out.find(placeholder); at != std::string::npos;
             at = out.find(placeholder, at + replacement.size())) {
            out.replace(at, placeholder.size(), replacement);
            replaced = true;
        }
    }
    // Nothing, rather than an equal text, tells updateApplicationYml to skip the write.
    if (!replaced) return std::nullopt;
    return out;
}

void PropertiesConfiguration::updateApplicationYml() const {
    auto& log = support::log();
    const std::string home = mivoraHomeText();
    const fs::path file = fs::path(home) / "application.yml";
    // The folder's name may hold anything.
    const auto logged = [](const std::string& path) { return support::escapeControl(path); };
    std::error_code ec;
    if (!fs::exists(file, ec)) {
        log.warn("WARN : {} not found.", logged(fs::absolute(file, ec).string()));
        return;
    }
    // A failed read or write is logged and the start goes on: the current start takes its paths
    // from memory, not from this rewrite.
    try {
        auto updated = replacePlaceholders(support::readFile(file), home);
        // A link is the package's configuration, which its package manager owns: never written
        // through, nor replaced by a file of the agent's.
        if (updated && fs::is_symlink(file, ec)) {
            log.info("INFO : {} is a link, left as it is", logged(file.string()));
            updated.reset();
        }
        // Written only when a placeholder was replaced: an unchanged file is left alone.
        if (updated) support::writeFileAtomically(file, *updated);
        // Logged whether or not the file held placeholders or the libraries exist.
        log.info("INFO : libFilePath {}", logged(home + getApiLecLibName()));
        log.info("INFO : iniFilePath {}", logged(home + getApiLecIniName()));
        log.info("INFO : cpsPath {}", logged(home + getCpsLibName()));
        if (updated) log.info("INFO : application yaml updated");
    } catch (const std::exception& e) {
        log.error("ERROR : {}", logged(e.what()));
    }
}

void PropertiesConfiguration::updateJrePath() const {
    auto& props = support::SystemProperties::instance();
    auto javaHome = props.get("java.home");
    support::log().info("java.home : {}", support::escapeControl(support::orNull(javaHome)));
    // A value set beforehand stays; only an absent or empty one is replaced.
    if (javaHome && !javaHome->empty()) return;
    auto jre = getJREPath().string();
    props.set("java.home", jre);
    support::log().info("java.home becomes : {}", support::escapeControl(jre));
}

}  // namespace mivora::agent
