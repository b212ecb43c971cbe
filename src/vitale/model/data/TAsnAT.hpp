/*
 * Plain value record of three texts, each of which may be absent on its own.
 */
#pragma once
// One work-accident entry.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "support/Records.hpp"
#include "vitale/model/data/Dictionnaire.hpp"

namespace mivora::vitale::model::data {

struct TAsnAT {
    std::optional<std::string> orgGestion;
    std::optional<std::string> codeBudget;
    std::optional<std::string> identifiant;

    static constexpr bool jsonOmitAbsent = true;

    // Two absent members are equal, but an absent one differs from an empty string.
    bool operator==(const TAsnAT&) const = default;
};
MIVORA_RECORD(TAsnAT, "TAsnAT", orgGestion, codeBudget, identifiant)

}  // namespace mivora::vitale::model::data
