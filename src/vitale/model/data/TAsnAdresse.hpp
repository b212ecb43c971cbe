/*
 * Keeps five address lines as separate optional texts, so a gap survives: ligne2 can be absent
 * between a filled ligne1 and ligne3.
 */
#pragma once
// A postal address as the card holds it.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "support/Records.hpp"
#include "vitale/model/data/Dictionnaire.hpp"

namespace mivora::vitale::model::data {

struct TAsnAdresse {
    std::optional<std::string> ligne1;
    std::optional<std::string> ligne2;
    std::optional<std::string> ligne3;
    std::optional<std::string> ligne4;
    std::optional<std::string> ligne5;

    static constexpr bool jsonOmitAbsent = true;

    // Compares line by line in place, so the same text in ligne1 and in ligne2 makes two different
    // addresses.
    bool operator==(const TAsnAdresse&) const = default;
};
MIVORA_RECORD(TAsnAdresse, "TAsnAdresse", ligne1, ligne2, ligne3, ligne4, ligne5)

}  // namespace mivora::vitale::model::data
