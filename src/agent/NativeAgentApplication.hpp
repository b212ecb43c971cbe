#pragma once
#include <ostream>
#include <string>
#include <vector>

#include "agent/Application.hpp"

namespace mivora::agent {

/// The process entry: arguments and launch URL into system properties, the setting printed,
/// the start-up defaults from the installation folder, the other running agents stopped, then
/// the application started and the main thread kept until the close.
class NativeAgentApplication {
  public:
    /// Runs the agent; returns only when the start fails (status 1), when the close did not
    /// halt the process, after printing the usage or the version that the arguments ask for
    /// (status 0, no agent started), or after refusing an unknown option to err (status 2,
    /// nothing started and no other agent stopped).
    static int main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

    /// Sets "apple.awt.UIElement" to "true", then the arguments and the launch URL into the
    /// system properties (an argument may change it); gives the warnings of the arguments, which
    /// only the console has seen.
    static std::vector<std::string> setSystemProperties(const std::vector<std::string>& args,
                                                        std::ostream& out);

    /// Whether windows and the notification-area icon may be shown: yes unless the system property
    /// "java.awt.headless" set beforehand says "true" (any case); when absent it is set to
    /// "false", the mode the agent starts in.
    [[nodiscard]] static bool desktopAllowed();

    /// "spring.config.location" when the installation folder holds application.yml, and
    /// "logging.file.name" when its file log/mivora.log already exists; printed to out.
    [[nodiscard]] static Application::Properties startupDefaults(std::ostream& out);
};

}  // namespace mivora::agent
