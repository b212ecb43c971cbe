/*
 * Runs the PKCS#11 facade, its wrapper and its sessions against a real software token reached
 * through a function list that records calls and injects faults. A typical test logs in, sets a
 * fault or a provider script, performs one operation, then checks the result, the module calls
 * made and whether the holder is still logged in. The token and the fault record are shared by the
 * whole process, so faults are reset before each fixture test, and a facade is closed before
 * another one needs a fresh login. Signatures are compared with those OpenSSL makes from the same
 * keys.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <future>

#include "TestToken.hpp"
#include "cps/CpsExceptions.hpp"
#include "cps/Pkcs11CpsFacade.hpp"
#include "cps/internal/UninitializedException.hpp"
#include "cps/providers/NoPinProvider.hpp"
#include "cps/security/CpsOperationSignature.hpp"
#include "cps/security/CpsSecurityProvider.hpp"
#include "support/Encoding.hpp"

using namespace mivora::cps;
using cpstest::faults;
using cpstest::ScriptedPins;
using cpstest::TestToken;
using mivora::support::Bytes;
using model::CpsCardInfo;

namespace {

// Login state belongs to the token and not to a facade, so two facades built here see each other's
// login. Only the faults are reset between tests.
class CpsToken : public ::testing::Test {
  protected:
    void SetUp() override { faults() = {}; }

    std::shared_ptr<Pkcs11CpsFacade> facade(std::shared_ptr<PinProvider> pins) {
        return std::make_shared<Pkcs11CpsFacade>(
            std::make_unique<internal::Pkcs11CpsWrapper>(cpstest::wrappedModule(), "softhsm"),
            std::move(pins));
    }
    // The PIN is given directly, so the provider, which has none to offer, is not needed for the
    // login.
    std::shared_ptr<Pkcs11CpsFacade> loggedIn() {
        auto f = facade(std::make_shared<providers::NoPinProvider>());
        f->setPin("1234");
        return f;
    }
};

// The record a full read of the test token must give. selectedActivity keeps its default of 0, so
// each test sets the value it expects.
CpsCardInfo goldenCard() {
    using S = CpsCardInfo::CpsSitFacturationPs;
    CpsCardInfo c;
    c.idCard = CpsCardInfo::CpsIdCard{"80250000", "0102030405", "00", "20240101", "20290101"};
    c.namePs = CpsCardInfo::CpsNamePs{"01", "DUPONTEL", std::nullopt,
                                      std::vector<std::string>{"CLAIRE", "MARIE"}, "CLAIRE"};
    c.langPs = CpsCardInfo::CpsLangPs{{"FR", "EN", "DE"}};
    c.infoPs = CpsCardInfo::CpsInfoPs{"00", "899700123456", "10", "300", "DR DUPONTEL", "SM01"};
    c.activitiesPs = {
        {"00", "01", "A", "01", "CABINET DES TILLEULS", "499700000011", "SA07",
         S{"01", "12345678", "01", "00", "01"}},
        {"01", "02", std::nullopt, "02", "CENTRE DE SANTE DU PORT", "499700000022", std::nullopt,
         S{"02", "87654321", "02", std::nullopt, std::nullopt}},
    };
    return c;
}

/// The SHA256WithRSA signature that the key in the named PEM file gives.
Bytes expectedSignature(const std::string& pemFile, const Bytes& data) {
    FILE* f = std::fopen((TestToken::get().dir + "/work/" + pemFile).c_str(), "r");
    EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t len = 0;
    // OpenSSL signs with PKCS#1 v1.5 padding by default for an RSA key. That padding has no random
    // part, so the token's signature can be compared byte for byte.
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key);
    // With a null buffer this call only gives the size needed. The second call writes the
    // signature.
    EVP_DigestSign(ctx, nullptr, &len, data.data(), data.size());
    Bytes sig(len);
    EVP_DigestSign(ctx, sig.data(), &len, data.data(), data.size());
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    return sig;
}

}  // namespace

TEST_F(CpsToken, readersIncludeTheUninitialisedSlotAndShowTheCard) {
    auto f = facade(std::make_shared<providers::NoPinProvider>());
    auto readers = f->getAvailableReaders();
    ASSERT_EQ(readers.size(), 2u);
    EXPECT_TRUE(readers[0].cardPresent);
    EXPECT_TRUE(readers[0].name->starts_with("SoftHSM slot ID"));
    // The module pads the description with blanks to a fixed width. They must be trimmed before
    // the name leaves the facade.
    EXPECT_NE(readers[0].name->back(), ' ');
    EXPECT_TRUE(f->isAvailable());
    // The slots stay listed but no longer report a token, so the answer is false and not a
    // failure.
    faults().noToken = true;
    EXPECT_FALSE(f->isAvailable());
    faults().fail["C_GetSlotList"] = CKR_GENERAL_ERROR;
    EXPECT_THROW((void)f->getAvailableReaders(), CpsException);
}

TEST_F(CpsToken, availabilityMakesTheModuleCallsOfTheReaderListAndFailsAsItDoes) {
    auto f = facade(std::make_shared<providers::NoPinProvider>());
    // Drops the calls made while the facade was built, so that the two recordings start from the
    // same point.
    faults().calls.clear();
    (void)f->getAvailableReaders();
    const auto listing = faults().calls;
    faults().calls.clear();
    EXPECT_TRUE(f->isAvailable());
    // Compares names and order, so an extra or missing module call in either method fails here.
    EXPECT_EQ(faults().calls, listing);
    // Each function fails alone, and both methods must throw: a broken module is not reported as
    // "no card".
    for (const char* failing : {"C_GetSlotList", "C_GetSlotInfo"}) {
        faults().fail[failing] = CKR_GENERAL_ERROR;
        EXPECT_THROW((void)f->getAvailableReaders(), CpsException) << failing;
        EXPECT_THROW((void)f->isAvailable(), CpsException) << failing;
        faults().fail.clear();
    }
}

TEST_F(CpsToken, loginTakesTheRightPinRefusesAWrongOneAndNeverSendsAnEmptyOne) {
    auto f = facade(std::make_shared<providers::NoPinProvider>());
    EXPECT_FALSE(f->isLogged());
    // The wrong PIN really goes to the token and makes the first C_Login.
    EXPECT_THROW(f->setPin("0000"), CpsExceptions::BadPin);
    EXPECT_FALSE(f->isLogged());
    // An empty PIN is refused before the module is called, so it costs the holder no attempt and
    // the count stays at 1.
    EXPECT_THROW(f->setPin(""), CpsExceptions::NoPin);
    EXPECT_EQ(faults().count("C_Login"), 1);
    f->setPin("1234");
    EXPECT_TRUE(f->isLogged());
    f->setPin("1234");  // already logged in: no second login
    // One login for the wrong PIN and one for the right PIN. The repeated setPin added none.
    EXPECT_EQ(faults().count("C_Login"), 2);
    f->close();
    EXPECT_FALSE(f->isLogged());
    f->setPin("1234");
    EXPECT_TRUE(f->isLogged());
    f->selectReader(987654);  // checked when used
    EXPECT_THROW(f->setPin("1234"), CpsExceptions::ReaderNotFound);
}

TEST_F(CpsToken, readInfoLogsInThroughTheProviderAndGivesTheWholeCard) {
    auto pins = std::make_shared<ScriptedPins>(std::vector<std::optional<std::string>>{"1234"});
    auto f = facade(pins);
    auto golden = goldenCard();
    golden.selectedActivity = -1;  // two activities, no choice asked
    // The first read finds no session, tells the provider so, asks for the PIN and then reads
    // again.
    EXPECT_EQ(f->readInfo(false), golden);
    ASSERT_EQ(pins->shown.size(), 1u);
    EXPECT_EQ(pins->shown[0], internal::UninitializedException().what());
    golden.selectedActivity = 1;
    // The activity now comes from the provider's choice. The session is still open, so the PIN is
    // not asked a second time.
    EXPECT_EQ(f->readInfo(true), golden);
    EXPECT_EQ(pins->asked, 1);

    // The card logs the holder out while the user chooses.
    pins->whileChoosing = [] {
        // This wrapper goes to the same token as the facade, and under PKCS#11 closing all
        // sessions of a slot also logs the user out.
        auto module = cpstest::wrappedModule();
        for (auto slot : module->slotList(true)) module->closeAllSessions(slot);
    };
    // The session is checked again after the choice, so a card read before the logout is not
    // handed out.
    EXPECT_THROW((void)f->readInfo(true), CpsExceptions::SessionClosed);

    // A provider that calls a locked operation back fails at once instead of hanging.
    f->setPin("1234");
    // The callback runs on the thread that already holds the facade's lock, so waiting for that
    // lock would never end.
    pins->whileChoosing = [&] { (void)f->isLogged(); };
    EXPECT_THROW((void)f->readInfo(true), std::logic_error);
    EXPECT_TRUE(f->isLogged()) << "the lock was given back";
}

TEST_F(CpsToken, certificatesAndSignaturesOfBothRolesAreTheCardsOwn) {
    auto f = loggedIn();
    // Same content for both roles, so only the key and the signing path differ.
    const Bytes data(1000, 0x5A);
    for (auto [alias, name] : {std::pair{IgcSanteAlias::SIGNATURE, "SIG"},
                               std::pair{IgcSanteAlias::AUTHENTIFICATION, "AUT"}}) {
        auto cert = f->getCertificate(alias);
        ASSERT_TRUE(cert) << name;
        EXPECT_EQ(cert->der(), TestToken::get().file(std::string(name) + ".crt")) << name;
        EXPECT_EQ(f->getCertificationChain(alias).size(), 1u);

        // Counts below must cover the signing alone, not the certificate reads before it.
        faults().calls.clear();
        auto signature = f->sign(alias, data);
        EXPECT_EQ(signature, expectedSignature(std::string(name) + ".pem", data)) << name;
        // The authentication DigestInfo goes through the single-part C_Sign.
        const bool auth = alias == IgcSanteAlias::AUTHENTIFICATION;
        // The counts tell the two paths apart: for authentication the content is hashed outside
        // the token and only the DigestInfo is sent, while for signature the content itself goes
        // through C_SignUpdate.
        EXPECT_EQ(faults().count("C_Sign"), auth ? 2 : 0) << name;
        EXPECT_EQ(faults().count("C_SignUpdate"), auth ? 0 : 1) << name;
        EXPECT_TRUE(f->isLogged()) << "the session is restored after signing";

        // Checks the signature again from the certificate's public key, which also ties the
        // certificate to the private key of the same role.
        security::CpsOperationSignature engine(f, SupportedAlgorithm::SHA256WithRSA);
        engine.engineInitVerify(*cert);
        engine.engineUpdate(data, 0, data.size());
        EXPECT_TRUE(engine.engineVerify(signature)) << name;
    }
}

// Some modules (a software token, say) sign only with the raw mechanism.
TEST_F(CpsToken, aModuleWithoutTheCombinedMechanismGivesTheSameSignature) {
    const Bytes data(1000, 0x5A);
    // Taken while the combined mechanism is still visible. It is the reference for the raw path
    // below.
    const auto combined = loggedIn()->sign(IgcSanteAlias::SIGNATURE, data);
    ASSERT_EQ(combined, expectedSignature("SIG.pem", data));

    // Hiding affects the mechanism list, the mechanism information and C_SignInit alike, so trying
    // the mechanism without looking it up fails too.
    faults().hiddenMechanisms = {CKM_SHA256_RSA_PKCS};
    auto pins = std::make_shared<ScriptedPins>(std::vector<std::optional<std::string>>{"1234"});
    auto f = facade(pins);
    f->setPin("1234");
    faults().calls.clear();
    EXPECT_EQ(f->sign(IgcSanteAlias::SIGNATURE, data), combined);
    EXPECT_EQ(faults().count("C_Sign"), 2) << "the DigestInfo under CKM_RSA_PKCS, single-part";
    EXPECT_EQ(faults().count("C_SignUpdate"), 0);
    EXPECT_TRUE(f->isLogged());
    // The raw path is chosen without a failed attempt that the user would see, and without asking
    // for the PIN again.
    EXPECT_TRUE(pins->shown.empty());
    EXPECT_EQ(pins->asked, 0);

    // A module that cannot list its mechanisms is asked for the combined one, as before.
    faults().hiddenMechanisms.clear();
    // An unsupported list is not taken as "mechanism absent": the single C_SignUpdate below shows
    // the combined path in use again.
    faults().fail["C_GetMechanismList"] = CKR_FUNCTION_NOT_SUPPORTED;
    faults().calls.clear();
    EXPECT_EQ(f->sign(IgcSanteAlias::SIGNATURE, data), combined);
    EXPECT_EQ(faults().count("C_SignUpdate"), 1);
}

TEST_F(CpsToken, signatureProviderSignsThroughTheFirstRegisteredFacade) {
    auto f = loggedIn();
    auto first = security::CpsSecurityProvider::registerIfNone(f);
    auto other = facade(std::make_shared<providers::NoPinProvider>());
    // The second registration changes nothing and returns the provider already there, so signing
    // keeps going through f.
    EXPECT_EQ(security::CpsSecurityProvider::registerIfNone(other), first);

    // The algorithm name is matched without regard to case.
    auto engine = security::Security::getSignature("sha256withrsa", "Mivora - CPS");
    // An RSA key that does not come from the card. The engine must refuse it by its origin, since
    // its algorithm name is acceptable.
    struct OtherKey : security::PrivateKey {
        std::string_view getAlgorithm() const override { return "RSA"; }
        std::string_view getFormat() const override { return "PKCS#8"; }
        Bytes getEncoded() const override { return {}; }
    };
    EXPECT_THROW(engine->engineInitSign(OtherKey{}), std::invalid_argument);
    const Bytes data = {1, 2, 3, 4, 5};
    engine->engineInitSign(f->getPrivateKey(IgcSanteAlias::SIGNATURE));
    // Offset 2 and length 3 select the bytes 3, 4 and 5, which the direct signature below covers.
    engine->engineUpdate(data, 2, 3);
    EXPECT_EQ(engine->engineSign(), f->sign(IgcSanteAlias::SIGNATURE, Bytes{3, 4, 5}));
    EXPECT_THROW((void)security::Security::getSignature("SHA1WithRSA", "Mivora - CPS"),
                 security::NoSuchAlgorithmError);
    // The registry outlives the test. Left registered, this provider would be returned to any
    // later registerIfNone, with this facade behind it.
    security::Security::removeProvider("Mivora - CPS");
}

TEST_F(CpsToken, failedLogoutStillClosesAllSessions) {
    auto f = loggedIn();
    faults().fail["C_Logout"] = CKR_GENERAL_ERROR;
    // The logout error must not escape or stop the close: closing all sessions logs the holder out
    // anyway.
    f->close();
    EXPECT_EQ(faults().count("C_CloseAllSessions"), 1);
    faults().fail.clear();
    EXPECT_FALSE(f->isLogged());
}

TEST_F(CpsToken, facadeRebuiltAfterCloseWorksOnTheInitialisedModule) {
    // Closing leaves the PKCS#11 library initialised, so the next facade must accept a module that
    // is already initialised.
    loggedIn()->close();
    auto again = loggedIn();
    EXPECT_TRUE(again->isLogged());
    EXPECT_EQ(again->readInfo().namePs->nomPatronymique, "DUPONTEL");
}

// Follows the retry loop of a read through its ends: success, cancel, locked card and too many
// failures. A script repeats its last entry, so {wrong} means a wrong PIN at every question. The
// number asked and the number of logins differ when an answer does not reach C_Login.
TEST_F(CpsToken, loginAttemptsAreBoundedAndEndAsTheFailureSays) {
    using Pins = std::vector<std::optional<std::string>>;
    const std::string wrong = "9999";
    struct Case {
        const char* what;
        Pins pins;
        std::function<void()> arrange;
        std::string error;  // empty: the read succeeds
        int asked;
        int logins;
        Pins nextPins;  // a second read on the same facade
        int nextAsked;
    };
    const std::string badPin = CpsExceptions::BadPin().what();
    // The limit is eleven failed tries. After a cancel at the fourth try the three failures still
    // count, so the next read stops after 8 more: 3 + 8 = 11. After the limit itself the count
    // starts again, so one right PIN is enough. In the mixed row only the wrong PIN and the last
    // one reach C_Login, giving 2 logins for 4 questions. A locked PIN ends the loop at once,
    // while a missing card uses up all eleven tries with no login.
    const Case cases[] = {
        {"eleven wrong PINs", {wrong}, {}, badPin, 11, 11, {"1234"}, 1},
        {"cancel at the fourth try",
         {wrong, wrong, wrong, "<cancel>"},
         {},
         "Opération abandonnée",
         4,
         3,
         {wrong},
         8},
        {"mixed failures then the right PIN",
         {wrong, "", std::nullopt, "1234"},
         {},
         "",
         4,
         2,
         {},
         0},
        {"locked PIN",
         {"1234"},
         [] { faults().fail["C_Login"] = CKR_PIN_LOCKED; },
         CpsExceptions::PinLocked().what(),
         1,
         1,
         {},
         0},
        {"card removed",
         {"1234"},
         [] { faults().noToken = true; },
         internal::UninitializedException().what(),
         11,
         0,
         {},
         0},
    };
    for (const auto& c : cases) {
        // Reset before arranging, otherwise the fault of one row would leak into the next.
        faults() = {};
        if (c.arrange) c.arrange();
        auto pins = std::make_shared<ScriptedPins>(c.pins);
        auto f = facade(pins);
        auto read = [&]() -> std::string {
            try {
                (void)f->readInfo();
                return "";
            } catch (const CpsException& e) {
                return e.what();
            }
        };
        // The read must run before the counters are compared.
        EXPECT_EQ(read(), c.error) << c.what;
        EXPECT_EQ(pins->asked, c.asked) << c.what;
        EXPECT_EQ(faults().count("C_Login"), c.logins) << c.what;
        // Rows without a second script stop here.
        if (c.nextPins.empty()) continue;
        // The facade keeps its pointer to the provider, so the script is replaced inside the same
        // object. This also starts the question count again, while the facade keeps its own count
        // of failures.
        auto next = std::make_shared<ScriptedPins>(c.nextPins);
        *pins = *next;  // same facade, new script
        (void)read();
        EXPECT_EQ(pins->asked, c.nextAsked) << c.what << " (next read)";
    }
}

TEST_F(CpsToken, aLockedCardIsShownBeforeTheLoginEnds) {
    faults().fail["C_Login"] = CKR_PIN_LOCKED;
    auto pins = std::make_shared<ScriptedPins>(std::vector<std::optional<std::string>>{"1234"});
    auto f = facade(pins);
    EXPECT_THROW((void)f->readInfo(), CpsExceptions::PinLocked);
    EXPECT_EQ(pins->asked, 1);
    // The provider is also told about the missing session before the PIN is asked, so the lock
    // message is looked for at the end.
    ASSERT_FALSE(pins->shown.empty());
    EXPECT_EQ(pins->shown.back(), "Carte verrouillée");
}

TEST_F(CpsToken, failedObjectSearchRestoresTheSessionAndOneNewLoginIsAllowed) {
    auto f = loggedIn();
    // Also clears the recorded calls, so the login made by loggedIn does not count below.
    faults() = {};
    faults().fail["C_FindObjectsInit"] = CKR_DEVICE_ERROR;
    // The search fails, but the caller gets the facade back in a usable state.
    EXPECT_THROW((void)f->findObject("CPS_ID_CARD"), CpsExceptions::ReadError);
    EXPECT_EQ(faults().count("C_Login"), 1) << "the restore logs in again with the kept PIN";
    faults().fail.clear();
    EXPECT_TRUE(f->isLogged());
    f->close();  // the login is the token's: one facade at a time

    auto pins = std::make_shared<ScriptedPins>(std::vector<std::optional<std::string>>{"1234"});
    auto g = facade(pins);
    faults().fail["C_FindObjectsInit"] = CKR_DEVICE_ERROR;
    EXPECT_THROW((void)g->readInfo(), CpsExceptions::ReadError);
    EXPECT_EQ(pins->asked, 1) << "a read that fails again after the login is not retried";
    // The read failure goes to the caller as an exception and is not shown through the provider.
    EXPECT_EQ(pins->shown, std::vector<std::string>{internal::UninitializedException().what()});
}

TEST_F(CpsToken, anUnusableSessionIsReplacedAndAClosedOneIsNeverUsedAgain) {
    auto f = loggedIn();
    // The session no longer answers: the next login replaces it and succeeds at once.
    faults().fail["C_GetSessionInfo"] = CKR_DEVICE_ERROR;
    // The fault stays active during this call, so success here proves that setPin does not depend
    // on the old session answering.
    EXPECT_NO_THROW(f->setPin("1234"));
    faults().fail.clear();
    EXPECT_TRUE(f->isLogged());

    // Closed, then the card is gone: no new session, and the closed one is refused as a module
    // refuses a dead handle.
    f->close();
    faults().noToken = true;
    // Caught by hand because the message matters as well as the type.
    try {
        f->setPin("1234");
        FAIL() << "no failure";
    } catch (const CpsExceptions::ReadError& e) {
        EXPECT_STREQ(e.what(), "CKR_SESSION_HANDLE_INVALID");
    }
}

TEST_F(CpsToken, otherLoginFailuresCarryTheModulesText) {
    auto f = facade(std::make_shared<providers::NoPinProvider>());
    faults().fail["C_Login"] = CKR_DEVICE_ERROR;
    try {
        f->setPin("1234");
        FAIL() << "no failure";
    } catch (const CpsExceptions::ReadError& e) {
        // The text is the name of the module's return value instead of the general read error
        // message.
        EXPECT_STREQ(e.what(), "CKR_DEVICE_ERROR");
    }
    EXPECT_FALSE(f->isLogged());
}

TEST_F(CpsToken, readersStayReadableFromAnotherThreadWhileThePinIsAsked) {
    auto pins = std::make_shared<ScriptedPins>(std::vector<std::optional<std::string>>{"1234"});
    auto f = facade(pins);
    std::size_t seen = 0;
    bool availableOutside = false;
    bool availableInside = false;
    // Runs inside getPin, in the middle of the login. The results are kept in outer variables and
    // checked once the read has ended.
    pins->whileAsking = [&] {
        // The asking thread holds the facade's lock; the diagnosis and the dialog's own thread
        // read the readers without it.
        auto other = std::async(std::launch::async, [&] {
            return std::pair(f->getAvailableReaders().size(), f->isAvailable());
        });
        ASSERT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        std::tie(seen, availableOutside) = other.get();
        availableInside = f->isAvailable();  // same thread: it takes no lock
    };
    (void)f->readInfo();
    // Both slots, the uninitialised one included, just as when no PIN is being asked.
    EXPECT_EQ(seen, 2u);
    EXPECT_TRUE(availableOutside);
    EXPECT_TRUE(availableInside);
}

TEST_F(CpsToken, loginFailuresAreToldApartByTheModulesReturnValue) {
    struct Case {
        CK_RV rv;
        std::string seen;  // the failure's kind and message
    };
    // Only CKR_PIN_INCORRECT counts as a wrong PIN: a PIN of a bad length is a read error that
    // names its code. A code without a name is shown in hexadecimal, so the vendor base 0x80000000
    // with 0x12 added reads 0x80000012.
    const Case cases[] = {
        {CKR_PIN_INCORRECT, "BadPin: Erreur de saisie du code PIN"},
        {CKR_PIN_LOCKED, "PinLocked: Carte verrouillée"},
        {CKR_PIN_LEN_RANGE, "ReadError: CKR_PIN_LEN_RANGE"},
        {CKR_SESSION_HANDLE_INVALID, "ReadError: CKR_SESSION_HANDLE_INVALID"},
        {CKR_VENDOR_DEFINED | 0x12, "ReadError: 0x80000012"},
    };
    for (const auto& c : cases) {
        faults() = {};
        // Each code gets its own facade, so no count or session from the row before can change the
        // outcome.
        auto f = facade(std::make_shared<providers::NoPinProvider>());
        faults().fail["C_Login"] = c.rv;
        std::string seen = "no failure";
        try {
            f->setPin("1234");
        } catch (const CpsExceptions::BadPin& e) {
            seen = std::string("BadPin: ") + e.what();
        } catch (const CpsExceptions::PinLocked& e) {
            seen = std::string("PinLocked: ") + e.what();
        } catch (const CpsExceptions::ReadError& e) {
            seen = std::string("ReadError: ") + e.what();
        }
        EXPECT_EQ(seen, c.seen) << c.rv;
        // Each failed login closes the sessions exactly once, whatever its kind.
        EXPECT_EQ(faults().count("C_CloseAllSessions"), 1) << c.rv;
        // The last check must ask the token without a fault.
        faults().fail.clear();
        EXPECT_FALSE(f->isLogged()) << c.rv;
    }
}

// After signing, the session is closed, opened again and logged in. The signature already exists
// when one of these steps fails, so the return value decides between giving it back and reporting
// a closed session.
TEST_F(CpsToken, aFailedSessionRestoreEndsAsItsReturnValueSays) {
    struct Case {
        const char* function;
        CK_RV rv;
        bool sessionClosed;  // else the signature comes back and the holder is logged out
    };
    // Closing a session that is already dead, or being refused a new one for the session count or
    // a security officer session, ends as SessionClosed. Device, token and vendor errors on
    // opening, and a refused PIN, still give the signature.
    const Case cases[] = {
        {"C_CloseSession", CKR_SESSION_HANDLE_INVALID, true},
        {"C_CloseSession", CKR_SESSION_CLOSED, true},
        {"C_OpenSession", CKR_SESSION_COUNT, true},
        {"C_OpenSession", CKR_SESSION_READ_WRITE_SO_EXISTS, true},
        {"C_OpenSession", CKR_DEVICE_ERROR, false},
        {"C_OpenSession", CKR_TOKEN_NOT_PRESENT, false},
        {"C_OpenSession", CKR_VENDOR_DEFINED | 0x53, false},
        {"C_Login", CKR_PIN_INCORRECT, false},
    };
    const Bytes data = {1, 2, 3};
    for (const auto& c : cases) {
        const std::string what = std::string(c.function) + " " + internal::ckrName(c.rv);
        faults() = {};
        // Uses the wrapper directly, so the facade's own handling of failures plays no part in the
        // result.
        internal::Pkcs11CpsWrapper token(cpstest::wrappedModule(), "softhsm");
        token.setPin("1234");
        // Set after the login, so that it strikes the restore and not the first opening.
        faults().fail[c.function] = c.rv;
        if (c.sessionClosed) {
            EXPECT_THROW((void)token.sign(IgcSanteAlias::SIGNATURE, data, std::nullopt),
                         CpsExceptions::SessionClosed)
                << what;
        } else {
            EXPECT_EQ(token.sign(IgcSanteAlias::SIGNATURE, data, std::nullopt),
                      expectedSignature("SIG.pem", data))
                << what;
        }
        faults().fail.clear();
        // Both outcomes leave the holder logged out. No row may pretend that the session survived.
        EXPECT_FALSE(token.isLogged()) << what;
        // Leaves the shared token without a session before the next row logs in.
        token.close();
    }
}

TEST(Pkcs11Session, closesItselfOnceAndAMovedFromSessionClosesNothing) {
    faults() = {};
    auto module = cpstest::wrappedModule();
    (void)module->initialize();
    const auto slot = module->slotList(true).front();
    {
        auto first = module->openReadOnlySession(slot);
        // The handle has one owner at a time: the source must be empty, or its destructor would
        // close the session that moved away.
        auto moved = std::move(first);
        EXPECT_FALSE(first.isOpen());
        EXPECT_TRUE(moved.isOpen());
        auto other = module->openReadOnlySession(slot);
        other = std::move(moved);  // the session it held closes first
        EXPECT_EQ(faults().count("C_CloseSession"), 1);
        EXPECT_EQ(other.info().slotID, slot);
        // Makes no module call. It marks the handle as dead for the case where the module has
        // closed the session by other means, as the next line does.
        other.markClosed();
        module->closeAllSessions(slot);
        try {
            (void)other.info();
            FAIL() << "a closed session answered";
        } catch (const internal::Pkcs11Error& e) {
            // The closed session gives the same error as the module would, with the function's
            // name, so callers need one way of handling both.
            EXPECT_EQ(e.rv(), static_cast<CK_RV>(CKR_SESSION_HANDLE_INVALID));
            EXPECT_STREQ(e.function(), "C_GetSessionInfo");
        }
    }
    // Still the single close from the assignment: the two moved-from sessions and the marked one
    // added nothing when they left the block.
    EXPECT_EQ(faults().count("C_CloseSession"), 1) << "closed sessions are not closed again";
}

TEST_F(CpsToken, readerNamesThatAreNotUtf8AreMadeValidBeforeTheyLeave) {
    const std::string replacement = "\xEF\xBF\xBD";  // U+FFFD
    struct Case {
        std::string description;
        std::string name;
    };
    // The last row fills the 64-byte field: 63 letters and the first byte of a two-byte character
    // whose second byte did not fit. That lone byte becomes one replacement character. Valid UTF-8
    // must pass unchanged and not be converted twice.
    const Case cases[] = {
        {"Lecteur Sant\xE9 1", "Lecteur Sant" + replacement + " 1"},          // Latin-1
        {"Lecteur Sant\xC3\xA9 1", "Lecteur Sant\xC3\xA9 1"},                 // already UTF-8
        {std::string(63, 'a') + "\xC3", std::string(63, 'a') + replacement},  // cut short
    };
    auto f = facade(std::make_shared<providers::NoPinProvider>());
    for (const auto& c : cases) {
        // Replaces the description in each slot, so the JSON check below covers all readers in the
        // list.
        faults().slotDescription = c.description;
        auto readers = f->getAvailableReaders();
        ASSERT_FALSE(readers.empty());
        EXPECT_EQ(readers[0].name, c.name);
        // Text taken from the module ends up in JSON, which must be valid UTF-8 as a whole.
        EXPECT_TRUE(mivora::support::isValidUtf8(mivora::support::toJsonText(readers)));
    }
}

TEST_F(CpsToken, emptyContentIsSignedWithEitherRole) {
    auto f = loggedIn();
    // An empty vector may have a null data pointer, and its signature covers the hash of zero
    // bytes. Both signing paths must accept that.
    const Bytes empty;
    for (auto [alias, pem] : {std::pair{IgcSanteAlias::SIGNATURE, "SIG.pem"},
                              std::pair{IgcSanteAlias::AUTHENTIFICATION, "AUT.pem"}}) {
        EXPECT_EQ(f->sign(alias, empty), expectedSignature(pem, empty)) << pem;
        EXPECT_TRUE(f->isLogged()) << pem;
    }
}
