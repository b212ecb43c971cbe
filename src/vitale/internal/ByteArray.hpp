#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace mivora::vitale::internal {

/// The holder of one output area: the caller gives its size, the call layer fills it with the
/// bytes the library wrote.
class ByteArray {
  public:
    /// `size` zero bytes; a negative size is an invalid argument.
    explicit ByteArray(std::int32_t size);

    [[nodiscard]] std::int32_t getSize() const { return static_cast<std::int32_t>(octets_.size()); }
    [[nodiscard]] const std::vector<std::uint8_t>& getBytes() const { return octets_; }
    [[nodiscard]] std::vector<std::uint8_t>& getBytes() { return octets_; }
    void setByte(std::size_t index, std::uint8_t value) { octets_.at(index) = value; }

    /// Replaces the bytes by the first `count` bytes of an area of `areaSize` bytes; a count
    /// beyond the area is cut to it, a negative count is an invalid argument (bytes kept).
    /// Returns the number of bytes taken.
    std::int32_t setBytes(const std::uint8_t* area, std::size_t areaSize, std::int32_t count);

    /// The bytes read as UTF-8 (malformed sequences as U+FFFD), every NUL removed, not trimmed.
    [[nodiscard]] std::string getString() const;

  private:
    std::vector<std::uint8_t> octets_;
};

}  // namespace mivora::vitale::internal
