#include "cps/Pkcs11CpsFacade.hpp"

#include <openssl/crypto.h>

#include "cps/CpsExceptions.hpp"
#include "cps/asn1/ASN1toCpsConverter.hpp"
#include "support/Log.hpp"

namespace mivora::cps {

using support::log;

Pkcs11CpsFacade::Pkcs11CpsFacade(const std::string& module,
                                 std::shared_ptr<PinProvider> pinProvider)
    : Pkcs11CpsFacade(std::make_unique<internal::Pkcs11CpsWrapper>(module),
                      std::move(pinProvider)) {}

Pkcs11CpsFacade::Pkcs11CpsFacade(std::unique_ptr<internal::Pkcs11CpsWrapper> wrapper,
                                 std::shared_ptr<PinProvider> pinProvider)
    : cpsWrapper_(std::move(wrapper)), pinProvider_(std::move(pinProvider)) {}

std::optional<std::int64_t> Pkcs11CpsFacade::readerSelected() const {
    std::lock_guard lock(readerMutex_);
    return readerSelected_;
}

void Pkcs11CpsFacade::login(std::string message) {
    for (;;) {
        try {
            pinProvider_->registerCps(*this);
            pinProvider_->showError(message);
            auto pin = pinProvider_->getPin();
            struct Wipe {
                std::optional<std::string>& p;
                ~Wipe() {
                    if (p && !p->empty()) OPENSSL_cleanse(p->data(), p->size());
                }
            } wipe{pin};
            cpsWrapper_->close();
            cpsWrapper_->selectReader(readerSelected());
            cpsWrapper_->setPin(pin ? std::optional<std::string_view>(*pin) : std::nullopt);
            log().debug("_login succes");
            nbRetry_ = 0;
            return;
        } catch (const CancelException&) {
            throw;
        } catch (const CpsExceptions::PinLocked&) {
            // A locked card accepts no further attempt.
            nbRetry_ = 0;
            throw;
        } catch (const CpsException& e) {
            if (nbRetry_ >= NB_MAX_RETRY) {
                log().info("nbMaxRetry {} exceeded.", NB_MAX_RETRY);
                nbRetry_ = 0;
                throw;
            }
            log().debug("nb retry  :{}", nbRetry_);
            ++nbRetry_;
            message = e.what();
        }
    }
}

template <class Op>
auto Pkcs11CpsFacade::withLogin(Op op) {
    std::lock_guard lock(mutex_);
    std::string failure;
    try {
        return op();
    } catch (const CpsException& e) {
        failure = e.what();
    }
    login(std::move(failure));
    return op();
}

void Pkcs11CpsFacade::close() {
    std::lock_guard lock(mutex_);
    cpsWrapper_->close();
}

void Pkcs11CpsFacade::addListener(CpsListener& /*listener*/) {}

std::optional<support::Bytes> Pkcs11CpsFacade::findObject(std::string_view cpsObjectName) {
    std::lock_guard lock(mutex_);
    return cpsWrapper_->findObject(cpsObjectName);
}

std::vector<model::CardReaderInfo> Pkcs11CpsFacade::getAvailableReaders() {
    return cpsWrapper_->getAvailableReaders();
}

std::optional<X509Certificate> Pkcs11CpsFacade::getCertificate(IgcSanteAlias alias) {
    return withLogin([&] { return cpsWrapper_->getCertificate(alias); });
}

std::vector<std::optional<X509Certificate>> Pkcs11CpsFacade::getCertificationChain(
    IgcSanteAlias alias) {
    std::lock_guard lock(mutex_);
    return {getCertificate(alias)};
}

security::CpsPrivateKey Pkcs11CpsFacade::getPrivateKey(IgcSanteAlias alias) {
    std::lock_guard lock(mutex_);
    return security::CpsPrivateKey(alias);
}

bool Pkcs11CpsFacade::isAvailable() {
    std::lock_guard lock(mutex_);
    auto readers = cpsWrapper_->getAvailableReaders();
    return std::any_of(readers.begin(), readers.end(), [](const auto& r) { return r.cardPresent; });
}

bool Pkcs11CpsFacade::isLogged() {
    std::lock_guard lock(mutex_);
    return cpsWrapper_->isLogged();
}

model::CpsCardInfo Pkcs11CpsFacade::readInfo() {
    return withLogin([&] { return asn1::ASN1toCpsConverter::convert(cpsWrapper_->readData()); });
}

model::CpsCardInfo Pkcs11CpsFacade::readInfo(bool withActivitySelected) {
    std::lock_guard lock(mutex_);
    auto info = readInfo();
    const auto n = info.activitiesPs.size();
    auto* chooser = pinProvider_ ? pinProvider_->selectActivityAbility() : nullptr;
    if (withActivitySelected && n >= 2 && chooser) {
        int index = chooser->selectActivity(info.activitiesPs);
        if (!cpsWrapper_->isLogged()) throw CpsExceptions::SessionClosed();
        info.selectedActivity = index;
    } else {
        info.selectedActivity = n == 1 ? 0 : -1;
    }
    return info;
}

void Pkcs11CpsFacade::selectReader(std::optional<std::int64_t> cardReaderId) {
    std::lock_guard lock(readerMutex_);
    readerSelected_ = cardReaderId;
}

void Pkcs11CpsFacade::setPin(std::string_view pin) {
    std::lock_guard lock(mutex_);
    cpsWrapper_->selectReader(readerSelected());
    cpsWrapper_->setPin(pin);
}

support::Bytes Pkcs11CpsFacade::sign(IgcSanteAlias alias, std::span<const std::uint8_t> data,
                                     std::optional<SupportedAlgorithm> algorithm) {
    return withLogin([&] { return cpsWrapper_->sign(alias, data, algorithm); });
}

}  // namespace mivora::cps
