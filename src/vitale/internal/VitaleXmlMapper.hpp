#pragma once
#include <cstdint>
#include <span>
#include <string_view>

#include "support/XmlMapping.hpp"
#include "vitale/model/InformationAPI.hpp"
#include "vitale/model/data/TAsnDonneesVitale.hpp"

namespace mivora::vitale::internal {

/// Reads the library's documents into records; failures are support::XmlReadError.
class VitaleXmlMapper {
  public:
    /// A card document, whatever its root's name, into a new tree: texts trimmed, elements that
    /// name no member skipped.
    [[nodiscard]] model::data::TAsnDonneesVitale readValue(
        std::span<const std::uint8_t> bytes) const;

    /// The library's information document, already decoded to text: texts as they stand, and any
    /// element the record has no member for refused.
    [[nodiscard]] static model::InformationAPI readInformationAPI(std::string_view text);
};

}  // namespace mivora::vitale::internal
