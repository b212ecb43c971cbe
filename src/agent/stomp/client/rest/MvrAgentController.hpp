#pragma once
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace mivora::agent::stomp::client::rest {

/// The local HTTP endpoint: GET "/mvr-agent/sessionId" answers the agent's session id as plain
/// text. Listens on 127.0.0.1 only; served on the link's I/O thread, it never waits for a
/// command.
class MvrAgentController {
  public:
    using SessionIdSource = std::function<std::optional<std::string>()>;

    /// Binds the port (0: a free one) without accepting yet; throws when it cannot be bound.
    MvrAgentController(boost::asio::io_context& io, std::uint16_t port,
                       SessionIdSource stompSessionClient);
    ~MvrAgentController();  // NOLINT(bugprone-exception-escape): see the definition
    MvrAgentController(const MvrAgentController&) = delete;
    MvrAgentController& operator=(const MvrAgentController&) = delete;

    /// Starts accepting connections.
    void start();
    [[nodiscard]] std::uint16_t port() const;
    [[nodiscard]] std::string getSessionId() const;

    struct Server;

  private:
    std::shared_ptr<Server> server_;
};

}  // namespace mivora::agent::stomp::client::rest
