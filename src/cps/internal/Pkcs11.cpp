/*
 * Loads a PKCS#11 library, takes its function list and runs the Cryptoki calls on it for modules
 * and sessions. The usual path is load, initialize, openReadOnlySession, then calls on the
 * session, which first take their handle from live() so that a closed session fails without
 * reaching the module. Results of unknown size are fetched in two steps, a length query with a
 * null buffer and then the real call, and are cut to the length the module reports last. A session
 * shares ownership of its module object, so the function list stays reachable while the session
 * exists.
 */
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
// Each X line gives both the value and its own spelling, so a name cannot drift from its constant.
// The macro brings its own comma, which is why the lines have none.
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

/// The one way into the function list: CKR_OK, and the value the caller names as an expected
/// answer, come back; every other value is thrown as a Pkcs11Error naming the function.
template <class... Params, class... Args>
CK_RV call(const char* function, CK_RV (*fn)(Params...), std::optional<CK_RV> expected,
           Args&&... args) {
    const CK_RV rv = fn(std::forward<Args>(args)...);
    // An empty expected value equals no rv, so CKR_OK is then the only answer that comes back.
    if (rv == CKR_OK || rv == expected) return rv;
    throw Pkcs11Error(rv, function);
}

/// The data pointer of a message: never null, since modules refuse a null pointer even with a
/// length of 0, and an empty message is still one.
CK_BYTE* dataOf(std::span<const std::uint8_t> data) {
    // Static, so that the pointer stays good after the return. The const_cast below is needed
    // because Cryptoki declares its input buffers without const.
    static CK_BYTE none = 0;
    return data.empty() ? &none : const_cast<std::uint8_t*>(data.data());
}

// #fn turns the member name into text, so the name in the error is that of the function called.
#define MIVORA_P11(list, fn, ...) call(#fn, (list).fn, std::nullopt, __VA_ARGS__)
// For answers that are part of normal use, such as CKR_NO_EVENT: the caller must compare the
// result with CKR_OK.
#define MIVORA_P11_EXPECTING(list, fn, expected, ...) call(#fn, (list).fn, expected, __VA_ARGS__)

}  // namespace

// Walks the table and falls back to hex for values outside it, such as a vendor's own: 0x80000001
// gives "0x80000001".
std::string ckrName(CK_RV rv) {
    for (const auto& n : kNames)
        if (n.rv == rv) return n.name;
    // Enough for "0x", 16 hex digits of a 64-bit value and the final zero, 19 characters in all.
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%lx", static_cast<unsigned long>(rv));
    return buf;
}

Pkcs11FailureKind failureKindOf(CK_RV rv) {
    // The session values are listed one by one, so a new one falls under Other until it is added.
    // A removed card (CKR_DEVICE_REMOVED, CKR_TOKEN_NOT_PRESENT) is Other as well, not NoSession.
    switch (rv) {
        case CKR_PIN_INCORRECT:
            return Pkcs11FailureKind::WrongPin;
        case CKR_PIN_LOCKED:
            return Pkcs11FailureKind::PinLocked;
        case CKR_SESSION_CLOSED:
        case CKR_SESSION_COUNT:
        case CKR_SESSION_HANDLE_INVALID:
        case CKR_SESSION_PARALLEL_NOT_SUPPORTED:
        case CKR_SESSION_READ_ONLY:
        case CKR_SESSION_EXISTS:
        case CKR_SESSION_READ_ONLY_EXISTS:
        case CKR_SESSION_READ_WRITE_SO_EXISTS:
            return Pkcs11FailureKind::NoSession;
        default:
            return Pkcs11FailureKind::Other;
    }
}

std::shared_ptr<Pkcs11Module> Pkcs11Module::load(const std::string& path) {
    // RTLD_LOCAL keeps the module's symbols to itself; the handle is kept for the life of the
    // process on purpose.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        // dlerror must be read before the next dl call, which would replace its text; it may also
        // give null.
        const char* e = dlerror();
        throw Pkcs11LoadError(e ? e : "cannot load " + path);
    }
    auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
    if (!getList) {
        // Until the function list is in hand nothing refers to the library, so the failure paths
        // may unload it. After that it must stay loaded, because the list points into it.
        dlclose(handle);
        throw Pkcs11LoadError("C_GetFunctionList not found in " + path);
    }
    CK_FUNCTION_LIST* list = nullptr;
    try {
        call("C_GetFunctionList", getList, std::nullopt, &list);
        // A module that answers CKR_OK but gives no list is treated as a failed call, so
        // functions_ is not null for a loaded module.
        if (!list) throw Pkcs11Error(CKR_GENERAL_ERROR, "C_GetFunctionList");
    } catch (const Pkcs11Error&) {
        dlclose(handle);
        throw;
    }
    return fromFunctionList(list);
}

std::shared_ptr<Pkcs11Module> Pkcs11Module::fromFunctionList(CK_FUNCTION_LIST* functions) {
    // The constructor is private, which rules out make_shared. The object must be held by a
    // shared_ptr because openReadOnlySession calls shared_from_this.
    return std::shared_ptr<Pkcs11Module>(new Pkcs11Module(functions));
}

bool Pkcs11Module::initialize() const {
    // Readers are listed from several threads: let the module lock with the system's own
    // primitives, and fall back to no arguments for a module that cannot.
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    CK_RV rv;
    try {
        // Another part of the process may have initialised the same library; that answer is
        // expected and ends as false below.
        rv = MIVORA_P11_EXPECTING(*functions_, C_Initialize, CKR_CRYPTOKI_ALREADY_INITIALIZED,
                                  &args);
    } catch (const Pkcs11Error& e) {
        // Only a refusal of the locking mode is worth a second try; other errors would come back
        // the same.
        if (e.rv() != CKR_CANT_LOCK) throw;
        rv = MIVORA_P11_EXPECTING(*functions_, C_Initialize, CKR_CRYPTOKI_ALREADY_INITIALIZED,
                                  nullptr);
    }
    return rv == CKR_OK;
}

namespace {

/// A list that a function gives in two calls, its length first; the length may grow between the
/// two calls: it is asked again then.
template <class T, class First, class... Params>
std::vector<T> listOf(const char* function, CK_RV (*fn)(First, Params...), First first) {
    for (;;) {
        CK_ULONG count = 0;
        // The null buffer makes this a pure length query.
        call(function, fn, std::nullopt, first, nullptr, &count);
        std::vector<T> items(count);
        // If the query said 2 and a third item appears before this call, the module answers
        // CKR_BUFFER_TOO_SMALL and the loop starts again with a new length query.
        if (call(function, fn, CKR_BUFFER_TOO_SMALL, first, items.data(), &count) != CKR_OK)
            continue;
        // The list may also have shrunk: room for 3 with 2 written must come back as 2 items. The
        // minimum keeps a larger reported count from adding items that were not written.
        items.resize(std::min<std::size_t>(count, items.size()));
        return items;
    }
}

}  // namespace

std::vector<CK_SLOT_ID> Pkcs11Module::slotList(bool tokenPresent) const {
    return listOf<CK_SLOT_ID>("C_GetSlotList", functions_->C_GetSlotList,
                              static_cast<CK_BBOOL>(tokenPresent ? CK_TRUE : CK_FALSE));
}

bool Pkcs11Module::signsWith(CK_SLOT_ID slot, CK_MECHANISM_TYPE mechanism) const {
    const auto mechanisms =
        listOf<CK_MECHANISM_TYPE>("C_GetMechanismList", functions_->C_GetMechanismList, slot);
    // Checked first because asking for the details of a mechanism the token does not list is an
    // error in Cryptoki and would be thrown.
    if (std::find(mechanisms.begin(), mechanisms.end(), mechanism) == mechanisms.end())
        return false;
    CK_MECHANISM_INFO info{};
    MIVORA_P11(*functions_, C_GetMechanismInfo, slot, mechanism, &info);
    // A listed mechanism may serve for verification only, so the sign flag decides.
    return (info.flags & CKF_SIGN) != 0;
}

CK_SLOT_INFO Pkcs11Module::slotInfo(CK_SLOT_ID slot) const {
    CK_SLOT_INFO info{};
    MIVORA_P11(*functions_, C_GetSlotInfo, slot, &info);
    return info;
}

std::optional<CK_SLOT_ID> Pkcs11Module::pollSlotEvent() const {
    CK_SLOT_ID slot = 0;
    // CKF_DONT_BLOCK makes the call return at once; without it the thread would wait here until a
    // card event comes.
    if (MIVORA_P11_EXPECTING(*functions_, C_WaitForSlotEvent, CKR_NO_EVENT, CKF_DONT_BLOCK, &slot,
                             nullptr) != CKR_OK)
        return std::nullopt;
    return slot;
}

Pkcs11Session Pkcs11Module::openReadOnlySession(CK_SLOT_ID slot) const {
    CK_SESSION_HANDLE h = CK_INVALID_HANDLE;
    // Cryptoki requires the serial flag; leaving out CKF_RW_SESSION makes the session read-only.
    // The two null pointers mean no notification callback.
    MIVORA_P11(*functions_, C_OpenSession, slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h);
    return Pkcs11Session(shared_from_this(), slot, h);
}

// Session objects on this slot are not told about it: the caller must call markClosed on them, or
// they would go on using dead handles.
void Pkcs11Module::closeAllSessions(CK_SLOT_ID slot) const {
    MIVORA_P11(*functions_, C_CloseAllSessions, slot);
}

// The source is left with an invalid handle, so its destructor does not close the session that has
// moved.
Pkcs11Session::Pkcs11Session(Pkcs11Session&& other) noexcept
    : module_(std::move(other.module_)),
      slot_(other.slot_),
      handle_(std::exchange(other.handle_, CK_INVALID_HANDLE)) {}

Pkcs11Session& Pkcs11Session::operator=(Pkcs11Session&& other) noexcept {
    if (this != &other) {
        // The session held so far must be closed before its handle is overwritten, or it would
        // stay open in the module with no owner.
        closeQuietly();
        module_ = std::move(other.module_);
        slot_ = other.slot_;
        handle_ = std::exchange(other.handle_, CK_INVALID_HANDLE);
    }
    return *this;
}

CK_SESSION_HANDLE Pkcs11Session::live(const char* function) const {
    // The same value a module gives for a dead handle, so callers treat both cases alike and
    // failureKindOf gives NoSession.
    if (!isOpen()) throw Pkcs11Error(CKR_SESSION_HANDLE_INVALID, function);
    return handle_;
}

void Pkcs11Session::close() {
    const CK_SESSION_HANDLE h = live("C_CloseSession");
    // Cleared before the call: if C_CloseSession fails, the exception leaves a closed object and
    // the destructor does not try again.
    handle_ = CK_INVALID_HANDLE;
    MIVORA_P11(module_->functions(), C_CloseSession, h);
}

void Pkcs11Session::closeQuietly() noexcept {
    // Makes repeated calls harmless, and lets the destructor run on sessions that were moved from
    // or marked closed.
    if (!isOpen()) return;
    try {
        close();
    } catch (const Pkcs11Error&) {
        // Nothing more can be done with a handle the module no longer knows.
    }
}

CK_SESSION_INFO Pkcs11Session::info() const {
    CK_SESSION_INFO info{};
    MIVORA_P11(module_->functions(), C_GetSessionInfo, live("C_GetSessionInfo"), &info);
    return info;
}

void Pkcs11Session::login(std::span<const std::uint8_t> pin) const {
    // The PIN goes with its length and needs no final zero. The cast is there for Cryptoki's
    // non-const signature.
    MIVORA_P11(module_->functions(), C_Login, live("C_Login"), CKU_USER,
               const_cast<std::uint8_t*>(pin.data()), pin.size());
}

void Pkcs11Session::logout() const { MIVORA_P11(module_->functions(), C_Logout, live("C_Logout")); }

std::vector<CK_OBJECT_HANDLE> Pkcs11Session::findObjects(std::span<CK_ATTRIBUTE> search,
                                                         CK_ULONG max) const {
    const auto& f = module_->functions();
    const CK_SESSION_HANDLE h = live("C_FindObjectsInit");
    // Starts a search that stays active in the session until C_FindObjectsFinal; a second search
    // started before that is refused with CKR_OPERATION_ACTIVE.
    MIVORA_P11(f, C_FindObjectsInit, h, search.data(), search.size());
    // Ends the search on return and on a throw from C_FindObjects alike. It is created after
    // C_FindObjectsInit so that a search that did not start is not ended. The inner catch is
    // needed because an exception must not leave a destructor.
    struct Final {
        const CK_FUNCTION_LIST& f;
        CK_SESSION_HANDLE h;
        ~Final() {
            try {
                MIVORA_P11(f, C_FindObjectsFinal, h);
            } catch (const Pkcs11Error&) {
                // The search ends with the session at the latest.
            }
        }
    } final{f, h};
    std::vector<CK_OBJECT_HANDLE> found(max);
    CK_ULONG count = 0;
    // One call only: objects beyond max are not fetched, and the caller cannot tell that there
    // were more.
    MIVORA_P11(f, C_FindObjects, h, found.data(), max, &count);
    found.resize(std::min<CK_ULONG>(count, max));
    return found;
}

std::optional<support::Bytes> Pkcs11Session::attribute(CK_OBJECT_HANDLE object,
                                                       CK_ATTRIBUTE_TYPE type) const {
    const auto& f = module_->functions();
    const CK_SESSION_HANDLE h = live("C_GetAttributeValue");
    CK_ATTRIBUTE a{type, nullptr, 0};
    // With a null pValue the module only fills in ulValueLen. A type the object does not have is
    // an expected answer; a sensitive attribute is thrown as an error.
    if (MIVORA_P11_EXPECTING(f, C_GetAttributeValue, CKR_ATTRIBUTE_TYPE_INVALID, h, object, &a,
                             1) != CKR_OK)
        return std::nullopt;
    // This marker means that no length can be given. It is the largest CK_ULONG, so it must be
    // caught before it is used as a size.
    if (a.ulValueLen == CK_UNAVAILABLE_INFORMATION) return std::nullopt;
    support::Bytes value(a.ulValueLen);
    a.pValue = value.data();
    // The same attribute structure now points to a buffer of ulValueLen bytes, and the module
    // writes the value there.
    MIVORA_P11(f, C_GetAttributeValue, h, object, &a, 1);
    value.resize(std::min<std::size_t>(a.ulValueLen, value.size()));
    return value;
}

support::Bytes Pkcs11Session::sign(CK_MECHANISM_TYPE mechanism, CK_OBJECT_HANDLE key,
                                   std::span<const std::uint8_t> data) const {
    const auto& f = module_->functions();
    const CK_SESSION_HANDLE h = live("C_SignInit");
    CK_MECHANISM mech{mechanism, nullptr, 0};
    // Opens a signing operation in the session; the two C_Sign calls below belong to it.
    MIVORA_P11(f, C_SignInit, h, &mech, key);
    CK_BYTE* in = dataOf(data);
    CK_ULONG len = 0;
    // A length query does not end the operation, so the next C_Sign continues it without a new
    // C_SignInit. For a 2048-bit RSA key len becomes 256.
    MIVORA_P11(f, C_Sign, h, in, data.size(), nullptr, &len);
    support::Bytes out(len);
    // This call gives the signature and ends the operation.
    MIVORA_P11(f, C_Sign, h, in, data.size(), out.data(), &len);
    out.resize(std::min<std::size_t>(len, out.size()));
    return out;
}

support::Bytes Pkcs11Session::signMultiPart(CK_MECHANISM_TYPE mechanism, CK_OBJECT_HANDLE key,
                                            std::span<const std::uint8_t> data) const {
    const auto& f = module_->functions();
    const CK_SESSION_HANDLE h = live("C_SignInit");
    CK_MECHANISM mech{mechanism, nullptr, 0};
    MIVORA_P11(f, C_SignInit, h, &mech, key);
    // The whole message goes in as one part; the mechanism must be one that supports multi-part
    // signing.
    MIVORA_P11(f, C_SignUpdate, h, dataOf(data), data.size());
    CK_ULONG len = 0;
    // As with C_Sign, asking for the length leaves the operation active, so the second C_SignFinal
    // can deliver the signature.
    MIVORA_P11(f, C_SignFinal, h, nullptr, &len);
    support::Bytes out(len);
    MIVORA_P11(f, C_SignFinal, h, out.data(), &len);
    out.resize(std::min<std::size_t>(len, out.size()));
    return out;
}

#undef MIVORA_P11_EXPECTING
#undef MIVORA_P11

}  // namespace mivora::cps::internal
