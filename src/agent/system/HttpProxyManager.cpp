/*
 * Keeps one proxy setting in two places: the system properties, which hold it for the running
 * process, and the launcher's options file, which carries it to the next start. A save checks the
 * host, updates the properties, makes sure the file exists and then rewrites it through
 * _saveInVmOptions; standard exceptions from the file part become the returned reason. Reading the
 * setting back takes the properties only. The line splitter and the port parser also serve
 * ProxyConfiguration, which loads the file.
 */
#include "agent/system/HttpProxyManager.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <limits>
#include <stdexcept>

#include "agent/InstallationFolder.hpp"
#include "support/Encoding.hpp"
#include "support/Files.hpp"
#include "support/Log.hpp"
#include "support/SystemProperties.hpp"
#include "support/Text.hpp"

namespace mivora::agent::system {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kHostLine = "-Dhttp.proxyHost=";
constexpr std::string_view kPortLine = "-Dhttp.proxyPort=";
// Matched as a prefix, so an option such as -Dhttp.proxyUser= is dropped by a save too, while
// -Dhttps.proxyHost= stays.
constexpr std::string_view kProxyPrefix = "-Dhttp.proxy";

std::string portText(const std::optional<std::int32_t>& port) {
    return port ? std::to_string(*port) : "null";
}
}  // namespace

std::string HttpProxyManager::ProxyInfo::toString() const {
    return "HttpProxyManager.ProxyInfo(proxyHost=" + support::orNull(proxyHost) +
           ", proxyPort=" + portText(proxyPort) + ")";
}

std::vector<std::string> splitLines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\n' && text[i] != '\r') continue;
        lines.emplace_back(text.substr(start, i - start));
        // CR LF counts as one break: in "a\r\nb" the CR at index 1 ends "a", the LF is skipped and
        // the next line starts at index 3.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        start = i + 1;
    }
    // Text after the last break is a line of its own; "a\n" gives just "a", and an empty text
    // gives no lines.
    if (start < text.size()) lines.emplace_back(text.substr(start));
    return lines;
}

HttpProxyManager::HttpProxyManager(HomeFolder home) : home_(std::move(home)) {
    if (!home_) home_ = [] { return getMivoraHome(); };
}

HttpProxyManager::ProxyInfo HttpProxyManager::getInfo() const {
    auto& properties = support::SystemProperties::instance();
    ProxyInfo info{properties.get(HTTP_PROXY_HOST), getProxyPort(properties.get(HTTP_PROXY_PORT))};
    support::log().info("getInfo proxy http {}:{}",
                        support::escapeControl(support::orNull(info.proxyHost)),
                        portText(info.proxyPort));
    return info;
}

fs::path HttpProxyManager::getVmOptionsPath() const {
    return fs::absolute(home_()) / VMOPTIONS_FILE;
}

std::optional<std::int32_t> HttpProxyManager::getProxyPort(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    std::string_view s = *text;
    // from_chars does not accept a leading '+', so it is removed first: "+8080" is parsed as
    // "8080".
    if (s.front() == '+') s.remove_prefix(1);
    // from_chars takes a leading '-' only; a second sign after '+' is refused below.
    if (s.empty() || s.front() == '+' || (text->front() == '+' && s.front() == '-'))
        return std::nullopt;
    std::int32_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // Both checks are needed: "80x" parses as 80 but stops before the end, and "2147483648" is out
    // of range.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

std::optional<std::string> HttpProxyManager::save(const ProxyInfo& info) const {
    auto& log = support::log();
    std::optional<std::string> host;
    // A host of blanks alone counts as absent; another one is kept as given, outer blanks
    // included.
    if (info.proxyHost && !support::trimBlanks(*info.proxyHost).empty()) host = info.proxyHost;
    if (host && host->find_first_of("\r\n") != std::string::npos) {
        std::string reason = "The proxy address holds a line break: nothing saved";
        log.error("{}", reason);
        return reason;
    }
    auto& properties = support::SystemProperties::instance();
    if (host)
        properties.set(HTTP_PROXY_HOST, *host);
    else
        properties.erase(HTTP_PROXY_HOST);
    std::optional<std::string> port;
    if (info.proxyPort) port = std::to_string(*info.proxyPort);
    if (port)
        properties.set(HTTP_PROXY_PORT, *port);
    else
        properties.erase(HTTP_PROXY_PORT);

    // The properties are already changed at this point, so a failure below leaves the new setting
    // live for this process while the caller learns that the file does not hold it.
    try {
        const auto path = getVmOptionsPath();
        std::error_code ec;
        // _saveInVmOptions treats a missing file as an error, so an empty one is created first,
        // along with its folder.
        if (!fs::exists(path, ec)) {
            fs::create_directories(path.parent_path());
            support::writeFileAtomically(path, "");
        }
        _saveInVmOptions(path, host, port);
    } catch (const std::exception& e) {
        log.error("{}", e.what());
        return std::string(e.what());
    }
    return std::nullopt;
}

void HttpProxyManager::_saveInVmOptions(const fs::path& path,
                                        const std::optional<std::string>& host,
                                        const std::optional<std::string>& port) {
    auto& log = support::log();
    log.info("saveInVmOptions({},{},{})", support::escapeControl(path.string()),
             support::escapeControl(support::orNull(host)),
             support::escapeControl(support::orNull(port)));
    const auto read = support::readSmallRegularFile(path);
    if (!read)
        throw fs::filesystem_error("Cannot read the options file", path,
                                   std::make_error_code(std::errc::no_such_file_or_directory));
    const std::string& content = *read;
    // The rename would replace a file that the user may not write: keep its protection.
    if (::access(path.c_str(), W_OK) != 0)
        throw fs::filesystem_error("Cannot write the options file", path,
                                   std::error_code(errno, std::generic_category()));
    if (!support::isValidUtf8(content))
        throw std::runtime_error("Not a UTF-8 text: " + path.string());
    std::string out;
    for (const auto& line : splitLines(content)) {
        if (line.starts_with(kProxyPrefix)) {
            log.debug("erase {}", support::escapeControl(line));
            continue;
        }
        // Each kept line ends in LF whatever break it had, so a save turns CR LF endings into LF.
        out += line;
        out += '\n';
    }
    if (host) {
        log.debug("add {}{}", kHostLine, support::escapeControl(*host));
        out += std::string(kHostLine) + *host + '\n';
    }
    if (port) {
        log.debug("add {}{}", kPortLine, *port);
        out += std::string(kPortLine) + *port + '\n';
    }
    // Nothing is written when the result equals the content, for instance when the host and port
    // that already form the last two lines are saved again.
    if (out != content) support::writeFileAtomically(path, out);
}

}  // namespace mivora::agent::system
