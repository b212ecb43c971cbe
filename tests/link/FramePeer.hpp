#pragma once
// The backend's end of one WebSocket, read and written frame by frame on the raw socket once the
// library has answered the upgrade: a test sees each frame as the agent wrote it (its header, its
// mask, where it ends), and can take the agent's bytes as slowly as it likes.
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace linktest {

struct FramePeerOptions {
    int receiveBuffer = 0;                   // SO_RCVBUF of the agent's connection; 0: the system's
    int sendBuffer = 0;                      // its SO_SNDBUF; 0: the system's
    std::size_t readChunk = 1 << 16;         // the most bytes taken from the socket at a time
    std::chrono::milliseconds readPause{0};  // before each take: a backend that reads slowly
};

class FramePeer {
  public:
    using Options = FramePeerOptions;
    struct Frame {
        bool fin = false;
        int opcode = 0;  // 1 text, 8 close, 9 ping, 10 pong
        std::string payload;
    };
    static constexpr int kText = 1, kClose = 8, kPing = 9, kPong = 10;

    explicit FramePeer(Options options = {});
    [[nodiscard]] std::uint16_t port() const;
    [[nodiscard]] std::string url() const;

    /// Accepts the agent's connection, answers its upgrade, reads CONNECT and answers CONNECTED
    /// with this heart-beat header. A connection accepted before stays open as it is, unread,
    /// until the peer goes: a backend that never ends its side.
    void acceptStomp(std::string_view heartbeat = "0,0",
                     std::chrono::milliseconds within = std::chrono::seconds(30));
    /// The next frame. Throws on a closed connection or a frame no client may send (unmasked,
    /// reserved bits, an unknown opcode).
    Frame read();
    /// The next text message that is not a heart-beat; pings are not expected.
    std::string readText();
    void writeText(std::string_view payload);
    void ping(std::string_view payload);
    void close(std::uint16_t code, std::string_view reason = {});
    /// Ends this side of the TCP connection; reading goes on.
    void shutdownSend();
    /// Closes the connection at once.
    void drop();
    /// Bytes as they are, from any thread (one writer at a time).
    void writeRaw(std::string_view bytes);
    /// The current connection's descriptor, for writeAll on another thread: it stays open when
    /// the next connection is accepted.
    [[nodiscard]] int descriptor() { return socket_.native_handle(); }
    /// Bytes as they are to a descriptor; throws once the connection has ended.
    static void writeAll(int fd, std::string_view bytes);
    /// A text message as this peer writes it, to be written with others at once.
    static std::string textFrame(std::string_view payload);
    /// A close frame as this peer writes it.
    static std::string closeFrame(std::uint16_t code, std::string_view reason = {});
    /// A MESSAGE frame on a destination, as the backend sends a command.
    void sendMessage(std::string_view destination, std::string_view body);
    /// The close code of a close frame's payload, if it holds one.
    static std::optional<int> closeCode(const Frame& f);

  private:
    void writeFrame(int opcode, std::string_view payload);
    static void appendFrame(std::string& bytes, int opcode, std::string_view payload);
    void readExactly(char* to, std::size_t n);

    Options options_;
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::ip::tcp::socket socket_;
    std::vector<boost::asio::ip::tcp::socket> kept_;  // earlier connections, left open
};

}  // namespace linktest
