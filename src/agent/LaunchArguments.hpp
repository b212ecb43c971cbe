#pragma once
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "support/Configuration.hpp"

namespace mivora::agent {

/// A launch URL matches this expression as a whole (case-sensitive; "." matches no line break).
inline constexpr std::string_view MIVORA_URL_REGEXP = "^mvr://.*";
/// The system property that switches the single-instance rule off when it is exactly "false".
inline constexpr std::string_view MIVORA_SINGLE_INSTANCE = "mivora.agent.singleInstance";

/// One system property to set, in the order the arguments give them (a later one wins).
struct PropertyAssignment {
    std::string name;
    std::string value;
    /// From the launch URL: the configuration takes it as written, ${...} unresolved.
    bool literal = false;
    bool operator==(const PropertyAssignment&) const = default;
};

struct ParsedArguments {
    std::vector<PropertyAssignment> assignments;
    /// Launch-URL parameters that were refused, by name.
    std::vector<std::string> refused;
    /// Launch-URL parameters whose values do not read for their keys, by name.
    std::vector<std::string> ignored;
    /// The warnings logged meanwhile, which reached the console alone: logging is not set up yet.
    std::vector<std::string> warnings;
};

/// What the command line asks for: an agent, only the usage or the version printed, or nothing
/// but the usage because of an option the agent does not know.
enum class Request { start, usage, version, unknownOption };

struct Requested {
    Request request = Request::start;
    /// The unknown option, as typed.
    std::string option;
    bool operator==(const Requested&) const = default;
};

/// The first among the arguments of "--help" or "-h" (the usage), "--version" and an unknown
/// option (an argument that begins with "-" and holds no "="), else start.
[[nodiscard]] Requested requestOf(const std::vector<std::string>& args);

/// One line naming the unknown option (its control characters escaped), then the usage.
void printUnknownOption(std::ostream& err, std::string_view option);

/// The usage: the arguments, the launch URL and the main keys.
void printUsage(std::ostream& out);

/// Whether the text is a launch URL.
[[nodiscard]] bool isLaunchUrl(std::string_view arg);

/// Reads the arguments: every plain argument holding "=" (split at the first "=", each "-D"
/// removed from the name, both sides trimmed), then the first launch URL's query parameters, which
/// win. Prints the setting to out, credentials as "****", URLs without "user:password@", every
/// text with its control characters escaped. A launch URL (which a web page can
/// trigger) may not choose native code, files, the installation folder, the proxy, the
/// single-instance switch or the code presented to an active CPS card: such a parameter is
/// logged by name and refused. Nor may it stop the agent: a value that does not read for its key
/// (a bad number, port or switch), which would fail the start after the running agent was
/// stopped, is logged and ignored.
[[nodiscard]] ParsedArguments readArgs(const std::vector<std::string>& args, std::ostream& out);

/// readArgs, then sets the system properties; gives readArgs' warnings, for the log files.
std::vector<std::string> parseArgs(const std::vector<std::string>& args, std::ostream& out);

/// Whether a launch-URL parameter of that name is refused.
[[nodiscard]] bool isRefusedFromLaunchUrl(std::string_view name);

}  // namespace mivora::agent
