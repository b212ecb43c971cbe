/*
 * Plays the server of a WebSocket with blocking calls on the descriptor, and reports failures as
 * exceptions. acceptStomp() comes first: it leaves the current connection in socket_, which the
 * later reads and writes use. Reads go from readText() through read() to readExactly(), where the
 * chunk size and the pause slow them down. Writes are laid out by appendFrame() and leave through
 * writeAll(), which touches no member and so can run on another thread.
 */
#include "link/FramePeer.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

namespace linktest {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

FramePeer::FramePeer(Options options) : options_(options), acceptor_(io_), socket_(io_) {
    // Port 0 lets the system choose a free port; port() reads the chosen one back from the bound
    // acceptor.
    const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(at.protocol());
    // Set before listening: the connection takes them, and its window follows the first.
    if (options_.receiveBuffer > 0)
        acceptor_.set_option(asio::socket_base::receive_buffer_size(options_.receiveBuffer));
    if (options_.sendBuffer > 0)
        acceptor_.set_option(asio::socket_base::send_buffer_size(options_.sendBuffer));
    acceptor_.bind(at);
    // From here the system completes connections by itself, so the agent can connect to url()
    // before acceptStomp() is called.
    acceptor_.listen();
}

std::uint16_t FramePeer::port() const { return acceptor_.local_endpoint().port(); }

std::string FramePeer::url() const { return "ws://127.0.0.1:" + std::to_string(port()); }

// The limit covers the wait for a connection. The upgrade and the CONNECT frame are then read
// without one.
void FramePeer::acceptStomp(std::string_view heartbeat, std::chrono::milliseconds within) {
    pollfd waiting{acceptor_.native_handle(), POLLIN, 0};
    // accept() alone would block without limit. poll returns 1 when a connection waits and 0 when
    // the time is over; 5 s is passed as 5000.
    if (::poll(&waiting, 1, static_cast<int>(within.count())) != 1)
        throw std::runtime_error("no connection came");
    // Accepting into a socket that is still open would fail. The move keeps the old descriptor
    // open under the same number, so a thread still writing to it is not disturbed.
    if (socket_.is_open()) kept_.push_back(std::exchange(socket_, tcp::socket(io_)));
    acceptor_.accept(socket_);
    // Small frames leave at once instead of waiting for the acknowledgement of earlier ones.
    socket_.set_option(tcp::no_delay(true));
    // The client sends nothing past its upgrade request before the answer: the library reads no
    // byte that is this peer's.
    boost::beast::websocket::stream<tcp::socket&> upgrade(socket_);
    // Reads the HTTP request and answers it. The stream only refers to the socket, so the
    // connection stays open when the stream goes.
    upgrade.accept();
    const std::string connect = readText();
    if (!connect.starts_with("CONNECT\n")) throw std::runtime_error("not CONNECT: " + connect);
    // A STOMP frame ends with a zero byte. It is added as a one-character string because a "\0"
    // literal would convert to an empty string.
    writeText("CONNECTED\nversion:1.2\nheart-beat:" + std::string(heartbeat) + "\n\n" +
              std::string(1, '\0'));
}

// Takes at most readChunk bytes at a time: 100000 bytes with the default 65536 need at least two
// takes. The pause comes before each take, so a short frame costs at least three (head, mask,
// payload); with n at 0 there is neither pause nor take.
void FramePeer::readExactly(char* to, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        if (options_.readPause.count() > 0) std::this_thread::sleep_for(options_.readPause);
        const auto r =
            ::recv(socket_.native_handle(), to + got, std::min(n - got, options_.readChunk), 0);
        if (r > 0) {
            got += static_cast<std::size_t>(r);
        } else if (r == 0) {
            // The agent ended its side. This throws even when part of the bytes has come, so a
            // caller never gets a cut frame.
            throw std::runtime_error("connection closed");
        } else if (errno != EINTR) {
            throw std::system_error(errno, std::generic_category(), "recv");
        }
    }
}

FramePeer::Frame FramePeer::read() {
    unsigned char head[2];
    readExactly(reinterpret_cast<char*>(head), 2);
    Frame f;
    // A first byte of 0x81 is a final frame (0x80) with opcode 1, text.
    f.fin = (head[0] & 0x80) != 0;
    f.opcode = head[0] & 0x0F;
    if ((head[0] & 0x70) != 0) throw std::runtime_error("reserved bits set");
    if ((head[1] & 0x80) == 0) throw std::runtime_error("unmasked client frame");
    if (f.opcode != 0 && f.opcode != kText && f.opcode != 2 && f.opcode != kClose &&
        f.opcode != kPing && f.opcode != kPong)
        throw std::runtime_error("unknown opcode " + std::to_string(f.opcode));
    std::uint64_t length = head[1] & 0x7F;
    // Up to 125 the seven bits are the length itself; 126 announces two more bytes and 127 eight,
    // highest byte first. Bytes 1 and 44 after 126 give 1 * 256 + 44 = 300.
    if (length >= 126) {
        unsigned char ext[8];
        const std::size_t size = length == 126 ? 2 : 8;
        readExactly(reinterpret_cast<char*>(ext), size);
        length = 0;
        for (std::size_t i = 0; i < size; ++i) length = (length << 8) | ext[i];
    }
    // Checked before the resize, so that a wrong length cannot ask for a huge allocation. Exactly
    // 64 MiB still passes.
    if (length > (std::uint64_t{64} << 20))
        throw std::runtime_error("frame length " + std::to_string(length));
    unsigned char key[4];
    readExactly(reinterpret_cast<char*>(key), 4);
    f.payload.resize(length);
    readExactly(f.payload.data(), f.payload.size());
    // The four mask bytes repeat over the payload: byte 5 is undone with key[1].
    for (std::size_t i = 0; i < f.payload.size(); ++i)
        f.payload[i] = static_cast<char>(static_cast<unsigned char>(f.payload[i]) ^ key[i % 4]);
    return f;
}

std::string FramePeer::readText() {
    for (;;) {
        Frame f = read();
        if (f.opcode != kText || !f.fin)
            throw std::runtime_error("not a whole text message: opcode " +
                                     std::to_string(f.opcode));
        // A lone newline is a STOMP heart-beat: it is dropped and the next frame is read.
        if (f.payload != "\n") return f.payload;
    }
}

void FramePeer::writeFrame(int opcode, std::string_view payload) {
    std::string bytes;
    appendFrame(bytes, opcode, payload);
    writeRaw(bytes);
}

// The mask bit stays clear, as a server's frames must be unmasked. The shortest length form is
// used: 125 takes one byte, 300 becomes 126, 1, 44, and 70000 becomes 127 and then 0, 0, 0, 0, 0,
// 1, 17, 112.
void FramePeer::appendFrame(std::string& bytes, int opcode, std::string_view payload) {
    bytes += static_cast<char>(0x80 | opcode);
    if (payload.size() < 126) {
        bytes += static_cast<char>(payload.size());
    } else if (payload.size() <= 0xFFFF) {
        bytes += static_cast<char>(126);
        bytes += static_cast<char>(payload.size() >> 8);
        bytes += static_cast<char>(payload.size() & 0xFF);
    } else {
        bytes += static_cast<char>(127);
        for (int shift = 56; shift >= 0; shift -= 8)
            bytes +=
                static_cast<char>((static_cast<std::uint64_t>(payload.size()) >> shift) & 0xFF);
    }
    bytes.append(payload);
}

void FramePeer::writeRaw(std::string_view bytes) {
    // Straight to the descriptor: one thread may write while another reads.
    writeAll(socket_.native_handle(), bytes);
}

void FramePeer::writeAll(int fd, std::string_view bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // send may take only part of the bytes, hence the loop, and it blocks while the agent does
        // not read. MSG_NOSIGNAL turns a write on an ended connection into an error here instead
        // of a SIGPIPE that would kill the test process.
        const auto r = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (r >= 0)
            sent += static_cast<std::size_t>(r);
        else if (errno != EINTR)
            throw std::system_error(errno, std::generic_category(), "send");
    }
}

std::string FramePeer::textFrame(std::string_view payload) {
    std::string bytes;
    appendFrame(bytes, kText, payload);
    return bytes;
}

void FramePeer::writeText(std::string_view payload) { writeFrame(kText, payload); }

void FramePeer::ping(std::string_view payload) { writeFrame(kPing, payload); }

std::string FramePeer::closeFrame(std::uint16_t code, std::string_view reason) {
    // The code goes first, high byte first: 1001 is 3, 233. A control frame holds at most 125
    // bytes, which leaves 123 for the reason.
    std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
    payload += reason;
    std::string bytes;
    appendFrame(bytes, kClose, payload);
    return bytes;
}

// Sends the frame and returns: it neither waits for the agent's close answer nor ends the TCP
// connection.
void FramePeer::close(std::uint16_t code, std::string_view reason) {
    writeRaw(closeFrame(code, reason));
}

void FramePeer::shutdownSend() { socket_.shutdown(tcp::socket::shutdown_send); }

void FramePeer::drop() {
    // Dropping a connection that is already closed is no error. Those in kept_ stay open.
    boost::system::error_code ignored;
    socket_.close(ignored);
}

void FramePeer::sendMessage(std::string_view destination, std::string_view body) {
    writeText("MESSAGE\ndestination:" + std::string(destination) + "\nsubscription:0\n\n" +
              std::string(body) + std::string(1, '\0'));
}

std::optional<int> FramePeer::closeCode(const Frame& f) {
    // A close frame may have an empty payload, and then there is no code. The casts below matter
    // where char is signed: 233 would otherwise be read as -23 and spoil the result.
    if (f.opcode != kClose || f.payload.size() < 2) return std::nullopt;
    return (static_cast<unsigned char>(f.payload[0]) << 8) |
           static_cast<unsigned char>(f.payload[1]);
}

}  // namespace linktest
