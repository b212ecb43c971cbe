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
#include "vitale/VitaleFacade.hpp"
#include "vitale/VitaleFacadeOptions.hpp"
#include "vitale/model/Acknowledge.hpp"

namespace mivora::vitale {

namespace internal {
class IApiLec;
}
struct VitaleRunningContext;

/// The Vitale facade over the card-reading library. It holds no lock across library calls (each
/// call takes the binding's process-wide lock); its own state is guarded so that close and the
/// diagnosis may run beside a command.
class VitaleFacadeImpl final : public VitaleFacade {
  public:
    explicit VitaleFacadeImpl(std::shared_ptr<DialogProvider> dialogProvider,
                              VitaleFacadeOptions options = {});
    ~VitaleFacadeImpl() override;
    VitaleFacadeImpl(const VitaleFacadeImpl&) = delete;
    VitaleFacadeImpl& operator=(const VitaleFacadeImpl&) = delete;

    /// Start-up: paths, CPS module, library, its files and version. Throws VitaleException.
    model::InformationAPI init(const VitaleRunningContext* config);

    void close() override;
    model::Acknowledge getAvailableReaders() override;
    DialogProvider& getDialogProvider() override;
    model::InformationAPI getInformationsAPI() override;
    model::Acknowledge readVitale(bool selectBeneficiaire) override;
    model::Acknowledge readVitaleDonneesIdentification(bool selectBeneficiaire) override;
    using VitaleFacade::readVitaleWithoutCps;
    model::Acknowledge readVitaleWithoutCps(bool selectBeneficiaire) override;
    void selectReader(const std::string& cardReaderName) override;
    void setPin(std::optional<std::string> pin) override;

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
    class WrappedPinProvider;
    struct ReadBudget;

    model::Acknowledge read(int mode, bool selectBeneficiaire);
    void detectReaders(model::Acknowledge& ack);
    void initLecteurs(model::Acknowledge& ack, bool withoutCps);
    void rewriteSettingsFile(const std::vector<model::CardReaderInfo>& readers);
    void startSession(model::Acknowledge& ack, ReadBudget& budget);
    void openCpsSession(model::Acknowledge& ack, ReadBudget& budget);
    void openVitaleSession(model::Acknowledge& ack);
    void controleCPS(model::Acknowledge& ack, ReadBudget& budget);
    void restartSessions(model::Acknowledge& ack, ReadBudget& budget, std::int32_t code);
    void readCard(model::Acknowledge& ack, int mode, bool selectBeneficiaire, ReadBudget& budget);
    void checkSameCard(model::Acknowledge& ack);
    void closeCpsSession();
    void closeVitaleSession();
    void closeSessions();
    void endSession(std::int32_t session, model::CardType card);
    std::function<std::optional<std::string>(std::int32_t, const std::string&, std::int32_t)>
    labels();

    internal::IApiLec& api_;
    std::shared_ptr<DialogProvider> provider_;
    std::unique_ptr<WrappedPinProvider> dialogProvider_;
    VitaleFacadeOptions options_;
    std::string modulePath_;
    std::string appliAppelante_;
    std::map<std::string, std::string> runningInfos_;

    // Everything below may be reached by close and the diagnosis during a command.
    mutable std::mutex mutex_;
    std::optional<std::vector<model::CardReaderInfo>> listeLecteur_;
    std::optional<bool> modeFlipFlop_;
    std::optional<model::CardReaderInfo> lecteurVitale_;
    std::optional<model::CardReaderInfo> lecteurCps_;
    std::int32_t sessionCpsId_ = 0;
    std::int32_t sessionVitaleId_ = 0;
    std::optional<model::CardCpsInfo> cardCps_;
    int mode_ = 0;
    std::map<std::string, int> codesFaux_;
    std::mutex settingsFileMutex_;
};

}  // namespace mivora::vitale
