#include "agent/LaunchArguments.hpp"

#include <array>
#include <optional>

#include "support/Configuration.hpp"
#include "support/Log.hpp"
#include "support/StartSettings.hpp"
#include "support/SystemProperties.hpp"
#include "support/Text.hpp"

namespace mivora::agent {

namespace {
constexpr std::string_view kMask = "****";

// Only a text holding a URL loses "user:password@": "a=bob@example.org" is printed whole.
std::string withoutUserInfo(std::string_view text) {
    return text.find("://") == std::string_view::npos ? std::string(text)
                                                      : support::withoutUserInfo(text);
}

// Library paths and what feeds them, configuration and log locations (the installed file's log
// placeholder reads mivora.logFilePath), the installation folder, the network route (the
// backend, which receives the credential, and the proxy), the account presented to the backend
// (its user here, its credentials in support's list), the single instance, and the code presented
// to a CPS card whose code is already active (a page would choose what the professional's card
// is sent).
constexpr std::array<std::string_view, 16> kRefused = {"cps.module.path",
                                                       "vitale.libFilePath",
                                                       "vitale.iniFilePath",
                                                       "mivora.cps.module.path",
                                                       "spring.config.location",
                                                       "logging.file.name",
                                                       "mivora.logFilePath",
                                                       "MIVORA_HOME",
                                                       "user.dir",
                                                       "mvr.url",
                                                       "mivora.agent.backend.baseUrl",
                                                       "mivora.agent.backend.auth.user",
                                                       "http.proxyHost",
                                                       "http.proxyPort",
                                                       MIVORA_SINGLE_INSTANCE,
                                                       "mivora.vitale.activePinPlaceholder"};

// Why a value does not read for its key, or nothing when it does. A key read at start as a
// number, a port or a switch would fail the start with a value that does not read; any value
// longer than a placeholder may resolve to fails the value of the start's key that names it
// (application.version's ${project.version:DEV}).
std::optional<std::string> misreadFor(std::string_view name, std::string_view value) {
    if (value.size() > support::Configuration::kMaxResolvedLength)
        return "longer than " + std::to_string(support::Configuration::kMaxResolvedLength) +
               " characters";
    for (const auto& setting : support::kStartSettings)
        if (setting.key == name) return support::Configuration::misread(setting.kind, value);
    return std::nullopt;
}

// As the platform trims: white space and control characters at both ends.
std::string trim(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
    return std::string(s.substr(b, e - b));
}

std::string withoutDashD(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s.compare(i, 2, "-D") == 0) {
            ++i;
            continue;
        }
        out += s[i];
    }
    return out;
}

// The part as it may be printed: the value after the first "=" masked when the part names a
// secret.
std::string printable(std::string_view part, bool dashD) {
    auto eq = part.find('=');
    if (eq != std::string_view::npos) {
        auto name = trim(dashD ? withoutDashD(part.substr(0, eq)) : part.substr(0, eq));
        if (support::isSecretKey(name))
            return withoutUserInfo(part.substr(0, eq + 1)) + std::string(kMask);
    }
    return withoutUserInfo(part);
}

// The text after the first "?"; a URL without one is its own query.
std::string_view queryOf(std::string_view url) {
    auto q = url.find('?');
    return q == std::string_view::npos ? url : url.substr(q + 1);
}

// Split at every "&"; empty parts at the end are dropped unless kept for printing.
std::vector<std::string_view> splitQuery(std::string_view query, bool keepTrailingEmpty = false) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        auto amp = query.find('&', start);
        parts.push_back(query.substr(
            start, amp == std::string_view::npos ? std::string_view::npos : amp - start));
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    while (!keepTrailingEmpty && !parts.empty() && parts.back().empty()) parts.pop_back();
    return parts;
}

std::string printableUrl(std::string_view url) {
    auto query = queryOf(url);
    std::string out = withoutUserInfo(url.substr(0, url.size() - query.size()));
    bool first = true;
    for (auto part : splitQuery(query, true)) {
        if (!first) out += '&';
        first = false;
        out += printable(part, false);
    }
    // A web page chooses this text: it may neither forge a line nor drive the terminal.
    return support::escapeControl(out);
}

// A plain argument may hold a line break too (a text that is no launch URL because of it).
std::string printableArgument(std::string_view arg) {
    return isLaunchUrl(arg) ? printableUrl(arg) : support::escapeControl(printable(arg, true));
}

std::string printableValue(std::string_view name, std::string_view value) {
    return support::isSecretKey(name) ? std::string(kMask) : withoutUserInfo(value);
}

// Text as it may be printed: it may neither forge a line nor drive the terminal.
std::string printed(std::string_view text) { return support::escapeControl(text); }

std::optional<PropertyAssignment> split(std::string_view text, std::ostream& out) {
    auto eq = text.find('=');
    PropertyAssignment a{trim(text.substr(0, eq)), trim(text.substr(eq + 1))};
    if (a.name.empty()) {
        out << "ignored, no property name : " << printed(printableValue("", a.value)) << '\n';
        return std::nullopt;
    }
    return a;
}

// Logged at once (to the console: logging is not set up yet) and kept for the log files.
void warn(ParsedArguments& parsed, std::string line) {
    support::log().warn("{}", line);
    parsed.warnings.push_back(std::move(line));
}

void printSet(std::ostream& out, const PropertyAssignment& a) {
    out << "System.setProperty " << printed(a.name) << " : "
        << printed(printableValue(a.name, a.value)) << '\n';
}

bool isOption(std::string_view arg) {
    return arg.starts_with('-') && arg.find('=') == std::string_view::npos;
}
}  // namespace

Requested requestOf(const std::vector<std::string>& args) {
    for (const auto& arg : args) {
        if (arg == "--help" || arg == "-h") return {Request::usage, {}};
        if (arg == "--version") return {Request::version, {}};
        if (isOption(arg)) return {Request::unknownOption, arg};
    }
    return {Request::start, {}};
}

void printUnknownOption(std::ostream& err, std::string_view option) {
    err << "mivora-agent: unknown option " << support::escapeControl(option) << '\n';
    printUsage(err);
}

void printUsage(std::ostream& out) {
    out << R"(Usage: mivora-agent [name=value | -Dname=value]... [mvr://anything?name=value&...]
       mivora-agent --help | -h | --version

Runs the card agent of this workstation: it connects to its backend and lets the backend's web
application use the CPS card and the Vitale card in the readers.

Arguments:
  name=value, -Dname=value  sets a setting: split at the first "=", every "-D" removed from
                            the name, both sides trimmed; an argument without "=" is ignored,
                            but one that begins with "-" is an unknown option: it is refused
                            with this text (status 2) and nothing starts
  mvr://...?name=value&...  a launch URL (the first argument starting with "mvr://"): its
                            parameters win over the arguments and are taken as written; it may
                            not set library paths, files, the installation folder, the backend,
                            its credential, the proxy or the single instance, and a value that
                            does not read for its key is logged and ignored
  -h, --help                prints this text; --version prints the version; neither starts an
                            agent

Main settings:
  mvr.url                   the backend, ws:// or wss:// (ws://localhost:8686)
  mvr.basic                 the backend credential: Base64 of user:password (none)
  mivora.agent.backend.auth.user, mivora.agent.backend.auth.password
                            the backend credential as user and password (none)
  mivora.agent.sessionId    the session id, a UUID (a random one at each start)
  mivora.agent.singleInstance=false
                            leaves the other running agents of this user alone
  mivora.cps.module.path    the CPS card's PKCS#11 module
  mivora.vitale.libFilePath, mivora.vitale.iniFilePath
                            the Vitale card-reading library and its settings file
                            (cps.module.path, vitale.libFilePath and vitale.iniFilePath
                            feed them only where the configuration still holds their
                            placeholders: the embedded settings; an installed application.yml
                            once the agent has started from it, or the package's, holds
                            paths in their place)
  server.port               the port of the local HTTP endpoint (9998)
  MIVORA_HOME               the installation folder
  spring.config.location    the configuration file (the installation folder's application.yml,
                            when there is one, else the embedded settings)
  logging.file.name         the log file (the installation folder's log/mivora.log, when it
                            exists, else the console alone)
  http.proxyHost, http.proxyPort
                            an HTTP proxy to the backend
)";
    out.flush();
}

bool isLaunchUrl(std::string_view arg) {
    if (!arg.starts_with("mvr://")) return false;
    // Line terminators, also the Unicode ones in UTF-8 (U+0085, U+2028, U+2029).
    for (std::string_view stop : {"\n", "\r", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"})
        if (arg.find(stop) != std::string_view::npos) return false;
    return true;
}

bool isRefusedFromLaunchUrl(std::string_view name) {
    if (support::isCredentialKey(name)) return true;
    for (auto r : kRefused)
        if (name == r) return true;
    return name.starts_with("mivora.vitale.") && name.ends_with("Path");
}

ParsedArguments readArgs(const std::vector<std::string>& args, std::ostream& out) {
    ParsedArguments parsed;
    out << "args : ";
    for (std::size_t i = 0; i < args.size(); ++i)
        out << (i ? ", " : "") << printableArgument(args[i]);
    out << '\n';

    for (const auto& arg : args) {
        if (isLaunchUrl(arg) || arg.find('=') == std::string::npos) continue;
        out << "arg : " << printableArgument(arg) << '\n';
        // "-D" goes from the name only: a value (a path, a host) keeps every character.
        auto eq = arg.find('=');
        auto a = split(withoutDashD(std::string_view(arg).substr(0, eq)) + arg.substr(eq), out);
        if (!a) continue;
        out << printed(a->name) << " : " << printed(printableValue(a->name, a->value)) << '\n';
        printSet(out, *a);
        parsed.assignments.push_back(std::move(*a));
    }

    for (const auto& arg : args) {
        if (!isLaunchUrl(arg)) continue;
        out << "launch with URL " << printableUrl(arg) << '\n';
        for (auto part : splitQuery(queryOf(arg))) {
            if (part.find('=') == std::string_view::npos) continue;
            auto a = split(part, out);
            if (!a) continue;
            if (isRefusedFromLaunchUrl(a->name)) {
                warn(parsed, "Launch URL parameter refused: " + support::escapeControl(a->name));
                parsed.refused.push_back(a->name);
                continue;
            }
            // Checked here, before the running agent is stopped: the start cannot fail on it.
            if (auto why = misreadFor(a->name, a->value)) {
                warn(parsed, "Bad value for " + support::escapeControl(a->name) +
                                 " from the launch URL ignored: " + *why);
                parsed.ignored.push_back(a->name);
                continue;
            }
            printSet(out, *a);
            a->literal = true;
            parsed.assignments.push_back(std::move(*a));
        }
        break;  // only the first launch URL counts
    }
    out.flush();
    return parsed;
}

std::vector<std::string> parseArgs(const std::vector<std::string>& args, std::ostream& out) {
    auto& props = support::SystemProperties::instance();
    auto parsed = readArgs(args, out);
    for (auto& a : parsed.assignments) {
        if (a.literal)
            props.setLiteral(a.name, std::move(a.value));
        else
            props.set(a.name, std::move(a.value));
    }
    return std::move(parsed.warnings);
}

}  // namespace mivora::agent
