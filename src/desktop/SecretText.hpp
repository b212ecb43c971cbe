#pragma once
#include <string>

namespace mivora::desktop {

/// Overwrites the characters (the whole buffer, also past the length) and empties the text, so
/// that a typed PIN does not stay in memory once handed over.
inline void wipe(std::string& secret) noexcept {
    volatile char* p = secret.data();
    for (std::size_t i = 0, n = secret.capacity(); i < n; ++i) p[i] = '\0';
    secret.clear();
}

}  // namespace mivora::desktop
