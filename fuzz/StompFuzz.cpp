// The STOMP decoder: the same bytes decode to the same frames, heart-beats and fault whether
// they come whole, byte by byte or in chunks (sizes drawn from the input). The frame bound is
// drawn too, so that frames that outgrow it are tried.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Quiet.hpp"
#include "agent/link/StompFrame.hpp"

using mivora::agent::link::StompDecoder;
using mivora::agent::link::StompFrame;
using mivora::agent::link::StompProtocolError;

namespace {
struct Outcome {
    std::vector<StompFrame> frames;
    std::size_t heartbeats = 0;
    std::optional<std::string> fault;

    bool operator==(const Outcome& o) const {
        // The fault's wording may tell how far the frame came; that it came is what counts.
        if (frames.size() != o.frames.size() || heartbeats != o.heartbeats ||
            fault.has_value() != o.fault.has_value())
            return false;
        for (std::size_t i = 0; i < frames.size(); ++i)
            if (frames[i].command != o.frames[i].command ||
                frames[i].headers != o.frames[i].headers || frames[i].body != o.frames[i].body)
                return false;
        return true;
    }
};

/// Decodes `bytes` fed in pieces of `chunk(i)` bytes, taking every frame after each piece.
template <class Chunk>
Outcome decode(std::string_view bytes, std::size_t maxFrameBytes, Chunk chunk) {
    Outcome out;
    StompDecoder decoder(maxFrameBytes);
    try {
        for (std::size_t at = 0, i = 0; at < bytes.size(); ++i) {
            const std::size_t n = std::min(chunk(i), bytes.size() - at);
            decoder.feed(bytes.substr(at, n));
            at += n;
            while (auto frame = decoder.next()) out.frames.push_back(std::move(*frame));
            out.heartbeats += decoder.takeHeartbeats();
        }
    } catch (const StompProtocolError& e) {
        out.fault = e.what();
        out.heartbeats += decoder.takeHeartbeats();
    }
    return out;
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    mivora::fuzz::silenceLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // First byte: the frame bound (small ones reach the limit); second: the chunks' seed.
    const std::size_t maxFrameBytes =
        data[0] < 16 ? StompDecoder::kDefaultMaxFrameBytes : std::size_t{data[0]} * 4;
    const std::uint8_t seed = data[1];
    const std::string_view bytes(reinterpret_cast<const char*>(data + 2), size - 2);

    const auto whole = decode(bytes, maxFrameBytes, [&](std::size_t) { return bytes.size(); });
    const auto bytewise = decode(bytes, maxFrameBytes, [](std::size_t) { return std::size_t{1}; });
    const auto chunked = decode(bytes, maxFrameBytes, [&](std::size_t i) {
        return 1 + (std::size_t{seed} * 31 + i * 17) % 23;
    });
    for (const auto* split : {&bytewise, &chunked})
        if (!(*split == whole)) {
            std::fprintf(stderr, "whole: %zu frames, %zu heart-beats, fault [%s]\n",
                         whole.frames.size(), whole.heartbeats,
                         whole.fault.value_or("none").c_str());
            std::fprintf(stderr, "split: %zu frames, %zu heart-beats, fault [%s]\n",
                         split->frames.size(), split->heartbeats,
                         split->fault.value_or("none").c_str());
            mivora::fuzz::fail(split == &bytewise ? "whole and byte-by-byte decoding differ"
                                                  : "whole and chunked decoding differ");
        }
    return 0;
}
