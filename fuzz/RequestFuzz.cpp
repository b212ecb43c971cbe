// The backend request reader, as the link reads a command (the PIN's memory wiped): whatever
// Boost.JSON's own parse refuses is refused; what it parses reads as the same request, or fails
// with the same fault, as the plain reader of the parsed value (numbers read exactly); and
// neither the text form nor the JSON of a request shows its PIN.
#include <boost/json.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Quiet.hpp"
#include "agent/model/MvrAgentRequest.hpp"
#include "support/JsonParse.hpp"

using mivora::agent::model::MvrAgentRequest;
using mivora::fuzz::require;
namespace support = mivora::support;

namespace {
struct Read {
    std::optional<MvrAgentRequest> request;
    std::string fault;
};

template <class F>
Read attempt(F read) {
    Read r;
    try {
        r.request = read();
    } catch (const support::JsonReadError& e) {
        r.fault = e.what();
    }
    return r;
}

std::string pinOf(const MvrAgentRequest& r) {
    return r.pin ? std::string(r.pin->view()) : std::string("<none>");
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    mivora::fuzz::silenceLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto lenient =
        attempt([&] { return support::fromSecretJsonText<MvrAgentRequest>(text); });

    boost::system::error_code ec;
    (void)boost::json::parse(text, ec);
    if (ec) {
        require(!lenient.request, "a text Boost.JSON refuses was read");
        return 0;
    }
    // The same parse as the lenient reader's (numbers read exactly), in plain memory.
    const auto parsed = support::parseJson(text, ec);
    require(!ec, "a text Boost.JSON parses was refused");
    const auto plain = attempt([&] { return support::fromJson<MvrAgentRequest>(parsed); });
    require(lenient.fault == plain.fault, "the two readers fail differently");
    if (!lenient.request) return 0;
    const auto& request = *lenient.request;
    require(requestText(request) == requestText(*plain.request) &&
                pinOf(request) == pinOf(*plain.request),
            "the two readers read different requests");

    if (request.pin) {
        auto other = support::fromJson<MvrAgentRequest>(parsed);
        other.pin.emplace("another PIN");
        require(requestText(other) == requestText(request), "the text form shows the PIN");
        require(support::toJsonText(other) == support::toJsonText(request),
                "the JSON shows the PIN");
    }
    return 0;
}
