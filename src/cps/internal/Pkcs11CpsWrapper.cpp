/*
 * Runs one card through one PKCS#11 session: choose a reader, log in with a PIN, read data objects
 * and certificates, sign, close. The state lies in selectedSlot_, session_ and pin_: setPin opens
 * the session and keeps the PIN once the card has accepted it, and restoreSession uses both to log
 * in again after a signature or a failed data read. After a refused login or close(), session_
 * still exists but is marked closed, so later calls fail as on a dead handle. Module errors are
 * mostly turned into CpsException types with the original as cause.
 */
#include "cps/internal/Pkcs11CpsWrapper.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <map>

#include "cps/CpsExceptions.hpp"
#include "cps/CpsObjectNames.hpp"
#include "cps/asn1/ASN1Decoder.hpp"
#include "cps/asn1/ASN1Encoder.hpp"
#include "cps/internal/UninitializedException.hpp"
#include "support/Encoding.hpp"
#include "support/Log.hpp"

namespace mivora::cps::internal {

// The log lines and messages of this file are fixed texts: keep them exactly, typos, accents and
// apostrophes included ("can't acces", "clé privé d’authentification").

namespace {

using support::log;

// Fragments, not full names: they are looked for anywhere in a label and without regard to case.
constexpr const char* kAuthKeyLabels[] = {"CPS_PRIV_AUT", "AUT"};
constexpr const char* kSignKeyLabels[] = {"CPS_PRIV_SIG", "SIG"};
constexpr const char* kAuthCertLabels[] = {"Authentification", "Authentication", "Auth"};
constexpr const char* kSignCertLabels[] = {"Signature", "Sig"};

std::string lower(std::string_view s) {
    std::string r(s);
    // The lambda takes unsigned char because tolower is undefined for negative values, which a
    // plain char may hold for bytes above 127.
    std::transform(r.begin(), r.end(), r.begin(), [](unsigned char c) { return std::tolower(c); });
    return r;
}

template <std::size_t N>
bool hasLabelIn(std::string_view label, const char* const (&fragments)[N]) {
    // One fragment is enough: "CPS_PRIV_SIG" becomes "cps_priv_sig", which contains "sig".
    const std::string l = lower(label);
    return std::any_of(std::begin(fragments), std::end(fragments),
                       [&](const char* f) { return l.find(lower(f)) != std::string::npos; });
}

/// Role of a label: the authentication list is tried first.
template <std::size_t A, std::size_t S>
std::optional<IgcSanteAlias> roleOf(std::string_view label, const char* const (&auth)[A],
                                    const char* const (&sign)[S]) {
    if (hasLabelIn(label, auth)) return IgcSanteAlias::AUTHENTIFICATION;
    if (hasLabelIn(label, sign)) return IgcSanteAlias::SIGNATURE;
    return std::nullopt;
}

/// Without leading and trailing blanks and control characters.
std::string trimmed(const CK_UTF8CHAR* text, std::size_t size) {
    // The field has a fixed size and is padded, not ended by a zero, so the length must come from
    // the caller.
    std::string_view s(reinterpret_cast<const char*>(text), size);
    // Compared as unsigned, so the bytes of accented UTF-8 letters, 0x80 and up, are not taken for
    // control characters.
    auto blank = [](unsigned char c) { return c <= ' '; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return std::string(s);
}

/// A label as it may be logged: the module's bytes made valid UTF-8.
std::string text(const std::optional<support::Bytes>& b) {
    // An object without a label gives an empty text, which contains none of the fragments and so
    // has no role.
    return b ? support::validUtf8(
                   std::string_view(reinterpret_cast<const char*>(b->data()), b->size()))
             : std::string();
}

/// The one search by role of the certificates and the keys: each object's label gives its role,
/// the last object of a role wins. `value` is made for every object found, before its label is
/// read (a certificate that cannot be read fails the search); `logLabel` and `logRole` write
/// the debug lines of each kind.
template <std::size_t A, std::size_t S, class Value, class LogLabel, class LogRole>
auto findByRole(IgcSanteAlias alias, Pkcs11Session& session,
                const std::vector<CK_OBJECT_HANDLE>& objects, const char* const (&auth)[A],
                const char* const (&sign)[S], Value value, LogLabel logLabel, LogRole logRole)
    -> std::optional<decltype(value(CK_OBJECT_HANDLE{}))> {
    std::map<IgcSanteAlias, decltype(value(CK_OBJECT_HANDLE{}))> found;
    for (auto object : objects) {
        auto v = value(object);
        const std::string label = text(session.attribute(object, CKA_LABEL));
        logLabel(label);
        auto role = roleOf(label, auth, sign);
        // Objects that match neither list are passed over, though their value has been made by
        // then.
        if (!role) continue;
        logRole(*role, label);
        found.insert_or_assign(*role, std::move(v));
    }
    auto it = found.find(alias);
    if (it == found.end()) return std::nullopt;
    return std::move(it->second);
}

support::Bytes sha256(std::span<const std::uint8_t> data) {
    // The buffer is sized for the longest digest OpenSSL knows, 64 bytes, and cut below to the 32
    // of SHA-256.
    support::Bytes out(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    if (!EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr))
        throw std::runtime_error("SHA-256 digest failed");
    out.resize(len);
    return out;
}

template <class T>
CK_ATTRIBUTE attr(CK_ATTRIBUTE_TYPE type, T& value) {
    // The attribute keeps a pointer to the variable, which must therefore stay alive until the
    // search has been made.
    return CK_ATTRIBUTE{type, &value, sizeof value};
}

}  // namespace

Pkcs11CpsWrapper::Pkcs11CpsWrapper(const std::string& modulePath) {
    log().debug("Load module : {}", modulePath);
    try {
        // A file that does not load and a file without a function list both end as ModuleNotFound
        // with the path.
        module_ = Pkcs11Module::load(modulePath);
    } catch (const std::exception&) {
        throw CpsExceptions::ModuleNotFound(modulePath, std::current_exception());
    }
    start(modulePath);
}

// Skips the loading but not the initialisation, so a module given from outside may already be
// initialised.
Pkcs11CpsWrapper::Pkcs11CpsWrapper(std::shared_ptr<Pkcs11Module> module,
                                   const std::string& modulePath)
    : module_(std::move(module)) {
    log().debug("Load module : {}", modulePath);
    start(modulePath);
}

Pkcs11CpsWrapper::~Pkcs11CpsWrapper() = default;

void Pkcs11CpsWrapper::start(const std::string& modulePath) {
    bool fresh = false;
    try {
        // False means that the library was already in use in this process, which is fine; only a
        // thrown error makes the module unusable.
        fresh = module_->initialize();
    } catch (const Pkcs11Error&) {
        throw CpsExceptions::ModuleNotFound(modulePath, std::current_exception());
    }
    if (!fresh) log().info("Module already initialized");
}

std::vector<CK_SLOT_ID> Pkcs11CpsWrapper::slotList() {
    // The same mutex is taken for polling slot events, so these two module calls do not overlap on
    // this object.
    std::lock_guard lock(mutex_);
    try {
        // False asks for readers without a card too; the callers check for a card themselves.
        return module_->slotList(false);
    } catch (const Pkcs11Error&) {
        throw CpsException("module can't acces to the slot list", std::current_exception());
    }
}

bool Pkcs11CpsWrapper::hasCard(CK_SLOT_ID slot) {
    // Reads the reader's current state from the module, not inserted_. A Pkcs11Error passes
    // through to the caller.
    return (module_->slotInfo(slot).flags & CKF_TOKEN_PRESENT) != 0;
}

template <class Each>
void Pkcs11CpsWrapper::forEachReader(Each&& each) {
    log().debug("getAvailableReaders()");
    auto slots = slotList();
    try {
        // A reader that cannot be queried ends the whole listing with an exception; no partial
        // list is returned.
        for (auto slot : slots) each(slot, module_->slotInfo(slot));
    } catch (const Pkcs11Error&) {
        throw CpsException("Erreur lors du chargement des différents lecteurs de carte.",
                           std::current_exception());
    }
    log().debug("{} readers found", slots.size());
}

std::vector<model::CardReaderInfo> Pkcs11CpsWrapper::getAvailableReaders() {
    std::vector<model::CardReaderInfo> readers;
    forEachReader([&](CK_SLOT_ID slot, const CK_SLOT_INFO& info) {
        model::CardReaderInfo r;
        // selectReader applies the same cast to the slots it compares, so an id given out here
        // finds its slot again.
        r.id = static_cast<std::int64_t>(slot);
        // The standard says UTF-8; a module may still give another code page.
        r.name = support::validUtf8(trimmed(info.slotDescription, sizeof info.slotDescription));
        r.cardPresent = (info.flags & CKF_TOKEN_PRESENT) != 0;
        readers.push_back(std::move(r));
    });
    return readers;
}

bool Pkcs11CpsWrapper::anyCardPresent() {
    bool present = false;
    forEachReader([&](CK_SLOT_ID /*slot*/, const CK_SLOT_INFO& info) {
        // The walk goes on after a card is found, so an error of a later reader is still reported.
        present = present || (info.flags & CKF_TOKEN_PRESENT) != 0;
    });
    return present;
}

void Pkcs11CpsWrapper::selectReader(std::optional<std::int64_t> id) {
    log().debug("selectReader({})", id ? std::to_string(*id) : "null");
    // No id leaves the earlier choice in place.
    if (!id) return;
    // The list is asked for anew, so an id from an old listing is refused once its slot is gone.
    // Only the choice changes here: an open session stays on its slot until initSession or
    // restoreSession opens another.
    for (auto slot : slotList()) {
        if (static_cast<std::int64_t>(slot) == *id) {
            selectedSlot_ = slot;
            return;
        }
    }
    throw CpsExceptions::ReaderNotFound();
}

bool Pkcs11CpsWrapper::selectedHasCard() {
    bool answer = false;
    try {
        // Without a selected reader the answer is false and the module is not asked.
        answer = selectedSlot_ && hasCard(*selectedSlot_);
    } catch (const Pkcs11Error&) {
        log().debug("hasCard() : {}", false);
        log().debug("no token found");
        return false;
    }
    log().debug("hasCard() : {}", answer);
    log().debug("selectedSlot : {}", selectedSlot_ ? std::to_string(*selectedSlot_) : "null");
    return answer;
}

void Pkcs11CpsWrapper::initSession() {
    log().debug("_initSession()");
    if (!selectedSlot_) {
        log().debug("no reader has been selected");
        log().debug("select the first available");
        // Takes the first slot that holds a card and keeps it selected for later calls. If no slot
        // has one, the selection stays empty and the check below fails.
        for (auto slot : slotList()) {
            if (hasCard(slot)) {
                selectedSlot_ = slot;
                break;
            }
        }
    }
    if (selectedHasCard()) {
        log().debug("openSession on token {}", *selectedSlot_);
        // The unusable session goes first: a module may hand its handle to the new session, and
        // while it lives the token stays logged in, which makes the next C_Login fail.
        if (session_) session_->closeQuietly();
        session_ = module_->openReadOnlySession(*selectedSlot_);
        inserted_ = true;
    } else {
        // No session is opened and no error is raised here; the caller finds out when getSession
        // has nothing to give.
        inserted_ = false;
    }
}

Pkcs11Session& Pkcs11CpsWrapper::getSession() {
    // Tells only whether a session was ever opened; one that has been marked closed is still
    // returned and refuses its calls itself.
    if (!session_) throw UninitializedException();
    return *session_;
}

bool Pkcs11CpsWrapper::isLoggedNow() {
    bool answer = false;
    try {
        // The module is asked each time, because the login state belongs to the token and can end
        // without this object. Sessions here are read-only, so this is the one logged-in user
        // state to expect.
        answer = session_ && session_->info().state == CKS_RO_USER_FUNCTIONS;
    } catch (const Pkcs11Error&) {
        return false;
    }
    log().debug("_isLogged() : {}", answer);
    return answer;
}

bool Pkcs11CpsWrapper::hasSession() {
    // Pending card events are taken in first, so inserted_ is brought up to date whenever the
    // session is checked.
    checkForSlotEvent();
    bool answer = false;
    try {
        if (session_) {
            auto state = session_->info().state;
            // A public session is open but not logged in. It counts here, and lets setPin log in
            // on it without opening a new one.
            answer = state == CKS_RO_PUBLIC_SESSION || state == CKS_RO_USER_FUNCTIONS;
        }
    } catch (const Pkcs11Error&) {
        answer = false;
    }
    log().debug("_hasSession() : {}", answer);
    return answer;
}

bool Pkcs11CpsWrapper::isLogged() { return hasSession() && isLoggedNow(); }

void Pkcs11CpsWrapper::checkForSlotEvent() {
    std::lock_guard lock(mutex_);
    std::optional<CK_SLOT_ID> slot;
    try {
        // Takes at most one event per call. An event does not say whether the card came or went,
        // so one on the selected slot flips inserted_; a failed poll leaves it alone.
        slot = module_->pollSlotEvent();
    } catch (const Pkcs11Error&) {
        return;
    }
    // No listener is registered in this agent; only the card state is tracked.
    if (slot && selectedSlot_ && *slot == *selectedSlot_) inserted_ = !inserted_;
}

void Pkcs11CpsWrapper::setPin(std::optional<std::string_view> pin) {
    log().debug("setPin(****)");
    // Refused before the card is involved, so an empty PIN cannot use up one of its tries.
    if (!pin || pin->empty()) throw CpsExceptions::NoPin();
    // Held apart from pin_ until the login succeeds, so a refused PIN is not replayed by
    // restoreSession.
    support::SecretText candidate(*pin);
    log().debug("_init(****)");
    try {
        // If a user is already logged in, the card is not asked again: the new PIN is not checked
        // and pin_ keeps its earlier value.
        if (!isLoggedNow()) {
            // Must come before getSession, which throws when no card was found and no session was
            // opened.
            if (!hasSession()) initSession();
            log().debug("session.login(****)");
            auto& s = getSession();
            try {
                s.login(candidate.bytes());
            } catch (const Pkcs11Error& e) {
                // Taken before the clean-up below, so that the exception thrown at the end carries
                // the login failure and not one from closing.
                auto cause = std::current_exception();
                log().debug("Erreur login : {}", e.what());
                try {
                    module_->closeAllSessions(s.slot());
                } catch (const Pkcs11Error&) {
                    log().trace("Erreur close token");
                }
                // The handle may be dead or reused by now, so the object must not close it again
                // later.
                s.markClosed();
                // A PIN accepted earlier is dropped as well; after a refused login, a restore has
                // nothing to log in with.
                pin_.wipe();
                // The kind decides what the caller is told; values other than a wrong or locked
                // PIN become a read error with the CKR name as text.
                switch (e.kind()) {
                    case Pkcs11FailureKind::WrongPin:
                        throw CpsExceptions::BadPin(cause);
                    case Pkcs11FailureKind::PinLocked:
                        throw CpsExceptions::PinLocked(cause);
                    default:
                        log().debug("{}", e.what());
                        throw CpsExceptions::ReadError(e.what(), cause);
                }
            }
            // Kept for session restores only once the card accepted it.
            pin_ = std::move(candidate);
        }
        if (isLoggedNow()) log().debug("_fireLoggedInEvent()");
    } catch (const CpsException&) {
        // Lets BadPin, PinLocked and the others through unchanged; only raw module errors get the
        // general message below.
        throw;
    } catch (const Pkcs11Error& e) {
        throw CpsException(
            std::string("Error while initialize the IAIK Wrapper session : ") + e.what(),
            std::current_exception());
    }
}

// Replaces the session with a new one and logs in with the kept PIN. A normal return does not
// prove that the card is logged in: if the login fails for a reason other than the session,
// close() runs and the function returns quietly.
void Pkcs11CpsWrapper::restoreSession() {
    auto& s = getSession();
    try {
        // On a session already marked closed this throws CKR_SESSION_HANDLE_INVALID, whose kind is
        // NoSession, so the caller gets SessionClosed and no new session is tried.
        s.close();
        // Assigns into session_ through the reference, so references taken by callers stay valid.
        // Without a selected slot, the slot of the old session is used again.
        s = module_->openReadOnlySession(selectedSlot_.value_or(s.slot()));
        // Raised by hand so that a missing PIN takes the same path as a failed login and ends in
        // close().
        if (pin_.empty()) throw Pkcs11Error(CKR_USER_NOT_LOGGED_IN, "C_Login");
        s.login(pin_.bytes());
    } catch (const Pkcs11Error& e) {
        log().error("Impossible de restaurer la session : {}", e.what());
        if (e.kind() == Pkcs11FailureKind::NoSession) throw CpsExceptions::SessionClosed();
        close();
    }
}

void Pkcs11CpsWrapper::close() {
    log().debug("close");
    // Wiped before the early return, so the PIN goes even when no session was ever opened.
    pin_.wipe();
    if (!session_) return;
    // A failed logout still closes every session of the card.
    if (session_->isOpen()) {
        try {
            session_->logout();
        } catch (const Pkcs11Error&) {
            log().warn("Error while logging out the session.");
        }
    }
    try {
        // Done for a session marked closed too, as others may still be open on the slot. Closing
        // the last one also logs the token out.
        module_->closeAllSessions(session_->slot());
    } catch (const Pkcs11Error&) {
        log().warn("Error while logging out the session.");
    }
    session_->markClosed();
}

std::optional<support::Bytes> Pkcs11CpsWrapper::findObject(std::string_view label) {
    auto& session = getSession();  // UninitializedException before any module call
    try {
        CK_OBJECT_CLASS cls = CKO_DATA;
        // The label is passed with its length because a string_view need not end in a zero.
        CK_ATTRIBUTE search[] = {attr(CKA_CLASS, cls),
                                 {CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
        auto found = session.findObjects(search, 1);
        // An absent object is a normal answer, kept apart from an object without a value, which
        // gives empty bytes.
        if (found.empty()) return std::nullopt;
        return session.attribute(found.front(), CKA_VALUE).value_or(support::Bytes{});
    } catch (const Pkcs11Error&) {
        auto cause = std::current_exception();
        // The session is rebuilt for the next call, but this read is not tried again. If the
        // rebuild throws SessionClosed, that reaches the caller in place of the read error.
        restoreSession();
        throw CpsExceptions::ReadError(cause);
    } catch (const std::exception&) {
        throw CpsExceptions::ReadError(std::current_exception());
    }
}

asn1::CardData Pkcs11CpsWrapper::readData() {
    asn1::CardData data;
    // These five labels are stored even when the object is not on the card; the converter decides
    // which ones it cannot do without. A failed read here ends readData with the exception.
    for (auto label : {"CPS_ID_CARD", "CPS_NAME_PS", "CPS_LANG_PS", "CPS_INFO_PS", "CPS_SIT_FACT"})
        data.insert_or_assign(label, asn1::ASN1Decoder::read(findObject(label)));
    for (int n = 1; n <= kMaxActivities; ++n) {
        const std::string label = activityObjectName(n);
        try {
            auto value = findObject(label);
            // The first missing activity ends the list, which fits the converter's loop that stops
            // at the first missing label.
            if (!value) break;
            data.insert_or_assign(label, asn1::ASN1Decoder::read(*value));
        } catch (const CpsException&) {
            // A failed read of an activity ends the list as well, and the data read so far is
            // returned.
            break;
        }
    }
    return data;
}

std::optional<X509Certificate> Pkcs11CpsWrapper::getCertificate(IgcSanteAlias alias) {
    log().debug("_readCertificates()");
    auto& session = getSession();  // UninitializedException before any module call
    try {
        CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
        CK_CERTIFICATE_TYPE type = CKC_X_509;
        CK_ATTRIBUTE search[] = {attr(CKA_CLASS, cls), attr(CKA_CERTIFICATE_TYPE, type)};
        // At most two certificates are taken from the card, and both are parsed whatever role is
        // asked for.
        return findByRole(
            alias, session, session.findObjects(search, 2), kAuthCertLabels, kSignCertLabels,
            [&](CK_OBJECT_HANDLE object) {
                auto value = session.attribute(object, CKA_VALUE).value_or(support::Bytes{});
                try {
                    return X509Certificate::fromDer(value);
                } catch (const std::invalid_argument&) {
                    // One certificate that cannot be parsed fails the whole call, even if it is
                    // not the one wanted.
                    throw CpsExceptions::ReadError(
                        "Erreur lors de la récupération des certificats.",
                        std::current_exception());
                }
            },
            [](const std::string& label) { log().debug("Label du certificat CPS : {}", label); },
            [](IgcSanteAlias role, const std::string&) {
                if (role == IgcSanteAlias::AUTHENTIFICATION)
                    log().debug("CPS certificat d'Authentification trouvé.");
                else
                    log().debug("CPS certificat de signature trouvé.");
            });
    } catch (const Pkcs11Error&) {
        // The session is left as it is: unlike findObject, this method and getKey do not rebuild
        // it.
        throw CpsExceptions::ReadError("Erreur lors de la récupération des certificats",
                                       std::current_exception());
    }
}

std::optional<CK_OBJECT_HANDLE> Pkcs11CpsWrapper::getKey(IgcSanteAlias alias) {
    auto& session = getSession();  // UninitializedException before any module call
    try {
        // Private keys are normally visible only after login, so without one the search tends to
        // find nothing rather than fail.
        CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
        CK_KEY_TYPE type = CKK_RSA;
        CK_ATTRIBUTE search[] = {attr(CKA_CLASS, cls), attr(CKA_KEY_TYPE, type)};
        return findByRole(
            alias, session, session.findObjects(search, 1024), kAuthKeyLabels, kSignKeyLabels,
            [](CK_OBJECT_HANDLE object) { return object; },
            [](const std::string& label) { log().debug("Label de la clé privé CPS : {}", label); },
            [](IgcSanteAlias role, const std::string& label) {
                if (role == IgcSanteAlias::AUTHENTIFICATION)
                    log().debug("CPS clé privé d’authentification trouvé avec le label {}.", label);
                else
                    log().debug("CPS clé privé de signature trouvé avec le label {}.", label);
            });
    } catch (const Pkcs11Error& e) {
        throw CpsException(std::string("Error while reading keys in session : ") + e.what(),
                           std::current_exception());
    }
}

bool Pkcs11CpsWrapper::offersCombinedSignature(CK_SLOT_ID slot) const {
    try {
        return module_->signsWith(slot, CKM_SHA256_RSA_PKCS);
    } catch (const Pkcs11Error&) {
        return true;  // a module that cannot tell is asked for it
    }
}

support::Bytes Pkcs11CpsWrapper::sign(IgcSanteAlias alias, std::span<const std::uint8_t> data,
                                      std::optional<SupportedAlgorithm> algorithm) {
    // Checked before the try block, so a refused algorithm touches neither the card nor the
    // session. No algorithm means SHA256WithRSA.
    if (algorithm && *algorithm != SupportedAlgorithm::SHA256WithRSA)
        throw CpsException(std::string(support::enumName(*algorithm)) + " not supported");
    support::Bytes signature;
    // Holds the error until the session is restored, which must happen after a failed signature as
    // well as after a good one.
    std::exception_ptr failure;
    try {
        auto key = getKey(alias);
        if (!key)
            throw std::runtime_error("no private key of role " +
                                     std::string(support::enumName(alias)) + " on the card");
        auto& session = getSession();
        // With the combined mechanism the module hashes and signs the raw data. The authentication
        // key takes the other path even when the token offers it.
        if (alias == IgcSanteAlias::SIGNATURE && offersCombinedSignature(session.slot())) {
            signature = session.signMultiPart(CKM_SHA256_RSA_PKCS, *key, data);
        } else {
            // The same PKCS #1 signature: the module pads the DigestInfo and does not hash.
            // CKM_RSA_PKCS has no multi-part form: the DigestInfo goes through C_Sign.
            signature =
                session.sign(CKM_RSA_PKCS, *key, asn1::ASN1Encoder::derEncode(sha256(data)));
        }
    } catch (const std::exception& e) {
        failure =
            std::make_exception_ptr(CpsExceptions::SignError(e.what(), std::current_exception()));
    }
    // Puts a fresh login in place for the next operation. If it throws, that exception replaces
    // both the signature and the stored failure.
    restoreSession();
    if (failure) std::rethrow_exception(failure);
    return signature;
}

}  // namespace mivora::cps::internal
