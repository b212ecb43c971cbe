#pragma once
// What every fuzz target shares: the agent's log silenced (a refused input is logged, and a
// fuzzer tries millions), and a broken property ends the run as a crash with its reason.
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "support/Log.hpp"

namespace mivora::fuzz {

inline void silenceLog() { support::log().set_level(spdlog::level::off); }

/// Fails the input: libFuzzer keeps it as a crash, and the replay reports it.
[[noreturn]] inline void fail(std::string_view why) {
    std::fprintf(stderr, "fuzz property broken: %.*s\n", static_cast<int>(why.size()), why.data());
    std::abort();
}

inline void require(bool holds, std::string_view why) {
    if (!holds) fail(why);
}

}  // namespace mivora::fuzz
