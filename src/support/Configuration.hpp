#pragma once
#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mivora::support {

/// The keys whose values are backend credentials: never printed or logged.
inline constexpr std::array<std::string_view, 3> kCredentialKeys = {
    "mvr.basic", "mivora.agent.backend.auth.basic", "mivora.agent.backend.auth.password"};

[[nodiscard]] bool isCredentialKey(std::string_view key);

/// Whether a key's value is a secret: a credential key, or a name that holds "password",
/// "secret" or "token" in any case (http.proxyPassword).
[[nodiscard]] bool isSecretKey(std::string_view key);

/// How a setting's text is read where it is used.
enum class ValueKind {
    /// Any text.
    text,
    /// An optional sign directly followed by decimal digits or by a hexadecimal number ("0x1F",
    /// "#1F"), 64 bits.
    wholeNumber,
    /// A whole number as above that fits in 32 bits.
    wholeNumber32,
    /// A whole number from 0 to 65535 (0: any free port).
    port,
    /// "true", "on", "yes", "1" or "false", "off", "no", "0", in any case.
    onOff,
};

/// One named source of configuration values.
class PropertySource {
  public:
    virtual ~PropertySource() = default;
    [[nodiscard]] virtual const std::string& name() const = 0;
    [[nodiscard]] virtual std::optional<std::string> get(std::string_view key) const = 0;
    /// Whether the key's value is taken as written, its ${...} left unresolved.
    [[nodiscard]] virtual bool isLiteral(std::string_view /*key*/) const { return false; }
};

/// A fixed map of values.
class MapPropertySource final : public PropertySource {
  public:
    MapPropertySource(std::string name, std::map<std::string, std::string, std::less<>> values);
    [[nodiscard]] const std::string& name() const override { return name_; }
    [[nodiscard]] std::optional<std::string> get(std::string_view key) const override;
    [[nodiscard]] const std::map<std::string, std::string, std::less<>>& values() const {
        return values_;
    }

  private:
    std::string name_;
    std::map<std::string, std::string, std::less<>> values_;
};

/// Ordered property sources, first match wins; values have their ${key:default} placeholders
/// resolved against the same sources, within bounds (nesting depth, resolved length) whose
/// excess throws ConfigurationError naming the key. Thread-safe.
class Configuration {
  public:
    void addFirst(std::shared_ptr<const PropertySource> source);
    void addLast(std::shared_ptr<const PropertySource> source);
    [[nodiscard]] std::vector<std::shared_ptr<const PropertySource>> sources() const;

    /// The resolved value, or nothing when no source has the key (or its value is a single
    /// placeholder without default whose key is unset).
    [[nodiscard]] std::optional<std::string> get(std::string_view key) const;
    /// The resolved value, or the default written where the key is read.
    [[nodiscard]] std::string get(std::string_view key, std::string_view defaultValue) const;
    /// A switch ("true", "on", "yes", "1" and "false", "off", "no", "0", any case, blanks at
    /// the ends ignored); a blank value gives the default; any other text throws
    /// ConfigurationError naming the key and the value.
    [[nodiscard]] bool getBool(std::string_view key, bool defaultValue) const;
    /// A whole number (ValueKind::wholeNumber), blanks at its ends ignored; a blank value gives
    /// the default; any other text that is no such number ("- 1", "1 000") throws
    /// ConfigurationError naming the key and the value.
    [[nodiscard]] long long getLong(std::string_view key, long long defaultValue) const;
    /// A whole number that fits in 32 bits, read as getLong reads.
    [[nodiscard]] int getInt(std::string_view key, int defaultValue) const;
    /// A whole number from 0 to 65535, read as getLong reads.
    [[nodiscard]] long long getPort(std::string_view key, long long defaultValue) const;

    /// Why the text does not read as that kind ("\"abc\" is not a whole number"), or nothing
    /// when it does (a blank text reads, as the default).
    [[nodiscard]] static std::optional<std::string> misread(ValueKind kind, std::string_view text);

    /// Replaces every ${key} / ${key:default} in text; an unresolvable placeholder without a
    /// default is left as written.
    [[nodiscard]] std::string resolve(std::string_view text) const;

    /// The text as it may be logged: every configured credential value in it as "****".
    [[nodiscard]] std::string withoutCredentials(std::string_view text) const;

    static constexpr int kMaxDepth = 32;
    static constexpr std::size_t kMaxResolvedLength = std::size_t{64} * 1024;

  private:
    struct RawValue {
        std::string text;
        bool literal = false;
    };
    [[nodiscard]] std::optional<RawValue> raw(std::string_view key) const;
    [[nodiscard]] std::optional<std::string> unresolved(std::string_view key) const;
    /// The key's text without the blanks at its ends once it reads as that kind; nothing when unset
    /// or blank.
    [[nodiscard]] std::optional<std::string> typed(std::string_view key, ValueKind kind) const;
    [[nodiscard]] static std::optional<std::string_view> solePlaceholderKey(std::string_view text);
    /// A key resolved once for one value, named again: its value, and how many levels of
    /// placeholders its text holds (-1: none), so that the depth bound gives the same verdict
    /// wherever it is named first.
    struct Known {
        std::string value;
        int height = -1;
    };
    /// The keys resolved so far for one value: a key named many times (values that each name
    /// another several times) is resolved once, not once per path to it.
    using Resolved = std::map<std::string, Known, std::less<>>;
    /// The text resolved at that depth; `height` becomes the levels of placeholders it holds
    /// (-1: none), which fail it once depth + height passes kMaxDepth.
    [[nodiscard]] std::string resolve(std::string_view text, int depth, Resolved& resolved,
                                      int& height) const;

    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<const PropertySource>> sources_;
};

}  // namespace mivora::support
