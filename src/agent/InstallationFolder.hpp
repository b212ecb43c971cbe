#pragma once
#include <filesystem>
#include <string_view>

namespace mivora::agent {

/// The system property that names the installation folder explicitly.
inline constexpr std::string_view MIVORA_HOME = "MIVORA_HOME";

/// The installation folder, resolved anew at every call: the first of the system property
/// MIVORA_HOME, the environment variable "install4j.installationDir", the current folder and the
/// system property "user.dir" that holds the agent's executable, else the first that holds its
/// archive "repository/mivora-agent.jar", else the current folder. Always absolute, without a
/// trailing separator; never fails.
[[nodiscard]] std::filesystem::path getMivoraHome();

/// The folder "jre" inside the installation folder.
[[nodiscard]] std::filesystem::path getJREPath();

/// The text of the installation folder, to which relative paths are appended.
[[nodiscard]] std::string mivoraHomeText();

}  // namespace mivora::agent
