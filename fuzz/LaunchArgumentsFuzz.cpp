// The launch arguments (a web page chooses the launch URL): the input is a list of arguments
// apart at each NUL. Nothing the launch URL may not set is set, no value that would fail the
// start is taken from it, no secret value is printed, and nothing is printed raw: no control
// character, no byte of no well-formed UTF-8 character, no line or paragraph separator, no
// bidirectional control, and no line break of an argument, which would start a forged line,
// reaches the console or the log.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "Quiet.hpp"
#include "agent/LaunchArguments.hpp"
#include "support/Configuration.hpp"
#include "support/Encoding.hpp"
#include "support/StartSettings.hpp"

using mivora::fuzz::require;
namespace agent = mivora::agent;
namespace support = mivora::support;

namespace {
// Follows every line break of an argument, which then cannot be printed raw unseen: the mark is
// a control character, and the input's own are taken out.
constexpr char kMark = '\x01';

std::size_t occurrences(std::string_view text, std::string_view part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Whether the text holds what a terminal or a viewer shows otherwise than as it stands: a control
// character, a byte of no well-formed UTF-8 character, a line or paragraph separator (which the
// launch-URL check itself takes for line ends), a bidirectional control.
bool raw(std::string_view text, bool lineBreaks) {
    for (std::size_t at = 0; at < text.size();) {
        const auto c = support::firstUtf8Char(text.substr(at));
        if (!c) return true;
        const char32_t p = c->codePoint;
        if ((p < 0x20 && !(lineBreaks && p == '\n')) || (p >= 0x7F && p <= 0x9F) || p == 0x061C ||
            p == 0x200E || p == 0x200F || (p >= 0x2028 && p <= 0x202E) ||
            (p >= 0x2066 && p <= 0x2069))
            return true;
        at += c->length;
    }
    return false;
}

std::vector<std::string> argumentsOf(std::string_view input) {
    std::vector<std::string> args;
    while (args.size() < 16) {
        const auto nul = input.find('\0');
        std::string arg(input.substr(0, nul));
        std::erase(arg, kMark);
        for (auto at = arg.find('\n'); at != std::string::npos; at = arg.find('\n', at + 1))
            arg.insert(at + 1, 1, kMark);
        args.push_back(std::move(arg));
        if (nul == std::string_view::npos) break;
        input.remove_prefix(nul + 1);
    }
    return args;
}

// The text with its letters and digits changed, its other characters (which the parsing
// reads: "=", "&", "@", blanks) kept.
std::string changed(std::string text) {
    for (auto& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>('a' + (c - 'a' + 13) % 26);
        if (c >= 'A' && c <= 'Z') c = static_cast<char>('A' + (c - 'A' + 13) % 26);
        if (c >= '0' && c <= '9') c = static_cast<char>('0' + (c - '0' + 5) % 10);
    }
    return text;
}

std::optional<support::ValueKind> kindOf(std::string_view key) {
    for (const auto& setting : support::kStartSettings)
        if (setting.key == key) return setting.kind;
    return std::nullopt;
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    mivora::fuzz::silenceLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto args = argumentsOf(std::string_view(reinterpret_cast<const char*>(data), size));
    std::ostringstream printed;
    const auto parsed = agent::readArgs(args, printed);
    const std::string out = printed.str();

    for (const auto& a : parsed.assignments) {
        if (!a.literal) continue;
        require(!agent::isRefusedFromLaunchUrl(a.name), "the launch URL set a refused key");
        if (auto kind = kindOf(a.name))
            require(!support::Configuration::misread(*kind, a.value),
                    "the launch URL set a value that fails the start");
    }

    require(!raw(out, true), "an argument was printed raw");
    for (const auto& warning : parsed.warnings)
        require(!raw(warning, false), "a warning holds a raw argument");

    // A secret value met nowhere else among the arguments is printed no more often than the
    // same arguments print it with that value changed (the printer's own words and the other
    // arguments may spell it): the difference would be the secret.
    std::string all;
    for (const auto& arg : args) all += arg + '\n';
    for (const auto& a : parsed.assignments) {
        if (!support::isSecretKey(a.name) || a.value.size() < 4) continue;
        const auto asSecret = static_cast<std::size_t>(
            std::count_if(parsed.assignments.begin(), parsed.assignments.end(), [&](const auto& b) {
                return support::isSecretKey(b.name) && b.value.find(a.value) != std::string::npos;
            }));
        if (occurrences(all, a.value) > asSecret) continue;
        const std::string other = changed(a.value);
        if (other == a.value) continue;
        std::vector<std::string> otherArgs = args;
        for (auto& arg : otherArgs)
            for (auto at = arg.find(a.value); at != std::string::npos; at = arg.find(a.value, at))
                arg.replace(at, a.value.size(), other);
        std::ostringstream otherPrinted;
        const auto otherParsed = agent::readArgs(otherArgs, otherPrinted);
        require(occurrences(out, a.value) <= occurrences(otherPrinted.str(), a.value),
                "a secret value was printed");
        std::string logged, otherLogged;
        for (const auto& w : parsed.warnings) logged += w + '\n';
        for (const auto& w : otherParsed.warnings) otherLogged += w + '\n';
        require(occurrences(logged, a.value) <= occurrences(otherLogged, a.value),
                "a secret value was logged");
    }
    return 0;
}
