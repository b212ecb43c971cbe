/*
 * Parses BER bytes into a tree of Node, then turns that tree into maps keyed by tag number. parse
 * recurses over the first element with OpenSSL's header reader; read unwraps that outer element
 * and hands its tagged children to readTagged, which fills the map and recurses for nested ones.
 * Nodes only point into the input, whereas entries copy their bytes, so the result outlives it.
 * Malformed stays inside: read catches it and returns an empty map. Elements of an unexpected
 * shape are left out of the map.
 */
#include "cps/asn1/ASN1Decoder.hpp"

#include <openssl/asn1.h>
#include <openssl/err.h>

#include <climits>
#include <stdexcept>

#include "support/Log.hpp"

namespace mivora::cps::asn1 {

namespace {

using support::log;
using Map = ASN1Decoder::Map;
using Entry = ASN1Decoder::ASN1Entry;

struct Malformed {};

/// One BER element as parsed; content points into the input.
struct Node {
    int cls = 0;  // V_ASN1_UNIVERSAL, _APPLICATION, _CONTEXT_SPECIFIC or _PRIVATE
    int tag = 0;
    bool constructed = false;
    bool indefinite = false;
    std::span<const std::uint8_t> content;  // primitive only
    std::vector<Node> children;             // constructed only

    [[nodiscard]] bool tagged() const { return cls != V_ASN1_UNIVERSAL; }
    // An indefinite-length SEQUENCE does not count, so its content is not unwrapped.
    [[nodiscard]] bool isSequence() const {
        return cls == V_ASN1_UNIVERSAL && tag == V_ASN1_SEQUENCE && constructed && !indefinite;
    }
};

bool isEndOfContents(const Node& n) {
    return n.cls == V_ASN1_UNIVERSAL && n.tag == 0 && !n.constructed && n.content.empty();
}

/// Universal tags that name a standard type; end-of-contents (0) stands only where an
/// indefinite-length content ends.
bool knownUniversal(int tag) { return (tag >= 1 && tag <= 14) || (tag >= 16 && tag <= 36); }

/// Parses the element at the start of in; returns it with the number of bytes it took.
std::pair<Node, std::size_t> parse(std::span<const std::uint8_t> in, int depth,
                                   bool endAllowed = false) {
    if (depth > ASN1Decoder::kMaxDepth || in.empty()) throw Malformed{};
    const unsigned char* p = in.data();
    long length = 0;
    int tag = 0;
    int cls = 0;
    const auto avail = static_cast<long>(std::min<std::size_t>(in.size(), LONG_MAX));
    int ret = ASN1_get_object(&p, &length, &tag, &cls, avail);
    // OpenSSL sets bit 0x80 on a bad header or a length beyond avail, and queues an error for the
    // thread; the queue is cleared so that a later OpenSSL caller does not pick it up.
    if (ret & 0x80) {
        ERR_clear_error();
        throw Malformed{};
    }
    const auto header = static_cast<std::size_t>(p - in.data());
    Node n;
    n.cls = cls;
    n.tag = tag;
    n.constructed = (ret & V_ASN1_CONSTRUCTED) != 0;
    // 0x21 is the constructed bit 0x20 plus 1, which OpenSSL sets for an indefinite length.
    n.indefinite = ret == 0x21;
    if (cls == V_ASN1_UNIVERSAL && !knownUniversal(tag) &&
        !(tag == 0 && endAllowed && !n.constructed && length == 0))
        throw Malformed{};
    auto rest = in.subspan(header);
    if (n.indefinite) {
        std::size_t used = 0;
        for (;;) {
            auto [child, took] = parse(rest.subspan(used), depth + 1, true);
            used += took;
            if (isEndOfContents(child)) break;
            n.children.push_back(std::move(child));
        }
        // used includes the two end bytes: for A0 80 81 01 05 00 00, the header is 2, the child
        // takes 3 and the end 2, so 7 is returned.
        return {std::move(n), header + used};
    }
    const auto len = static_cast<std::size_t>(length);
    if (len > rest.size()) throw Malformed{};
    auto body = rest.first(len);
    if (!n.constructed) {
        n.content = body;
    } else {
        std::size_t used = 0;
        while (used < body.size()) {
            // endAllowed stays false here, so 00 00 inside a definite-length element is malformed.
            auto [child, took] = parse(body.subspan(used), depth + 1);
            used += took;
            n.children.push_back(std::move(child));
        }
    }
    return {std::move(n), header + len};
}

std::string dump(const Node& n) {
    static constexpr const char* kClass[] = {"UNIVERSAL", "APPLICATION", "CONTEXT", "PRIVATE"};
    // OpenSSL's class values are the top two bits of the identifier byte, so 0x80 >> 6 gives 2,
    // CONTEXT.
    std::string s = "[" + std::string(kClass[(n.cls >> 6) & 3]) + " " + std::to_string(n.tag) + "]";
    if (n.indefinite) s += " (indefinite)";
    if (!n.constructed) return s + " " + ASN1Decoder::toHex(n.content);
    s += " {";
    for (std::size_t i = 0; i < n.children.size(); ++i) s += (i ? ", " : "") + dump(n.children[i]);
    return s + "}";
}

void logUnknown(const Node& n) {
    // dump walks the whole subtree, so it is built only when the line will be written.
    if (log().should_log(spdlog::level::debug)) log().debug("UNKNOWN : {}", dump(n));
}

/// The elements that form a constructed element's sequence, or nothing when its content is a
/// single element other than a universal SEQUENCE.
const std::vector<Node>* sequenceOf(const Node& n) {
    // Zero or several children are taken as the elements themselves, without a SEQUENCE around
    // them.
    if (n.children.size() != 1) return &n.children;
    if (n.children.front().isSequence()) return &n.children.front().children;
    return nullptr;
}

void readTagged(const Node& t, Map& into) {
    if (t.indefinite) {
        logUnknown(t);
        return;
    }
    if (!t.constructed) {
        // A tag met twice at the same level keeps the last entry, here and below.
        into.insert_or_assign(t.tag, Entry{support::Bytes(t.content.begin(), t.content.end()), {}});
        return;
    }
    if (const auto* seq = sequenceOf(t)) {
        Map sons;
        for (const auto& e : *seq) {
            if (e.tagged())
                readTagged(e, sons);
            else
                logUnknown(e);
        }
        into.insert_or_assign(t.tag, Entry{std::nullopt, std::move(sons)});
        return;
    }
    const Node& only = t.children.front();
    // A tag around one primitive OCTET STRING gives the inner bytes: A1 03 04 01 05 is stored as
    // tag 1 with byte 05.
    if (only.cls == V_ASN1_UNIVERSAL && only.tag == V_ASN1_OCTET_STRING && !only.constructed) {
        into.insert_or_assign(t.tag,
                              Entry{support::Bytes(only.content.begin(), only.content.end()), {}});
        return;
    }
    logUnknown(only);
}

}  // namespace

std::optional<Map> ASN1Decoder::read(const std::optional<support::Bytes>& bytes) {
    if (!bytes) return std::nullopt;
    return read(std::span<const std::uint8_t>(*bytes));
}

Map ASN1Decoder::read(std::span<const std::uint8_t> bytes) {
    Map result;
    if (bytes.empty()) return result;
    Node first;
    try {
        // Only the first element is decoded; the byte count is dropped and what follows it is not
        // read.
        first = parse(bytes, 0).first;
    } catch (const Malformed&) {
        log().warn("erreur lecture ASN1Entry");
        return result;
    }
    if (!first.tagged() || first.indefinite) return result;
    if (!first.constructed) {
        logUnknown(first);
    } else if (const auto* seq = sequenceOf(first)) {
        for (const auto& e : *seq)
            if (e.tagged()) readTagged(e, result);
    } else if (first.children.front().tagged()) {
        // The outer tag is dropped: A0 03 81 01 05 gives one entry, tag 1 with byte 05.
        readTagged(first.children.front(), result);
    } else {
        logUnknown(first.children.front());
    }
    if (log().should_log(spdlog::level::trace)) log().trace("{}", dump(first));
    return result;
}

std::string ASN1Decoder::toHex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s;
    s.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        s += kDigits[b >> 4];
        s += kDigits[b & 15];
    }
    return s;
}

std::string ASN1Decoder::bytesToCharsString(std::span<const std::uint8_t> bytes) {
    std::string s;
    s.reserve(bytes.size());
    for (auto b : bytes)
        if (b >= 32 && b <= 126) s += static_cast<char>(b);
    return s;
}

std::vector<support::Bytes> ASN1Decoder::split(std::span<const std::uint8_t> bytes,
                                               std::uint8_t separator) {
    // Starts with one empty piece, so empty input gives one empty piece and a trailing separator
    // adds another at the end.
    std::vector<support::Bytes> pieces(1);
    for (auto b : bytes) {
        if (b == separator)
            pieces.emplace_back();
        else
            pieces.back().push_back(b);
    }
    return pieces;
}

std::string ASN1Decoder::hexToDeci(const std::string& hex) {
    if (hex.empty()) throw std::invalid_argument("For input string: \"\" under radix 16");
    long long v = 0;
    for (char c : hex) {
        // Accepts lower-case digits only, which is how toHex writes them.
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (d < 0) throw std::invalid_argument("For input string: \"" + hex + "\" under radix 16");
        v = v * 16 + d;
        // Checked after each digit, so v stays far below the long long limit however long the text
        // is.
        if (v > INT32_MAX)
            throw std::invalid_argument("For input string: \"" + hex + "\" under radix 16");
    }
    // 05 stays 05 with its leading zero, while 0a becomes 10 and 1f becomes 31.
    return v < 10 ? hex : std::to_string(v);
}

std::optional<std::string> ASN1Decoder::ASN1Entry::getHex() const {
    if (!bytes) return std::nullopt;
    return toHex(*bytes);
}

std::optional<std::string> ASN1Decoder::ASN1Entry::getChars() const {
    if (!bytes) return std::nullopt;
    return bytesToCharsString(*bytes);
}

std::optional<std::string> ASN1Decoder::ASN1Entry::getDeci() const {
    if (!bytes) return std::nullopt;
    return hexToDeci(toHex(*bytes));
}

}  // namespace mivora::cps::asn1
