/*
 * Looks settings up in an ordered list of sources, expands the placeholders in them and reads the
 * result as text, a switch, a number or a port. The typed getters go through typed, get and
 * unresolved to raw, which asks the sources in turn; a value that is not literal then goes through
 * the recursive resolve, which comes back to raw for the keys it meets. The mutex guards the
 * source list alone: lookups copy the list and query the sources without the lock, so a source
 * shared between threads must bear concurrent calls itself.
 */
#include "support/Configuration.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "support/ConfigurationError.hpp"
#include "support/Text.hpp"

namespace mivora::support {

bool isCredentialKey(std::string_view key) {
    return std::ranges::find(kCredentialKeys, key) != kCredentialKeys.end();
}

bool isSecretKey(std::string_view key) {
    // Needed besides the word search: "mvr.basic" holds none of the three words below.
    if (isCredentialKey(key)) return true;
    const auto name = toLower(std::string(key));
    return std::ranges::any_of(
        std::array<std::string_view, 3>{"password", "secret", "token"},
        [&name](std::string_view word) { return name.find(word) != std::string::npos; });
}

MapPropertySource::MapPropertySource(std::string name,
                                     std::map<std::string, std::string, std::less<>> values)
    : name_(std::move(name)), values_(std::move(values)) {}

std::optional<std::string> MapPropertySource::get(std::string_view key) const {
    if (auto it = values_.find(key); it != values_.end()) return it->second;
    return std::nullopt;
}

void Configuration::addFirst(std::shared_ptr<const PropertySource> source) {
    std::lock_guard lock(mutex_);
    sources_.insert(sources_.begin(), std::move(source));
}

void Configuration::addLast(std::shared_ptr<const PropertySource> source) {
    std::lock_guard lock(mutex_);
    sources_.push_back(std::move(source));
}

std::vector<std::shared_ptr<const PropertySource>> Configuration::sources() const {
    std::lock_guard lock(mutex_);
    return sources_;
}

// An empty value still counts as found and hides later sources. The list is copied anew per call,
// so a lookup that follows several placeholders can meet a source added midway.
std::optional<Configuration::RawValue> Configuration::raw(std::string_view key) const {
    for (const auto& s : sources()) {
        if (auto v = s->get(key)) return RawValue{std::move(*v), s->isLiteral(key)};
    }
    return std::nullopt;
}

std::optional<std::string> Configuration::get(std::string_view key) const {
    try {
        return unresolved(key);
    } catch (const ConfigurationError& e) {
        // Names the key that was asked for, even when the bound was broken by a placeholder
        // several levels below it.
        throw ConfigurationError("Bad value for " + escapeControl(key) + ": " + e.what());
    }
}

std::optional<std::string> Configuration::unresolved(std::string_view key) const {
    auto v = raw(key);
    if (!v) return std::nullopt;
    if (v->literal) return std::move(v->text);
    // A value that is one placeholder without a default ("${mvr.basic}") feeds another key
    // only when that key is set; otherwise the key reads as unset.
    if (auto fed = solePlaceholderKey(v->text); fed && !raw(*fed)) return std::nullopt;
    // Lives for this one lookup, so a value resolved before a source was added is not reused after
    // it.
    Resolved resolved;
    int height = 0;
    return resolve(v->text, 0, resolved, height);
}

std::optional<std::string_view> Configuration::solePlaceholderKey(std::string_view text) {
    // "${}" is three characters long and has no name, hence the size test. Refusing a second "${"
    // turns away "${a}${b}", which also starts and ends like a single placeholder. The result is a
    // view into the text and must not outlive it.
    if (text.size() > 3 && text.starts_with("${") && text.ends_with('}') &&
        text.find("${", 2) == std::string_view::npos && text.find(':') == std::string_view::npos)
        return text.substr(2, text.size() - 3);
    return std::nullopt;
}

// The default is returned as given, its placeholders unresolved. A key set to an empty text gives
// that empty text, whereas the typed getters fall back to their default.
std::string Configuration::get(std::string_view key, std::string_view defaultValue) const {
    auto v = get(key);
    return v ? *v : std::string(defaultValue);
}

namespace {
bool fits32(long long n) {
    return n >= std::numeric_limits<std::int32_t>::min() &&
           n <= std::numeric_limits<std::int32_t>::max();
}

// An optional sign directly followed by decimal digits, or by "0x", "0X" or "#" and hexadecimal
// digits; the text is not empty.
std::optional<long long> wholeNumber(std::string_view text) {
    // Sign and prefix come off first because from_chars takes neither '+' nor "0x"; the minus is
    // put back before parsing. "-0x1F" becomes "-1F" in base 16, which is -31.
    const bool negative = text.starts_with('-');
    if (negative || text.starts_with('+')) text.remove_prefix(1);
    int base = 10;
    for (std::string_view prefix : {"0x", "0X", "#"}) {
        if (text.starts_with(prefix)) {
            text.remove_prefix(prefix.size());
            base = 16;
            break;
        }
    }
    // Any sign left here is a second one: from_chars would read "+-5" and "0x-5" as -5. Empty
    // means a bare sign or prefix.
    if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
    // Parsed with its sign so that the lowest value still fits.
    const std::string digits = (negative ? "-" : "") + std::string(text);
    long long n = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n, base);
    // A number beyond 64 bits sets ec; trailing text, as in "12px", leaves p short of the end.
    if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
    return n;
}

std::optional<bool> onOff(std::string_view text) {
    std::string s;
    // The unsigned char matters: std::tolower is undefined for a negative char.
    for (unsigned char c : text) s += static_cast<char>(std::tolower(c));
    if (s == "true" || s == "on" || s == "yes" || s == "1") return true;
    if (s == "false" || s == "off" || s == "no" || s == "0") return false;
    return std::nullopt;
}
}  // namespace

// Uses the same readers as the getters, so a text that passes here can be read there without
// another check.
std::optional<std::string> Configuration::misread(ValueKind kind, std::string_view text) {
    // Read without the blanks at its ends only: "t rue" is no switch, "- 1" no number.
    const auto s = trimBlanks(text);
    if (s.empty()) return std::nullopt;
    // Quotes the text with its blanks, control characters escaped, so the message shows what was
    // really set.
    const auto quoted = "\"" + escapeControl(text) + "\"";
    switch (kind) {
        case ValueKind::text:
            return std::nullopt;
        case ValueKind::wholeNumber:
            if (wholeNumber(s)) return std::nullopt;
            return quoted + " is not a whole number";
        case ValueKind::wholeNumber32:
            if (auto n = wholeNumber(s); !n) {
                return quoted + " is not a whole number";
            } else if (!fits32(*n)) {
                return quoted + " is not a 32-bit whole number";
            }
            return std::nullopt;
        case ValueKind::port:
            if (auto n = wholeNumber(s); n && *n >= 0 && *n <= 65535) return std::nullopt;
            return quoted + " is not a port (1 to 65535, or 0 for any)";
        case ValueKind::onOff:
            if (onOff(s)) return std::nullopt;
            return quoted + " is not a switch (true/false, on/off, yes/no, 1/0)";
    }
    return std::nullopt;
}

std::optional<std::string> Configuration::typed(std::string_view key, ValueKind kind) const {
    auto v = get(key);
    if (!v) return std::nullopt;
    // Judges the text after its placeholders are resolved, so a bad value fed in from another key
    // is reported under this one.
    if (auto why = misread(kind, *v))
        throw ConfigurationError("Bad value for " + escapeControl(key) + ": " + *why);
    auto s = trimBlanks(*v);
    if (s.empty()) return std::nullopt;
    return std::string(s);
}

bool Configuration::getBool(std::string_view key, bool defaultValue) const {
    auto s = typed(key, ValueKind::onOff);
    // The inner dereference needs no test: typed has thrown already if the text is no switch. The
    // number getters rely on the same.
    return s ? *onOff(*s) : defaultValue;
}

long long Configuration::getLong(std::string_view key, long long defaultValue) const {
    auto s = typed(key, ValueKind::wholeNumber);
    return s ? *wholeNumber(*s) : defaultValue;
}

int Configuration::getInt(std::string_view key, int defaultValue) const {
    auto s = typed(key, ValueKind::wholeNumber32);
    // The cast loses nothing, since typed has checked the range with fits32.
    return s ? static_cast<int>(*wholeNumber(*s)) : defaultValue;
}

long long Configuration::getPort(std::string_view key, long long defaultValue) const {
    auto s = typed(key, ValueKind::port);
    return s ? *wholeNumber(*s) : defaultValue;
}

std::string Configuration::resolve(std::string_view text) const {
    Resolved resolved;
    int height = 0;
    return resolve(text, 0, resolved, height);
}

std::string Configuration::withoutCredentials(std::string_view text) const {
    std::string out(text);
    for (auto key : kCredentialKeys) {
        std::optional<std::string> secret;
        try {
            secret = get(key);
        } catch (const ConfigurationError&) {
            // A credential that fails to resolve is passed over so that the remaining ones are
            // still masked.
            continue;
        }
        // An empty secret would match at every position and the loop below would never end.
        if (!secret || secret->empty()) continue;
        // Searching on from at + 4 steps over the stars just written; a secret of "*" would
        // otherwise be found again in its own mask.
        for (auto at = out.find(*secret); at != std::string::npos; at = out.find(*secret, at + 4))
            out.replace(at, secret->size(), "****");
    }
    return out;
}

// Depth is passed down and height comes back up. With b set to "${c}" and c to "x", the text
// "${b}" ends with height 1: c's text has -1, b's 0.
std::string Configuration::resolve(std::string_view text, int depth, Resolved& resolved,
                                   int& height) const {
    height = -1;
    // Comes before the depth check, so plain text one level past the bound is still accepted.
    if (text.find("${") == std::string_view::npos) return std::string(text);
    // A placeholder cycle (a: ${b}, b: ${a}) or values that double at each level would
    // otherwise run without end or fill the memory.
    const auto tooDeep = [] {
        return ConfigurationError("placeholders nest deeper than " + std::to_string(kMaxDepth) +
                                  " levels (a circular reference?)");
    };
    if (depth > kMaxDepth) throw tooDeep();
    height = 0;
    // What a text resolved one level down holds below it.
    const auto below = [&](std::string_view inner) {
        int innerHeight = 0;
        auto value = resolve(inner, depth + 1, resolved, innerHeight);
        height = std::max(height, innerHeight + 1);
        return value;
    };
    const auto bounded = [](const std::string& s) {
        if (s.size() > kMaxResolvedLength)
            throw ConfigurationError("placeholders resolve to more than " +
                                     std::to_string(kMaxResolvedLength) + " characters");
    };
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        auto start = text.find("${", i);
        if (start == std::string_view::npos) {
            out.append(text.substr(i));
            break;
        }
        out.append(text.substr(i, start - i));
        // Find the matching close brace, allowing nested placeholders in the default.
        std::size_t j = start + 2;
        int nesting = 1;
        while (j < text.size() && nesting) {
            if (text.compare(j, 2, "${") == 0) {
                ++nesting;
                j += 2;
                continue;
            }
            if (text[j] == '}') --nesting;
            // Stays on the matching brace once nesting reaches 0. In "${a:${b}}" j stops at 8, so
            // inner is the six characters "a:${b}" and the scan goes on at 9.
            if (nesting) ++j;
        }
        if (nesting) {  // unterminated: keep as written
            out.append(text.substr(start));
            break;
        }
        std::string_view inner = text.substr(start + 2, j - start - 2);
        std::string_view key = inner;
        std::optional<std::string_view> def;
        // The first colon ends the key: "${a:b:c}" has key "a" and default "b:c".
        if (auto colon = inner.find(':'); colon != std::string_view::npos) {
            key = inner.substr(0, colon);
            def = inner.substr(colon + 1);
        }
        // The key may be built from a placeholder itself, as in "${x.${y}}".
        std::string resolvedKey = below(key);
        // A cached value skips the recursion and its depth check, so the check is made here from
        // the height: height 2 named at depth 30 reaches 30 + 1 + 2 = 33 and fails.
        if (auto known = resolved.find(resolvedKey); known != resolved.end()) {
            // Named here first, its text would have been resolved one level down.
            if (known->second.height >= 0 && depth + 1 + known->second.height > kMaxDepth)
                throw tooDeep();
            height = std::max(height, known->second.height + 1);
            out += known->second.value;
        } else if (auto v = raw(resolvedKey)) {
            Known value;
            if (v->literal) {
                value.value = std::move(v->text);
            } else {
                value.value = resolve(v->text, depth + 1, resolved, value.height);
                height = std::max(height, value.height + 1);
            }
            out += value.value;
            // Stored after its text is resolved, so a key in a cycle is not found in the cache and
            // runs into the depth bound instead.
            resolved.emplace(std::move(resolvedKey), std::move(value));
        } else if (def) {
            // Resolved when the key is unset and not before, so an unused default cannot fail the
            // lookup.
            out += below(*def);
        } else {
            out.append(text.substr(start, j - start + 1));
        }
        // Checked after each placeholder rather than at the end, which stops doubling values while
        // they are still small.
        bounded(out);
        i = j + 1;
    }
    return out;
}

}  // namespace mivora::support
