#pragma once
#include <string_view>

namespace mivora::agent {

/// What the build writes into the program; its version is the one the agent shows.
struct BuildInfo {
    std::string_view group;
    std::string_view artifact;
    std::string_view name;
    std::string_view time;
    std::string_view version;
};

[[nodiscard]] const BuildInfo& buildInfo();

}  // namespace mivora::agent
