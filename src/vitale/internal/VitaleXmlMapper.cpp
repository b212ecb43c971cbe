#include "vitale/internal/VitaleXmlMapper.hpp"

namespace mivora::vitale::internal {

namespace {
/// A card document's texts are trimmed, and elements that name no member skipped.
constexpr support::XmlReadOptions kCardOptions{.trimText = true, .ignoreUnknown = true};
}  // namespace

model::data::TAsnDonneesVitale VitaleXmlMapper::readValue(
    std::span<const std::uint8_t> bytes) const {
    return support::readXmlDocument<model::data::TAsnDonneesVitale>(bytes, kCardOptions);
}

model::InformationAPI VitaleXmlMapper::readInformationAPI(std::string_view text) {
    return support::readXmlDocument<model::InformationAPI>(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
        {.keepBlankText = true}, /*assumeUtf8=*/true);
}

}  // namespace mivora::vitale::internal
