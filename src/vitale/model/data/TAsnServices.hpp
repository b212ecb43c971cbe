/*
 * Keeps a service type, its label and the associated services as optional texts; the label is
 * marked for TABLE_SERVMUTAMC.
 */
#pragma once
// A mutual or complementary service.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "support/Records.hpp"
#include "vitale/model/data/Dictionnaire.hpp"

namespace mivora::vitale::model::data {

struct TAsnServices {
    std::optional<std::string> typeService;
    std::optional<std::string> typeServiceLibelle;
    // A single text in spite of the plural; this record does not split it.
    std::optional<std::string> servicesAssocies;

    static constexpr bool jsonOmitAbsent = true;

    static constexpr std::array dictionnaire = {
        DictionnaireMark{"typeServiceLibelle", Dictionnaire::Table::TABLE_SERVMUTAMC}};

    bool operator==(const TAsnServices&) const = default;
};
MIVORA_RECORD(TAsnServices, "TAsnServices", typeService, typeServiceLibelle, servicesAssocies)

}  // namespace mivora::vitale::model::data
