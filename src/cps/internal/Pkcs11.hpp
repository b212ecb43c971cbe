#pragma once
// Thin C++ layer over the Cryptoki function list of a PKCS#11 module: every call goes through
// one wrapper that turns a CK_RV into a Pkcs11Error whose text is the standard CKR_ name, and
// sessions close themselves.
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

/// What a failed call means to the card side, decided from the return value alone.
enum class Pkcs11FailureKind {
    WrongPin,   // CKR_PIN_INCORRECT
    PinLocked,  // CKR_PIN_LOCKED
    NoSession,  // a CKR_SESSION_… value: the session is gone or none can be had
    Other,
};

/// The one mapping from a return value to its kind.
[[nodiscard]] Pkcs11FailureKind failureKindOf(CK_RV rv);

/// A failed module call; what() is the standard name of the return value.
class Pkcs11Error : public std::runtime_error {
  public:
    Pkcs11Error(CK_RV rv, const char* function)
        : std::runtime_error(ckrName(rv)), rv_(rv), function_(function) {}
    [[nodiscard]] CK_RV rv() const noexcept { return rv_; }
    [[nodiscard]] Pkcs11FailureKind kind() const noexcept { return failureKindOf(rv_); }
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

class Pkcs11Session;

/// A loaded module's function list with typed calls. The library stays loaded for the life of
/// the process (a module is never finalised or unloaded while sessions may exist).
class Pkcs11Module : public std::enable_shared_from_this<Pkcs11Module> {
  public:
    /// dlopen()s the file and asks it for its function list.
    static std::shared_ptr<Pkcs11Module> load(const std::string& path);
    /// Uses a function list that the caller keeps alive (tests wrap a real module's list).
    static std::shared_ptr<Pkcs11Module> fromFunctionList(CK_FUNCTION_LIST* functions);

    [[nodiscard]] CK_FUNCTION_LIST& functions() const { return *functions_; }

    /// False when the module was already initialised in this process.
    bool initialize() const;
    [[nodiscard]] std::vector<CK_SLOT_ID> slotList(bool tokenPresent) const;
    [[nodiscard]] CK_SLOT_INFO slotInfo(CK_SLOT_ID slot) const;
    /// Whether the slot's token lists the mechanism and signs with it.
    [[nodiscard]] bool signsWith(CK_SLOT_ID slot, CK_MECHANISM_TYPE mechanism) const;
    /// The slot of a pending card event, or nothing (CKR_NO_EVENT).
    [[nodiscard]] std::optional<CK_SLOT_ID> pollSlotEvent() const;
    /// A serial read-only session on the slot.
    [[nodiscard]] Pkcs11Session openReadOnlySession(CK_SLOT_ID slot) const;
    void closeAllSessions(CK_SLOT_ID slot) const;

  private:
    explicit Pkcs11Module(CK_FUNCTION_LIST* functions) : functions_(functions) {}
    CK_FUNCTION_LIST* functions_;
};

/// One open session; closes itself when it goes. A session closed by other means (all sessions
/// of its slot closed) is marked closed and refuses every call as a module refuses a dead handle:
/// its handle may have been given to another session since.
class Pkcs11Session {
  public:
    Pkcs11Session(std::shared_ptr<const Pkcs11Module> module, CK_SLOT_ID slot,
                  CK_SESSION_HANDLE handle) noexcept
        : module_(std::move(module)), slot_(slot), handle_(handle) {}
    ~Pkcs11Session() { closeQuietly(); }
    Pkcs11Session(Pkcs11Session&& other) noexcept;
    Pkcs11Session& operator=(Pkcs11Session&& other) noexcept;
    Pkcs11Session(const Pkcs11Session&) = delete;
    Pkcs11Session& operator=(const Pkcs11Session&) = delete;

    [[nodiscard]] CK_SLOT_ID slot() const noexcept { return slot_; }
    [[nodiscard]] bool isOpen() const noexcept { return handle_ != CK_INVALID_HANDLE; }

    /// C_CloseSession; the session counts as closed afterwards whatever the module answered.
    void close();
    /// Closes it and ignores a failure.
    void closeQuietly() noexcept;
    /// The module closed it (C_CloseAllSessions on its slot): no call reaches the handle again.
    void markClosed() noexcept { handle_ = CK_INVALID_HANDLE; }

    [[nodiscard]] CK_SESSION_INFO info() const;
    void login(std::span<const std::uint8_t> pin) const;
    void logout() const;
    /// C_FindObjectsInit / C_FindObjects(max) / C_FindObjectsFinal; the search is always
    /// ended, and a failure of C_FindObjectsFinal is ignored.
    [[nodiscard]] std::vector<CK_OBJECT_HANDLE> findObjects(std::span<CK_ATTRIBUTE> search,
                                                            CK_ULONG max) const;
    /// One attribute's value; nothing when the object does not have it.
    [[nodiscard]] std::optional<support::Bytes> attribute(CK_OBJECT_HANDLE object,
                                                          CK_ATTRIBUTE_TYPE type) const;
    /// Single-part C_SignInit / C_Sign.
    [[nodiscard]] support::Bytes sign(CK_MECHANISM_TYPE mechanism, CK_OBJECT_HANDLE key,
                                      std::span<const std::uint8_t> data) const;
    /// Multi-part C_SignInit / one C_SignUpdate / C_SignFinal.
    [[nodiscard]] support::Bytes signMultiPart(CK_MECHANISM_TYPE mechanism, CK_OBJECT_HANDLE key,
                                               std::span<const std::uint8_t> data) const;

  private:
    /// The handle for a call of `function`; a closed session fails as the module would.
    [[nodiscard]] CK_SESSION_HANDLE live(const char* function) const;

    std::shared_ptr<const Pkcs11Module> module_;
    CK_SLOT_ID slot_;
    CK_SESSION_HANDLE handle_;
};

}  // namespace mivora::cps::internal
