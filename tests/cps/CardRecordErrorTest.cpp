/*
 * Hides a required object on a test token, reads the card through the facade and follows the
 * resulting exception into the agent's JSON answer. The same facade then reads again with the
 * object visible, to show that the failure did not spoil its session.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "TestToken.hpp"
#include "agent/model/MvrAgentError.hpp"
#include "cps/CpsExceptions.hpp"
#include "cps/Pkcs11CpsFacade.hpp"

using namespace mivora::cps;
using cpstest::faults;
using mivora::agent::model::MvrAgentError;

TEST(CardRecordError, aCardWithoutARequiredObjectIsAnsweredWithANullMessage) {
    // The fault settings are shared through faults(), so they are reset before this test sets its
    // own.
    faults() = {};
    faults().hiddenLabels = {"CPS_NAME_PS"};
    // The script holds a single PIN, and asked counts the requests for it.
    auto pins =
        std::make_shared<cpstest::ScriptedPins>(std::vector<std::optional<std::string>>{"1234"});
    Pkcs11CpsFacade facade(
        std::make_unique<internal::Pkcs11CpsWrapper>(cpstest::wrappedModule(), "softhsm"), pins);
    std::optional<MvrAgentError> error;
    try {
        (void)facade.readInfo(true);
    } catch (const std::exception& e) {
        EXPECT_EQ(dynamic_cast<const CpsException*>(&e), nullptr) << "no new login for it";
        EXPECT_STREQ(e.what(), "CPS_NAME_PS absent") << "the reason the dispatch logs";
        error = MvrAgentError::from(e, "sid");
    }
    ASSERT_TRUE(error) << "the read succeeded";
    EXPECT_EQ(pins->asked, 1);
    auto json = boost::json::parse(mivora::support::toJsonText(*error)).as_object();
    EXPECT_TRUE(json.at("message").is_null());
    EXPECT_EQ(json.at("sessionId"), "sid");

    // The card's own failures keep their user message; the facade stays usable.
    EXPECT_EQ(MvrAgentError::from(CpsExceptions::BadPin(), "sid").message,
              "Erreur de saisie du code PIN");
    // With the object visible again the second read succeeds, and asked is still 1, so the user
    // was not prompted again.
    faults().hiddenLabels.clear();
    EXPECT_EQ(facade.readInfo(false).namePs->nomPatronymique, "DUPONTEL");
    EXPECT_EQ(pins->asked, 1);
    facade.close();
}
