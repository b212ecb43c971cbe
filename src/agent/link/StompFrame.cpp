#include "agent/link/StompFrame.hpp"

#include <algorithm>
#include <charconv>
#include <iterator>

namespace mivora::agent::link {

namespace {
// CONNECT and CONNECTED predate header escaping and carry their values raw.
bool escapesHeaders(std::string_view command) {
    return command != "CONNECT" && command != "CONNECTED";
}

std::string unescape(std::string_view text) {
    if (text.find('\\') == std::string_view::npos) return std::string(text);  // the usual case
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c != '\\') {
            out += c;
            continue;
        }
        if (++i == text.size()) throw StompProtocolError("header ends inside an escape");
        switch (text[i]) {
            case '\\':
                out += '\\';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 'c':
                out += ':';
                break;
            default:
                throw StompProtocolError("undefined header escape");
        }
    }
    return out;
}

constexpr std::string_view kCommands[] = {
    "CONNECT", "STOMP",  "CONNECTED", "SEND",       "SUBSCRIBE", "UNSUBSCRIBE", "ACK",  "NACK",
    "BEGIN",   "COMMIT", "ABORT",     "DISCONNECT", "MESSAGE",   "RECEIPT",     "ERROR"};

/// Refuses a command line as soon as it cannot be a STOMP command: what follows a bad one
/// would be read as its headers and lost with it. `complete` says whether its end-of-line came.
void checkCommandLine(std::string_view line, bool complete) {
    if (!line.empty() && line.back() == '\r') {  // only the one before the line feed
        line.remove_suffix(1);
        complete = true;
    }
    const bool known = std::any_of(std::begin(kCommands), std::end(kCommands), [&](auto c) {
        return complete ? c == line : c.starts_with(line);
    });
    if (!known) throw StompProtocolError("invalid frame command");
}
}  // namespace

void appendEscapedHeader(std::string& out, std::string_view text) {
    // Each special character and the letter of its escape.
    constexpr std::string_view special = "\\\n\r:";
    constexpr std::string_view letter = "\\nrc";
    for (std::size_t from = 0;;) {
        const auto at = text.find_first_of(special, from);
        out.append(text.substr(from, at - from));
        if (at == std::string_view::npos) return;
        out += '\\';
        out += letter[special.find(text[at])];
        from = at + 1;
    }
}

std::optional<std::string_view> StompFrame::header(std::string_view name) const {
    for (const auto& [k, v] : headers)
        if (k == name) return std::string_view(v);
    return std::nullopt;
}

void encodeFrame(const StompFrame& frame, std::string& out) {
    const bool escape = escapesHeaders(frame.command);
    out += frame.command;
    out += '\n';
    for (const auto& [k, v] : frame.headers) {
        if (escape) {
            appendEscapedHeader(out, k);
            out += ':';
            appendEscapedHeader(out, v);
        } else {
            out += k;
            out += ':';
            out += v;
        }
        out += '\n';
    }
    out += '\n';
    out += frame.body;
    out += '\0';
}

std::string encodeFrame(const StompFrame& frame) {
    std::string out;
    out.reserve(frame.command.size() + frame.body.size() + 64 * (frame.headers.size() + 1));
    encodeFrame(frame, out);
    return out;
}

StompDecoder::StompDecoder(std::size_t maxFrameBytes) : maxFrameBytes_(maxFrameBytes) {}

void StompDecoder::feed(std::string_view bytes) {
    if (pos_ > 0 && (pos_ == buffer_.size() || pos_ > 4096)) {
        buffer_.erase(0, pos_);
        pos_ = 0;
    }
    buffer_.append(bytes);
}

std::size_t StompDecoder::takeHeartbeats() { return std::exchange(heartbeats_, 0); }

void StompDecoder::checkSize() const {
    // Called while a frame is incomplete: every byte from pos_ on belongs to it.
    if (buffer_.size() - pos_ > maxFrameBytes_)
        throw StompProtocolError("frame longer than " + std::to_string(maxFrameBytes_) +
                                 " bytes without its end");
}

std::optional<StompFrame> StompDecoder::next() {
    const std::string_view buf(buffer_);
    if (!head_ && scanned_ == 0) {
        while (pos_ < buf.size()) {
            if (buf[pos_] == '\n') {
                ++heartbeats_;
                ++pos_;
            } else if (buf[pos_] == '\r') {
                if (pos_ + 1 == buf.size()) return std::nullopt;
                if (buf[pos_ + 1] != '\n')
                    throw StompProtocolError("carriage return without line feed");
                ++heartbeats_;
                pos_ += 2;
            } else {
                break;
            }
        }
        if (pos_ == buf.size()) return std::nullopt;
    }
    const std::string_view frameBytes = buf.substr(pos_);

    if (!head_) {
        // The headers end at the first empty line; only bytes not yet searched are looked at.
        std::size_t headersEnd = std::string_view::npos;
        for (auto nl = frameBytes.find('\n', scanned_); nl != std::string_view::npos;
             nl = frameBytes.find('\n', scanned_)) {
            const auto line = frameBytes.substr(lineStart_, nl - lineStart_);
            scanned_ = nl + 1;
            if (lineStart_ == 0) checkCommandLine(line, true);
            if (lineStart_ > 0 && (line.empty() || line == "\r")) {
                headersEnd = scanned_;
                break;
            }
            lineStart_ = scanned_;
        }
        if (headersEnd == std::string_view::npos) {
            if (lineStart_ == 0) checkCommandLine(frameBytes, false);
            scanned_ = frameBytes.size();
            checkSize();
            return std::nullopt;
        }

        std::size_t cursor = 0;
        auto line = [&] {
            auto nl = frameBytes.find('\n', cursor);
            auto l = frameBytes.substr(cursor, nl - cursor);
            if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
            cursor = nl + 1;
            return l;
        };
        StompFrame frame;
        frame.command = std::string(line());  // checked as it arrived
        frame.headers.reserve(8);             // a MESSAGE has five: one allocation, not four
        const bool escape = escapesHeaders(frame.command);
        for (auto h = line(); !h.empty(); h = line()) {
            auto colon = h.find(':');
            if (colon == std::string_view::npos || colon == 0)
                throw StompProtocolError("invalid header line");
            auto name = h.substr(0, colon);
            auto value = h.substr(colon + 1);
            if (escape)
                frame.headers.emplace_back(unescape(name), unescape(value));
            else
                frame.headers.emplace_back(std::string(name), std::string(value));
        }
        if (auto length = frame.header("content-length")) {
            std::size_t n = 0;
            auto [p, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
            if (ec != std::errc() || p != length->data() + length->size() || length->empty())
                throw StompProtocolError("invalid content-length");
            if (n > maxFrameBytes_ || headersEnd + n + 1 > maxFrameBytes_)
                throw StompProtocolError("content-length " + std::to_string(n) +
                                         " beyond the frame limit of " +
                                         std::to_string(maxFrameBytes_) + " bytes");
            bodyLength_ = n;
        }
        head_ = std::move(frame);
        bodyStart_ = headersEnd;
        scanned_ = headersEnd;
    }

    std::size_t bodyEnd;
    if (bodyLength_) {
        bodyEnd = bodyStart_ + *bodyLength_;
        if (bodyEnd >= frameBytes.size()) return std::nullopt;  // bounded by the check above
        if (frameBytes[bodyEnd] != '\0')
            throw StompProtocolError("frame body longer than its content-length");
    } else {
        bodyEnd = frameBytes.find('\0', scanned_);
        if (bodyEnd == std::string_view::npos) {
            scanned_ = frameBytes.size();
            checkSize();
            return std::nullopt;
        }
        if (bodyEnd + 1 > maxFrameBytes_)
            throw StompProtocolError("frame longer than " + std::to_string(maxFrameBytes_) +
                                     " bytes");
    }
    StompFrame frame = std::move(*head_);
    frame.body = std::string(frameBytes.substr(bodyStart_, bodyEnd - bodyStart_));
    pos_ += bodyEnd + 1;
    head_.reset();
    bodyLength_.reset();
    scanned_ = lineStart_ = bodyStart_ = 0;
    return frame;
}

}  // namespace mivora::agent::link
