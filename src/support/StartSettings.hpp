#pragma once
#include <array>
#include <string_view>

#include "support/Configuration.hpp"

namespace mivora::support {

/// A key the agent reads at start, and how its value reads.
struct StartSetting {
    std::string_view key;
    ValueKind kind = ValueKind::text;
};

/// Every key the agent reads at start: through the configuration's getters (each such read names
/// its key with startKey), through the placeholders of its own configuration files, or as a
/// system property. A launch URL's value for one that reads as a number, a port or a switch is
/// checked before anything starts.
inline constexpr auto kStartSettings = std::to_array<StartSetting>({
    // Read through the configuration's getters.
    {"spring.config.location"},
    {"logging.level.root"},
    {"logging.file.name"},
    {"application.version"},
    {"server.port", ValueKind::port},
    {"mivora.agent.backend.baseUrl"},
    {"mivora.agent.backend.auth.user"},
    {"mivora.agent.backend.auth.password"},
    {"mivora.agent.backend.auth.basic"},
    {"mvr.basic"},
    {"mivora.agent.maxScheduleDelay", ValueKind::wholeNumber32},
    {"mivora.agent.maxFrameSize", ValueKind::wholeNumber},
    {"mivora.agent.sessionId"},
    {"mivora.agent.diagnosis.portalUrl"},
    {"mivora.cps.module.path"},
    {"mivora.cps.pinProvider"},
    {"mivora.cps.pinProvider.systray", ValueKind::onOff},
    {"mivora.vitale.libFilePath"},
    {"mivora.vitale.iniFilePath"},
    {"mivora.vitale.dialogProvider"},
    {"mivora.vitale.activePinPlaceholder"},
    {"mivora.vitale.maxCardWaits", ValueKind::wholeNumber},
    {"mivora.vitale.maxRestarts", ValueKind::wholeNumber},
    // Named by the placeholders of the embedded and the installed application.yml.
    {"project.version"},
    {"mvr.url"},
    {"cps.module.path"},
    {"vitale.libFilePath"},
    {"vitale.iniFilePath"},
    {"mivora.logFilePath"},
    // Read as system properties.
    {"mivora.agent.singleInstance"},
    {"MIVORA_HOME"},
    {"user.dir"},
    {"java.awt.headless"},
    {"java.home"},
    {"os.name"},
    {"http.proxyHost"},
    {"http.proxyPort"},
});

namespace detail {
// Never defined: startKey's call of it, for a key the list leaves out, does not compile.
void keyNotAmongTheStartSettingsWithThatKind();
}  // namespace detail

/// The key as a getter reads it at start, checked when compiled: a key that kStartSettings
/// leaves out, or lists as another kind, is a compile error.
consteval std::string_view startKey(std::string_view key, ValueKind kind = ValueKind::text) {
    for (const auto& setting : kStartSettings)
        if (setting.key == key && setting.kind == kind) return key;
    detail::keyNotAmongTheStartSettingsWithThatKind();
    return key;
}

}  // namespace mivora::support
