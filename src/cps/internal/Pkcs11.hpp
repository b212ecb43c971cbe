#pragma once
// Thin C++ layer over the Cryptoki function list of a PKCS#11 module: every call goes through
// one checker that turns a CK_RV into a Pkcs11Error whose text is the standard CKR_ name.
#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/Records.hpp"

namespace mivora::cps::internal {

/// The standard name of a return value ("CKR_PIN_INCORRECT"), or "0x" and its hex value.
[[nodiscard]] std::string ckrName(CK_RV rv);

/// A failed module call; what() is the standard name of the return value.
class Pkcs11Error : public std::runtime_error {
  public:
    Pkcs11Error(CK_RV rv, const char* function)
        : std::runtime_error(ckrName(rv)), rv_(rv), function_(function) {}
    [[nodiscard]] CK_RV rv() const noexcept { return rv_; }
    [[nodiscard]] const char* function() const noexcept { return function_; }

  private:
    CK_RV rv_;
    const char* function_;
};

/// The module file could not be loaded or has no function list.
class Pkcs11LoadError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// A loaded module's function list with typed calls. The library stays loaded for the life of
/// the process (a module is never finalised or unloaded while sessions may exist).
class Pkcs11Module {
  public:
    /// dlopen()s the file and asks it for its function list.
    static std::shared_ptr<Pkcs11Module> load(const std::string& path);
    /// Uses a function list that the caller keeps alive (tests wrap a real module's list).
    static std::shared_ptr<Pkcs11Module> fromFunctionList(CK_FUNCTION_LIST* functions);

    [[nodiscard]] CK_FUNCTION_LIST& functions() const { return *functions_; }

    void initialize() const;
    [[nodiscard]] std::vector<CK_SLOT_ID> slotList(bool tokenPresent) const;
    [[nodiscard]] CK_SLOT_INFO slotInfo(CK_SLOT_ID slot) const;
    /// The slot of a pending card event, or nothing (CKR_NO_EVENT).
    [[nodiscard]] std::optional<CK_SLOT_ID> pollSlotEvent() const;
    [[nodiscard]] CK_SESSION_HANDLE openReadOnlySession(CK_SLOT_ID slot) const;
    [[nodiscard]] CK_SESSION_INFO sessionInfo(CK_SESSION_HANDLE session) const;
    void login(CK_SESSION_HANDLE session, std::span<const std::uint8_t> pin) const;
    void logout(CK_SESSION_HANDLE session) const;
    void closeSession(CK_SESSION_HANDLE session) const;
    void closeAllSessions(CK_SLOT_ID slot) const;
    /// C_FindObjectsInit / C_FindObjects(max) / C_FindObjectsFinal; the search is always
    /// ended, and a failure of C_FindObjectsFinal is ignored.
    [[nodiscard]] std::vector<CK_OBJECT_HANDLE> findObjects(CK_SESSION_HANDLE session,
                                                            std::span<CK_ATTRIBUTE> search,
                                                            CK_ULONG max) const;
    /// One attribute's value; nothing when the object does not have it.
    [[nodiscard]] std::optional<support::Bytes> attribute(CK_SESSION_HANDLE session,
                                                          CK_OBJECT_HANDLE object,
                                                          CK_ATTRIBUTE_TYPE type) const;
    /// Single-part C_SignInit / C_Sign.
    [[nodiscard]] support::Bytes sign(CK_SESSION_HANDLE session, CK_MECHANISM_TYPE mechanism,
                                      CK_OBJECT_HANDLE key,
                                      std::span<const std::uint8_t> data) const;
    /// Multi-part C_SignInit / one C_SignUpdate / C_SignFinal.
    [[nodiscard]] support::Bytes signMultiPart(CK_SESSION_HANDLE session,
                                               CK_MECHANISM_TYPE mechanism, CK_OBJECT_HANDLE key,
                                               std::span<const std::uint8_t> data) const;

  private:
    explicit Pkcs11Module(CK_FUNCTION_LIST* functions) : functions_(functions) {}
    CK_FUNCTION_LIST* functions_;
};

}  // namespace mivora::cps::internal
