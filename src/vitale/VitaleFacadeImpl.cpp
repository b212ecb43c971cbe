#include "vitale/VitaleFacadeImpl.hpp"

#include <filesystem>
#include <random>
#include <set>

#include "support/Log.hpp"
#include "vitale/ApiLecIni.hpp"
#include "vitale/StartupChecks.hpp"
#include "vitale/VitaleException.hpp"
#include "vitale/VitaleFactory.hpp"
#include "vitale/internal/DictionnaireLibelle.hpp"
#include "vitale/internal/JNApiLec.hpp"
#include "vitale/internal/SystemUtils.hpp"
#include "vitale/internal/VitalePopulator.hpp"
#include "vitale/internal/VitaleXmlMapper.hpp"
#include "vitale/providers/NoDialogProvider.hpp"

namespace mivora::vitale {

using model::Acknowledge;
using model::CardCpsInfo;
using model::CardReaderInfo;
using model::CardType;
using model::CodeErreur;
using model::ReaderType;

namespace {

constexpr int kModeWithCps = 1;
constexpr int kModeWithoutCps = 2;
constexpr int kModeIdentification = 3;
constexpr std::int32_t kTestCard = 4096;
constexpr std::int32_t kXmlSize = 100000;

bool isMissingCard(std::int32_t code) { return code == 25 || code == 37 || code == 15; }

std::string drawCallerName() {
    std::random_device rd;
    std::uniform_int_distribution<int> digit(0, 9);
    std::string name = "Vitale ";
    for (int i = 0; i < 6; ++i) name += static_cast<char>('0' + digit(rd));
    return name;
}

/// The bytes the library gave for a reader, which is what goes back to it.
std::string libraryName(const CardReaderInfo& reader) {
    if (!reader.nomRessource.empty())
        return {reader.nomRessource.begin(), reader.nomRessource.end()};
    return reader.name.value_or("");
}

std::string readerKey(const CardReaderInfo& reader, bool withType) {
    std::string key = reader.name.value_or("null");
    if (withType)
        key += "_" + (reader.readerType ? std::string(support::enumName(*reader.readerType))
                                        : std::string("null"));
    return key;
}

bool sameReaders(const std::optional<std::vector<CardReaderInfo>>& kept,
                 const std::vector<CardReaderInfo>& found) {
    bool withType = found.size() != 1;
    std::set<std::string> keys;
    if (kept)
        for (const auto& r : *kept) keys.insert(readerKey(r, withType));
    for (const auto& r : found)
        if (!keys.contains(readerKey(r, withType))) return false;
    return found.size() == keys.size();
}

bool hasType(const CardReaderInfo& r, ReaderType t) { return r.readerType == t; }

const CardReaderInfo* firstOf(const std::vector<CardReaderInfo>& readers, auto&& pred) {
    for (const auto& r : readers)
        if (pred(r)) return &r;
    return nullptr;
}

/// The reader of a card for the settings file: one holding that card, else a free one.
std::string settingsName(const std::vector<CardReaderInfo>& readers, ReaderType card) {
    const auto* r = firstOf(readers, [&](const auto& x) { return hasType(x, card); });
    if (!r)
        r = firstOf(readers, [](const auto& x) {
            return hasType(x, ReaderType::AUTRE) || hasType(x, ReaderType::PAS_DE_CARTE);
        });
    return r ? libraryName(*r) : std::string();
}

std::string textOf(const internal::ByteArray& area) { return area.getString(); }

std::optional<int> digitOf(const std::string& text) {
    if (text.size() == 1 && text[0] >= '0' && text[0] <= '9') return text[0] - '0';
    return std::nullopt;
}

}  // namespace

/// Bounds of one read: restarts are counted across the nested controls of the read.
struct VitaleFacadeImpl::ReadBudget {
    int restarts = 0;
};

/// The facade's own view of its provider: with no dialog at all, the PIN given to the facade
/// answers; a PIN the card refused is forgotten so that it is never sent again unasked.
class VitaleFacadeImpl::WrappedPinProvider {
  public:
    explicit WrappedPinProvider(DialogProvider& wrapped)
        : wrapped_(wrapped),
          silent_(dynamic_cast<providers::NoDialogProvider*>(&wrapped) != nullptr) {}

    std::optional<std::string> getPin(const std::optional<std::string>& prompt) {
        if (silent_) {
            std::lock_guard lock(mutex_);
            return lastPin_;
        }
        auto pin = wrapped_.getPin(prompt);
        std::lock_guard lock(mutex_);
        lastPin_ = pin;
        return pin;
    }
    void setPin(std::optional<std::string> pin) {
        std::lock_guard lock(mutex_);
        lastPin_ = std::move(pin);
    }
    void refused(const std::string& pin) {
        std::lock_guard lock(mutex_);
        if (lastPin_ == pin) lastPin_.reset();
    }
    std::optional<std::int32_t> selectBeneficiaire(
        const std::vector<model::data::TAsnBeneficiaire>& listeBenef) {
        return wrapped_.selectBeneficiaire(listeBenef);
    }
    void setReaders(const std::vector<CardReaderInfo>& readers) { wrapped_.setReaders(readers); }
    bool waitUserAction(const std::string& message, CardType cardType) {
        return wrapped_.waitUserAction(message, cardType);
    }

  private:
    DialogProvider& wrapped_;
    bool silent_;
    std::mutex mutex_;
    std::optional<std::string> lastPin_;
};

VitaleFacadeImpl::VitaleFacadeImpl(std::shared_ptr<DialogProvider> dialogProvider,
                                   VitaleFacadeOptions options)
    : api_(internal::FabriqueAccesApiLec::getAccesApiLec(1)),
      provider_(std::move(dialogProvider)),
      options_(std::move(options)),
      modulePath_(defaultModulePath()),
      appliAppelante_(drawCallerName()) {
    dialogProvider_ = std::make_unique<WrappedPinProvider>(*provider_);
    try {
        provider_->registerFacade(*this);
    } catch (const VitaleException&) {
        provider_->showError("Erreur, relancez le programme avec un lecteur branché et configuré.",
                             CardType::VITALE);
        throw;
    }
}

VitaleFacadeImpl::~VitaleFacadeImpl() { closeSessions(); }

DialogProvider& VitaleFacadeImpl::getDialogProvider() { return *provider_; }

void VitaleFacadeImpl::setPin(std::optional<std::string> pin) {
    dialogProvider_->setPin(std::move(pin));
}

void VitaleFacadeImpl::selectReader(const std::string&) {}

// ---------------------------------------------------------------------------------------------
// Return codes and failures

void VitaleFacadeImpl::handleCodeRetour(std::int32_t codeRetour, Acknowledge& acknowledge) {
    // A negative result (a text the call layer could not encode, or a library fault) is a
    // failure, never a success.
    if (codeRetour < 0) throw VitaleException(CodeErreur::ERR_INCONNUE);
    if (codeRetour >= 1 && codeRetour <= 99)
        throw VitaleException(CodeErreur::getError(codeRetour));
    if (codeRetour > 100) {
        auto entry = CodeErreur::getError(codeRetour);
        support::log().warn("warning : {}", entry.getName());
        acknowledge.codeWarnings.push_back(entry);
    }
}

void VitaleFacadeImpl::handleException(Acknowledge& acknowledge, std::exception_ptr failure) {
    acknowledge.status = Acknowledge::Status::KO;
    Acknowledge::Error error;
    error.codeErreur = CodeErreur::ERR_INCONNUE;
    try {
        std::rethrow_exception(std::move(failure));
    } catch (const VitaleException& e) {
        support::log().error("{}{}", e.what(), e.getCodeRetour());
        error.message = e.what();
        error.trace = std::vector<support::StackFrame>{e.getFrame()};
        error.codeErreur = CodeErreur::getError(e.getCodeRetour());
    } catch (const std::exception& e) {
        support::log().error("{}", e.what());
        error.message = e.what();
        error.trace = std::vector<support::StackFrame>{};
    } catch (...) {
        support::log().error("null");
        error.trace = std::vector<support::StackFrame>{};
    }
    acknowledge.error = std::move(error);
}

// ---------------------------------------------------------------------------------------------
// Readers and the settings file

Acknowledge VitaleFacadeImpl::getAvailableReaders() {
    Acknowledge ack;
    ack.status = Acknowledge::Status::OK;
    try {
        detectReaders(ack);
    } catch (...) {
        handleException(ack, std::current_exception());
    }
    return ack;
}

void VitaleFacadeImpl::detectReaders(Acknowledge& ack) {
    std::array<internal::InfosLecteur, 4> records{};
    std::int32_t count = 0;
    std::int32_t status = 0;
    auto rc = api_.Lec_ListeLecteurs(modulePath_, records, count, status);
    if (rc != 0) throw VitaleException("Impossible de détecter les lecteurs", rc);
    if (count < 1) throw VitaleException(CodeErreur::ERR_LEC_NON_DETECT);
    std::vector<CardReaderInfo> found;
    for (std::int32_t i = 0; i < count && i < static_cast<std::int32_t>(records.size()); ++i)
        found.push_back(records[static_cast<std::size_t>(i)].toCardReaderInfo());

    std::vector<CardReaderInfo> kept;
    bool changed;
    {
        std::lock_guard lock(mutex_);
        changed = !sameReaders(listeLecteur_, found);
    }
    if (changed) {
        closeCpsSession();
        closeVitaleSession();
        rewriteSettingsFile(found);
        std::lock_guard lock(mutex_);
        listeLecteur_ = found;
        modeFlipFlop_ = found.size() == 1;
    }
    {
        std::lock_guard lock(mutex_);
        kept = *listeLecteur_;
    }
    ack.cardReaders = kept;
    dialogProvider_->setReaders(kept);
}

void VitaleFacadeImpl::rewriteSettingsFile(const std::vector<CardReaderInfo>& readers) {
    ApiLecIniReaders lines;
    lines.singleReader = readers.size() == 1;
    if (lines.singleReader) {
        lines.vitaleName = lines.cpsName = libraryName(readers.front());
    } else {
        lines.vitaleName = settingsName(readers, ReaderType::TYPE_VITALE);
        lines.cpsName = settingsName(readers, ReaderType::TYPE_CPS);
    }
    auto file = modulePath_ + "api_lec.ini";
    try {
        std::lock_guard lock(settingsFileMutex_);
        updateApiLecIni(file, lines);
    } catch (const std::exception&) {
        throw VitaleException("Impossible de mettre à jour le mode dans " + file,
                              std::current_exception());
    }
}

void VitaleFacadeImpl::initLecteurs(Acknowledge& ack, bool withoutCps) {
    for (int waits = 0;; ++waits) {
        std::optional<std::vector<CardReaderInfo>> readers;
        bool flipFlop;
        {
            std::lock_guard lock(mutex_);
            if (lecteurVitale_ && (lecteurCps_ || withoutCps)) return;
            readers = listeLecteur_;
            flipFlop = modeFlipFlop_.value_or(false);
        }
        if (!readers || readers->empty()) return;
        std::int32_t status = 0;
        if (flipFlop) {
            const auto& only = readers->front();
            {
                std::lock_guard lock(mutex_);
                lecteurCps_ = lecteurVitale_ = only;
            }
            handleCodeRetour(api_.Lec_InitLecteurs(modulePath_, only, only, status), ack);
            return;
        }
        if (readers->size() < 2) return;
        const auto& list = *readers;
        const auto* vitale =
            firstOf(list, [](const auto& r) { return hasType(r, ReaderType::TYPE_VITALE); });
        const auto* cps =
            firstOf(list, [](const auto& r) { return hasType(r, ReaderType::TYPE_CPS); });
        if (!vitale && cps)
            vitale = firstOf(list, [](const auto& r) { return !hasType(r, ReaderType::TYPE_CPS); });
        if (vitale && !cps)
            cps = firstOf(list, [](const auto& r) { return !hasType(r, ReaderType::TYPE_VITALE); });

        std::optional<std::pair<std::string, CardType>> request;
        if (withoutCps && !vitale) {
            request = {
                "Veuillez introduite une carte vitale \nafin de détecter automatiquement le "
                "lecteur utilisé",
                CardType::VITALE};
        } else if (!vitale || !cps) {
            std::string missing = !vitale && !cps ? "une carte vitale et une carte CPS"
                                  : !vitale       ? "une carte vitale"
                                                  : "une carte CPS";
            request = {"Veuillez introduite " + missing +
                           " \nafin de détecter automatiquement les lecteurs utilisés",
                       !vitale ? CardType::VITALE : CardType::CPS};
        }
        if (!request) {
            {
                std::lock_guard lock(mutex_);
                lecteurVitale_ = *vitale;
                lecteurCps_ = *cps;
            }
            handleCodeRetour(api_.Lec_InitLecteurs(modulePath_, *vitale, *cps, status), ack);
            return;
        }
        if (waits >= options_.maxCardWaits ||
            !dialogProvider_->waitUserAction(request->first, request->second))
            throw VitaleException("Impossible de détecter les lecteurs",
                                  CodeErreur::ERR_CARTE_ABSENTE);
        detectReaders(ack);
    }
}

// ---------------------------------------------------------------------------------------------
// Sessions and the CPS control

void VitaleFacadeImpl::startSession(Acknowledge& ack, ReadBudget& budget) {
    support::log().debug("startSession()");
    int mode;
    {
        std::lock_guard lock(mutex_);
        mode = mode_;
    }
    initLecteurs(ack, mode > kModeWithCps);
    if (mode == kModeWithCps) openCpsSession(ack, budget);
    openVitaleSession(ack);
}

void VitaleFacadeImpl::openCpsSession(Acknowledge& ack, ReadBudget& budget) {
    support::log().debug("openCpsSession()");
    {
        std::lock_guard lock(mutex_);
        if (sessionCpsId_ != 0) return;
    }
    closeVitaleSession();
    std::int32_t session = 0;
    std::int32_t status = 0;
    {
        std::lock_guard lock(mutex_);
        cardCps_.reset();
    }
    auto rc = api_.Lec_OuvertureSessionCPS(modulePath_, appliAppelante_, session, status);
    handleCodeRetour(rc, ack);
    {
        std::lock_guard lock(mutex_);
        sessionCpsId_ = session;
    }
    controleCPS(ack, budget);
}

void VitaleFacadeImpl::openVitaleSession(Acknowledge& ack) {
    support::log().debug("openVitaleSession()");
    {
        std::lock_guard lock(mutex_);
        if (sessionVitaleId_ != 0) return;
    }
    std::int32_t session = 0;
    std::int32_t status = 0;
    auto rc = api_.Lec_OuvertureSessionVitale(modulePath_, appliAppelante_, session, status);
    {
        std::lock_guard lock(mutex_);
        if (rc == 21 && modeFlipFlop_.value_or(false)) {
            sessionVitaleId_ = sessionCpsId_;
            return;
        }
    }
    handleCodeRetour(rc, ack);
    std::lock_guard lock(mutex_);
    sessionVitaleId_ = session;
}

void VitaleFacadeImpl::restartSessions(Acknowledge& ack, ReadBudget& budget, std::int32_t code) {
    if (budget.restarts >= options_.maxRestarts) throw VitaleException(code);
    ++budget.restarts;
    closeCpsSession();
    closeVitaleSession();
    startSession(ack, budget);
}

void VitaleFacadeImpl::controleCPS(Acknowledge& ack, ReadBudget& budget) {
    support::log().debug("controleCPS()");
    {
        std::lock_guard lock(mutex_);
        if (modeFlipFlop_.value_or(false) && cardCps_) {
            ack.cardCps = cardCps_;
            return;
        }
    }
    auto cpsSession = [this] {
        std::lock_guard lock(mutex_);
        return sessionCpsId_;
    };
    auto inactive = [](std::int32_t state) {
        auto etats = CardCpsInfo::getEtats(state);
        return std::find(etats.begin(), etats.end(), CardCpsInfo::EtatCarte::CPS_CODE_INACTIF) !=
               etats.end();
    };

    internal::ByteArray civilite(2);
    internal::ByteArray nom(27);
    std::int32_t state = 0;
    for (int repeats = 0;; ++repeats) {
        std::int32_t status = 0;
        auto rc = api_.Lec_IntroductionMstCPS(cpsSession(), 1, civilite, nom, state, status);
        if (inactive(state))
            rc = api_.Lec_IntroductionMstCPS(cpsSession(), 1, civilite, nom, state, status);
        if (rc == 0) break;
        if (rc == 26 || rc == 17) {
            restartSessions(ack, budget, rc);
            continue;
        }
        if (isMissingCard(rc)) {
            if (repeats >= options_.maxCardWaits) throw VitaleException(rc);
            if (!dialogProvider_->waitUserAction("Veuillez insérer votre carte CPS dans le lecteur",
                                                 CardType::CPS))
                throw VitaleException("Carte CPS non insérée", CodeErreur::ERR_CARTE_ABSENTE);
            continue;
        }
        handleCodeRetour(rc, ack);
        if (repeats >= options_.maxCardWaits) throw VitaleException(rc);
    }

    const std::string holder = textOf(nom);
    CardCpsInfo card;
    card.codeCivilite = textOf(civilite);
    card.nomPatronymique = holder;
    card.etatsCarte = CardCpsInfo::getEtats(state);
    const bool codeInactive = inactive(state);

    internal::ByteArray finValidite(8);
    internal::ByteArray reserved10(10);
    internal::ByteArray typeCarte(2);
    internal::ByteArray codesFaux(1);
    internal::ByteArray reserved2(2);
    std::string pin = options_.activePinPlaceholder;
    std::optional<std::string> prompt;
    {
        std::lock_guard lock(mutex_);
        if (auto it = codesFaux_.find(holder); it != codesFaux_.end())
            prompt = "Il vous reste " + std::to_string(it->second) + " essai(s)";
    }
    bool refused = false;
    for (int repeats = 0;; ++repeats) {
        if (codeInactive || refused) {
            auto answer = dialogProvider_->getPin(prompt);
            if (!answer || answer->empty())
                throw VitaleException("Code pin non renseigné", CodeErreur::ERR_PINCODE_INACTIF);
            pin = std::move(*answer);
        }
        std::int32_t status = 0;
        auto rc = api_.Lec_ControleCPS(cpsSession(), pin, finValidite, reserved10, typeCarte,
                                       codesFaux, reserved2, status);
        if (rc == 41) {
            // A count the library left empty reads as no wrong code yet.
            int remaining = 3 - digitOf(textOf(codesFaux)).value_or(0);
            {
                std::lock_guard lock(mutex_);
                codesFaux_[holder] = remaining;
            }
            prompt = "Code pin invalide, il vous reste " + std::to_string(remaining) + " essai(s)";
            refused = true;
            dialogProvider_->refused(pin);
            if (repeats >= options_.maxCardWaits) throw VitaleException(rc);
            continue;
        }
        {
            std::lock_guard lock(mutex_);
            codesFaux_.erase(holder);
        }
        handleCodeRetour(rc, ack);
        if (rc == 0) break;
        if (repeats >= options_.maxCardWaits) throw VitaleException(rc);
    }

    card.finValidite = textOf(finValidite);
    card.typeCarte = CardCpsInfo::getTypeCarte(textOf(typeCarte));
    card.nbCodeIncorrect = digitOf(textOf(codesFaux));
    internal::VitalePopulator().populate(card, labels());
    ack.cardCps = card;
    support::log().debug("{}", support::toText(card));
    std::lock_guard lock(mutex_);
    cardCps_ = std::move(card);
}

// ---------------------------------------------------------------------------------------------
// Card reads

Acknowledge VitaleFacadeImpl::readVitale(bool selectBeneficiaire) {
    support::log().debug("readVitale({})", selectBeneficiaire);
    return read(kModeWithCps, selectBeneficiaire);
}

Acknowledge VitaleFacadeImpl::readVitaleWithoutCps(bool selectBeneficiaire) {
    return read(kModeWithoutCps, selectBeneficiaire);
}

Acknowledge VitaleFacadeImpl::readVitaleDonneesIdentification(bool selectBeneficiaire) {
    return read(kModeIdentification, selectBeneficiaire);
}

Acknowledge VitaleFacadeImpl::read(int mode, bool selectBeneficiaire) {
    Acknowledge ack;
    ack.status = Acknowledge::Status::OK;
    ReadBudget budget;
    try {
        {
            std::lock_guard lock(mutex_);
            mode_ = mode;
        }
        detectReaders(ack);
        startSession(ack, budget);
        if (mode == kModeWithCps) controleCPS(ack, budget);
        readCard(ack, mode, selectBeneficiaire, budget);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (...) {
        handleException(ack, std::current_exception());
    }
    return ack;
}

void VitaleFacadeImpl::readCard(Acknowledge& ack, int mode, bool selectBeneficiaire,
                                ReadBudget& budget) {
    support::log().debug("_readVitale()");
    auto session = [this](bool cps) {
        std::lock_guard lock(mutex_);
        return cps ? sessionCpsId_ : sessionVitaleId_;
    };
    std::int32_t state = 0;
    for (int repeats = 0;; ++repeats) {
        std::int32_t status = 0;
        auto rc = api_.Lec_IntroductionMstVitale(session(false), 1, state, status);
        if (rc == 0) break;
        if (isMissingCard(rc)) {
            if (repeats >= options_.maxCardWaits) throw VitaleException(rc);
            if (!dialogProvider_->waitUserAction(
                    "Veuillez insérer votre carte Vitale dans le lecteur", CardType::VITALE))
                throw VitaleException("Carte vitale non insérée", CodeErreur::ERR_CARTE_ABSENTE);
            continue;
        }
        if (rc == 26) {
            closeCpsSession();
            closeVitaleSession();
            startSession(ack, budget);
            handleCodeRetour(CodeErreur::MODULE_LEC.getCode(), ack);
        }
        handleCodeRetour(rc, ack);
        if (repeats >= options_.maxCardWaits) throw VitaleException(rc);
    }

    internal::ByteArray xml(kXmlSize);
    std::int32_t size = kXmlSize;
    std::int32_t status = 0;
    auto rc = mode == kModeIdentification
                  ? api_.Lec_LectureVitaleDonneesIdentification(session(false), xml, size, status)
                  : api_.Lec_LectureVitale(session(false), session(true), xml, size, status);
    handleCodeRetour(rc, ack);

    model::data::TAsnDonneesVitale data;
    try {
        data = internal::VitaleXmlMapper().readValue(xml.getBytes());
    } catch (const std::exception&) {
        throw VitaleException("Impossible de lire le flux XML de la carte vitale",
                              std::current_exception());
    }
    if (!data.tech) data.tech = model::data::TAsnInfosTechniques{};
    data.tech->carteDeTest = state == kTestCard;
    ack.cardVitale = model::CardVitaleInfo{std::move(data)};
    internal::VitalePopulator().populate(*ack.cardVitale, labels());

    if (selectBeneficiaire) {
        const auto& liste = ack.cardVitale->data->listeBenef;
        if (!liste)
            throw VitaleException("Aucun bénéficiaire dans les données de la carte vitale",
                                  CodeErreur::ERR_INCONNUE);
        if (liste->size() > 1) {
            ack.beneficiaireSelected = dialogProvider_->selectBeneficiaire(*liste);
            checkSameCard(ack);
        } else {
            ack.beneficiaireSelected = 0;
        }
    } else {
        ack.beneficiaireSelected = 0;
    }
    support::log().debug("{}", support::toText(*ack.cardVitale));
}

void VitaleFacadeImpl::checkSameCard(Acknowledge& ack) {
    auto serial =
        [](const std::optional<model::CardVitaleInfo>& card) -> std::optional<std::string> {
        if (!card || !card->data || !card->data->tech) return std::nullopt;
        return card->data->tech->numSerie;
    };
    auto second = readVitaleWithoutCps(false);
    auto first = serial(ack.cardVitale);
    auto again = serial(second.cardVitale);
    if (!first || !again || *first != *again) {
        ack.cardVitale.reset();
        throw VitaleException(CodeErreur::ERR_CARTE_NON_CONCORDANTE);
    }
}

// ---------------------------------------------------------------------------------------------
// Closings

void VitaleFacadeImpl::endSession(std::int32_t session, CardType card) {
    if (session == 0) return;
    std::int32_t status = 0;
    if (card == CardType::CPS)
        (void)api_.Lec_FermetureSessionCPS(session, status);
    else
        (void)api_.Lec_FermetureSessionVitale(session, status);
}

void VitaleFacadeImpl::closeCpsSession() {
    support::log().debug("closeCpsSession()");
    std::int32_t session;
    {
        std::lock_guard lock(mutex_);
        session = std::exchange(sessionCpsId_, 0);
        cardCps_.reset();
        lecteurCps_.reset();
    }
    endSession(session, CardType::CPS);
}

void VitaleFacadeImpl::closeVitaleSession() {
    support::log().debug("closeVitaleSession()");
    std::int32_t session;
    {
        std::lock_guard lock(mutex_);
        session = std::exchange(sessionVitaleId_, 0);
        lecteurVitale_.reset();
    }
    endSession(session, CardType::VITALE);
}

void VitaleFacadeImpl::closeSessions() {
    std::int32_t cps;
    std::int32_t vitale;
    {
        std::lock_guard lock(mutex_);
        cps = std::exchange(sessionCpsId_, 0);
        vitale = std::exchange(sessionVitaleId_, 0);
    }
    try {
        endSession(cps, CardType::CPS);
        endSession(vitale, CardType::VITALE);
    } catch (const std::exception& e) {
        support::log().warn("Vitale sessions not closed: {}", e.what());
    }
}

void VitaleFacadeImpl::close() { closeSessions(); }

// ---------------------------------------------------------------------------------------------
// Start-up, library information, dictionary

model::InformationAPI VitaleFacadeImpl::init(const VitaleRunningContext* config) {
    if (config) {
        if (!config->libFilePath.empty()) internal::SystemUtils::setPath(config->libFilePath);
        if (!config->cryptoFilePath.empty()) preloadCryptoModule(config->cryptoFilePath);
        if (!config->iniFilePath.empty())
            modulePath_ = modulePathFromIniSetting(config->iniFilePath);
    }
    runningInfos_.clear();
    runningInfos_["OS"] = internal::SystemUtils::name();
    runningInfos_["X86 architecture"] =
        internal::SystemUtils::isX86Architecture() ? "true" : "false";
    runningInfos_["Librairie"] = internal::SystemUtils::getLibPath();
    (void)internal::SystemUtils::declarationInstance();
    runningInfos_[".ini"] = modulePath_ + "api_lec.ini";

    for (auto [file, code] : {std::pair{"api_lec.ini", CodeErreur::ERR_INIT_FICHIER},
                              std::pair{"tablebin.hab", CodeErreur::ERR_INIT_HAB},
                              std::pair{"tablebin.lec", CodeErreur::ERR_INIT_TABLE}}) {
        std::error_code ec;
        if (!std::filesystem::exists(modulePath_ + file, ec))
            throw VitaleException(std::string(code.getLabel()) + " - " + modulePath_ + file, code);
    }

    auto info = getInformationsAPI();
    auto version = info.apiLecVitale ? info.apiLecVitale->version : std::nullopt;
    bool supported;
    try {
        supported = isSupportedLibraryVersion(version.value_or(""));
    } catch (const std::invalid_argument& e) {
        throw VitaleException(e.what(), CodeErreur::ERR_VERSION_LIB);
    }
    if (!supported)
        throw VitaleException("La version supportée doit être supérieur à 6.0",
                              CodeErreur::ERR_VERSION_LIB);
    runningInfos_["Version lib"] = *version;
    info.runningInfos = runningInfos_;
    return info;
}

model::InformationAPI VitaleFacadeImpl::getInformationsAPI() {
    std::int32_t status = 0;
    internal::ByteArray buffer(kXmlSize);
    std::int32_t size = 640;
    auto rc = api_.Lec_InformationsAPI(modulePath_, size, buffer, status);
    if (rc != 0) {
        support::log().warn("Api non trouvé ({})", rc);
        throw VitaleException("", rc);
    }
    model::InformationAPI info;
    try {
        info = internal::VitaleXmlMapper::readInformationAPI(buffer.getString());
    } catch (const std::exception& e) {
        support::log().error("{}", e.what());
        throw VitaleException(e.what(), CodeErreur::ERR_LOGICIEL);
    }
    info.runningInfos = runningInfos_;
    return info;
}

std::optional<std::string> VitaleFacadeImpl::getDictionnaireLibelle(std::int32_t tableCode,
                                                                    const std::string& code,
                                                                    std::int32_t position) {
    return internal::getDictionnaireLibelle(api_, modulePath_, tableCode, code, position);
}

std::function<std::optional<std::string>(std::int32_t, const std::string&, std::int32_t)>
VitaleFacadeImpl::labels() {
    return [this](std::int32_t table, const std::string& code, std::int32_t position) {
        return getDictionnaireLibelle(table, code, position);
    };
}

}  // namespace mivora::vitale
