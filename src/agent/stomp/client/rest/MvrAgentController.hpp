#pragma once
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace mivora::agent::stomp::client::rest {

/// The local HTTP endpoint: GET "/mvr-agent/sessionId" answers the agent's session id as plain
/// text. Listens on 127.0.0.1 only and answers only connections of the agent's own user (others
/// get 403); served on the link's I/O thread, it never waits for a command. Another method gets
/// 405 (a body it came with unread, then the close), a request it cannot read 400, then the
/// close. It is bounded: a request's headers (431 beyond), no body (413, unread), the connections
/// kept at once (the one that has waited longest for its client closed first), and descriptors
/// left for the link. A port it cannot bind (another session's agent holds it) is tried again
/// every kBindRetry until it listens.
class MvrAgentController {
  public:
    using SessionIdSource = std::function<std::optional<std::string>()>;
    /// Told the port once the endpoint listens.
    using Listening = std::function<void(std::uint16_t)>;

    static constexpr std::size_t kMaxHeaderBytes = std::size_t{8} * 1024;
    static constexpr std::size_t kMaxConnections = 64;
    /// Past the process's descriptor limit less these (a quarter of a lower limit), no more
    /// connections are kept.
    static constexpr int kReservedDescriptors = 64;
    /// How often a port that could not be bound is tried again.
    static constexpr std::chrono::seconds kBindRetry{5};

    /// Binds the port (0: a free one) without accepting yet. A port that cannot be bound is
    /// logged ("Local endpoint not available on port …") and tried again every bindRetry once
    /// started.
    MvrAgentController(boost::asio::io_context& io, std::uint16_t port,
                       SessionIdSource stompSessionClient,
                       std::chrono::milliseconds bindRetry = kBindRetry);
    /// Once it returns, listening is never called again.
    ~MvrAgentController();  // NOLINT(bugprone-exception-escape): see the definition
    MvrAgentController(const MvrAgentController&) = delete;
    MvrAgentController& operator=(const MvrAgentController&) = delete;

    /// Starts accepting connections: at once when the port is bound (listening is told before
    /// this returns), else once a later try binds it (listening is told then, on the I/O thread).
    void start(Listening listening = {});
    /// The port it listens on; 0 until it listens.
    [[nodiscard]] std::uint16_t port() const;
    [[nodiscard]] std::string getSessionId() const;

    struct Server;

  private:
    std::shared_ptr<Server> server_;
};

}  // namespace mivora::agent::stomp::client::rest
