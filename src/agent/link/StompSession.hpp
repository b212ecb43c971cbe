#pragma once
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "agent/link/StompFrame.hpp"

namespace mivora::agent::link {

/// Sending on a session whose connection has ended.
class StompSessionClosed : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// An established STOMP session as its handler sees it. Thread-safe: a frame sent from any thread
/// is handed to the connection's I/O thread, which writes the frames in the callers' order, one
/// message at a time.
///
/// The reading is held for either of two reasons: the handler has not yet taken up the most
/// frames it may have waiting (StompClientSettings::maxWaitingFrames), or more replies wait to be
/// written than the high-water mark. Meanwhile the session's own heart-beats go on, the silence
/// of the backend is not counted (the agent is busy, not the peer), and the end of the
/// connection by the backend is still seen at once.
class StompSession {
  public:
    virtual ~StompSession() = default;
    [[nodiscard]] virtual const std::string& getSessionId() const = 0;
    [[nodiscard]] virtual bool isConnected() const = 0;
    /// Throws StompSessionClosed when the connection has ended.
    virtual void subscribe(std::string_view destination) = 0;
    /// Sends a JSON body; throws StompSessionClosed when the connection has ended.
    void send(std::string_view destination, std::string jsonBody) {
        send(destination, std::move(jsonBody), {});
    }
    /// The same, and `written` (when given) runs once on the connection's I/O thread when this
    /// frame has been written out, or when the connection has ended without writing it; not when
    /// the send throws. It comes with the frame: no second hand-over to the I/O thread.
    virtual void send(std::string_view destination, std::string jsonBody,
                      std::function<void()> written) = 0;
    /// The handler has taken up one of the frames handed to it (from any thread, once per frame).
    virtual void frameTaken() = 0;
};

/// A failure of the transport; `connectionLost` says whether an established session ended.
class TransportFailure : public std::runtime_error {
  public:
    TransportFailure(const std::string& message, bool connectionLost)
        : std::runtime_error(message), connectionLost_(connectionLost) {}
    [[nodiscard]] bool connectionLost() const { return connectionLost_; }

  private:
    bool connectionLost_;
};

/// What the STOMP layer calls, always on the connection's I/O thread; none of these may block.
class StompSessionHandler {
  public:
    virtual ~StompSessionHandler() = default;
    virtual void afterConnected(const std::shared_ptr<StompSession>& session,
                                const StompFrame& connected) = 0;
    /// A MESSAGE or ERROR frame.
    virtual void handleFrame(const std::shared_ptr<StompSession>& session, StompFrame frame) = 0;
    virtual void handleTransportError(const std::shared_ptr<StompSession>& session,
                                      const TransportFailure& failure) = 0;
};

}  // namespace mivora::agent::link
