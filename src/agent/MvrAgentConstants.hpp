#pragma once
#include <initializer_list>
#include <string>
#include <string_view>

namespace mivora::agent {

/// Builds STOMP destinations from their parts.
struct MvrAgentConstants {
    /// The parts joined with "/", nothing at either end, nothing escaped.
    static std::string relativePath(std::initializer_list<std::string_view> parts) {
        std::string s;
        bool first = true;
        for (auto p : parts) {
            if (!first) s += '/';
            first = false;
            s += p;
        }
        return s;
    }
    /// "/" followed by the joined parts.
    static std::string path(std::initializer_list<std::string_view> parts) {
        return "/" + relativePath(parts);
    }
};

}  // namespace mivora::agent
