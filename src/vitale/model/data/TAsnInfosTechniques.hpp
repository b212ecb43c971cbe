/*
 * Carries the card's technical texts, each possibly absent, beside a test-card flag that has a
 * definite value from construction on.
 */
#pragma once
// Technical data of the card; `carteDeTest` is always written.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "support/Records.hpp"
#include "vitale/model/data/Dictionnaire.hpp"

namespace mivora::vitale::model::data {

struct TAsnInfosTechniques {
    std::optional<std::string> finValidite;
    std::optional<std::string> numSerie;
    std::optional<std::string> accesCompl;
    // A plain bool, not an optional: a flag that was not set cannot be told from one set to false.
    bool carteDeTest = false;

    static constexpr bool jsonOmitAbsent = true;

    bool operator==(const TAsnInfosTechniques&) const = default;
};
MIVORA_RECORD(TAsnInfosTechniques, "TAsnInfosTechniques", finValidite, numSerie, accesCompl,
              carteDeTest)

}  // namespace mivora::vitale::model::data
