#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "cps/CpsFacade.hpp"
#include "cps/internal/Pkcs11CpsWrapper.hpp"

namespace mivora::cps {

/// The CPS facade over the token layer: login on demand through the PIN provider with a bounded
/// number of attempts, the activity choice, and one lock for all card work. Public operations
/// take the lock once and run private steps that expect it held; none calls another public one.
/// While the PIN provider asks (the lock held), it may use the operations that take no lock:
/// getAvailableReaders, isAvailable, selectReader, getPinProvider.
class Pkcs11CpsFacade final : public CpsFacade {
  public:
    static constexpr int NB_MAX_RETRY = 10;

    /// Loads the module (ModuleNotFound when it cannot be loaded).
    Pkcs11CpsFacade(const std::string& module, std::shared_ptr<PinProvider> pinProvider);
    Pkcs11CpsFacade(std::unique_ptr<internal::Pkcs11CpsWrapper> wrapper,
                    std::shared_ptr<PinProvider> pinProvider);

    using CpsFacade::readInfo;
    using CpsFacade::sign;

    void close() override;
    void addListener(CpsListener& listener) override;
    std::optional<support::Bytes> findObject(std::string_view cpsObjectName) override;
    std::vector<model::CardReaderInfo> getAvailableReaders() override;
    std::optional<X509Certificate> getCertificate(IgcSanteAlias alias) override;
    std::vector<std::optional<X509Certificate>> getCertificationChain(IgcSanteAlias alias) override;
    std::shared_ptr<PinProvider> getPinProvider() override { return pinProvider_; }
    security::CpsPrivateKey getPrivateKey(IgcSanteAlias alias) override;
    bool isAvailable() override;
    bool isLogged() override;
    model::CpsCardInfo readInfo() override;
    model::CpsCardInfo readInfo(bool withActivitySelected) override;
    void selectReader(std::optional<std::int64_t> cardReaderId) override;
    void setPin(std::string_view pin) override;
    support::Bytes sign(IgcSanteAlias alias, std::span<const std::uint8_t> data,
                        std::optional<SupportedAlgorithm> algorithm) override;

  private:
    /// mutex_, held by this thread for one public operation. Asking for it again on the same
    /// thread (a PIN provider calling a locked operation back) fails instead of hanging.
    class Lock {
      public:
        explicit Lock(Pkcs11CpsFacade& facade);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

      private:
        Pkcs11CpsFacade& facade_;
        std::unique_lock<std::mutex> lock_;
    };

    // Steps run with mutex_ held (the lock is passed to show it).
    template <class Op>
    auto withLogin(const Lock& held, Op op);
    void login(const Lock& held, std::string message);
    [[nodiscard]] std::optional<X509Certificate> certificate(const Lock& held, IgcSanteAlias alias);
    [[nodiscard]] model::CpsCardInfo readCard(const Lock& held);

    [[nodiscard]] std::optional<std::int64_t> readerSelected() const;
    std::mutex mutex_;
    std::atomic<std::thread::id> owner_;  // the thread holding mutex_, if any
    std::unique_ptr<internal::Pkcs11CpsWrapper> cpsWrapper_;
    std::shared_ptr<PinProvider> pinProvider_;
    mutable std::mutex readerMutex_;
    std::optional<std::int64_t> readerSelected_;
    int nbRetry_ = 0;  // under mutex_
};

}  // namespace mivora::cps
