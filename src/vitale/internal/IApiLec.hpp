/*
 * Separates the facade from the way the library is reached: getDictionnaireLibelle, for one, knows
 * only this interface, which JNApiLec implements over the loaded library. Data comes back through
 * the reference arguments, while the return value tells the outcome. The openings give the session
 * numbers that the introductions, the CPS control, the card reads and the closings take, so an
 * opening comes first.
 */
#pragma once
// The Vitale card-reading library as the facade calls it: one operation per library function,
// each returning the library's result as a signed 16-bit number. Integer references are the
// caller's own integers, read and written in place by the library.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "vitale/internal/ByteArray.hpp"
#include "vitale/internal/InfosLecteur.hpp"
#include "vitale/model/CardReaderInfo.hpp"

namespace mivora::vitale::internal {

using Text = std::optional<std::string>;
using Readers = std::array<InfosLecteur, 4>;

class IApiLec {
  public:
    virtual ~IApiLec() = default;

    // With JNApiLec, `nbLecteurs` comes back as at most 4, the size of `lecteurs`, however many
    // readers the library reports.
    virtual std::int16_t Lec_ListeLecteurs(const Text& repertoire, Readers& lecteurs,
                                           std::int32_t& nbLecteurs, std::int32_t& codeErreur) = 0;
    /// The readers go back to the library as the bytes it named them with.
    virtual std::int16_t Lec_InitLecteurs(const Text& repertoire,
                                          const std::optional<model::CardReaderInfo>& lecteurVitale,
                                          const std::optional<model::CardReaderInfo>& lecteurCps,
                                          std::int32_t& codeErreur) = 0;
    // The caller sizes `xml` beforehand, as JNApiLec throws on an empty holder; it comes back
    // resized to the bytes taken, whose number is in `taille`.
    virtual std::int16_t Lec_InformationsAPI(const Text& repertoire, std::int32_t& taille,
                                             ByteArray& xml, std::int32_t& codeErreur) = 0;
    // A text that cannot be written in the library's code page gives -1 and leaves `session`
    // untouched.
    virtual std::int16_t Lec_OuvertureSessionCPS(const Text& repertoire, const Text& appliAppelante,
                                                 std::int32_t& session,
                                                 std::int32_t& codeErreur) = 0;
    virtual std::int16_t Lec_OuvertureSessionVitale(const Text& repertoire,
                                                    const Text& appliAppelante,
                                                    std::int32_t& session,
                                                    std::int32_t& codeErreur) = 0;
    virtual std::int16_t Lec_IntroductionMstCPS(std::int32_t session, std::int32_t tempAttente,
                                                ByteArray& codeCivilite, ByteArray& nomPatronymique,
                                                std::int32_t& etatCarte,
                                                std::int32_t& codeErreur) = 0;
    // An absent `pin` throws std::invalid_argument in JNApiLec instead of giving a result code.
    virtual std::int16_t Lec_ControleCPS(std::int32_t session, const Text& pin,
                                         ByteArray& finValidite, ByteArray& zone2,
                                         ByteArray& typeCarte, ByteArray& nbCodeIncorrect,
                                         ByteArray& zone5, std::int32_t& codeErreur) = 0;
    virtual std::int16_t Lec_IntroductionMstVitale(std::int32_t session, std::int32_t tempAttente,
                                                   std::int32_t& etatCarte,
                                                   std::int32_t& codeErreur) = 0;
    // The Vitale session comes first. Both are plain integers, so swapping them would compile
    // unnoticed.
    virtual std::int16_t Lec_LectureVitale(std::int32_t sessionVitale, std::int32_t sessionCps,
                                           ByteArray& xml, std::int32_t& taille,
                                           std::int32_t& codeErreur) = 0;
    virtual std::int16_t Lec_LectureVitaleDonneesIdentification(std::int32_t sessionVitale,
                                                                ByteArray& xml,
                                                                std::int32_t& taille,
                                                                std::int32_t& codeErreur) = 0;
    // Both codes must be present, though the second may be empty. The label comes back as raw
    // bytes, which the caller decodes.
    virtual std::int16_t Lec_Dictionnaire(const Text& repertoire, std::int32_t table,
                                          const Text& code, const Text& code2, ByteArray& libelle,
                                          std::int32_t& taille, std::int32_t& codeErreur) = 0;
    virtual std::int16_t Lec_FermetureSessionCPS(std::int32_t session,
                                                 std::int32_t& codeErreur) = 0;
    virtual std::int16_t Lec_FermetureSessionVitale(std::int32_t session,
                                                    std::int32_t& codeErreur) = 0;
};

}  // namespace mivora::vitale::internal
