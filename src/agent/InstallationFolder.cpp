#include "agent/InstallationFolder.hpp"

#include <array>
#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>

#include "support/Log.hpp"
#include "support/SystemProperties.hpp"
#include "support/Text.hpp"

namespace mivora::agent {

namespace fs = std::filesystem;

namespace {
// The executable as it is named on this system, then the archive.
constexpr std::array<std::string_view, 2> kMarkers = {"mivora-agent",
                                                      "repository/mivora-agent.jar"};

// Calls that have written the candidate listing; a listing more or less under concurrent calls
// does no harm.
std::atomic<int> alreadyLog{0};

std::optional<std::string> nonEmpty(std::optional<std::string> v) {
    if (v && v->empty()) return std::nullopt;
    return v;
}

std::string currentFolder() {
    std::error_code ec;
    auto cwd = fs::current_path(ec);
    return ec ? std::string(".") : cwd.string();
}

// As a folder's name is usually written: repeated separators as one, none at the end.
fs::path normalFolder(const std::string& folder) {
    std::error_code ec;
    std::string s = fs::absolute(folder, ec).string();
    if (ec) s = folder;
    std::string out;
    for (char c : s)
        if (c != fs::path::preferred_separator || out.empty() || out.back() != c) out += c;
    while (out.size() > 1 && out.back() == fs::path::preferred_separator) out.pop_back();
    return out;
}
}  // namespace

fs::path getMivoraHome() {
    auto& props = support::SystemProperties::instance();
    const auto property = props.get(MIVORA_HOME);
    const auto installDir = support::environmentVariable("install4j.installationDir");
    // An empty name is no folder. The running executable's own folder is no candidate: the
    // command on the PATH names the folder instead, so that a folder named by MIVORA_HOME without
    // the executable falls back to the current folder, with the hint below.
    const std::array<std::optional<std::string>, 4> candidates = {
        nonEmpty(property), nonEmpty(installDir), currentFolder(), nonEmpty(props.get("user.dir"))};

    if (alreadyLog.load() < 2) {
        auto& log = support::log();
        log.info("Répertoire d'installation : ");
        const auto logged = [](const std::optional<std::string>& value) {
            return support::escapeControl(support::orNull(value));
        };
        log.info("System property MIVORA_HOME : {}", logged(property));
        log.info("Install Dir : {}", logged(installDir));
        log.info("Current dir : {}", logged(candidates[2]));
        log.info("user dir : {}", logged(props.get("user.dir")));
        ++alreadyLog;
    }

    for (auto marker : kMarkers) {
        for (const auto& candidate : candidates) {
            if (!candidate) continue;
            std::error_code ec;
            if (fs::exists(fs::path(*candidate) / marker, ec)) return normalFolder(*candidate);
        }
    }
    support::log().info(
        "Le dossier racine de la mivora n'a pas été détecté, vous devez le spécifié avec "
        "-DMIVORA_HOME=xxx ");
    return normalFolder(*candidates[2]);
}

std::string mivoraHomeText() { return getMivoraHome().string(); }

fs::path getJREPath() { return fs::path(mivoraHomeText()) / "jre"; }

}  // namespace mivora::agent
