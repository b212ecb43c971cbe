/*
 * Expands one macro list of names, numbers and labels several times, so that the enum ids, the
 * named constants, the entry table and the list of all constants stay in step. A CodeErreur holds
 * only its id and finds its number, label and name by indexing the entry table with it. In the
 * other direction, getError() and fromName() scan the constants in list order. The JSON codec at
 * the end writes all three parts but reads an entry back by its name alone, which stays
 * unambiguous although some numbers occur twice.
 */
#pragma once
// The return codes of the Vitale card-reading library, with the few the Vitale side raises itself.
// The order of the table matters: a lookup by number gives the first entry of that number.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "support/Records.hpp"

// name, code, label
#define MIVORA_CODE_ERREURS(X)                                                                     \
    X(API_NON_ERR, 0, "")                                                                          \
    X(ERR_INCONNUE, 10, "erreur inconnue")                                                         \
    X(ERR_CARTE_ABSENTE, 11, "carte absente")                                                      \
    X(ERR_CARTE, 12, "erreur rendue par la carte")                                                 \
    X(ERR_LECTEUR, 13, "erreur rendue par le lecteur")                                             \
    X(ERR_CARTE_INCONNUE, 15, "")                                                                  \
    X(ERR_CARTE_MUETTE, 17, "carte muette")                                                        \
    X(ERR_LOGICIEL, 18, "erreur logiciel")                                                         \
    X(ERR_GALSS, 20, "erreur du gestionnaire de ressource : GALSS ou PC/SC")                       \
    X(ERR_SESSION_OUVERTE, 21, "session deja ouverte")                                             \
    X(ERR_EXCLUSIVITE, 23, "verrou exclusivite en cours")                                          \
    X(ERR_TIMEOUT, 25, "Temporisation écoulée")                                                    \
    X(ERR_SESSION_INCONNUE, 26, "session inconnue")                                                \
    X(ERR_CPS_RETIREE, 30, "CPS retirée ou changée")                                               \
    X(ERR_VALIDITE_CPS, 36, "CPS ne permettant pas la lecture de carte Vitale")                    \
    X(ERR_CARTE_INCORRECTE, 37, "Données en carte non exploitables")                               \
    X(ERR_CARTE_INVALIDE, 38, "La carte est invalidée")                                            \
    X(ERR_CARTE_BLOQUEE, 39, "carte bloquée")                                                      \
    X(ERR_CARTE_SATUREE, 40, "carte saturée")                                                      \
    X(ERR_PINCODE_INACTIF, 41, "Pin code CPS non actif, contrôle impossible")                      \
    X(ERR_CARTE_TEST, 42, "Types de Carte CPS et Vitale non concordant")                           \
    X(ERR_VERSION_APICPS, 46, "")                                                                  \
    X(ERR_APICPS, 50, "")                                                                          \
    X(ERR_APICPS_NON_CHARGEE, 51, "")                                                              \
    X(ERR_PARAM_NULL, 52, "Le paramètre passé est null")                                           \
    X(ERR_PARAM_ADRESSE, 53, "Le paramètre passé a la même adresse qu'un autre paramètre")         \
    X(ERR_PARAM_VALEUR, 54, "Le paramètre passé a une valeur incorrecte")                          \
    X(ERR_PARAM_TAILLE, 55, "Le paramètre passé n'a pas une taille suffisante")                    \
    X(ERR_CARTE_NON_CONCORDANTE, 110, "La carte du bénéficiaire sélectionné n'est plus présente")  \
    X(ERR_INIT_LIB, 30, "Librairie api_lec introuvable")                                           \
    X(ERR_VERSION_LIB, 31, "Version lib sesam-vitale incorrecte")                                  \
    X(ERR_INIT_FICHIER, 32, "Fichier de configuration introuvable")                                \
    X(ERR_INIT_MODE, 33, "Mode de fonctionnement incorrect dans le fichier de configuration")      \
    X(ERR_INIT_TIMER, 34, "Valeur timer incorrecte dans le fichier de configuration")              \
    X(ERR_INIT_RESSOURCE_VIT, 31,                                                                  \
      "Valeur Ressource_Vitale absente dans le fichier de configuration")                          \
    X(ERR_INIT_RESSOURCE_CPS, 35, "Valeur Ressource_CPS absente dans le fichier de configuration") \
    X(ERR_INIT_FICHIER_CLIENT, 71,                                                                 \
      "Erreur lors de la création ou l'acces au fichier %CLIENTNAME%_api_lec.ini")                 \
    X(ERR_INIT_TABLE, 47, "Table binaire tablebin.lec introuvable")                                \
    X(ERR_VERSION_TABLE, 45, "Problème de version de la table")                                    \
    X(ERR_STRUCTURE_TABLE, 44, "Problème de structure de la table binaire")                        \
    X(ERR_INIT_CSV, 43, "Fichier csv introuvable")                                                 \
    X(ERR_STRUCTURE_CSV, 48, "Problème de structure du fichier csv")                               \
    X(ERR_INIT_HAB, 56, "Fichier tablebin.hab non trouvé")                                         \
    X(ERR_VERSION_HAB, 57, "Version incorrecte")                                                   \
    X(ERR_STRUCTURE_HAB, 58, "Pb structure fichier")                                               \
    X(ERR_INIT_SEDICA, 59, "Fichier sedica.ini non trouvé")                                        \
    X(ERR_TIMER_CTRL, 60, "Timer de contrôle écoulé (Mode Flip-Flop)")                             \
    X(ERR_TIMER_INAC, 61, "Timer d'inactivité écoulé (Mode Flip-Flop)")                            \
    X(ERR_DETECT_AUTO, 70,                                                                         \
      "erreur lors de la detection automatique des cartes dans les lecteurs PC/SC ou Bi-fentes")   \
    X(ERR_DETECT_CRYPTO, 72, "Erreur de détection de la ressource par la crypto")                  \
    X(ERR_CRYPTO, 50, "Erreur retournée par les API Crypto")                                       \
    X(ERR_CRYPTO_NON_CHARGEE, 51, "Fonction Crypto non disponible (API PKCS11 non chargée)")       \
    X(WAR_APICPS_NON_DISPONIBLE, 102, "")                                                          \
    X(WAR_VERSION_APICPS, 103, "")                                                                 \
    X(WAR_DONNEES_ADM, 104, "Seules les données administratives sont retournées")                  \
    X(MODULE_LEC, 1, "module origine de l'erreur logicielle")                                      \
    X(MODULE_GALSS, 2, "module origine de l'erreur logicielle")                                    \
    X(ERR_CARTE_ME1_ME2, 4105, "")                                                                 \
    X(ERR_CARTE_VIERGE, 4106, "")                                                                  \
    X(ERR_CARTE_PLEINE, 4107, "")                                                                  \
    X(ERR_CARTE_COMPAC, 4108, "")                                                                  \
    X(ERR_CARTE_INEXISTANTE, 4109, "")                                                             \
    X(ERR_LEC_NON_DETECT, 4163, "Aucun lecteur PC/SC detecté")                                     \
    X(ERR_LEC_DETECT_CARTE, 4164, "Trop de carte du même type detecté")                            \
    X(ERR_LEC_CARTE_ABS, 4165, "Carte demandée (Vitale ou CPS) absente")

namespace mivora::vitale::model {

/// One entry of the return-code table. Entries compare by identity: ERR_CPS_RETIREE and
/// ERR_INIT_LIB share the number 30 and are different entries.
class CodeErreur {
  public:
// Ids are positions in the list, not return codes: API_NON_ERR is 0 and ERR_INCONNUE is 1,
// although its code is 10. Inserting an entry shifts the ids after it, so an id should not be
// stored outside the program. The one-byte type has room for 256 entries.
#define MIVORA_CODE_ERREUR_ID(name, code, label) name,
    enum class Id : std::uint8_t { MIVORA_CODE_ERREURS(MIVORA_CODE_ERREUR_ID) };
#undef MIVORA_CODE_ERREUR_ID

    constexpr explicit CodeErreur(Id id) : id_(id) {}

// Only declared here, because the class is still incomplete at this point and cannot yet have
// constexpr members of its own type; the definitions follow the class.
#define MIVORA_CODE_ERREUR_CONSTANT(name, code, label) static const CodeErreur name;
    MIVORA_CODE_ERREURS(MIVORA_CODE_ERREUR_CONSTANT)
#undef MIVORA_CODE_ERREUR_CONSTANT

    [[nodiscard]] constexpr Id id() const { return id_; }
    // Not unique: 30, 31, 50 and 51 each belong to two entries, so compare entries, not numbers,
    // to tell them apart.
    [[nodiscard]] constexpr std::int32_t getCode() const { return entry().code; }
    // Empty for some entries, such as API_NON_ERR and ERR_CARTE_INCONNUE, so a caller that shows
    // it needs another text for those. Placeholders come back as they stand, %CLIENTNAME%
    // included.
    [[nodiscard]] constexpr std::string_view getLabel() const { return entry().label; }
    // The view points at a string literal and so stays valid for the whole run, as does the
    // label's.
    [[nodiscard]] constexpr std::string_view getName() const { return entry().name; }

    /// The first entry of the number, or ERR_INCONNUE.
    [[nodiscard]] static constexpr CodeErreur getError(std::int32_t code);
    /// The entry of a name (exact); nothing for a name not in the table.
    [[nodiscard]] static constexpr std::optional<CodeErreur> fromName(std::string_view name);
    /// Every entry, in table order.
    [[nodiscard]] static constexpr std::span<const CodeErreur> values();

    // Compares id_, the only data member, so two entries with the same number remain unequal.
    friend constexpr bool operator==(CodeErreur, CodeErreur) = default;

  private:
    struct Entry {
        std::string_view name;
        std::int32_t code;
        std::string_view label;
    };
// The name is the stringized identifier, so it cannot drift from the constant. Renaming an entry
// also changes the name written to JSON, and fromJson() then refuses documents that carry the old
// one.
#define MIVORA_CODE_ERREUR_ENTRY(name, code, label) Entry{#name, code, label},
    static constexpr Entry kEntries[] = {MIVORA_CODE_ERREURS(MIVORA_CODE_ERREUR_ENTRY)};
#undef MIVORA_CODE_ERREUR_ENTRY

    // The index is not checked: id_ must be one of the enumerators, which holds for the constants
    // but not for an Id cast from an arbitrary number. It works because kEntries and Id are
    // expanded from the same list in the same order.
    [[nodiscard]] constexpr const Entry& entry() const {
        return kEntries[static_cast<std::size_t>(id_)];
    }
    friend struct CodeErreurTable;

    Id id_;
};

// Gives each declared constant its value now that the class is complete. Being inline, the
// definitions can sit in a header included by many sources; being constexpr, they can be used in
// kValues and in compile-time lookups.
#define MIVORA_CODE_ERREUR_DEFINE(name, code, label) \
    inline constexpr CodeErreur CodeErreur::name{CodeErreur::Id::name};
MIVORA_CODE_ERREURS(MIVORA_CODE_ERREUR_DEFINE)
#undef MIVORA_CODE_ERREUR_DEFINE

struct CodeErreurTable {
// Built from the constants, so it has to come after their definitions. It lives in a separate
// struct because an array of CodeErreur needs the complete class.
#define MIVORA_CODE_ERREUR_VALUE(name, code, label) CodeErreur::name,
    static constexpr CodeErreur kValues[] = {MIVORA_CODE_ERREURS(MIVORA_CODE_ERREUR_VALUE)};
#undef MIVORA_CODE_ERREUR_VALUE
    // Stops the build when the list grows or shrinks; adding or removing an entry means updating
    // this count as well.
    static_assert(std::size(kValues) == 65);
};

// The span refers to a static array, so callers may keep it. It is defined only here because
// kValues has to exist first, and the two lookups below depend on it.
constexpr std::span<const CodeErreur> CodeErreur::values() { return CodeErreurTable::kValues; }

// A linear scan that stops at the first match: 31 gives ERR_VERSION_LIB, never
// ERR_INIT_RESSOURCE_VIT, and 50 gives ERR_APICPS, never ERR_CRYPTO. Moving an entry that shares
// its number can therefore change the result.
constexpr CodeErreur CodeErreur::getError(std::int32_t code) {
    for (CodeErreur e : values())
        if (e.getCode() == code) return e;
    // The number asked for is lost here: 99 is not in the table, so the result reports code 10. A
    // caller that needs the original number must keep it.
    return ERR_INCONNUE;
}

// Names are unique, since they are also enumerators, so the order of the scan does not affect the
// result. Case counts, and an empty name matches nothing.
constexpr std::optional<CodeErreur> CodeErreur::fromName(std::string_view name) {
    for (CodeErreur e : values())
        if (e.getName() == name) return e;
    return std::nullopt;
}

}  // namespace mivora::vitale::model

/// An entry travels as {"code", "label", "name"} and prints as its name.
template <>
struct mivora::support::RecordCodec<mivora::vitale::model::CodeErreur> {
    static constexpr bool enabled = true;
    static boost::json::value toJson(const mivora::vitale::model::CodeErreur& e) {
        return boost::json::object{
            {"code", e.getCode()}, {"label", e.getLabel()}, {"name", e.getName()}};
    }
    // Code and label are not looked at, so {"code": 30, "name": "ERR_INIT_LIB"} gives
    // ERR_INIT_LIB, where a lookup by number would give ERR_CPS_RETIREE.
    static mivora::vitale::model::CodeErreur fromJson(const boost::json::value& j) {
        const auto* o = j.if_object();
        const auto* name = o ? o->if_contains("name") : nullptr;
        // A value that is not an object, an absent name, a name that is not a string and an
        // unknown name all end as nullopt, so the single check below covers them.
        auto e = name && name->is_string()
                     ? mivora::vitale::model::CodeErreur::fromName(name->get_string())
                     : std::nullopt;
        // There is no fallback to ERR_INCONNUE as in getError(): an unreadable entry is an error
        // for the reader of the JSON.
        if (!e) throw JsonReadError("expected a return-code object");
        return *e;
    }
    static std::string toText(const mivora::vitale::model::CodeErreur& e) {
        return std::string(e.getName());
    }
};
