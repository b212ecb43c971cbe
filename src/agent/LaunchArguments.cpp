#include "agent/LaunchArguments.hpp"

#include <array>
#include <optional>

#include "support/Configuration.hpp"
#include "support/Log.hpp"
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
// backend, which receives the credential, and the proxy), the single instance, and the code
// presented to a CPS card whose code is already active (a page would choose what the
// professional's card is sent).
constexpr std::array<std::string_view, 15> kRefused = {"cps.module.path",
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
                                                       "http.proxyHost",
                                                       "http.proxyPort",
                                                       MIVORA_SINGLE_INSTANCE,
                                                       "mivora.vitale.activePinPlaceholder"};

using support::ValueKind;
// Where these are read, a value that does not read fails the start.
constexpr std::array<TypedSetting, 6> kTypedSettings = {{
    {"server.port", ValueKind::port},
    {"mivora.agent.maxScheduleDelay", ValueKind::wholeNumber32},
    {"mivora.agent.maxFrameSize", ValueKind::wholeNumber},
    {"mivora.vitale.maxCardWaits", ValueKind::wholeNumber},
    {"mivora.vitale.maxRestarts", ValueKind::wholeNumber},
    {"mivora.cps.pinProvider.systray", ValueKind::onOff},
}};

// Why a value does not read for its key, or nothing when it does (or the key is no typed one).
std::optional<std::string> misreadFor(std::string_view name, std::string_view value) {
    for (const auto& setting : kTypedSettings)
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
// credential.
std::string printable(std::string_view part, bool dashD) {
    auto eq = part.find('=');
    if (eq != std::string_view::npos) {
        auto name = trim(dashD ? withoutDashD(part.substr(0, eq)) : part.substr(0, eq));
        if (support::isCredentialKey(name))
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

std::string printableArgument(std::string_view arg) {
    return isLaunchUrl(arg) ? printableUrl(arg) : printable(arg, true);
}

std::string printableValue(std::string_view name, std::string_view value) {
    return support::isCredentialKey(name) ? std::string(kMask) : withoutUserInfo(value);
}

// Launch-URL text as it may be printed; a plain argument is the user's own and printed as typed.
std::string printed(const std::string& text, bool fromUrl) {
    return fromUrl ? support::escapeControl(text) : text;
}

std::optional<PropertyAssignment> split(std::string_view text, std::ostream& out, bool fromUrl) {
    auto eq = text.find('=');
    PropertyAssignment a{trim(text.substr(0, eq)), trim(text.substr(eq + 1))};
    if (a.name.empty()) {
        out << "ignored, no property name : " << printed(printableValue("", a.value), fromUrl)
            << '\n';
        return std::nullopt;
    }
    return a;
}

void printSet(std::ostream& out, const PropertyAssignment& a, bool fromUrl) {
    out << "System.setProperty " << printed(a.name, fromUrl) << " : "
        << printed(printableValue(a.name, a.value), fromUrl) << '\n';
}
}  // namespace

std::span<const TypedSetting> typedSettings() { return kTypedSettings; }

bool isLaunchUrl(std::string_view arg) {
    if (!arg.starts_with("mvr://")) return false;
    // Line terminators, also the Unicode ones in UTF-8 (U+0085, U+2028, U+2029).
    for (std::string_view stop : {"\n", "\r", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"})
        if (arg.find(stop) != std::string_view::npos) return false;
    return true;
}

bool isRefusedFromLaunchUrl(std::string_view name) {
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
        auto a =
            split(withoutDashD(std::string_view(arg).substr(0, eq)) + arg.substr(eq), out, false);
        if (!a) continue;
        out << a->name << " : " << printableValue(a->name, a->value) << '\n';
        printSet(out, *a, false);
        parsed.assignments.push_back(std::move(*a));
    }

    for (const auto& arg : args) {
        if (!isLaunchUrl(arg)) continue;
        out << "launch with URL " << printableUrl(arg) << '\n';
        for (auto part : splitQuery(queryOf(arg))) {
            if (part.find('=') == std::string_view::npos) continue;
            auto a = split(part, out, true);
            if (!a) continue;
            if (isRefusedFromLaunchUrl(a->name)) {
                support::log().warn("Launch URL parameter refused: {}",
                                    support::escapeControl(a->name));
                parsed.refused.push_back(a->name);
                continue;
            }
            // Checked here, before the running agent is stopped: the start cannot fail on it.
            if (auto why = misreadFor(a->name, a->value)) {
                support::log().warn("Bad value for {} from the launch URL ignored: {}",
                                    support::escapeControl(a->name), *why);
                parsed.ignored.push_back(a->name);
                continue;
            }
            printSet(out, *a, true);
            a->literal = true;
            parsed.assignments.push_back(std::move(*a));
        }
        break;  // only the first launch URL counts
    }
    out.flush();
    return parsed;
}

void parseArgs(const std::vector<std::string>& args, std::ostream& out) {
    auto& props = support::SystemProperties::instance();
    for (auto& a : readArgs(args, out).assignments) {
        if (a.literal)
            props.setLiteral(a.name, std::move(a.value));
        else
            props.set(a.name, std::move(a.value));
    }
}

}  // namespace mivora::agent
