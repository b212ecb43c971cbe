/*
 * Holds a PIN in one byte buffer that has a single owner: it can be moved but not copied, and a
 * moved-from object is left empty.
 */
#pragma once
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace mivora::cps::internal {

/// PIN bytes that are wiped from memory when replaced or destroyed. Never printed.
class SecretPin {
  public:
    SecretPin() = default;
    // Copies the characters; the caller's own text is not wiped here.
    explicit SecretPin(std::string_view pin) : bytes_(pin.begin(), pin.end()) {}
    SecretPin(const SecretPin&) = delete;
    SecretPin& operator=(const SecretPin&) = delete;
    SecretPin(SecretPin&& o) noexcept : bytes_(std::move(o.bytes_)) { o.bytes_.clear(); }
    SecretPin& operator=(SecretPin&& o) noexcept;
    ~SecretPin() { wipe(); }

    void wipe() noexcept;
    [[nodiscard]] bool empty() const { return bytes_.empty(); }
    // The view is valid only until the next wipe, assignment or destruction.
    [[nodiscard]] std::span<const std::uint8_t> bytes() const { return bytes_; }

  private:
    std::vector<std::uint8_t> bytes_;
};

}  // namespace mivora::cps::internal
