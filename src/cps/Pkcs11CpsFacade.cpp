/*
 * Runs card work one operation at a time over the token wrapper and logs in when a step fails.
 * Requests for a certificate, the card data or a signature take a Lock, then try their step
 * through withLogin. On a CpsException, login asks the PIN provider until a PIN is accepted or the
 * attempts run out, and the step runs once more. mutex_ guards this work and nbRetry_, while
 * readerMutex_ guards just the chosen reader, so that it can change during a login.
 */
#include "cps/Pkcs11CpsFacade.hpp"

#include <stdexcept>

#include "cps/CpsExceptions.hpp"
#include "cps/asn1/ASN1toCpsConverter.hpp"
#include "support/Log.hpp"

namespace mivora::cps {

// The log lines and messages of this file are fixed texts: keep them exactly, typos included
// ("_login succes").

using support::log;

Pkcs11CpsFacade::Pkcs11CpsFacade(const std::string& module,
                                 std::shared_ptr<PinProvider> pinProvider)
    : Pkcs11CpsFacade(std::make_unique<internal::Pkcs11CpsWrapper>(module),
                      std::move(pinProvider)) {}

Pkcs11CpsFacade::Pkcs11CpsFacade(std::unique_ptr<internal::Pkcs11CpsWrapper> wrapper,
                                 std::shared_ptr<PinProvider> pinProvider)
    : cpsWrapper_(std::move(wrapper)), pinProvider_(std::move(pinProvider)) {}

Pkcs11CpsFacade::Lock::Lock(Pkcs11CpsFacade& facade) : facade_(facade) {
    // Locking a std::mutex twice on one thread is undefined, so the owner is compared before the
    // lock is requested. Another thread's id, or the empty id, passes the check and waits as
    // usual.
    if (facade_.owner_.load() == std::this_thread::get_id())
        throw std::logic_error("CPS facade called back while it waits for the PIN provider");
    lock_ = std::unique_lock(facade_.mutex_);
    facade_.owner_ = std::this_thread::get_id();
}

// The body runs before lock_ is destroyed, so owner_ is cleared while the mutex is still held;
// clearing it after the release could wipe the id of the next holder.
Pkcs11CpsFacade::Lock::~Lock() { facade_.owner_ = std::thread::id(); }

std::optional<std::int64_t> Pkcs11CpsFacade::readerSelected() const {
    std::lock_guard guard(readerMutex_);
    return readerSelected_;
}

void Pkcs11CpsFacade::login(const Lock& /*held*/, std::string message) {
    for (;;) {
        try {
            pinProvider_->registerCps(*this);
            pinProvider_->showError(message);
            const auto pin = pinProvider_->getPin();
            cpsWrapper_->close();
            // The reader is read after getPin returns, so a choice made in the PIN dialog applies
            // to this attempt.
            cpsWrapper_->selectReader(readerSelected());
            cpsWrapper_->setPin(pin ? std::optional<std::string_view>(pin->view()) : std::nullopt);
            log().debug("_login succes");
            nbRetry_ = 0;
            return;
        } catch (const CancelException&) {
            throw;
        } catch (const CpsExceptions::PinLocked& e) {
            // A locked card accepts no further attempt; the person is told why the login ends.
            nbRetry_ = 0;
            pinProvider_->showError(e.what());
            throw;
        } catch (const CpsException& e) {
            // Counting from 0, failures 1 to 10 raise nbRetry_ to 10 and ask again; the 11th finds
            // 10 >= 10, resets the count for the next login and goes to the caller.
            if (nbRetry_ >= NB_MAX_RETRY) {
                log().info("nbMaxRetry {} exceeded.", NB_MAX_RETRY);
                nbRetry_ = 0;
                throw;
            }
            log().debug("nb retry  :{}", nbRetry_);
            ++nbRetry_;
            // Shown to the user by showError at the start of the next round.
            message = e.what();
        }
    }
}

template <class Op>
auto Pkcs11CpsFacade::withLogin(const Lock& held, Op op) {
    std::string failure;
    try {
        return op();
    } catch (const CpsException& e) {
        failure = e.what();
    }
    // The login runs outside the handler, with the message copied because e is gone by then. A
    // CpsException from the second op is not caught here and reaches the caller.
    login(held, std::move(failure));
    return op();
}

std::optional<X509Certificate> Pkcs11CpsFacade::certificate(const Lock& held, IgcSanteAlias alias) {
    return withLogin(held, [&] { return cpsWrapper_->getCertificate(alias); });
}

model::CpsCardInfo Pkcs11CpsFacade::readCard(const Lock& held) {
    return withLogin(held,
                     [&] { return asn1::ASN1toCpsConverter::convert(cpsWrapper_->readData()); });
}

void Pkcs11CpsFacade::close() {
    Lock held(*this);
    cpsWrapper_->close();
}

void Pkcs11CpsFacade::addListener(CpsListener& /*listener*/) {}

std::optional<support::Bytes> Pkcs11CpsFacade::findObject(std::string_view cpsObjectName) {
    Lock held(*this);
    return cpsWrapper_->findObject(cpsObjectName);
}

std::vector<model::CardReaderInfo> Pkcs11CpsFacade::getAvailableReaders() {
    return cpsWrapper_->getAvailableReaders();
}

std::optional<X509Certificate> Pkcs11CpsFacade::getCertificate(IgcSanteAlias alias) {
    Lock held(*this);
    return certificate(held, alias);
}

std::vector<std::optional<X509Certificate>> Pkcs11CpsFacade::getCertificationChain(
    IgcSanteAlias alias) {
    Lock held(*this);
    return {certificate(held, alias)};
}

security::CpsPrivateKey Pkcs11CpsFacade::getPrivateKey(IgcSanteAlias alias) {
    Lock held(*this);  // a handle naming the role: the card is not touched
    return security::CpsPrivateKey(alias);
}

bool Pkcs11CpsFacade::isAvailable() {
    // Only the reader list, which the token layer guards itself: no lock, so that the PIN
    // dialog can ask while a login waits for it, from its own thread or any other.
    return cpsWrapper_->anyCardPresent();
}

bool Pkcs11CpsFacade::isLogged() {
    Lock held(*this);
    return cpsWrapper_->isLogged();
}

model::CpsCardInfo Pkcs11CpsFacade::readInfo() {
    Lock held(*this);
    return readCard(held);
}

model::CpsCardInfo Pkcs11CpsFacade::readInfo(bool withActivitySelected) {
    Lock held(*this);
    auto info = readCard(held);
    const auto n = info.activitiesPs.size();
    auto* chooser = pinProvider_ ? pinProvider_->selectActivityAbility() : nullptr;
    if (withActivitySelected && n >= 2 && chooser) {
        int index = chooser->selectActivity(info.activitiesPs);
        // The choice may take long; if the session ended meanwhile, the index is dropped rather
        // than paired with data read in a closed session.
        if (!cpsWrapper_->isLogged()) throw CpsExceptions::SessionClosed();
        info.selectedActivity = index;
    } else {
        // One activity selects index 0; none, or several without a choice, give -1.
        info.selectedActivity = n == 1 ? 0 : -1;
    }
    return info;
}

// Takes effect at the next login or setPin, which pass the value on to the wrapper.
void Pkcs11CpsFacade::selectReader(std::optional<std::int64_t> cardReaderId) {
    std::lock_guard guard(readerMutex_);
    readerSelected_ = cardReaderId;
}

void Pkcs11CpsFacade::setPin(std::string_view pin) {
    Lock held(*this);
    cpsWrapper_->selectReader(readerSelected());
    cpsWrapper_->setPin(pin);
}

support::Bytes Pkcs11CpsFacade::sign(IgcSanteAlias alias, std::span<const std::uint8_t> data,
                                     std::optional<SupportedAlgorithm> algorithm) {
    Lock held(*this);
    return withLogin(held, [&] { return cpsWrapper_->sign(alias, data, algorithm); });
}

}  // namespace mivora::cps
