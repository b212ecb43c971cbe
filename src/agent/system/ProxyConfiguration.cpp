/*
 * Loads the proxy kept in the launcher's options file into the system properties, the counterpart
 * of the save in HttpProxyManager. The work is done when the returned initializer is called, not
 * when it is made; it finds the file through the home function it holds. A standard exception ends
 * in a warning, so an unreadable file does not stop the caller.
 */
#include "agent/system/ProxyConfiguration.hpp"

#include <stdexcept>

#include "support/Encoding.hpp"
#include "support/Files.hpp"
#include "support/Log.hpp"
#include "support/SystemProperties.hpp"
#include "support/Text.hpp"

namespace mivora::agent::system {

ProxyConfiguration::Initializer ProxyConfiguration::proxyInitializer(
    HttpProxyManager::HomeFolder home) {
    return [home = std::move(home)] {
        auto& log = support::log();
        auto& properties = support::SystemProperties::instance();
        std::optional<std::string> host;
        std::optional<std::int32_t> port;
        try {
            const auto path = HttpProxyManager(home).getVmOptionsPath();
            // Only a regular file of a bounded size: a pipe or a device must not hold the start.
            const auto read = support::readSmallRegularFile(path);
            // Without content to read, the properties keep what they had.
            if (!read) return;
            const std::string& content = *read;
            if (!support::isValidUtf8(content))
                throw std::runtime_error("Not a UTF-8 text: " + path.string());
            for (const auto& line : splitLines(content)) {
                if (line.starts_with("-Dhttp.proxyHost=")) {
                    // Both prefixes are 17 characters long, so the rest of the line is the value.
                    // When an option is repeated, the last line wins.
                    host = line.substr(17);
                    properties.set(HttpProxyManager::HTTP_PROXY_HOST, *host);
                } else if (line.starts_with("-Dhttp.proxyPort=")) {
                    port = HttpProxyManager::getProxyPort(line.substr(17));
                    // A port that does not parse removes the property, even one set from an
                    // earlier line.
                    if (port)
                        properties.set(HttpProxyManager::HTTP_PROXY_PORT, std::to_string(*port));
                    else
                        properties.erase(HttpProxyManager::HTTP_PROXY_PORT);
                }
            }
            log.info("proxy http {}:{}", support::escapeControl(support::orNull(host)),
                     port ? std::to_string(*port) : "null");
        } catch (const std::exception& e) {
            log.warn("Unable to read vmoptions file: {}", e.what());
        }
    };
}

}  // namespace mivora::agent::system
