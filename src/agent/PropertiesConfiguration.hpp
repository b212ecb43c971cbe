#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "support/Configuration.hpp"
#include "support/Platform.hpp"

namespace mivora::agent {

/// Prepares the configuration of each start, once the sources are assembled and logging is set
/// up and before any component exists: the two fixed JSON settings, the card-library paths found
/// in the installation folder, the installed application.yml's path placeholders rewritten for
/// the next start, and "java.home".
class PropertiesConfiguration {
  public:
    /// Name of the source with the two fixed JSON settings.
    static constexpr std::string_view kFixedSettings = "myProps";
    /// Name of the source with the installation's library paths and "logging.file.name".
    static constexpr std::string_view kInstallationPaths = "mivoraInstallationPaths";

    void onEnvironmentPrepared(support::Configuration& environment) const;

    void updateSpringProperties(support::Configuration& environment) const;
    void updatePropertiesInMemory(support::Configuration& environment) const;
    void updateApplicationYml() const;
    void updateJrePath() const;

    /// The installed file's text with its path placeholders replaced, or nothing when it holds
    /// none.
    [[nodiscard]] static std::optional<std::string> replacePlaceholders(std::string_view text,
                                                                        std::string_view home);

    /// Paths of the card libraries relative to the installation folder, for a system (the
    /// running one unless told).
    [[nodiscard]] static std::string getCpsLibName(
        const support::Platform& platform = support::Platform::current());
    [[nodiscard]] static std::string getApiLecLibName(
        const support::Platform& platform = support::Platform::current());
    [[nodiscard]] static std::string getApiLecIniName(
        const support::Platform& platform = support::Platform::current());
    /// home, "log", "mivora.log" joined with the system's separator.
    [[nodiscard]] static std::string logFilePath(std::string_view home);
};

}  // namespace mivora::agent
