#pragma once
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/SecretText.hpp"

namespace mivora::agent::link {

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
/// Appends a header name or value escaped as in every frame but CONNECT and CONNECTED.
void appendEscapedHeader(std::string& out, std::string_view text);

/// Incremental decoder: frames may be split across, or coalesced within, transport messages;
/// end-of-lines between frames are heart-beats. Each byte is scanned once however the frame
/// arrives, and a frame is bounded: one that grows past the limit without ending, or that
/// announces a longer body, is a protocol error. A bad command or header line is refused as soon
/// as it is complete. A decoded frame leaves no copy of its bytes behind.
class StompDecoder {
  public:
    static constexpr std::size_t kDefaultMaxFrameBytes = std::size_t{64} * 1024;

    /// maxFrameBytes bounds a whole frame, command line to closing NUL.
    explicit StompDecoder(std::size_t maxFrameBytes = kDefaultMaxFrameBytes);
    /// Adds received bytes.
    void feed(std::string_view bytes);
    /// The next complete frame, or nothing when more bytes are needed. Throws StompProtocolError.
    [[nodiscard]] std::optional<StompFrame> next();
    /// Heart-beat end-of-lines seen since the last call.
    [[nodiscard]] std::size_t takeHeartbeats();

  private:
    void checkSize() const;
    /// A complete header line (its line feed left out) ending lineEnd bytes into the frame.
    void checkHeaderLine(std::string_view line, std::size_t lineEnd);
    void noteContentLength(std::string_view name, std::string_view value, std::size_t lineEnd);
    /// Checks a complete header line and adds its header to the frame in progress.
    void takeHeaderLine(std::string_view line, std::size_t lineEnd);

    std::size_t maxFrameBytes_;
    // A frame may hold a PIN: what it leaves here is wiped, growth included.
    std::basic_string<char, std::char_traits<char>, support::WipingAllocator<char>> buffer_;
    std::size_t pos_ = 0;  // start of the frame being reassembled
    // Offsets from pos_ of the frame in progress.
    std::size_t scanned_ = 0;    // bytes already searched for the end of the headers or the body
    std::size_t lineStart_ = 0;  // start of the header line being searched
    StompFrame building_;        // the command and the headers read so far
    bool headComplete_ = false;
    std::size_t bodyStart_ = 0;
    std::optional<std::size_t> bodyLength_;  // the first content-length, once its line is in
    bool escapes_ = true;                    // the frame's command escapes its headers
    std::size_t heartbeats_ = 0;
};

}  // namespace mivora::agent::link
