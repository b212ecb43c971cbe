#pragma once
// The token layer: the only component that talks to the card's PKCS#11 module. It keeps one
// serial read-only session on the selected reader and the PIN of the last successful login.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cps/IgcSanteAlias.hpp"
#include "cps/SupportedAlgorithm.hpp"
#include "cps/X509Certificate.hpp"
#include "cps/asn1/ASN1toCpsConverter.hpp"
#include "cps/internal/Pkcs11.hpp"
#include "cps/model/CardReaderInfo.hpp"
#include "support/SecretText.hpp"

namespace mivora::cps::internal {

class Pkcs11CpsWrapper {
  public:
    /// Loads and initialises the module; ModuleNotFound when it cannot be.
    explicit Pkcs11CpsWrapper(const std::string& modulePath);
    /// Uses an already loaded module (tests wrap a real module's function list).
    Pkcs11CpsWrapper(std::shared_ptr<Pkcs11Module> module, const std::string& modulePath);
    ~Pkcs11CpsWrapper();
    Pkcs11CpsWrapper(const Pkcs11CpsWrapper&) = delete;
    Pkcs11CpsWrapper& operator=(const Pkcs11CpsWrapper&) = delete;

    [[nodiscard]] std::vector<model::CardReaderInfo> getAvailableReaders();
    /// Whether a reader holds a card: the same module calls as getAvailableReaders, no names made.
    [[nodiscard]] bool anyCardPresent();
    /// Selects the slot with that id for the next session; nothing changes for no id.
    void selectReader(std::optional<std::int64_t> id);
    /// Logs the holder in. An empty or absent PIN is refused with NoPin and never sent.
    void setPin(std::optional<std::string_view> pin);
    [[nodiscard]] bool isLogged();
    /// Logs out and closes all sessions of the card; the stored PIN is wiped.
    void close();

    [[nodiscard]] std::optional<support::Bytes> findObject(std::string_view label);
    [[nodiscard]] asn1::CardData readData();
    [[nodiscard]] std::optional<X509Certificate> getCertificate(IgcSanteAlias alias);
    [[nodiscard]] std::optional<CK_OBJECT_HANDLE> getKey(IgcSanteAlias alias);
    [[nodiscard]] support::Bytes sign(IgcSanteAlias alias, std::span<const std::uint8_t> data,
                                      std::optional<SupportedAlgorithm> algorithm);

    [[nodiscard]] const Pkcs11Module& module() const { return *module_; }

  private:
    void start(const std::string& modulePath);
    [[nodiscard]] std::vector<CK_SLOT_ID> slotList();
    /// Each slot with its information, in the module's order; a module failure is a CpsException.
    template <class Each>
    void forEachReader(Each&& each);
    [[nodiscard]] bool hasCard(CK_SLOT_ID slot);
    [[nodiscard]] bool selectedHasCard();
    void initSession();
    [[nodiscard]] bool isLoggedNow();
    [[nodiscard]] bool hasSession();
    void checkForSlotEvent();
    /// The current session; UninitializedException when none was ever opened.
    [[nodiscard]] Pkcs11Session& getSession();
    void restoreSession();
    /// Whether the card's key signs with CKM_SHA256_RSA_PKCS (some modules offer only the raw
    /// CKM_RSA_PKCS).
    [[nodiscard]] bool offersCombinedSignature(CK_SLOT_ID slot) const;

    std::shared_ptr<Pkcs11Module> module_;
    std::mutex mutex_;  // slot list and card-event polls only
    std::optional<CK_SLOT_ID> selectedSlot_;
    /// A closed session stays referenced (its slot is still the card's) and counts as none.
    std::optional<Pkcs11Session> session_;
    support::SecretText pin_;
    bool inserted_ = false;
};

}  // namespace mivora::cps::internal
