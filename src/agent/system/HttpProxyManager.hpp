#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mivora::agent::system {

/// Reads and saves the HTTP proxy: live in the system properties "http.proxyHost" and
/// "http.proxyPort", kept across restarts in the launcher's options file of the installation
/// folder.
class HttpProxyManager {
  public:
    static constexpr std::string_view HTTP_PROXY_HOST = "http.proxyHost";
    static constexpr std::string_view HTTP_PROXY_PORT = "http.proxyPort";
    static constexpr std::string_view VMOPTIONS_FILE = "Mivora-agent.vmoptions";

    struct ProxyInfo {
        std::optional<std::string> proxyHost;
        std::optional<std::int32_t> proxyPort;

        /// "HttpProxyManager.ProxyInfo(proxyHost=…, proxyPort=…)", absent values as "null".
        [[nodiscard]] std::string toString() const;
        bool operator==(const ProxyInfo&) const = default;
    };

    using HomeFolder = std::function<std::filesystem::path()>;

    /// The installation folder is asked anew at every use of the options file.
    explicit HttpProxyManager(HomeFolder home = {});

    /// The live setting, from the system properties.
    [[nodiscard]] ProxyInfo getInfo() const;
    /// Applies the record to the system properties, then rewrites the options file. Never
    /// throws: a failure is logged, and its reason returned (nothing when the setting is saved).
    /// A host holding a line break is refused before anything changes (it would add an option
    /// line of its own to the launcher's file).
    [[nodiscard]] std::optional<std::string> save(const ProxyInfo& info) const;
    [[nodiscard]] std::filesystem::path getVmOptionsPath() const;

    /// A decimal integer in the signed 32-bit range, an optional sign, nothing else.
    [[nodiscard]] static std::optional<std::int32_t> getProxyPort(
        const std::optional<std::string>& text);

    /// The rewrite of a save: other lines kept in order, every "-Dhttp.proxy" line dropped, the
    /// host then the port line appended. Throws std::filesystem::filesystem_error or
    /// std::runtime_error (content not UTF-8) before anything is written.
    static void _saveInVmOptions(const std::filesystem::path& path,
                                 const std::optional<std::string>& host,
                                 const std::optional<std::string>& port);

  private:
    HomeFolder home_;
};

/// Splits a text into lines at LF, CR or CR LF; a last line break ends the last line.
[[nodiscard]] std::vector<std::string> splitLines(std::string_view text);

}  // namespace mivora::agent::system
