#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/Records.hpp"
#include "vitale/model/CardType.hpp"
#include "vitale/model/data/Dictionnaire.hpp"

namespace mivora::vitale::model {

/// The states of a CPS card, decoded from the library's state number.
enum class EtatCarte {
    CPS_ABSENTE,
    CPS_BLOQUEE,
    CPS_CODE_ACTIF,
    CPS_CODE_INACTIF,
    CPS_HORSVALIDITE,
    CPS_IDENTINCORRECT,
    CPS_NONAUTORISEE,
    CPS_DETEST,
};
BOOST_DESCRIBE_ENUM(EtatCarte, CPS_ABSENTE, CPS_BLOQUEE, CPS_CODE_ACTIF, CPS_CODE_INACTIF,
                    CPS_HORSVALIDITE, CPS_IDENTINCORRECT, CPS_NONAUTORISEE, CPS_DETEST)

/// The CPS card as the Vitale library reports it (not the CPS side's card record).
struct CardCpsInfo {
    using EtatCarte = model::EtatCarte;

    /// Bits of the state number, one per flag; the code flag set means the code is active.
    struct EtatBits {
        static constexpr std::int32_t ABSENTE = 0x01;
        static constexpr std::int32_t BLOQUEE = 0x02;
        static constexpr std::int32_t CODE_ACTIF = 0x04;
        static constexpr std::int32_t HORSVALIDITE = 0x08;
        static constexpr std::int32_t IDENTINCORRECT = 0x10;
        static constexpr std::int32_t NONAUTORISEE = 0x20;
        static constexpr std::int32_t DETEST = 0x40;
    };

    std::optional<std::string> codeCivilite;
    std::optional<std::string> codeCiviliteLibelle;
    std::optional<std::string> nomPatronymique;
    std::optional<std::vector<EtatCarte>> etatsCarte;
    std::optional<CardType> typeCarte;
    std::optional<std::int32_t> nbCodeIncorrect;
    std::optional<std::string> finValidite;

    static constexpr std::array dictionnaire = {
        data::DictionnaireMark{"codeCiviliteLibelle", data::Dictionnaire::Table::TABLE_CIVILITE}};

    bool operator==(const CardCpsInfo&) const = default;

    /// "00" CPS, "01" CPE, "02" CPF, "03" CDE; anything else nothing.
    [[nodiscard]] static std::optional<CardType> getTypeCarte(
        const std::optional<std::string>& code);
    /// The states in declaration order, always exactly one of the two code states.
    [[nodiscard]] static std::vector<EtatCarte> getEtats(std::int32_t state);
};
MIVORA_RECORD(CardCpsInfo, "CardCpsInfo", codeCivilite, codeCiviliteLibelle, nomPatronymique,
              etatsCarte, typeCarte, nbCodeIncorrect, finValidite)

}  // namespace mivora::vitale::model
