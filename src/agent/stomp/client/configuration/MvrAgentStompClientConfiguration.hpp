#pragma once
#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/stomp/client/stomp/MvrAgentStompClient.hpp"
#include "support/Configuration.hpp"

namespace mivora::agent::stomp::client::configuration {

/// Builds the link component from the settings: session id, credential, endpoint; makes the
/// first connection attempt at once.
class MvrAgentStompClientConfiguration {
  public:
    /// Absent: not configured (a configured text "null" reads as absent too).
    struct Settings {
        std::optional<std::string> baseUrl;
        std::optional<std::string> user;
        std::optional<std::string> password;
        std::optional<std::string> basic;
        int maxScheduleDelay = 120;
        std::optional<std::string> sessionId;
        /// The configured credential values, masked wherever another setting is logged.
        std::vector<std::string> secrets;
        /// Largest STOMP frame the link reassembles, in bytes.
        long long maxFrameSize = 65536;
    };
    /// The keys of the link, with the defaults written where they are read.
    [[nodiscard]] static Settings read(const support::Configuration& configuration);

    /// Logs the settings (no part of a credential), chooses the session id, builds the handler
    /// and the client, and starts the first attempt (a base URL that is not ws/wss is logged and
    /// retried like any failed attempt). ADMIN_SHUTDOWN's close waits on shutdownTimer, a timer
    /// of its own that nothing else holds up.
    [[nodiscard]] static std::shared_ptr<stomp::MvrAgentStompClient> mvrAgentWsClient(
        const Settings& settings, std::function<void()> closeContext, cps::CpsFacade& cps,
        vitale::VitaleFacade& vitale, commands::TaskScheduler taskScheduler,
        boost::asio::io_context& io, link::StompClientSettings clientSettings,
        commands::TaskScheduler shutdownTimer);

    /// The configured id when it reads as a UUID, exactly as written; else a random v4 UUID.
    [[nodiscard]] static std::string sessionIdOf(const std::optional<std::string>& configured,
                                                 const std::vector<std::string>& secrets = {});
    /// At most 36 characters, four "-" cutting five non-empty hexadecimal groups (each may
    /// start with "+") that each fit in a signed 64-bit integer.
    [[nodiscard]] static bool readsAsUuid(const std::string& text);
    /// A random version-4 UUID, lower-case, 8-4-4-4-12.
    [[nodiscard]] static std::string randomUuid();
    /// "Basic " + Base64(user:password), or "Basic " + basic when either is unset, or nothing.
    [[nodiscard]] static std::optional<std::string> credentialOf(
        const std::optional<std::string>& user, const std::optional<std::string>& password,
        const std::optional<std::string>& basic);
};

}  // namespace mivora::agent::stomp::client::configuration
