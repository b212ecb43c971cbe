#pragma once
#include <optional>

#include "support/Records.hpp"
#include "vitale/model/data/TAsnDonneesVitale.hpp"

namespace mivora::vitale::model {

/// One card read: the card-data tree, labels filled.
struct CardVitaleInfo {
    std::optional<data::TAsnDonneesVitale> data;

    bool operator==(const CardVitaleInfo&) const = default;
};
MIVORA_RECORD(CardVitaleInfo, "CardVitaleInfo", data)

}  // namespace mivora::vitale::model
