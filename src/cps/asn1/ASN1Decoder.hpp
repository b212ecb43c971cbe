#pragma once
// Reader of the card's data objects: a BER value made of tagged elements becomes a map from tag
// number to entry (bytes for a primitive element, tagged children for a constructed one).
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "support/Records.hpp"

namespace mivora::cps::asn1 {

class ASN1Decoder {
  public:
    struct ASN1Entry;
    using Map = std::map<int, ASN1Entry>;

    /// One tagged element; its tag number is its key in the parent's map.
    struct ASN1Entry {
        std::optional<support::Bytes> bytes;
        Map sons;

        bool operator==(const ASN1Entry&) const = default;

        /// Lower-case hex, two digits per byte; nothing without bytes.
        [[nodiscard]] std::optional<std::string> getHex() const;
        /// The printable bytes (32 to 126) as characters.
        [[nodiscard]] std::optional<std::string> getChars() const;
        /// The hex view read as a base-16 signed 32-bit number: below 10 the hex text itself,
        /// else decimal. Throws std::invalid_argument when empty or above 2147483647.
        [[nodiscard]] std::optional<std::string> getDeci() const;
    };

    /// Deepest nesting of elements accepted; deeper input counts as malformed.
    static constexpr int kMaxDepth = 32;

    /// The decoded object; nothing for absent input; an empty map for malformed input.
    [[nodiscard]] static std::optional<Map> read(const std::optional<support::Bytes>& bytes);
    [[nodiscard]] static Map read(std::span<const std::uint8_t> bytes);
    [[nodiscard]] static Map read(const support::Bytes& bytes) {
        return read(std::span<const std::uint8_t>(bytes));
    }

    [[nodiscard]] static std::string bytesToCharsString(std::span<const std::uint8_t> bytes);
    /// Pieces between separators; always one more piece than there are separators.
    [[nodiscard]] static std::vector<support::Bytes> split(std::span<const std::uint8_t> bytes,
                                                           std::uint8_t separator);
    [[nodiscard]] static std::string toHex(std::span<const std::uint8_t> bytes);
    /// The deci rule on a hex text.
    [[nodiscard]] static std::string hexToDeci(const std::string& hex);
};

}  // namespace mivora::cps::asn1
