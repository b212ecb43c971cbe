#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vitale/DialogProvider.hpp"
#include "vitale/ReadMode.hpp"
#include "vitale/VitaleFacade.hpp"
#include "vitale/VitaleFacadeOptions.hpp"
#include "vitale/WrappedPinProvider.hpp"
#include "vitale/model/Acknowledge.hpp"
#include "vitale/model/CardCpsInfo.hpp"

namespace mivora::vitale {

namespace internal {
class IApiLec;
}

/// The Vitale facade over the card-reading library. It holds no lock across library calls (each
/// call takes the call layer's process-wide lock); its own state is guarded so that close and
/// the diagnosis may run beside a command.
class VitaleFacadeImpl final : public VitaleFacade {
  public:
    /// `api` is the call layer of the library the facade reads through.
    VitaleFacadeImpl(std::shared_ptr<internal::IApiLec> api,
                     std::shared_ptr<DialogProvider> dialogProvider,
                     VitaleFacadeOptions options = {});
    ~VitaleFacadeImpl() override;
    VitaleFacadeImpl(const VitaleFacadeImpl&) = delete;
    VitaleFacadeImpl& operator=(const VitaleFacadeImpl&) = delete;

    /// The files the start-up uses, as configured (empty: the default).
    struct LibraryFiles {
        std::string libFilePath;
        std::string iniFilePath;
        std::string cryptoFilePath;
    };
    /// Start-up: paths, CPS module, library, its files and version. Throws VitaleException.
    model::InformationAPI init(const LibraryFiles& files);

    void close() override;
    model::Acknowledge getAvailableReaders() override;
    DialogProvider& getDialogProvider() override;
    model::InformationAPI getInformationsAPI() override;
    model::Acknowledge readVitale(bool selectBeneficiaire) override;
    model::Acknowledge readVitaleDonneesIdentification(bool selectBeneficiaire) override;
    using VitaleFacade::readVitaleWithoutCps;
    model::Acknowledge readVitaleWithoutCps(bool selectBeneficiaire) override;
    void selectReader(const std::string& cardReaderName) override;
    void setPin(std::optional<std::string_view> pin) override;

    /// The label of a code in one table of the library's dictionary, or nothing.
    std::optional<std::string> getDictionnaireLibelle(std::int32_t tableCode,
                                                      const std::string& code,
                                                      std::int32_t position);

    /// The folder of the library's files, ending with its separator.
    [[nodiscard]] const std::string& modulePath() const { return modulePath_; }
    /// The caller name given to the library's sessions.
    [[nodiscard]] const std::string& appliAppelante() const { return appliAppelante_; }

    /// Turns a library result into a failure (1 to 99) or a warning (above 100).
    static void handleCodeRetour(std::int32_t codeRetour, model::Acknowledge& acknowledge);
    /// Turns a failure into a KO result with its error entry; never throws.
    static void handleException(model::Acknowledge& acknowledge, std::exception_ptr failure);

  private:
    /// What close and the diagnosis may reach during a command: steps copy it out whole and
    /// change it under the lock, never holding the lock across a library call or a dialog.
    struct State {
        std::optional<std::vector<model::CardReaderInfo>> listeLecteur;
        /// One reader serves both cards; absent before the first detection.
        std::optional<bool> modeFlipFlop;
        std::optional<model::CardReaderInfo> lecteurVitale;
        std::optional<model::CardReaderInfo> lecteurCps;
        std::int32_t sessionCpsId = 0;
        std::int32_t sessionVitaleId = 0;
        /// The last controlled CPS card; with one reader it stands in for the next control.
        std::optional<model::CardCpsInfo> cardCps;
        /// PIN tries left per CPS holder, while that holder's last PIN was refused.
        std::map<std::string, int> codesFaux;
    };
    /// One card read under way: its result, its mode and the session restarts it has used.
    struct Read {
        ReadMode mode;
        model::Acknowledge ack;
        int restarts = 0;
    };
    /// What the CPS card introduction gave.
    struct CpsIntroduction {
        std::string civilite;
        std::string nom;
        std::int32_t etat = 0;
    };

    [[nodiscard]] State snapshot() const;
    template <class Change>
    decltype(auto) change(Change&& f) {
        std::lock_guard lock(mutex_);
        return f(state_);
    }

    model::Acknowledge read(ReadMode mode, bool selectBeneficiaire);
    void detectReaders(model::Acknowledge& ack);
    void initLecteurs(model::Acknowledge& ack, bool withoutCps);
    void rewriteSettingsFile(const std::vector<model::CardReaderInfo>& readers);
    void startSession(Read& read);
    void openCpsSession(Read& read);
    void openVitaleSession(model::Acknowledge& ack);
    void controleCPS(Read& read);
    CpsIntroduction introduceCps(Read& read);
    void controlPin(Read& read, const CpsIntroduction& card, model::CardCpsInfo& record);
    void restartSessions(Read& read, std::int32_t code);
    void readCard(Read& read, bool selectBeneficiaire);
    std::int32_t introduceVitale(Read& read);
    void awaitMissingCard(int repeats, std::int16_t rc, model::CardType type);
    void checkSameCard(model::Acknowledge& ack);
    void closeCpsSession();
    void closeVitaleSession();
    void closeSessions();
    void endSession(std::int32_t session, model::CardType card);
    std::function<std::optional<std::string>(std::int32_t, std::string_view, std::int32_t)>
    labels();

    std::shared_ptr<internal::IApiLec> api_;
    std::shared_ptr<DialogProvider> provider_;
    WrappedPinProvider dialogs_;
    VitaleFacadeOptions options_;
    std::string modulePath_;
    std::string appliAppelante_;
    std::map<std::string, std::string> runningInfos_;

    mutable std::mutex mutex_;
    State state_;
    std::mutex settingsFileMutex_;
};

}  // namespace mivora::vitale
