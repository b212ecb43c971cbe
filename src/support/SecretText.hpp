#pragma once
#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mivora::support {

/// Overwrites the bytes in a way the compiler keeps.
inline void cleanse(void* data, std::size_t size) noexcept {
    if (data != nullptr && size != 0) ::explicit_bzero(data, size);
}

/// Overwrites the characters of a string (its whole buffer, also past the length) and empties
/// it: for a copy of a secret that has to pass through a std::string.
inline void wipe(std::string& text) noexcept {
    cleanse(text.data(), text.capacity());
    text.clear();
}

/// An allocator that overwrites what it gives back: for a buffer that may hold a secret as it
/// grows (a copy left behind by a reallocation is wiped too).
template <class T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() = default;
    // Implicit, as the containers' rebinding needs.
    template <class U>
    WipingAllocator(const WipingAllocator<U>& /*other*/) noexcept {}
    [[nodiscard]] T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        cleanse(p, n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }
    template <class U>
    bool operator==(const WipingAllocator<U>& /*other*/) const noexcept {
        return true;
    }
};

/// A secret text, a PIN: move-only, wiped when replaced or destroyed, never printed. A move
/// hands the buffer over and leaves no copy behind.
class SecretText {
  public:
    SecretText() = default;
    /// A copy of the characters; the caller wipes its own.
    explicit SecretText(std::string_view text) : chars_(text.begin(), text.end()) {}
    explicit SecretText(const char* text) : SecretText(std::string_view(text)) {}
    /// Takes the characters over; the given string is wiped.
    explicit SecretText(std::string&& text) : SecretText(std::string_view(text)) {
        support::wipe(text);
    }
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    SecretText(SecretText&& other) noexcept : chars_(std::move(other.chars_)) {
        other.chars_.clear();
    }
    SecretText& operator=(SecretText&& other) noexcept {
        if (this != &other) {
            wipe();
            chars_ = std::move(other.chars_);
            other.chars_.clear();
        }
        return *this;
    }
    ~SecretText() { wipe(); }

    /// A second holder of the same text, for one that keeps it and hands it on.
    [[nodiscard]] SecretText copy() const { return SecretText(view()); }

    /// Overwrites the characters and empties the text.
    void wipe() noexcept {
        cleanse(chars_.data(), chars_.capacity());
        chars_.clear();
    }

    [[nodiscard]] bool empty() const noexcept { return chars_.empty(); }
    [[nodiscard]] std::size_t size() const noexcept { return chars_.size(); }
    [[nodiscard]] std::string_view view() const noexcept { return {chars_.data(), chars_.size()}; }
    [[nodiscard]] std::span<const std::uint8_t> bytes() const noexcept {
        return {reinterpret_cast<const std::uint8_t*>(chars_.data()), chars_.size()};
    }

    friend bool operator==(const SecretText& a, const SecretText& b) noexcept {
        return a.view() == b.view();
    }
    friend bool operator==(const SecretText& a, std::string_view b) noexcept {
        return a.view() == b;
    }
    /// Shown as "****" wherever it would be printed (test failures included).
    friend std::ostream& operator<<(std::ostream& out, const SecretText& /*text*/) {
        return out << "****";
    }

  private:
    std::vector<char> chars_;
};

}  // namespace mivora::support
