/*
 * Builds a software token once per process and puts a thin layer over its PKCS#11 function list.
 * Each wrapped function first records its name and returns the injected error if there is one.
 * Otherwise it calls the real module, and some wrappers then alter the answer to hide a card, a
 * mechanism or a label. Tests steer all this through the single record from faults(), which they
 * must reset themselves. The scripted PIN provider plays the user's side and runs hooks in the
 * middle of a login or a choice.
 */
#include "TestToken.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "cps/CpsExceptions.hpp"

namespace cpstest {

namespace fs = std::filesystem;
using mivora::cps::internal::Pkcs11Module;

namespace {

// Ties the token's directory to the lifetime of this object.
struct Built {
    TestToken token;
    ~Built() {
        // The overload with an error code does not throw on a file system error, as suits a
        // destructor.
        std::error_code ec;
        fs::remove_all(token.dir, ec);
    }
};

Built build() {
    Built b;
    // mkdtemp writes the final name over the six X characters, so it needs this writable string.
    std::string tmpl = (fs::temp_directory_path() / "cpstoken.XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    // Set before the script runs, so that a failed build still has its directory removed when b is
    // destroyed.
    b.token.dir = tmpl;
    b.token.modulePath = "/usr/lib/softhsm/libsofthsm2.so";
    const std::string script = MIVORA_TEST_FIXTURES_DIR "/cps/make-token.sh";
    if (std::system(("bash '" + script + "' '" + tmpl + "'").c_str()) != 0)
        throw std::runtime_error("the test card could not be built");
    // SoftHSM reads this variable when it is initialised, so it must be set before any test
    // initialises the module. Without it the module would use the machine's own configuration.
    setenv("SOFTHSM2_CONF", (tmpl + "/softhsm2.conf").c_str(), 1);
    return b;
}

CK_FUNCTION_LIST* real() {
    // Asks for the token first, which also sets the environment. The static makes the load happen
    // once.
    static CK_FUNCTION_LIST* list = [] {
        (void)TestToken::get();
        return &Pkcs11Module::load(TestToken::get().modulePath)->functions();
    }();
    return list;
}

std::optional<CK_RV> injected(const char* function) {
    auto& f = faults();
    // Recorded before the fault is looked up, so refused calls count too. A login failed by
    // injection still shows as one C_Login.
    f.calls.emplace_back(function);
    auto it = f.fail.find(function);
    // No value means that the wrapper goes on to the real module. A stored CKR_OK would instead
    // skip the call and report success.
    if (it == f.fail.end()) return std::nullopt;
    return it->second;
}

// The function's name serves as wrapper suffix, as key in the fault record and as member of the
// real list, so the three cannot drift apart.
#define MIVORA_WRAP(name, params, args)            \
    CK_RV wrapped_##name params {                  \
        if (auto rv = injected(#name)) return *rv; \
        return real()->name args;                  \
    }

MIVORA_WRAP(C_GetSlotList, (CK_BBOOL p, CK_SLOT_ID* s, CK_ULONG* n), (p, s, n))
MIVORA_WRAP(C_WaitForSlotEvent, (CK_FLAGS f, CK_SLOT_ID* s, void* r), (f, s, r))
MIVORA_WRAP(C_Login, (CK_SESSION_HANDLE h, CK_USER_TYPE u, CK_UTF8CHAR* p, CK_ULONG n),
            (h, u, p, n))
MIVORA_WRAP(C_Logout, (CK_SESSION_HANDLE h), (h))
MIVORA_WRAP(C_GetSessionInfo, (CK_SESSION_HANDLE h, CK_SESSION_INFO* i), (h, i))
MIVORA_WRAP(C_CloseAllSessions, (CK_SLOT_ID s), (s))
MIVORA_WRAP(C_OpenSession, (CK_SLOT_ID s, CK_FLAGS f, void* a, CK_NOTIFY n, CK_SESSION_HANDLE* h),
            (s, f, a, n, h))
MIVORA_WRAP(C_CloseSession, (CK_SESSION_HANDLE h), (h))
MIVORA_WRAP(C_Sign, (CK_SESSION_HANDLE h, CK_BYTE* d, CK_ULONG n, CK_BYTE* s, CK_ULONG* sn),
            (h, d, n, s, sn))
MIVORA_WRAP(C_SignUpdate, (CK_SESSION_HANDLE h, CK_BYTE* d, CK_ULONG n), (h, d, n))
#undef MIVORA_WRAP

CK_RV wrapped_C_GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO* info) {
    if (auto rv = injected("C_GetSlotInfo")) return *rv;
    CK_RV rv = real()->C_GetSlotInfo(slot, info);
    // Only the copy given to the caller changes. The real token stays present, and clearing the
    // fault brings the card back.
    if (rv == CKR_OK && faults().noToken) info->flags &= ~static_cast<CK_FLAGS>(CKF_TOKEN_PRESENT);
    if (rv == CKR_OK && faults().slotDescription) {
        // Blank-padded and unterminated, as the standard has it.
        const auto& d = *faults().slotDescription;
        std::fill(std::begin(info->slotDescription), std::end(info->slotDescription), ' ');
        // A description longer than the field is cut, as a module would have to do, even in the
        // middle of a character.
        std::copy_n(d.begin(), std::min(d.size(), sizeof info->slotDescription),
                    info->slotDescription);
    }
    return rv;
}

bool hidden(CK_MECHANISM_TYPE mechanism) {
    const auto& h = faults().hiddenMechanisms;
    return std::find(h.begin(), h.end(), mechanism) != h.end();
}

CK_RV wrapped_C_GetMechanismList(CK_SLOT_ID slot, CK_MECHANISM_TYPE* list, CK_ULONG* count) {
    if (auto rv = injected("C_GetMechanismList")) return *rv;
    // Always fetches the whole list first, because the size to report is the one left after
    // hiding.
    CK_ULONG all = 0;
    CK_RV rv = real()->C_GetMechanismList(slot, nullptr, &all);
    if (rv != CKR_OK) return rv;
    std::vector<CK_MECHANISM_TYPE> mechanisms(all);
    rv = real()->C_GetMechanismList(slot, mechanisms.data(), &all);
    if (rv != CKR_OK) return rv;
    // The second call may report fewer entries than the first, and leftover zeros must not be
    // taken for mechanisms.
    mechanisms.resize(all);
    std::erase_if(mechanisms, hidden);
    // count is both input and output: the caller's room has to be saved before the filtered size
    // overwrites it.
    const CK_ULONG room = *count;
    *count = mechanisms.size();
    // A size query. With three mechanisms and one hidden it reports 2, so the caller's next buffer
    // fits exactly.
    if (list == nullptr) return CKR_OK;
    // The needed size is already in count, so the caller can try again.
    if (room < mechanisms.size()) return CKR_BUFFER_TOO_SMALL;
    std::copy(mechanisms.begin(), mechanisms.end(), list);
    return CKR_OK;
}

CK_RV wrapped_C_GetMechanismInfo(CK_SLOT_ID slot, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info) {
    if (auto rv = injected("C_GetMechanismInfo")) return *rv;
    if (hidden(type)) return CKR_MECHANISM_INVALID;
    return real()->C_GetMechanismInfo(slot, type, info);
}

CK_RV wrapped_C_SignInit(CK_SESSION_HANDLE h, CK_MECHANISM* m, CK_OBJECT_HANDLE k) {
    if (auto rv = injected("C_SignInit")) return *rv;
    // Covers a caller that did not look at the list: the mechanism is refused at use as well.
    if (hidden(m->mechanism)) return CKR_MECHANISM_INVALID;
    return real()->C_SignInit(h, m, k);
}

bool hiddenSearch = false;  // the current search names a hidden label

CK_RV wrapped_C_FindObjectsInit(CK_SESSION_HANDLE h, CK_ATTRIBUTE* t, CK_ULONG n) {
    if (auto rv = injected("C_FindObjectsInit")) return *rv;
    // Cleared for each new search, or a search without a label would inherit the answer of the
    // last one.
    hiddenSearch = false;
    for (CK_ULONG i = 0; i < n; ++i) {
        if (t[i].type != CKA_LABEL) continue;
        // The attribute value has a length and no terminator.
        const std::string label(static_cast<const char*>(t[i].pValue), t[i].ulValueLen);
        const auto& hidden = faults().hiddenLabels;
        // The flag is kept for C_FindObjects, since only this call sees the template. It is one
        // flag for all sessions, so searches must not overlap.
        hiddenSearch = std::find(hidden.begin(), hidden.end(), label) != hidden.end();
    }
    return real()->C_FindObjectsInit(h, t, n);
}

CK_RV wrapped_C_FindObjects(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE* o, CK_ULONG max,
                            CK_ULONG* count) {
    if (auto rv = injected("C_FindObjects")) return *rv;
    CK_RV rv = real()->C_FindObjects(h, o, max, count);
    // The real search still runs to keep the session's state right. A count of 0 looks to the
    // caller like an object the card does not have.
    if (rv == CKR_OK && hiddenSearch) *count = 0;
    return rv;
}

}  // namespace

const TestToken& TestToken::get() {
    // Built at the first request and removed when the process ends, so all tests share one token
    // and its login state.
    static const Built built = build();
    return built.token;
}

mivora::support::Bytes TestToken::file(const std::string& name) const {
    std::ifstream in(dir + "/work/" + name, std::ios::binary);
    // A file that cannot be opened gives empty bytes and no error.
    return {std::istreambuf_iterator<char>(in), {}};
}

int Faults::count(const std::string& function) const {
    return static_cast<int>(std::count(calls.begin(), calls.end(), function));
}

Faults& faults() {
    // One record for the process: the wrappers are plain functions and have no object to read it
    // from.
    static Faults f;
    return f;
}

std::shared_ptr<Pkcs11Module> wrappedModule() {
    // Static because its address is handed to the module, which may be used long after this call.
    static CK_FUNCTION_LIST list = [] {
        // Starts as a copy of the real list, so a function not replaced below goes straight to the
        // token and is neither counted nor able to fail.
        CK_FUNCTION_LIST l = *real();
        l.C_GetSlotList = wrapped_C_GetSlotList;
        l.C_GetSlotInfo = wrapped_C_GetSlotInfo;
        l.C_WaitForSlotEvent = wrapped_C_WaitForSlotEvent;
        l.C_Login = wrapped_C_Login;
        l.C_Logout = wrapped_C_Logout;
        l.C_GetSessionInfo = wrapped_C_GetSessionInfo;
        l.C_CloseAllSessions = wrapped_C_CloseAllSessions;
        l.C_FindObjectsInit = wrapped_C_FindObjectsInit;
        l.C_FindObjects = wrapped_C_FindObjects;
        l.C_OpenSession = wrapped_C_OpenSession;
        l.C_CloseSession = wrapped_C_CloseSession;
        l.C_SignInit = wrapped_C_SignInit;
        l.C_GetMechanismList = wrapped_C_GetMechanismList;
        l.C_GetMechanismInfo = wrapped_C_GetMechanismInfo;
        l.C_Sign = wrapped_C_Sign;
        l.C_SignUpdate = wrapped_C_SignUpdate;
        return l;
    }();
    return Pkcs11Module::fromFunctionList(&list);
}

std::optional<mivora::support::SecretText> ScriptedPins::getPin() {
    // The last entry repeats once the script has run out: with two entries, the third question
    // gets the second one again. An empty script throws at the first question.
    const auto& pin =
        pins_.at(std::min<std::size_t>(static_cast<std::size_t>(asked), pins_.size() - 1));
    // Counted before the hook and the cancel, so a cancelled question is still a question asked.
    ++asked;
    if (whileAsking) whileAsking();
    // An entry without a value does not equal this text. It passes on and comes back as no PIN.
    if (pin == "<cancel>") throw mivora::cps::CancelException();
    if (!pin) return std::nullopt;
    return mivora::support::SecretText(*pin);
}

int ScriptedPins::selectActivity(
    const std::vector<mivora::cps::model::CpsCardInfo::CpsActivityPs>&) {
    // Runs before the answer, so a test can change the card's state while the choice is pending.
    if (whileChoosing) whileChoosing();
    return choice;
}

}  // namespace cpstest
