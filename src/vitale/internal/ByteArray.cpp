/*
 * Keeps the bytes of one output area and reads them back as text; the size follows the last fill,
 * not the size first asked for.
 */
#include "vitale/internal/ByteArray.hpp"

#include <algorithm>
#include <stdexcept>

#include "support/Encoding.hpp"

namespace mivora::vitale::internal {

namespace {
constexpr const char* kNegativeSize = "La taille du tableau doit positive";
}

ByteArray::ByteArray(std::int32_t size) {
    if (size < 0) throw std::invalid_argument(kNegativeSize);
    octets_.assign(static_cast<std::size_t>(size), 0);
}

std::int32_t ByteArray::setBytes(const std::uint8_t* area, std::size_t areaSize,
                                 std::int32_t count) {
    // Checked before the cast, which would turn -1 into a huge count and take the whole area.
    if (count < 0) throw std::invalid_argument(kNegativeSize);
    auto n = std::min(static_cast<std::size_t>(count), areaSize);
    octets_.assign(area, area + n);
    return static_cast<std::int32_t>(n);
}

std::string ByteArray::getString() const {
    std::string text = support::validUtf8(
        std::string_view(reinterpret_cast<const char*>(octets_.data()), octets_.size()));
    // Done after validation: dropping the NUL from C3 00 A9 first would join the rest into "é".
    std::erase(text, '\0');
    return text;
}

}  // namespace mivora::vitale::internal
