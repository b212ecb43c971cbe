#pragma once
// The one place where the agent enters the reading library. Every call holds one process-wide
// lock, hands the library zero-filled areas (with slack where the library is not told their size)
// and copies back no more than an area holds, whatever size the library reports.
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "vitale/internal/ApiLecLibrary.hpp"
#include "vitale/internal/IApiLec.hpp"

namespace mivora::vitale::internal {

class JNApiLec final : public IApiLec {
  public:
    using Binder = std::function<std::shared_ptr<ApiLecLibrary>()>;

    /// The library is bound by `binder` at the first call, and again at the next call after a
    /// failed binding.
    explicit JNApiLec(Binder binder);
    /// Binds the library of a configured path (absent or empty: the system's default).
    explicit JNApiLec(std::optional<std::string> libFilePath);

    std::int16_t Lec_ListeLecteurs(const Text& repertoire, Readers& lecteurs,
                                   std::int32_t& nbLecteurs, std::int32_t& codeErreur) override;
    std::int16_t Lec_InitLecteurs(const Text& repertoire,
                                  const std::optional<model::CardReaderInfo>& lecteurVitale,
                                  const std::optional<model::CardReaderInfo>& lecteurCps,
                                  std::int32_t& codeErreur) override;
    std::int16_t Lec_InformationsAPI(const Text& repertoire, std::int32_t& taille, ByteArray& xml,
                                     std::int32_t& codeErreur) override;
    std::int16_t Lec_OuvertureSessionCPS(const Text& repertoire, const Text& appliAppelante,
                                         std::int32_t& session, std::int32_t& codeErreur) override;
    std::int16_t Lec_OuvertureSessionVitale(const Text& repertoire, const Text& appliAppelante,
                                            std::int32_t& session,
                                            std::int32_t& codeErreur) override;
    std::int16_t Lec_IntroductionMstCPS(std::int32_t session, std::int32_t tempAttente,
                                        ByteArray& codeCivilite, ByteArray& nomPatronymique,
                                        std::int32_t& etatCarte, std::int32_t& codeErreur) override;
    std::int16_t Lec_ControleCPS(std::int32_t session, const Text& pin, ByteArray& finValidite,
                                 ByteArray& zone2, ByteArray& typeCarte, ByteArray& nbCodeIncorrect,
                                 ByteArray& zone5, std::int32_t& codeErreur) override;
    std::int16_t Lec_IntroductionMstVitale(std::int32_t session, std::int32_t tempAttente,
                                           std::int32_t& etatCarte,
                                           std::int32_t& codeErreur) override;
    std::int16_t Lec_LectureVitale(std::int32_t sessionVitale, std::int32_t sessionCps,
                                   ByteArray& xml, std::int32_t& taille,
                                   std::int32_t& codeErreur) override;
    std::int16_t Lec_LectureVitaleDonneesIdentification(std::int32_t sessionVitale, ByteArray& xml,
                                                        std::int32_t& taille,
                                                        std::int32_t& codeErreur) override;
    std::int16_t Lec_Dictionnaire(const Text& repertoire, std::int32_t table, const Text& code,
                                  const Text& code2, ByteArray& libelle, std::int32_t& taille,
                                  std::int32_t& codeErreur) override;
    std::int16_t Lec_FermetureSessionCPS(std::int32_t session, std::int32_t& codeErreur) override;
    std::int16_t Lec_FermetureSessionVitale(std::int32_t session,
                                            std::int32_t& codeErreur) override;

    /// The module folder as the library receives it: absent as empty, otherwise ending with the
    /// system's separator.
    [[nodiscard]] static std::string normaliseDirectory(const Text& repertoire);
    /// The search folders registered so far, as (library short name, folder).
    [[nodiscard]] static std::set<std::pair<std::string, std::string>> searchFolders();
    /// The library's result reduced to its low 16 bits, read as signed.
    [[nodiscard]] static constexpr std::int16_t toResult(long native) {
        return static_cast<std::int16_t>(
            static_cast<std::uint16_t>(static_cast<unsigned long>(native) & 0xFFFFu));
    }

  private:
    ApiLecLibrary& instance();
    /// The folder in the library's code page, registered as a search folder; null when it cannot
    /// be written there.
    const char* directory(const Text& repertoire);

    Binder binder_;
    std::shared_ptr<ApiLecLibrary> instance_;
    std::string shortName_;
    std::string lastDirectory_;
    Text lastRepertoire_;
    bool directoryKnown_ = false;
    std::optional<std::string> nativeDirectory_;
};

/// Builds the call layer of the library at a configured path.
class FabriqueAccesApiLec {
  public:
    static constexpr std::int32_t TYPE_ACCES_JNA = 1;

    /// A call layer bound at its first call; any type but TYPE_ACCES_JNA is an invalid argument.
    static std::shared_ptr<IApiLec> getAccesApiLec(std::int32_t type,
                                                   std::optional<std::string> libFilePath);
};

}  // namespace mivora::vitale::internal
