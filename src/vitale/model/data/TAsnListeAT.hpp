/*
 * Uses named optional slots rather than a vector, so at2 can be absent while at3 is present.
 */
#pragma once
// Up to three work-accident entries, in three fixed members.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "support/Records.hpp"
#include "vitale/model/data/Dictionnaire.hpp"
#include "vitale/model/data/TAsnAT.hpp"

namespace mivora::vitale::model::data {

struct TAsnListeAT {
    std::optional<TAsnAT> at1;
    std::optional<TAsnAT> at2;
    std::optional<TAsnAT> at3;

    static constexpr bool jsonOmitAbsent = true;

    // Compares slot by slot: the same entry in at1 and in at2 gives two unequal lists.
    bool operator==(const TAsnListeAT&) const = default;
};
MIVORA_RECORD(TAsnListeAT, "TAsnListeAT", at1, at2, at3)

}  // namespace mivora::vitale::model::data
