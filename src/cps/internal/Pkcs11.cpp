#include "cps/internal/Pkcs11.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <utility>

namespace mivora::cps::internal {

namespace {

struct RvName {
    CK_RV rv;
    const char* name;
};

// One entry per line, in the order of the Cryptoki header.
// clang-format off
#define X(n) RvName{n, #n},
constexpr RvName kNames[] = {
    X(CKR_OK)
    X(CKR_CANCEL)
    X(CKR_HOST_MEMORY)
    X(CKR_SLOT_ID_INVALID)
    X(CKR_GENERAL_ERROR)
    X(CKR_FUNCTION_FAILED)
    X(CKR_ARGUMENTS_BAD)
    X(CKR_NO_EVENT)
    X(CKR_NEED_TO_CREATE_THREADS)
    X(CKR_CANT_LOCK)
    X(CKR_ATTRIBUTE_READ_ONLY)
    X(CKR_ATTRIBUTE_SENSITIVE)
    X(CKR_ATTRIBUTE_TYPE_INVALID)
    X(CKR_ATTRIBUTE_VALUE_INVALID)
    X(CKR_ACTION_PROHIBITED)
    X(CKR_DATA_INVALID)
    X(CKR_DATA_LEN_RANGE)
    X(CKR_DEVICE_ERROR)
    X(CKR_DEVICE_MEMORY)
    X(CKR_DEVICE_REMOVED)
    X(CKR_ENCRYPTED_DATA_INVALID)
    X(CKR_ENCRYPTED_DATA_LEN_RANGE)
    X(CKR_FUNCTION_CANCELED)
    X(CKR_FUNCTION_NOT_PARALLEL)
    X(CKR_FUNCTION_NOT_SUPPORTED)
    X(CKR_KEY_HANDLE_INVALID)
    X(CKR_KEY_SIZE_RANGE)
    X(CKR_KEY_TYPE_INCONSISTENT)
    X(CKR_KEY_NOT_NEEDED)
    X(CKR_KEY_CHANGED)
    X(CKR_KEY_NEEDED)
    X(CKR_KEY_INDIGESTIBLE)
    X(CKR_KEY_FUNCTION_NOT_PERMITTED)
    X(CKR_KEY_NOT_WRAPPABLE)
    X(CKR_KEY_UNEXTRACTABLE)
    X(CKR_MECHANISM_INVALID)
    X(CKR_MECHANISM_PARAM_INVALID)
    X(CKR_OBJECT_HANDLE_INVALID)
    X(CKR_OPERATION_ACTIVE)
    X(CKR_OPERATION_NOT_INITIALIZED)
    X(CKR_PIN_INCORRECT)
    X(CKR_PIN_INVALID)
    X(CKR_PIN_LEN_RANGE)
    X(CKR_PIN_EXPIRED)
    X(CKR_PIN_LOCKED)
    X(CKR_SESSION_CLOSED)
    X(CKR_SESSION_COUNT)
    X(CKR_SESSION_HANDLE_INVALID)
    X(CKR_SESSION_PARALLEL_NOT_SUPPORTED)
    X(CKR_SESSION_READ_ONLY)
    X(CKR_SESSION_EXISTS)
    X(CKR_SESSION_READ_ONLY_EXISTS)
    X(CKR_SESSION_READ_WRITE_SO_EXISTS)
    X(CKR_SIGNATURE_INVALID)
    X(CKR_SIGNATURE_LEN_RANGE)
    X(CKR_TEMPLATE_INCOMPLETE)
    X(CKR_TEMPLATE_INCONSISTENT)
    X(CKR_TOKEN_NOT_PRESENT)
    X(CKR_TOKEN_NOT_RECOGNIZED)
    X(CKR_TOKEN_WRITE_PROTECTED)
    X(CKR_UNWRAPPING_KEY_HANDLE_INVALID)
    X(CKR_UNWRAPPING_KEY_SIZE_RANGE)
    X(CKR_UNWRAPPING_KEY_TYPE_INCONSISTENT)
    X(CKR_USER_ALREADY_LOGGED_IN)
    X(CKR_USER_NOT_LOGGED_IN)
    X(CKR_USER_PIN_NOT_INITIALIZED)
    X(CKR_USER_TYPE_INVALID)
    X(CKR_USER_ANOTHER_ALREADY_LOGGED_IN)
    X(CKR_USER_TOO_MANY_TYPES)
    X(CKR_WRAPPED_KEY_INVALID)
    X(CKR_WRAPPED_KEY_LEN_RANGE)
    X(CKR_WRAPPING_KEY_HANDLE_INVALID)
    X(CKR_WRAPPING_KEY_SIZE_RANGE)
    X(CKR_WRAPPING_KEY_TYPE_INCONSISTENT)
    X(CKR_RANDOM_SEED_NOT_SUPPORTED)
    X(CKR_RANDOM_NO_RNG)
    X(CKR_DOMAIN_PARAMS_INVALID)
    X(CKR_CURVE_NOT_SUPPORTED)
    X(CKR_BUFFER_TOO_SMALL)
    X(CKR_SAVED_STATE_INVALID)
    X(CKR_INFORMATION_SENSITIVE)
    X(CKR_STATE_UNSAVEABLE)
    X(CKR_CRYPTOKI_NOT_INITIALIZED)
    X(CKR_CRYPTOKI_ALREADY_INITIALIZED)
    X(CKR_MUTEX_BAD)
    X(CKR_MUTEX_NOT_LOCKED)
    X(CKR_NEW_PIN_MODE)
    X(CKR_NEXT_OTP)
    X(CKR_EXCEEDED_MAX_ITERATIONS)
    X(CKR_FIPS_SELF_TEST_FAILED)
    X(CKR_LIBRARY_LOAD_FAILED)
    X(CKR_PIN_TOO_WEAK)
    X(CKR_PUBLIC_KEY_INVALID)
    X(CKR_FUNCTION_REJECTED)
};
#undef X
// clang-format on

void check(CK_RV rv, const char* function) {
    if (rv != CKR_OK) throw Pkcs11Error(rv, function);
}

}  // namespace

std::string ckrName(CK_RV rv) {
    for (const auto& n : kNames)
        if (n.rv == rv) return n.name;
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%lx", static_cast<unsigned long>(rv));
    return buf;
}

std::shared_ptr<Pkcs11Module> Pkcs11Module::load(const std::string& path) {
    // RTLD_LOCAL keeps the module's symbols to itself; the handle is kept for the life of the
    // process on purpose.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* e = dlerror();
        throw Pkcs11LoadError(e ? e : "cannot load " + path);
    }
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
    if (!getList) {
        dlclose(handle);
        throw Pkcs11LoadError("C_GetFunctionList not found in " + path);
    }
    CK_FUNCTION_LIST* list = nullptr;
    CK_RV rv = getList(&list);
    if (rv != CKR_OK || !list) {
        dlclose(handle);
        throw Pkcs11Error(rv != CKR_OK ? rv : CKR_GENERAL_ERROR, "C_GetFunctionList");
    }
    return fromFunctionList(list);
}

std::shared_ptr<Pkcs11Module> Pkcs11Module::fromFunctionList(CK_FUNCTION_LIST* functions) {
    return std::shared_ptr<Pkcs11Module>(new Pkcs11Module(functions));
}

void Pkcs11Module::initialize() const {
    // Readers are listed from several threads: let the module lock with the system's own
    // primitives, and fall back to no arguments for a module that cannot.
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    CK_RV rv = functions_->C_Initialize(&args);
    if (rv == CKR_CANT_LOCK) rv = functions_->C_Initialize(nullptr);
    check(rv, "C_Initialize");
}

std::vector<CK_SLOT_ID> Pkcs11Module::slotList(bool tokenPresent) const {
    // The count may grow between the two calls; ask again then.
    for (;;) {
        CK_ULONG count = 0;
        check(functions_->C_GetSlotList(tokenPresent ? CK_TRUE : CK_FALSE, nullptr, &count),
              "C_GetSlotList");
        std::vector<CK_SLOT_ID> slots(count);
        CK_RV rv =
            functions_->C_GetSlotList(tokenPresent ? CK_TRUE : CK_FALSE, slots.data(), &count);
        if (rv == CKR_BUFFER_TOO_SMALL) continue;
        check(rv, "C_GetSlotList");
        slots.resize(std::min<std::size_t>(count, slots.size()));
        return slots;
    }
}

CK_SLOT_INFO Pkcs11Module::slotInfo(CK_SLOT_ID slot) const {
    CK_SLOT_INFO info{};
    check(functions_->C_GetSlotInfo(slot, &info), "C_GetSlotInfo");
    return info;
}

std::optional<CK_SLOT_ID> Pkcs11Module::pollSlotEvent() const {
    CK_SLOT_ID slot = 0;
    CK_RV rv = functions_->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr);
    if (rv == CKR_NO_EVENT) return std::nullopt;
    check(rv, "C_WaitForSlotEvent");
    return slot;
}

CK_SESSION_HANDLE Pkcs11Module::openReadOnlySession(CK_SLOT_ID slot) const {
    CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
    check(functions_->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h),
          "C_OpenSession");
    return h;
}

CK_SESSION_INFO Pkcs11Module::sessionInfo(CK_SESSION_HANDLE session) const {
    CK_SESSION_INFO info{};
    check(functions_->C_GetSessionInfo(session, &info), "C_GetSessionInfo");
    return info;
}

void Pkcs11Module::login(CK_SESSION_HANDLE session, std::span<const std::uint8_t> pin) const {
    check(functions_->C_Login(session, CKU_USER, const_cast<std::uint8_t*>(pin.data()), pin.size()),
          "C_Login");
}

void Pkcs11Module::logout(CK_SESSION_HANDLE session) const {
    check(functions_->C_Logout(session), "C_Logout");
}

void Pkcs11Module::closeSession(CK_SESSION_HANDLE session) const {
    check(functions_->C_CloseSession(session), "C_CloseSession");
}

void Pkcs11Module::closeAllSessions(CK_SLOT_ID slot) const {
    check(functions_->C_CloseAllSessions(slot), "C_CloseAllSessions");
}

std::vector<CK_OBJECT_HANDLE> Pkcs11Module::findObjects(CK_SESSION_HANDLE session,
                                                        std::span<CK_ATTRIBUTE> search,
                                                        CK_ULONG max) const {
    check(functions_->C_FindObjectsInit(session, search.data(), search.size()),
          "C_FindObjectsInit");
    struct Final {
        const CK_FUNCTION_LIST* f;
        CK_SESSION_HANDLE s;
        ~Final() { (void)f->C_FindObjectsFinal(s); }
    } final{functions_, session};
    std::vector<CK_OBJECT_HANDLE> found(max);
    CK_ULONG count = 0;
    check(functions_->C_FindObjects(session, found.data(), max, &count), "C_FindObjects");
    found.resize(std::min<CK_ULONG>(count, max));
    return found;
}

std::optional<support::Bytes> Pkcs11Module::attribute(CK_SESSION_HANDLE session,
                                                      CK_OBJECT_HANDLE object,
                                                      CK_ATTRIBUTE_TYPE type) const {
    CK_ATTRIBUTE a{type, nullptr, 0};
    CK_RV rv = functions_->C_GetAttributeValue(session, object, &a, 1);
    if (rv == CKR_ATTRIBUTE_TYPE_INVALID) return std::nullopt;
    check(rv, "C_GetAttributeValue");
    if (a.ulValueLen == CK_UNAVAILABLE_INFORMATION) return std::nullopt;
    support::Bytes value(a.ulValueLen);
    a.pValue = value.data();
    check(functions_->C_GetAttributeValue(session, object, &a, 1), "C_GetAttributeValue");
    value.resize(std::min<std::size_t>(a.ulValueLen, value.size()));
    return value;
}

support::Bytes Pkcs11Module::sign(CK_SESSION_HANDLE session, CK_MECHANISM_TYPE mechanism,
                                  CK_OBJECT_HANDLE key, std::span<const std::uint8_t> data) const {
    CK_MECHANISM mech{mechanism, nullptr, 0};
    check(functions_->C_SignInit(session, &mech, key), "C_SignInit");
    auto* in = const_cast<std::uint8_t*>(data.data());
    CK_ULONG len = 0;
    check(functions_->C_Sign(session, in, data.size(), nullptr, &len), "C_Sign");
    support::Bytes out(len);
    check(functions_->C_Sign(session, in, data.size(), out.data(), &len), "C_Sign");
    out.resize(std::min<std::size_t>(len, out.size()));
    return out;
}

support::Bytes Pkcs11Module::signMultiPart(CK_SESSION_HANDLE session, CK_MECHANISM_TYPE mechanism,
                                           CK_OBJECT_HANDLE key,
                                           std::span<const std::uint8_t> data) const {
    CK_MECHANISM mech{mechanism, nullptr, 0};
    check(functions_->C_SignInit(session, &mech, key), "C_SignInit");
    check(functions_->C_SignUpdate(session, const_cast<std::uint8_t*>(data.data()), data.size()),
          "C_SignUpdate");
    CK_ULONG len = 0;
    check(functions_->C_SignFinal(session, nullptr, &len), "C_SignFinal");
    support::Bytes out(len);
    check(functions_->C_SignFinal(session, out.data(), &len), "C_SignFinal");
    out.resize(std::min<std::size_t>(len, out.size()));
    return out;
}

}  // namespace mivora::cps::internal
