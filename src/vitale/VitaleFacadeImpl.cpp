/*
 * Drives the card library and turns a card read into an Acknowledge. A read detects the readers,
 * starts the sessions, controls the CPS card if the mode asks for it, then introduces and reads
 * the Vitale card; a failure on that path is thrown and becomes a KO answer in handleException.
 * The methods share one State (readers, session numbers, CPS card, PIN tries left), read as copies
 * through snapshot() and altered through change(). A session number of 0 means that no session is
 * open. init() settles the library folder and checks its files and version, so it belongs before
 * the first read.
 */
#include "vitale/VitaleFacadeImpl.hpp"

#include <algorithm>
#include <filesystem>
#include <random>

#include "support/Log.hpp"
#include "support/Text.hpp"
#include "vitale/ApiLecIni.hpp"
#include "vitale/ReaderAssignment.hpp"
#include "vitale/StartupChecks.hpp"
#include "vitale/VitaleException.hpp"
#include "vitale/internal/DictionnaireLibelle.hpp"
#include "vitale/internal/IApiLec.hpp"
#include "vitale/internal/SystemUtils.hpp"
#include "vitale/internal/VitalePopulator.hpp"
#include "vitale/internal/VitaleXmlMapper.hpp"

namespace mivora::vitale {

// The log lines and failure messages of this file are fixed texts, but for "Vitale sessions not
// closed: {}", the cause of a settings file not updated and "Aucun bénéficiaire dans les données
// de la carte vitale": keep them exactly, grammar included ("doit être supérieur à 6.0", "Api non
// trouvé ({})"). A failure's message may name a file of the configuration, which a launch URL
// may set: it is logged escaped.

using model::Acknowledge;
using model::CardCpsInfo;
using model::CardReaderInfo;
using model::CardType;
using model::CodeErreur;

namespace {

/// The card state the library gives a test Vitale card.
constexpr std::int32_t kEtatCarteTest = 4096;
/// The area for a card document or the library's information, and the size told for the latter.
constexpr std::int32_t kXmlSize = 100000;
constexpr std::int32_t kInformationsSize = 640;
/// Seconds the library waits for a card at each introduction.
constexpr std::int32_t kTempAttente = 1;
/// PIN tries a CPS card allows before it locks.
constexpr int kPinTries = 3;

bool is(std::int32_t codeRetour, CodeErreur code) { return codeRetour == code.getCode(); }

/// The answers of a card introduction that mean no usable card: the user is asked for one.
bool isMissingCard(std::int32_t codeRetour) {
    return is(codeRetour, CodeErreur::ERR_TIMEOUT) ||
           is(codeRetour, CodeErreur::ERR_CARTE_INCORRECTE) ||
           is(codeRetour, CodeErreur::ERR_CARTE_INCONNUE);
}

// Decodes the state into its flags and looks for the inactive code. introduceCps uses it to
// introduce the card a second time, controlPin to ask for the PIN before the first control.
bool isCodeInactive(std::int32_t etat) {
    auto etats = CardCpsInfo::getEtats(etat);
    return std::find(etats.begin(), etats.end(), CardCpsInfo::EtatCarte::CPS_CODE_INACTIF) !=
           etats.end();
}

// Gives a name such as "Vitale 048213"; digits are added one by one, so leading zeros stay. The
// constructor draws it once, and both kinds of session are opened under that same name.
std::string drawCallerName() {
    std::random_device rd;
    std::uniform_int_distribution<int> digit(0, 9);
    std::string name = "Vitale ";
    for (int i = 0; i < 6; ++i) name += static_cast<char>('0' + digit(rd));
    return name;
}

std::string textOf(const internal::ByteArray& area) { return area.getString(); }

// Accepts exactly one digit: "2" gives 2, while an empty text or "12" gives no value. Callers can
// thus tell an unknown count from a count of zero.
std::optional<int> digitOf(const std::string& text) {
    if (text.size() == 1 && text[0] >= '0' && text[0] <= '9') return text[0] - '0';
    return std::nullopt;
}

}  // namespace

// dialogs_ is built from *provider_, so the class must declare provider_ ahead of dialogs_:
// members are initialised in declaration order, whatever the order of this list.
VitaleFacadeImpl::VitaleFacadeImpl(std::shared_ptr<internal::IApiLec> api,
                                   std::shared_ptr<DialogProvider> dialogProvider,
                                   VitaleFacadeOptions options)
    : api_(std::move(api)),
      provider_(std::move(dialogProvider)),
      dialogs_(*provider_),
      options_(std::move(options)),
      modulePath_(defaultModulePath()),
      appliAppelante_(drawCallerName()) {
    // The provider receives the facade while it is still being constructed. On a VitaleException
    // the person is told first and the exception goes on; the destructor then does not run, as the
    // object was never completed.
    try {
        provider_->registerFacade(*this);
    } catch (const VitaleException&) {
        provider_->showError("Erreur, relancez le programme avec un lecteur branché et configuré.",
                             CardType::VITALE);
        throw;
    }
}

// closeSessions logs a failed closing instead of letting it out, which matters here because an
// exception leaving a destructor ends the program.
VitaleFacadeImpl::~VitaleFacadeImpl() { closeSessions(); }

DialogProvider& VitaleFacadeImpl::getDialogProvider() { return *provider_; }

void VitaleFacadeImpl::setPin(std::optional<std::string_view> pin) { dialogs_.setPin(pin); }

void VitaleFacadeImpl::selectReader(const std::string&) {}

// Returns a copy, so the lock is held neither during a library call nor while a dialog waits for
// the person. The copy does not follow later changes: code that opens or restarts a session must
// take a new snapshot to see the new number.
VitaleFacadeImpl::State VitaleFacadeImpl::snapshot() const {
    std::lock_guard lock(mutex_);
    return state_;
}

// ---------------------------------------------------------------------------------------------
// Return codes and failures

void VitaleFacadeImpl::handleCodeRetour(std::int32_t codeRetour, Acknowledge& acknowledge) {
    // A negative result (a text the call layer could not encode, or a library fault) is a
    // failure, never a success.
    if (codeRetour < 0) throw VitaleException(CodeErreur::ERR_INCONNUE);
    // Codes 1 to 99 end the operation, codes above 100 are noted and the caller goes on: 57
    // throws, 120 adds one warning to the answer. 0 and 100 pass without a trace.
    if (codeRetour >= 1 && codeRetour <= 99)
        throw VitaleException(CodeErreur::getError(codeRetour));
    if (codeRetour > 100) {
        auto entry = CodeErreur::getError(codeRetour);
        support::log().warn("warning : {}", entry.getName());
        acknowledge.codeWarnings.push_back(entry);
    }
}

// Rethrows the failure to learn its type. Only a VitaleException replaces the default ERR_INCONNUE
// with its own code and gives a frame; other exceptions get an empty trace, and one that is not a
// std::exception leaves the message unset too. What the answer already holds, such as its readers
// and warnings, stays beside the error.
void VitaleFacadeImpl::handleException(Acknowledge& acknowledge, std::exception_ptr failure) {
    acknowledge.status = Acknowledge::Status::KO;
    Acknowledge::Error error;
    error.codeErreur = CodeErreur::ERR_INCONNUE;
    try {
        std::rethrow_exception(std::move(failure));
    } catch (const VitaleException& e) {
        // Only the log gets the escaped text; the answer's message below keeps it unchanged.
        support::log().error("{}{}", support::escapeControl(e.what()), e.getCodeRetour());
        error.message = e.what();
        error.trace = std::vector<support::StackFrame>{e.getFrame()};
        error.codeErreur = CodeErreur::getError(e.getCodeRetour());
    } catch (const std::exception& e) {
        support::log().error("{}", support::escapeControl(e.what()));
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
    // Listing the readers is more than a query: through detectReaders, a changed list closes the
    // sessions and rewrites the settings file, just as at the start of a read.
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
    internal::Readers records{};
    std::int32_t count = 0;
    std::int32_t status = 0;
    auto rc = api_->Lec_ListeLecteurs(modulePath_, records, count, status);
    // Compared directly rather than through handleCodeRetour, so even a code above 100, elsewhere
    // a mere warning, fails the detection.
    if (!is(rc, CodeErreur::API_NON_ERR))
        throw VitaleException("Impossible de détecter les lecteurs", rc);
    if (count < 1) throw VitaleException(CodeErreur::ERR_LEC_NON_DETECT);
    std::vector<CardReaderInfo> found;
    // The second bound keeps the loop inside the record area when the library counts more readers
    // than the area holds.
    for (std::int32_t i = 0; i < count && i < static_cast<std::int32_t>(records.size()); ++i)
        found.push_back(records[static_cast<std::size_t>(i)].toCardReaderInfo());

    auto kept = snapshot().listeLecteur;
    // The order matters: sessions opened on the old readers are closed first, then the file is
    // rewritten, and the new list is kept last. If the rewriting throws, the old list remains, so
    // the next detection sees the difference again and retries. With an unchanged list the open
    // sessions survive from one read to the next.
    if (!ReaderAssignment::sameReaders(kept, found)) {
        closeCpsSession();
        closeVitaleSession();
        rewriteSettingsFile(found);
        // A single reader has to serve both cards, which is what modeFlipFlop records;
        // initLecteurs, openVitaleSession and controleCPS branch on it.
        change([&](State& s) {
            s.listeLecteur = found;
            s.modeFlipFlop = found.size() == 1;
        });
        kept = std::move(found);
    }
    ack.cardReaders = *kept;
    dialogs_.setReaders(*kept);
}

void VitaleFacadeImpl::rewriteSettingsFile(const std::vector<CardReaderInfo>& readers) {
    // The names are joined without a separator, so modulePath_ must already end with one.
    auto file = modulePath_ + "api_lec.ini";
    try {
        std::lock_guard lock(settingsFileMutex_);
        updateApiLecIni(file, ReaderAssignment::settingsLines(readers));
    } catch (const std::exception& e) {
        // The cause, for the administrator: the answer carries only the fixed text.
        support::log().error("{}", support::escapeControl(e.what()));
        throw VitaleException("Impossible de mettre à jour le mode dans " + file,
                              std::current_exception());
    }
}

// Gives each card its reader and tells the library. Each round works on a fresh snapshot, because
// detectReaders at the end of the loop may have replaced the list. Closing a session alone through
// closeCpsSession or closeVitaleSession forgets its reader, which makes the next call assign it
// again.
void VitaleFacadeImpl::initLecteurs(Acknowledge& ack, bool withoutCps) {
    for (int waits = 0;; ++waits) {
        auto s = snapshot();
        if (s.lecteurVitale && (s.lecteurCps || withoutCps)) return;
        if (!s.listeLecteur || s.listeLecteur->empty()) return;
        const auto& readers = *s.listeLecteur;
        std::int32_t status = 0;
        // With one reader nothing has to be worked out: it is given to the library in both roles
        // and no card is asked for.
        if (s.modeFlipFlop.value_or(false)) {
            const auto& only = readers.front();
            change([&](State& st) { st.lecteurCps = st.lecteurVitale = only; });
            handleCodeRetour(api_->Lec_InitLecteurs(modulePath_, only, only, status), ack);
            return;
        }
        if (readers.size() < 2) return;

        auto chosen = ReaderAssignment::choose(readers);
        std::optional<std::pair<std::string, CardType>> request;
        if (withoutCps && !chosen.vitale) {
            request = {
                "Veuillez introduite une carte vitale \nafin de détecter automatiquement le "
                "lecteur utilisé",
                CardType::VITALE};
        } else if (!chosen.vitale || !chosen.cps) {
            // The text names what is still missing, and the card type passed with it is CPS only
            // when the Vitale reader is already known: with neither reader known, both cards are
            // named and the type is VITALE.
            std::string missing = !chosen.vitale && !chosen.cps
                                      ? "une carte vitale et une carte CPS"
                                  : !chosen.vitale ? "une carte vitale"
                                                   : "une carte CPS";
            request = {"Veuillez introduite " + missing +
                           " \nafin de détecter automatiquement les lecteurs utilisés",
                       !chosen.vitale ? CardType::VITALE : CardType::CPS};
        }
        // Lec_InitLecteurs takes both readers, so this point is reached only once both have been
        // chosen.
        if (!request) {
            change([&](State& st) {
                st.lecteurVitale = *chosen.vitale;
                st.lecteurCps = *chosen.cps;
            });
            handleCodeRetour(
                api_->Lec_InitLecteurs(modulePath_, *chosen.vitale, *chosen.cps, status), ack);
            return;
        }
        // With maxCardWaits at 2, the person is asked in rounds 0 and 1 and round 2 throws without
        // showing another dialog, since the bound is tested first. A refusal gives the same
        // failure at once.
        if (waits >= options_.maxCardWaits ||
            !dialogs_.waitUserAction(request->first, request->second))
            throw VitaleException("Impossible de détecter les lecteurs",
                                  CodeErreur::ERR_CARTE_ABSENTE);
        detectReaders(ack);
    }
}

// ---------------------------------------------------------------------------------------------
// Sessions and the CPS control

void VitaleFacadeImpl::startSession(Read& read) {
    // The readers come first, as the sessions are opened on them. The CPS session must precede the
    // Vitale one: openCpsSession closes any Vitale session, and with one reader openVitaleSession
    // takes over the CPS session's number.
    support::log().debug("startSession()");
    initLecteurs(read.ack, read.mode != ReadMode::WithCps);
    if (read.mode == ReadMode::WithCps) openCpsSession(read);
    openVitaleSession(read.ack);
}

void VitaleFacadeImpl::openCpsSession(Read& read) {
    support::log().debug("openCpsSession()");
    // A session kept from an earlier read is used again, and nothing is controlled in that case.
    if (snapshot().sessionCpsId != 0) return;
    closeVitaleSession();
    // Without this, controleCPS in one-reader mode would answer with the card of an earlier
    // session.
    change([](State& s) { s.cardCps.reset(); });
    std::int32_t session = 0;
    std::int32_t status = 0;
    handleCodeRetour(api_->Lec_OuvertureSessionCPS(modulePath_, appliAppelante_, session, status),
                     read.ack);
    // Stored before the control, because introduceCps takes the session number from the state.
    change([&](State& s) { s.sessionCpsId = session; });
    controleCPS(read);
}

void VitaleFacadeImpl::openVitaleSession(Acknowledge& ack) {
    support::log().debug("openVitaleSession()");
    auto s = snapshot();
    if (s.sessionVitaleId != 0) return;
    std::int32_t session = 0;
    std::int32_t status = 0;
    auto rc = api_->Lec_OuvertureSessionVitale(modulePath_, appliAppelante_, session, status);
    if (is(rc, CodeErreur::ERR_SESSION_OUVERTE) && s.modeFlipFlop.value_or(false)) {
        // One reader serves both cards: the library reads the Vitale card in the CPS session.
        change([](State& st) { st.sessionVitaleId = st.sessionCpsId; });
        return;
    }
    // With two readers, ERR_SESSION_OUVERTE gets no special treatment and is judged here like the
    // other codes.
    handleCodeRetour(rc, ack);
    change([&](State& st) { st.sessionVitaleId = session; });
}

// Closes both sessions and starts them again, at most maxRestarts times for one read. The count
// lives in Read because the calls nest: startSession may lead through controleCPS and introduceCps
// back here. With a limit of 1, the first lost session is restarted and the second ends the read
// with the library's code.
void VitaleFacadeImpl::restartSessions(Read& read, std::int32_t code) {
    if (read.restarts >= options_.maxRestarts) throw VitaleException(code);
    // Counted before startSession, so that a nested restart already sees the higher number.
    ++read.restarts;
    closeCpsSession();
    closeVitaleSession();
    startSession(read);
}

void VitaleFacadeImpl::controleCPS(Read& read) {
    support::log().debug("controleCPS()");
    auto s = snapshot();
    // In one-reader mode the Vitale card may by now have taken the CPS card's place, so the card
    // controlled earlier in this session stands. It is dropped when the CPS session is closed
    // alone or a new one is opened.
    if (s.modeFlipFlop.value_or(false) && s.cardCps) {
        read.ack.cardCps = s.cardCps;
        return;
    }
    auto introduced = introduceCps(read);
    CardCpsInfo card;
    card.codeCivilite = introduced.civilite;
    card.nomPatronymique = introduced.nom;
    card.etatsCarte = CardCpsInfo::getEtats(introduced.etat);
    // Completes the card with its validity, type and wrong-code count, and throws if the PIN is
    // not accepted. The labels and the copy into the answer come after it, so a refused card
    // appears in neither.
    controlPin(read, introduced, card);
    internal::VitalePopulator().populate(card, labels());
    read.ack.cardCps = card;
    if (support::log().should_log(spdlog::level::debug))
        support::log().debug("{}", support::toText(card));
    // Moved last, since the answer and the log still needed the card above.
    change([&](State& st) { st.cardCps = std::move(card); });
}

VitaleFacadeImpl::CpsIntroduction VitaleFacadeImpl::introduceCps(Read& read) {
    internal::ByteArray civilite(2);
    internal::ByteArray nom(27);
    std::int32_t etat = 0;
    for (int repeats = 0;; ++repeats) {
        // Read again in each round, because a restart below replaces the session number.
        const auto session = snapshot().sessionCpsId;
        std::int32_t status = 0;
        auto rc = api_->Lec_IntroductionMstCPS(session, kTempAttente, civilite, nom, etat, status);
        // An inactive code is introduced once more at once, and the second answer replaces the
        // first return code, name and state. If the code is still inactive, controlPin asks for
        // the PIN.
        if (isCodeInactive(etat))
            rc = api_->Lec_IntroductionMstCPS(session, kTempAttente, civilite, nom, etat, status);
        if (is(rc, CodeErreur::API_NON_ERR)) break;
        // A lost session or a mute card restarts everything, including a complete CPS control
        // inside startSession when a CPS session is opened; the introduction is then tried again
        // here. restartSessions bounds this by throwing.
        if (is(rc, CodeErreur::ERR_SESSION_INCONNUE) || is(rc, CodeErreur::ERR_CARTE_MUETTE)) {
            restartSessions(read, rc);
            continue;
        }
        if (isMissingCard(rc)) {
            awaitMissingCard(repeats, rc, CardType::CPS);
            continue;
        }
        // Codes from 1 to 99 throw here. What is left is a warning, and the card is introduced
        // again until maxCardWaits is reached; each such round adds its warning to the answer.
        handleCodeRetour(rc, read.ack);
        if (repeats >= options_.maxCardWaits) throw VitaleException(rc);
    }
    return {textOf(civilite), textOf(nom), etat};
}

/// The bounded wait for a missing card, the same for both cards: past `maxCardWaits` the library's
/// code ends the read; before, the person is asked to insert the card, and a refusal ends it.
void VitaleFacadeImpl::awaitMissingCard(int repeats, std::int16_t rc, CardType type) {
    if (repeats >= options_.maxCardWaits) throw VitaleException(rc);
    const bool cps = type == CardType::CPS;
    if (!dialogs_.waitUserAction(cps ? "Veuillez insérer votre carte CPS dans le lecteur"
                                     : "Veuillez insérer votre carte Vitale dans le lecteur",
                                 type))
        throw VitaleException(cps ? "Carte CPS non insérée" : "Carte vitale non insérée",
                              CodeErreur::ERR_CARTE_ABSENTE);
}

// Presents a PIN until the library accepts it. The first try uses the placeholder, unless the
// card's state says that its code is inactive; the person is asked only in that case or after a
// refusal. The out areas are copied into the card after the loop, so a failed control leaves it
// untouched.
void VitaleFacadeImpl::controlPin(Read& read, const CpsIntroduction& introduced,
                                  CardCpsInfo& card) {
    const bool codeInactive = isCodeInactive(introduced.etat);
    const auto& holder = introduced.nom;
    internal::ByteArray finValidite(8);
    internal::ByteArray reserved10(10);
    internal::ByteArray typeCarte(2);
    internal::ByteArray codesFaux(1);
    internal::ByteArray reserved2(2);
    support::SecretText pin(options_.activePinPlaceholder);
    std::optional<std::string> prompt;
    const auto s = snapshot();
    // The tries left are kept under the holder's name, so a refusal in one read still shows in the
    // first prompt of a later read. The text is seen only if the PIN is asked for.
    if (auto it = s.codesFaux.find(holder); it != s.codesFaux.end())
        prompt = "Il vous reste " + std::to_string(it->second) + " essai(s)";
    bool refused = false;
    for (int repeats = 0;; ++repeats) {
        if (codeInactive || refused) {
            auto answer = dialogs_.getPin(prompt);
            // A cancelled or empty entry ends the control before the library is called, so no try
            // is spent on it.
            if (!answer || answer->empty())
                throw VitaleException("Code pin non renseigné", CodeErreur::ERR_PINCODE_INACTIF);
            pin = std::move(*answer);
        }
        std::int32_t status = 0;
        // The library takes the PIN as text: that copy is wiped once the call returns.
        std::optional<std::string> code(std::in_place, pin.view());
        auto rc = api_->Lec_ControleCPS(s.sessionCpsId, code, finValidite, reserved10, typeCarte,
                                        codesFaux, reserved2, status);
        support::wipe(*code);
        // A wrong-code count of "1" leaves 3 - 1 = 2 tries, "5" leaves 0 and an empty area leaves
        // 3. The result is stored for later reads and goes into the next prompt.
        if (is(rc, CodeErreur::ERR_PINCODE_INACTIF)) {
            // A count the library left empty reads as no wrong code yet; a card that counts past
            // its tries has none left.
            const int remaining = std::max(0, kPinTries - digitOf(textOf(codesFaux)).value_or(0));
            change([&](State& st) { st.codesFaux[holder] = remaining; });
            prompt = "Code pin invalide, il vous reste " + std::to_string(remaining) + " essai(s)";
            refused = true;
            dialogs_.refused(pin);
            // The wait limit also bounds refusals: with maxCardWaits at 0, the first refused PIN
            // ends the read.
            if (repeats >= options_.maxCardWaits) throw VitaleException(rc);
            continue;
        }
        // An answer other than a refused PIN drops the kept count. This comes before
        // handleCodeRetour, which may throw and leave the method.
        change([&](State& st) { st.codesFaux.erase(holder); });
        handleCodeRetour(rc, read.ack);
        if (is(rc, CodeErreur::API_NON_ERR)) break;
        if (repeats >= options_.maxCardWaits) throw VitaleException(rc);
    }
    card.finValidite = textOf(finValidite);
    card.typeCarte = CardCpsInfo::getTypeCarte(textOf(typeCarte));
    card.nbCodeIncorrect = digitOf(textOf(codesFaux));
}

// ---------------------------------------------------------------------------------------------
// Card reads

Acknowledge VitaleFacadeImpl::readVitale(bool selectBeneficiaire) {
    support::log().debug("readVitale({})", selectBeneficiaire);
    return read(ReadMode::WithCps, selectBeneficiaire);
}

Acknowledge VitaleFacadeImpl::readVitaleWithoutCps(bool selectBeneficiaire) {
    return read(ReadMode::WithoutCps, selectBeneficiaire);
}

Acknowledge VitaleFacadeImpl::readVitaleDonneesIdentification(bool selectBeneficiaire) {
    return read(ReadMode::Identification, selectBeneficiaire);
}

// The common path of the three public reads; the mode decides whether the CPS card is controlled
// and which library call reads the card. Detection runs each time and comes first, because a
// changed reader list closes the sessions that startSession would otherwise use again.
Acknowledge VitaleFacadeImpl::read(ReadMode mode, bool selectBeneficiaire) {
    Read read{.mode = mode, .ack = {}};
    read.ack.status = Acknowledge::Status::OK;
    try {
        detectReaders(read.ack);
        startSession(read);
        // Every read with the CPS check controls the card here: with a CPS session kept from an
        // earlier read, startSession controlled nothing. When startSession has just opened the
        // session this is a second control (card introduced and PIN controlled again); it stays,
        // as the system's own sequence (with one reader the kept card state is taken instead).
        if (mode == ReadMode::WithCps) controleCPS(read);
        readCard(read, selectBeneficiaire);
    } catch (const std::bad_alloc&) {
        // A failed allocation is passed on rather than answered, as a KO answer needs texts and
        // lists that allocate too.
        throw;
    } catch (...) {
        handleException(read.ack, std::current_exception());
    }
    // ack is a member of the local Read, so without the move the whole answer would be copied.
    return std::move(read.ack);
}

// Waits for the Vitale card and returns its state, from which readCard recognises a test card. A
// missing card is asked for up to maxCardWaits times, under the same rule as for the CPS card.
std::int32_t VitaleFacadeImpl::introduceVitale(Read& read) {
    std::int32_t etat = 0;
    for (int repeats = 0;; ++repeats) {
        std::int32_t status = 0;
        auto rc =
            api_->Lec_IntroductionMstVitale(snapshot().sessionVitaleId, kTempAttente, etat, status);
        if (is(rc, CodeErreur::API_NON_ERR)) return etat;
        if (isMissingCard(rc)) {
            awaitMissingCard(repeats, rc, CardType::VITALE);
            continue;
        }
        // Unlike introduceCps, this does not try the card again. If the restart itself fails, its
        // own exception leaves instead of MODULE_LEC.
        if (is(rc, CodeErreur::ERR_SESSION_INCONNUE)) {
            // The sessions are restarted for the next read; this one ends in a library fault.
            closeCpsSession();
            closeVitaleSession();
            startSession(read);
            throw VitaleException(CodeErreur::MODULE_LEC);
        }
        handleCodeRetour(rc, read.ack);
        if (repeats >= options_.maxCardWaits) throw VitaleException(rc);
    }
}

void VitaleFacadeImpl::readCard(Read& read, bool selectBeneficiaire) {
    support::log().debug("_readVitale()");
    const auto etat = introduceVitale(read);

    internal::ByteArray xml(kXmlSize);
    std::int32_t size = kXmlSize;
    std::int32_t status = 0;
    // Taken after the introduction so that it holds the session numbers now in force. The full
    // read passes the CPS session as well, which is 0 when none is open; the identification read
    // passes only the Vitale one.
    const auto s = snapshot();
    auto rc =
        read.mode == ReadMode::Identification
            ? api_->Lec_LectureVitaleDonneesIdentification(s.sessionVitaleId, xml, size, status)
            : api_->Lec_LectureVitale(s.sessionVitaleId, s.sessionCpsId, xml, size, status);
    handleCodeRetour(rc, read.ack);

    model::data::TAsnDonneesVitale data;
    try {
        data = internal::VitaleXmlMapper().readValue(xml.getBytes());
    } catch (const std::exception&) {
        throw VitaleException("Impossible de lire le flux XML de la carte vitale",
                              std::current_exception());
    }
    // A card without technical data gets an empty block, so that the test mark has a place to go.
    if (!data.tech) data.tech = model::data::TAsnInfosTechniques{};
    data.tech->carteDeTest = etat == kEtatCarteTest;
    auto& ack = read.ack;
    // From here on the card is in the answer, and a failure further down leaves it there unless
    // checkSameCard removes it.
    ack.cardVitale = model::CardVitaleInfo{std::move(data)};
    internal::VitalePopulator().populate(*ack.cardVitale, labels());

    if (selectBeneficiaire) {
        const auto& liste = ack.cardVitale->data->listeBenef;
        if (!liste)
            throw VitaleException("Aucun bénéficiaire dans les données de la carte vitale",
                                  CodeErreur::ERR_INCONNUE);
        // The person chooses only among several beneficiaries; a list of one, or an empty one,
        // selects index 0 without a question. An absent list is a failure instead. The card may be
        // swapped while the dialog is open, hence the check after the choice.
        if (liste->size() > 1) {
            ack.beneficiaireSelected = dialogs_.selectBeneficiaire(*liste);
            checkSameCard(ack);
        } else {
            ack.beneficiaireSelected = 0;
        }
    } else {
        ack.beneficiaireSelected = 0;
    }
    // The whole card as text is costly: built only when it is logged.
    if (support::log().should_log(spdlog::level::debug))
        support::log().debug("{}", support::toText(*ack.cardVitale));
}

// Reads the card once more and compares the serial numbers. The second read goes without
// selection, so it cannot come back here and recurse. A serial missing on either side counts as
// another card, which covers a second read that failed before it had one. The card is removed from
// the answer before the throw, so the KO answer does not carry data that may belong to someone
// else.
void VitaleFacadeImpl::checkSameCard(Acknowledge& ack) {
    auto serial =
        [](const std::optional<model::CardVitaleInfo>& card) -> std::optional<std::string> {
        if (!card || !card->data || !card->data->tech) return std::nullopt;
        return card->data->tech->numSerie;
    };
    // A read of its own: its warnings and failure serve this check only.
    auto second = read(ReadMode::WithoutCps, false);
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
    // Nothing is sent for a session that was never opened or is already closed. The library's
    // return code is ignored; in one-reader mode both closings can receive the same number.
    if (session == 0) return;
    std::int32_t status = 0;
    if (card == CardType::CPS)
        (void)api_->Lec_FermetureSessionCPS(session, status);
    else
        (void)api_->Lec_FermetureSessionVitale(session, status);
}

// The number is swapped for 0 inside change() and the library is called afterwards, so a second
// closing finds 0 and does nothing. The card and its reader are forgotten together with the
// session.
void VitaleFacadeImpl::closeCpsSession() {
    support::log().debug("closeCpsSession()");
    auto session = change([](State& s) {
        s.cardCps.reset();
        s.lecteurCps.reset();
        return std::exchange(s.sessionCpsId, 0);
    });
    endSession(session, CardType::CPS);
}

void VitaleFacadeImpl::closeVitaleSession() {
    support::log().debug("closeVitaleSession()");
    auto session = change([](State& s) {
        s.lecteurVitale.reset();
        return std::exchange(s.sessionVitaleId, 0);
    });
    endSession(session, CardType::VITALE);
}

// Closes both sessions but, unlike the two methods above, keeps the assigned readers, so the next
// read can open sessions without assigning them again. Both numbers are zeroed before the library
// is called, so a closing that fails is not repeated.
void VitaleFacadeImpl::closeSessions() {
    auto [cps, vitale] = change([](State& s) {
        return std::pair{std::exchange(s.sessionCpsId, 0), std::exchange(s.sessionVitaleId, 0)};
    });
    try {
        endSession(cps, CardType::CPS);
        endSession(vitale, CardType::VITALE);
    } catch (const std::exception& e) {
        support::log().warn("Vitale sessions not closed: {}", support::escapeControl(e.what()));
    }
}

void VitaleFacadeImpl::close() { closeSessions(); }

// ---------------------------------------------------------------------------------------------
// Start-up, library information, dictionary

model::InformationAPI VitaleFacadeImpl::init(const LibraryFiles& files) {
    // An empty setting stays an absent value here, and the helpers receive it that way. The
    // library folder changes only if an ini path is set; otherwise the constructor's default
    // holds.
    std::optional<std::string> libFilePath;
    if (!files.libFilePath.empty()) libFilePath = files.libFilePath;
    if (!files.cryptoFilePath.empty()) preloadCryptoModule(files.cryptoFilePath);
    if (!files.iniFilePath.empty()) modulePath_ = modulePathFromIniSetting(files.iniFilePath);
    // Emptied first, so that a repeated init keeps no fact from an earlier one.
    runningInfos_.clear();
    runningInfos_["OS"] = internal::SystemUtils::name();
    runningInfos_["X86 architecture"] =
        internal::SystemUtils::isX86Architecture() ? "true" : "false";
    runningInfos_["Librairie"] = internal::SystemUtils::getLibPath(libFilePath);
    (void)internal::SystemUtils::declarationInstance(libFilePath);
    runningInfos_[".ini"] = modulePath_ + "api_lec.ini";

    // The files are checked in this order before the library is questioned, and the first one
    // missing gives its own code and full path.
    for (auto [file, code] : {std::pair{"api_lec.ini", CodeErreur::ERR_INIT_FICHIER},
                              std::pair{"tablebin.hab", CodeErreur::ERR_INIT_HAB},
                              std::pair{"tablebin.lec", CodeErreur::ERR_INIT_TABLE}}) {
        // With an error_code, exists() reports a path it cannot examine as false instead of
        // throwing, so such a file counts as missing.
        std::error_code ec;
        if (!std::filesystem::exists(modulePath_ + file, ec))
            throw VitaleException(std::string(code.getLabel()) + " - " + modulePath_ + file, code);
    }

    // An absent version is checked as an empty text. A version that cannot be parsed and one that
    // is too old both end with ERR_VERSION_LIB, but the first keeps the parser's message.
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
    // Copied again, because getInformationsAPI took its copy before the version was added.
    info.runningInfos = runningInfos_;
    return info;
}

// Callable again after init. A code other than API_NON_ERR throws, warnings included, and an
// unreadable document becomes ERR_LOGICIEL. The start-up facts come from the last init, so before
// it they are empty.
model::InformationAPI VitaleFacadeImpl::getInformationsAPI() {
    std::int32_t status = 0;
    internal::ByteArray buffer(kXmlSize);
    std::int32_t size = kInformationsSize;
    auto rc = api_->Lec_InformationsAPI(modulePath_, size, buffer, status);
    if (!is(rc, CodeErreur::API_NON_ERR)) {
        support::log().warn("Api non trouvé ({})", rc);
        throw VitaleException("", rc);
    }
    model::InformationAPI info;
    try {
        info = internal::VitaleXmlMapper::readInformationAPI(buffer.getString());
    } catch (const std::exception& e) {
        support::log().error("{}", support::escapeControl(e.what()));
        throw VitaleException(e.what(), CodeErreur::ERR_LOGICIEL);
    }
    info.runningInfos = runningInfos_;
    return info;
}

// Serves a single lookup, taking the folder from modulePath_ each time; labels() is the form for a
// whole card.
std::optional<std::string> VitaleFacadeImpl::getDictionnaireLibelle(std::int32_t tableCode,
                                                                    const std::string& code,
                                                                    std::int32_t position) {
    return internal::getDictionnaireLibelle(*api_, modulePath_, tableCode, code, position);
}

std::function<std::optional<std::string>(std::int32_t, std::string_view, std::int32_t)>
VitaleFacadeImpl::labels() {
    // The folder as the call layer takes it, made once for the hundreds of lookups of a card.
    return [this, dir = internal::Text(modulePath_)](std::int32_t table, std::string_view code,
                                                     std::int32_t position) {
        // The function holds this and its own copy of the folder: it must not outlive the facade,
        // and a later init does not change the folder it uses.
        return internal::getDictionnaireLibelle(*api_, dir, table, code, position);
    };
}

}  // namespace mivora::vitale
