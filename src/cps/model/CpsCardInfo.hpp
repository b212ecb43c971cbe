/*
 * Plain data for one card: four optional blocks, a list of activities and the position of the
 * chosen one. The blocks with an OBJECT_NAME carry the name of their card object; activities and
 * their billing part have none. Everything compares by value, and the record lists at the end name
 * the same fields for the record support.
 */
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/Records.hpp"

namespace mivora::cps::model {

/// The decoded contents of one health professional card.
struct CpsCardInfo {
    using Text = std::optional<std::string>;

    struct CpsIdCard {
        static constexpr std::string_view OBJECT_NAME = "CPS_ID_CARD";
        // An absent text differs from an empty one, in comparisons as well.
        Text idEmet, idCarteLog, categorieCarte, dateDebutVal, dateFinVal;
        bool operator==(const CpsIdCard&) const = default;
    };
    struct CpsNamePs {
        static constexpr std::string_view OBJECT_NAME = "CPS_NAME_PS";
        Text codeCivilite, nomPatronymique, nomMarital;
        // Absent and present but empty are two different states here, unlike codesLangues, which
        // can only be empty.
        std::optional<std::vector<std::string>> prenoms;
        Text prenomUsuel;
        bool operator==(const CpsNamePs&) const = default;
    };
    struct CpsLangPs {
        static constexpr std::string_view OBJECT_NAME = "CPS_LANG_PS";
        std::vector<std::string> codesLangues;
        bool operator==(const CpsLangPs&) const = default;
    };
    struct CpsInfoPs {
        static constexpr std::string_view OBJECT_NAME = "CPS_INFO_PS";
        Text typeCartePs, idNatPs, codeProfessionPs, codeProfessionPf, nomExerc, specOrdRpps;
        bool operator==(const CpsInfoPs&) const = default;
    };
    // Billing details of one activity, reached only through CpsActivityPs::facturationInfo.
    struct CpsSitFacturationPs {
        Text lienLogiqueSitPS, idFacturation, infosConventionnelles, agrements,
            autorisationSignature;
        bool operator==(const CpsSitFacturationPs&) const = default;
    };
    struct CpsActivityPs {
        Text modeExerc, statutExerc, tablPharm, noLogSit, structRaisSoc, structIdNat,
            structSecActRpps;
        std::optional<CpsSitFacturationPs> facturationInfo;
        bool operator==(const CpsActivityPs&) const = default;
    };

    // An unset block is not equal to a set block whose texts are all absent.
    std::optional<CpsIdCard> idCard;
    std::optional<CpsNamePs> namePs;
    std::optional<CpsLangPs> langPs;
    std::optional<CpsInfoPs> infoPs;
    // Order matters for equality and for selectedActivity, which is a position in this list. That
    // position starts at 0 even while the list is empty, so check the range before indexing.
    std::vector<CpsActivityPs> activitiesPs;
    /// Position of the chosen activity in activitiesPs, or -1 when none is chosen.
    std::int32_t selectedActivity = 0;

    // Compares the cheap index first and the activities last. It is written by hand, so a new
    // member must be added here too, while the nested structs' defaulted operators pick theirs up.
    bool operator==(const CpsCardInfo& o) const {
        return selectedActivity == o.selectedActivity && idCard == o.idCard && namePs == o.namePs &&
               langPs == o.langPs && infoPs == o.infoPs && activitiesPs == o.activitiesPs;
    }
};

// Each list follows the declaration order of its struct, and a nested struct comes before the one
// that holds it. Keep a list in step when its struct gains a field.
MIVORA_RECORD(CpsCardInfo::CpsIdCard, "CpsCardInfo.CpsIdCard", idEmet, idCarteLog, categorieCarte,
              dateDebutVal, dateFinVal)
MIVORA_RECORD(CpsCardInfo::CpsNamePs, "CpsCardInfo.CpsNamePs", codeCivilite, nomPatronymique,
              nomMarital, prenoms, prenomUsuel)
MIVORA_RECORD(CpsCardInfo::CpsLangPs, "CpsCardInfo.CpsLangPs", codesLangues)
MIVORA_RECORD(CpsCardInfo::CpsInfoPs, "CpsCardInfo.CpsInfoPs", typeCartePs, idNatPs,
              codeProfessionPs, codeProfessionPf, nomExerc, specOrdRpps)
MIVORA_RECORD(CpsCardInfo::CpsSitFacturationPs, "CpsCardInfo.CpsSitFacturationPs", lienLogiqueSitPS,
              idFacturation, infosConventionnelles, agrements, autorisationSignature)
MIVORA_RECORD(CpsCardInfo::CpsActivityPs, "CpsCardInfo.CpsActivityPs", modeExerc, statutExerc,
              tablPharm, noLogSit, structRaisSoc, structIdNat, structSecActRpps, facturationInfo)
MIVORA_RECORD(CpsCardInfo, "CpsCardInfo", idCard, namePs, langPs, infoPs, activitiesPs,
              selectedActivity)

}  // namespace mivora::cps::model
