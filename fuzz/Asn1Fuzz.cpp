// The card-object reader: any input gives a map (possibly empty) without a crash, a leak or
// undefined behaviour, and the views of every entry are safe to take.
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "Quiet.hpp"
#include "cps/asn1/ASN1Decoder.hpp"

using mivora::cps::asn1::ASN1Decoder;

namespace {
void visit(const ASN1Decoder::Map& map) {
    for (const auto& [tag, entry] : map) {
        (void)entry.getHex();
        (void)entry.getChars();
        try {
            (void)entry.getDeci();
        } catch (const std::invalid_argument&) {
        }
        visit(entry.sons);
    }
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    mivora::fuzz::silenceLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    visit(ASN1Decoder::read(std::span<const std::uint8_t>(data, size)));
    return 0;
}
