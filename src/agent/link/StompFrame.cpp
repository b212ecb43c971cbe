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

/// Throws unless every backslash in text starts one of the four escapes of STOMP 1.2.
void checkEscapes(std::string_view text) {
    for (auto at = text.find('\\'); at != std::string_view::npos; at = text.find('\\', at + 2)) {
        if (at + 1 == text.size()) throw StompProtocolError("header ends inside an escape");
        const char letter = text[at + 1];
        if (letter != '\\' && letter != 'n' && letter != 'r' && letter != 'c')
            throw StompProtocolError("undefined header escape");
    }
}

/// The text with its escapes replaced; checked already by checkEscapes.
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
        switch (text[++i]) {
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
                out += '\\';
        }
    }
    return out;
}

/// A content-length value: digits only.
std::optional<std::size_t> lengthOf(std::string_view text) {
    std::size_t n = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (text.empty() || ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
    return n;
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
    // Plain runs are appended whole.
    for (;;) {
        const auto at = text.find_first_of("\\\n\r:");
        out.append(text.substr(0, at));
        if (at == std::string_view::npos) return;
        out += '\\';
        switch (text[at]) {
            case '\n':
                out += 'n';
                break;
            case '\r':
                out += 'r';
                break;
            case ':':
                out += 'c';
                break;
            default:
                out += '\\';
        }
        text.remove_prefix(at + 1);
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
        const auto size = buffer_.size();
        buffer_.erase(0, pos_);
        // The bytes moved down leave a copy of themselves up to the old end.
        support::cleanse(buffer_.data() + buffer_.size(), size - buffer_.size());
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

void StompDecoder::checkHeaderLine(std::string_view line, std::size_t lineEnd) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);  // only the one before LF
    if (line.find('\r') != std::string_view::npos)
        throw StompProtocolError("carriage return inside a header line");
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0)
        throw StompProtocolError("invalid header line");
    const auto name = line.substr(0, colon);
    const auto value = line.substr(colon + 1);
    if (escapes_) {
        checkEscapes(name);
        checkEscapes(value);
    }
    noteContentLength(name, value, lineEnd);
}

void StompDecoder::noteContentLength(std::string_view name, std::string_view value,
                                     std::size_t lineEnd) {
    // A repeated header's first value wins; no escape can spell this name otherwise.
    if (bodyLength_ || name != "content-length") return;
    const auto n = lengthOf(value);
    if (!n) throw StompProtocolError("invalid content-length");
    // The empty line, the body and its NUL still follow this line.
    if (*n > maxFrameBytes_ || lineEnd + 1 + *n + 1 > maxFrameBytes_)
        throw StompProtocolError("content-length " + std::to_string(*n) +
                                 " beyond the frame limit of " + std::to_string(maxFrameBytes_) +
                                 " bytes");
    bodyLength_ = n;
}

void StompDecoder::takeHeaderLine(std::string_view line, std::size_t lineEnd) {
    // The usual line holds no NUL, no carriage return but its last byte and no backslash: one
    // pass finds that, the colon is searched in the short name, and both halves are copied as
    // they stand. Any other line takes the full checks, which name its fault.
    const auto special = line.find_first_of(std::string_view("\0\r\\", 3));
    if (special == std::string_view::npos ||
        (special + 1 == line.size() && line[special] == '\r')) {
        line = line.substr(0, special);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0)
            throw StompProtocolError("invalid header line");
        const auto name = line.substr(0, colon);
        const auto value = line.substr(colon + 1);
        noteContentLength(name, value, lineEnd);
        building_.headers.emplace_back(name, value);
        return;
    }
    if (line.find('\0') != std::string_view::npos)
        throw StompProtocolError("frame ends inside its headers");
    checkHeaderLine(line, lineEnd);
    if (line.back() == '\r') line.remove_suffix(1);
    const auto colon = line.find(':');
    const auto name = line.substr(0, colon);
    const auto value = line.substr(colon + 1);
    if (escapes_)
        building_.headers.emplace_back(unescape(name), unescape(value));
    else
        building_.headers.emplace_back(name, value);
}

std::optional<StompFrame> StompDecoder::next() {
    const std::string_view buf(buffer_);
    if (!headComplete_ && scanned_ == 0) {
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

    if (!headComplete_) {
        // The headers end at the first empty line; only bytes not yet searched are looked at.
        // Each line is checked and taken apart as soon as it is complete, and a NUL, which ends
        // a frame, may not come before that empty line: what follows a bad line would be read as
        // its headers. A complete header line is searched for a NUL with its other checks.
        std::size_t headersEnd = std::string_view::npos;
        for (;;) {
            const auto at = frameBytes.find('\n', scanned_);
            if ((at == std::string_view::npos || lineStart_ == 0) &&
                frameBytes.substr(scanned_, at - scanned_).find('\0') != std::string_view::npos)
                throw StompProtocolError(lineStart_ == 0 ? "invalid frame command"
                                                         : "frame ends inside its headers");
            if (at == std::string_view::npos) break;
            const auto line = frameBytes.substr(lineStart_, at - lineStart_);
            scanned_ = at + 1;
            if (lineStart_ == 0) {
                checkCommandLine(line, true);
                building_.command = line.substr(0, line.find('\r'));
                building_.headers.reserve(8);  // a MESSAGE has five: one allocation, not four
                escapes_ = escapesHeaders(building_.command);
            } else if (line.empty() || line == "\r") {
                headersEnd = scanned_;
                break;
            } else {
                takeHeaderLine(line, scanned_);
            }
            lineStart_ = scanned_;
        }
        if (headersEnd == std::string_view::npos) {
            if (lineStart_ == 0) checkCommandLine(frameBytes, false);
            scanned_ = frameBytes.size();
            checkSize();
            return std::nullopt;
        }
        if (bodyLength_ && headersEnd + *bodyLength_ + 1 > maxFrameBytes_)
            throw StompProtocolError("content-length " + std::to_string(*bodyLength_) +
                                     " beyond the frame limit of " +
                                     std::to_string(maxFrameBytes_) + " bytes");
        headComplete_ = true;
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
    StompFrame frame = std::move(building_);
    building_ = {};
    frame.body = std::string(frameBytes.substr(bodyStart_, bodyEnd - bodyStart_));
    support::cleanse(buffer_.data() + pos_, bodyEnd + 1);  // the frame's one copy is its own
    pos_ += bodyEnd + 1;
    headComplete_ = false;
    bodyLength_.reset();
    scanned_ = lineStart_ = bodyStart_ = 0;
    return frame;
}

}  // namespace mivora::agent::link
