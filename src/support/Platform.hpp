#pragma once
// The facts about the running system that library defaults and paths depend on.
#include <optional>
#include <string>
#include <string_view>

namespace mivora::support {

struct Platform {
    /// The system's name as the platform reports it ("Linux", "Windows 11", "Mac OS X").
    std::string osName;
    /// A 32-bit data model.
    bool is32Bit = false;

    /// This process's system (detected once).
    [[nodiscard]] static const Platform& current();

    // Tests on the name, without regard to case, as the platform's own checks make them.
    [[nodiscard]] bool isWindows() const;
    [[nodiscard]] bool isLinux() const;
    /// "Mac OS X" and later names.
    [[nodiscard]] bool isMacOSX() const;
    /// An older Mac system: "mac" in the name, but not "mac os x".
    [[nodiscard]] bool isMac() const;

    /// The shared-library extension without its dot: "dll", "dylib" or "so".
    [[nodiscard]] std::string libExtension() const;
    /// The path separator of the system: '\\' on Windows, '/' elsewhere.
    [[nodiscard]] char separator() const;
};

}  // namespace mivora::support
