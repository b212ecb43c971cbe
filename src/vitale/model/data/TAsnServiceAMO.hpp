/*
 * Describes one service by code, label and period. The label is a separate field marked for
 * TABLE_SERVAMO, so a code can be present while its label is absent.
 */
#pragma once
// A compulsory-insurance service or exemption.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "support/Records.hpp"
#include "vitale/model/data/Dictionnaire.hpp"
#include "vitale/model/data/TAsnPeriode.hpp"

namespace mivora::vitale::model::data {

struct TAsnServiceAMO {
    std::optional<std::string> codeService;
    std::optional<std::string> codeServiceLibelle;
    // A nested record that brings its own label, marked for TABLE_DROIT.
    std::optional<TAsnPeriode> periodeService;

    static constexpr bool jsonOmitAbsent = true;

    static constexpr std::array dictionnaire = {
        DictionnaireMark{"codeServiceLibelle", Dictionnaire::Table::TABLE_SERVAMO}};

    bool operator==(const TAsnServiceAMO&) const = default;
};
MIVORA_RECORD(TAsnServiceAMO, "TAsnServiceAMO", codeService, codeServiceLibelle, periodeService)

}  // namespace mivora::vitale::model::data
