#pragma once
#include <cstdlib>

namespace mivora::desktop {

/// Whether the environment variable is set to a value.
[[nodiscard]] inline bool environmentSet(const char* variable) {
    const char* value = std::getenv(variable);
    return value != nullptr && *value != '\0';
}

/// Whether DISPLAY or WAYLAND_DISPLAY names a display.
[[nodiscard]] inline bool displayPresent() {
    return environmentSet("DISPLAY") || environmentSet("WAYLAND_DISPLAY");
}

}  // namespace mivora::desktop
