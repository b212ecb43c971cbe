/*
 * Checks how the agent's request, response and error records turn into text and JSON, how requests
 * are read back, and how destination names are joined. Records are filled by hand or read from
 * JSON text, then compared with exact strings or member by member. The PIN is the exception among
 * the request's members: it is read from JSON, left out of the text form and masked when written
 * as JSON. The tests share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "agent/MvrAgentConstants.hpp"
#include "agent/model/MvrAgentException.hpp"
#include "agent/model/MvrAgentRequest.hpp"
#include "agent/model/MvrAgentResponse.hpp"

using namespace mivora::agent::model;
namespace json = boost::json;
using mivora::support::fromJsonText;
using mivora::support::toJson;
using mivora::support::toText;

TEST(MvrAgentRequest, textFormLeavesThePinOut) {
    MvrAgentRequest r;
    r.agentSessionId = "id";
    r.command = Command::CPS_SIGN;
    r.pin = mivora::support::SecretText("4711");
    r.readerId = -2;
    r.alias = mivora::cps::IgcSanteAlias::SIGNATURE;
    r.location = "Lyon";
    r.reason = "ok";
    // Bytes print as signed values: 128 comes out as -128 and 255 as -1, while 0 and 127 stay as
    // they are.
    r.content = mivora::support::Bytes{0, 127, 128, 255};
    r.algorithm = mivora::cps::SupportedAlgorithm::SHA256WithRSA;
    r.selectBeneficiaire = false;
    r.selectActivity = true;
    EXPECT_EQ(
        toText(r),
        "MvrAgentRequest(agentSessionId=id, command=CPS_SIGN, readerId=-2, alias=SIGNATURE, "
        "location=Lyon, "
        "reason=ok, content=[0, 127, -128, -1], algorithm=SHA256WithRSA, selectBeneficiaire=false, "
        "selectActivity=true)");
    MvrAgentRequest empty;
    EXPECT_EQ(
        toText(empty),
        "MvrAgentRequest(agentSessionId=null, command=null, readerId=null, alias=null, "
        "location=null, "
        "reason=null, content=null, algorithm=null, selectBeneficiaire=null, selectActivity=null)");
    // An empty byte list counts as present, so it prints as [] and stays distinct from the null of
    // an unset one.
    empty.content = mivora::support::Bytes{};
    EXPECT_NE(toText(empty).find("content=[]"), std::string::npos);
}

// As the link reads a command: a readerId is the number written, exactly, or the command is
// refused.
TEST(MvrAgentRequest, readsAReaderIdOnlyWhenItIsExactlyTheIntegerWritten) {
    // Each text is paired with the value expected, or with nullopt where the read must fail.
    // 9007199254740993 is 2^53 + 1, which a double cannot hold, so a reader going through double
    // would return 9007199254740992. Likewise 1.0000000000000001 would round to 1 and pass as an
    // integer.
    const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
        {"12", 12},
        {"12.0", 12},
        {"1.2e1", 12},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"9007199254740993.0", 9007199254740993},
        {"9007199254740991.0", 9007199254740991},
        {"-9223372036854775809", std::nullopt},
        {"9223372036854775808", std::nullopt},
        {"9007199254740993.007199", std::nullopt},
        {"1.0000000000000001", std::nullopt},
        {"12.5", std::nullopt},
        {"1e30", std::nullopt},
        {"\"12\"", std::nullopt},
    };
    for (const auto& [number, expected] : cases) {
        SCOPED_TRACE(number);
        const std::string body =
            std::string(R"({"command":"CPS_LOGIN","pin":"1234","readerId":)") + number + "}";
        try {
            const auto r = mivora::support::fromSecretJsonText<MvrAgentRequest>(body);
            // A number that is returned must equal the expected one; a JsonReadError is accepted
            // only in the nullopt cases.
            EXPECT_EQ(r.readerId, expected);
        } catch (const mivora::support::JsonReadError& e) {
            EXPECT_FALSE(expected) << e.what();
        }
    }
}

TEST(MvrAgentRequest, readsLenientlyAndWritesEveryMember) {
    // The content is Base64, so AQI= yields the bytes 1 and 2. The unknown member is skipped, and
    // a null member stays unset.
    auto r = fromJsonText<MvrAgentRequest>(
        R"({"command":"CPS_LOGIN","readerId":12,"pin":"1","content":"AQI=","unknown":[1],"selectActivity":null})");
    EXPECT_EQ(r.command, Command::CPS_LOGIN);
    EXPECT_EQ(r.readerId, 12);
    EXPECT_EQ(r.content, (mivora::support::Bytes{1, 2}));
    EXPECT_FALSE(r.selectActivity);
    // Command names must match in case; the lower-case spelling is refused, not folded.
    EXPECT_THROW(fromJsonText<MvrAgentRequest>(R"({"command":"cps_login"})"),
                 mivora::support::JsonReadError);
    // The PIN comes in, but never goes out: its JSON, as its text, is "****".
    EXPECT_EQ(r.pin, std::optional<mivora::support::SecretText>(std::in_place, "1"));
    EXPECT_EQ(toJson(r).at("pin"), "****");
    EXPECT_NE(mivora::support::toJsonText(r).find(R"("pin":"****")"), std::string::npos);
    // A PIN has to be a JSON string; a bare number throws instead of being converted.
    EXPECT_THROW(fromJsonText<MvrAgentRequest>(R"({"pin":1234})"), mivora::support::JsonReadError);
    const auto secret = mivora::support::fromSecretJsonText<MvrAgentRequest>(
        R"({"command":"VITALE_LOGIN","pin":"58213947","readerId":3})");
    EXPECT_EQ(secret.pin, std::optional<mivora::support::SecretText>(std::in_place, "58213947"));
    EXPECT_EQ(secret.readerId, 3);
    EXPECT_THROW(mivora::support::fromSecretJsonText<MvrAgentRequest>(R"({"pin":)"),
                 mivora::support::JsonReadError);

    MvrAgentRequest announcement;
    announcement.agentSessionId = "id";
    auto o = toJson(announcement).as_object();
    // Unset members are written as null, not dropped: one of the 11 is set here, so 10 must be
    // null.
    ASSERT_EQ(o.size(), 11u);
    std::size_t nulls = 0;
    for (const auto& kv : o) nulls += kv.value().is_null();
    EXPECT_EQ(nulls, 10u);
    EXPECT_EQ(o.begin()->key(), "agentSessionId");
}

TEST(MvrAgentResponse, writesAllNineMembersInOrder) {
    MvrAgentResponse r;
    r.agentSessionId = "id";
    r.error = MvrAgentError::from(MissingValue(), "id");
    r.byteArrayValue = mivora::support::Bytes{255};
    auto o = toJson(r).as_object();
    std::vector<std::string> names;
    for (const auto& kv : o) names.emplace_back(kv.key());
    // Comparing vectors fixes the order too, so a member written in another place fails just as a
    // missing one does.
    EXPECT_EQ(names,
              (std::vector<std::string>{"agentSessionId", "cardReaderInfos", "cpsCardInfo",
                                        "vitaleInfo", "vitaleInformationsApi", "booleanValue",
                                        "stringValue", "byteArrayValue", "error"}));
    EXPECT_EQ(o["byteArrayValue"], "/w==");
    // MissingValue carries no message, so the member is null, while the session id passed to from
    // is kept.
    EXPECT_TRUE(o["error"].at("message").is_null());
    EXPECT_EQ(o["error"].at("sessionId"), "id");
    const auto& frame = o["error"].at("stack").as_array().at(0).as_object();
    EXPECT_EQ(frame.size(), 8u);
}

TEST(MvrAgentError, takesTheFailuresOwnMessageAndFrames) {
    struct Case {
        const char* name;
        std::function<void()> raise;
        std::optional<std::string> message;
        // Stack frames expected in the record: 1 for the agent's own exceptions, 0 for a plain
        // standard one.
        std::size_t frames;
    };
    const std::vector<Case> cases = {
        {"bad request", [] { throw MvrAgentException::BadRequest("Alias non renseigné."); },
         "Alias non renseigné.", 1},
        {"wrapping a cause",
         [] {
             try {
                 throw std::invalid_argument("not DER");
             } catch (...) {
                 // current_exception has to be called inside the handler, where it still holds the
                 // invalid_argument. The expected message joins that exception's type name and its
                 // text.
                 throw MvrAgentException(std::current_exception());
             }
         },
         "std::invalid_argument: not DER", 1},
        {"no message", [] { throw MissingValue(); }, std::nullopt, 1},
        {"foreign failure", [] { throw std::runtime_error("boom"); }, "boom", 0},
    };
    for (const auto& c : cases) {
        try {
            c.raise();
        } catch (const std::exception& e) {
            auto err = MvrAgentError::from(e, "sid");
            EXPECT_EQ(err.message, c.message) << c.name;
            EXPECT_EQ(err.sessionId, "sid") << c.name;
            EXPECT_EQ(err.stack.size(), c.frames) << c.name;
        }
    }
}

TEST(MvrAgentConstants, joinsDestinations) {
    // path puts a slash in front, relativePath does not; both put one slash between parts.
    EXPECT_EQ(mivora::agent::MvrAgentConstants::path({"topic", "cps", "x"}), "/topic/cps/x");
    EXPECT_EQ(mivora::agent::MvrAgentConstants::relativePath({"messages", "openSession"}),
              "messages/openSession");
}
