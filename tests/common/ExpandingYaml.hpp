#pragma once
// YAML texts of a few hundred bytes whose aliases expand far beyond them.
#include <string>

namespace testing_support {

/// Anchors `levels` deep, each naming the one before it `width` times: width^levels keys.
inline std::string aliasLaughs(int levels, int width = 10) {
    std::string yaml = "a0: &a0 [";
    for (int i = 0; i < width; ++i) yaml += i ? ", x" : "x";
    yaml += "]\n";
    for (int level = 1; level < levels; ++level) {
        const auto name = "a" + std::to_string(level);
        const auto before = "*a" + std::to_string(level - 1);
        yaml += name + ": &" + name + " [";
        for (int i = 0; i < width; ++i) yaml += (i ? ", " : "") + before;
        yaml += "]\n";
    }
    return yaml;
}

/// c_i: &c_i [*c_(i-1)], `links` times: aliases within aliases.
inline std::string aliasChain(int links) {
    std::string yaml = "c_0: &c_0 [x]\n";
    for (int i = 1; i < links; ++i) {
        const auto name = "c_" + std::to_string(i);
        yaml += name + ": &" + name + " [*c_" + std::to_string(i - 1) + "]\n";
    }
    return yaml;
}

}  // namespace testing_support
