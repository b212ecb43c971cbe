#pragma once
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mivora::agent::stomp::client::stomp {

/// One STOMP 1.2 frame. Headers keep their order; a repeated header's first value wins.
struct StompFrame {
    std::string command;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
};

/// A frame that does not follow the STOMP grammar; the stream cannot be resynchronised after it.
class StompProtocolError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// Encodes a frame: headers escaped (except in CONNECT/CONNECTED), body followed by NUL.
[[nodiscard]] std::string encodeFrame(const StompFrame& frame);
/// Appends the encoded frame to out (lets a caller reuse one buffer).
void encodeFrame(const StompFrame& frame, std::string& out);

/// Incremental decoder: frames may be split across, or coalesced within, transport messages;
/// end-of-lines between frames are heart-beats.
class StompDecoder {
  public:
    /// Adds received bytes.
    void feed(std::string_view bytes);
    /// The next complete frame, or nothing when more bytes are needed. Throws StompProtocolError.
    [[nodiscard]] std::optional<StompFrame> next();
    /// Heart-beat end-of-lines seen since the last call.
    [[nodiscard]] std::size_t takeHeartbeats();

  private:
    std::string buffer_;
    std::size_t pos_ = 0;
    std::size_t heartbeats_ = 0;
};

}  // namespace mivora::agent::stomp::client::stomp
