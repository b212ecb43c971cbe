/*
 * Holds a person's identity as optional members and gives readers a birth record even where only
 * dateNaissance is filled. getNaissance makes that choice, shown applies it when a member is read
 * through its descriptor, and presented builds a whole copy through support::shownCopy. Equality
 * compares those presented copies rather than the stored members.
 */
#pragma once
// The identity of a beneficiary. Without a stored birth record, one is derived from
// `dateNaissance` by its length (8 characters: `date`, 6: `dateEnCarte`).
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/Records.hpp"
#include "vitale/model/data/Dictionnaire.hpp"
#include "vitale/model/data/TAsnAdresse.hpp"

namespace mivora::vitale::model::data {

/// The birth date, placed by its length.
struct Naissance {
    std::optional<std::string> date;
    std::optional<std::string> dateEnCarte;

    static constexpr bool jsonOmitAbsent = true;
    bool operator==(const Naissance&) const = default;
};
MIVORA_RECORD(Naissance, "TAsnIdentification.Naissance", date, dateEnCarte)

struct TAsnIdentification {
    std::optional<std::string> nomUsuel;
    std::optional<std::string> nomPatronymique;
    std::optional<std::string> prenomUsuel;
    std::optional<Naissance> naissance;
    std::optional<std::string> nir;
    std::optional<TAsnAdresse> adresse;
    std::optional<std::string> rangDeNaissance;
    std::optional<std::string> nirCertifie;
    std::optional<std::string> dateCertification;
    std::optional<std::string> dateNaissance;

    static constexpr bool jsonOmitAbsent = true;
    // A stored record wins, even if its own two fields are absent. Otherwise "01021980" goes to
    // date and "800201" to dateEnCarte, while a text of 7 characters gives a record that is
    // present but has both fields absent.
    [[nodiscard]] std::optional<Naissance> getNaissance() const {
        // With neither source, naissance is itself absent here and the caller gets nullopt.
        if (naissance || !dateNaissance) return naissance;
        Naissance derived;
        if (dateNaissance->size() == 8) derived.date = dateNaissance;
        if (dateNaissance->size() == 6) derived.dateEnCarte = dateNaissance;
        return derived;
    }

    /// A member as its readers see it.
    template <class D>
    [[nodiscard]] decltype(auto) shown(D d) const {
        // Decided at compile time because the branches return different kinds: the birth record by
        // value, another member as a reference into this object, valid only as long as the object
        // is.
        if constexpr (std::string_view(D::name) == "naissance")
            return getNaissance();
        else
            return (this->*d.pointer);
    }

    /// The record as its readers show it.
    [[nodiscard]] TAsnIdentification presented() const;

    bool operator==(const TAsnIdentification& o) const;
};
MIVORA_RECORD(TAsnIdentification, "TAsnIdentification", nomUsuel, nomPatronymique, prenomUsuel,
              naissance, nir, adresse, rangDeNaissance, nirCertifie, dateCertification,
              dateNaissance)

inline TAsnIdentification TAsnIdentification::presented() const {
    return support::shownCopy(*this);
}

// Both sides are presented first, so a birth record derived from dateNaissance matches the same
// one stored; a defaulted comparison would tell them apart.
inline bool TAsnIdentification::operator==(const TAsnIdentification& o) const {
    return support::membersEqual(presented(), o.presented());
}

}  // namespace mivora::vitale::model::data
