/*
 * Turns configuration into a running link client. read() gathers the settings once, along with the
 * credential values to hide; mvrAgentWsClient() then logs them masked, settles the session id and
 * the authorization text, and wires dispatcher, handler and client together before starting. The
 * remaining functions depend only on their arguments, apart from logging and randomness, so each
 * can be called on its own.
 */
#include "agent/stomp/client/configuration/MvrAgentStompClientConfiguration.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <random>

#include "support/Base64.hpp"
#include "support/Log.hpp"
#include "support/StartSettings.hpp"
#include "support/Text.hpp"

namespace mivora::agent::stomp::client::configuration {

MvrAgentStompClientConfiguration::Settings MvrAgentStompClientConfiguration::read(
    const support::Configuration& c) {
    // The text "null" has always meant "not set" for these keys.
    auto setting = [&c](std::string_view key) -> std::optional<std::string> {
        auto value = c.get(key);
        // The comparison is exact, so "NULL" stays a set value, and an empty text passes through
        // as set.
        if (value && *value == "null") return std::nullopt;
        return value;
    };
    Settings s;
    using support::startKey;
    s.baseUrl = setting(startKey("mivora.agent.backend.baseUrl"));
    s.user = setting(startKey("mivora.agent.backend.auth.user"));
    s.password = setting(startKey("mivora.agent.backend.auth.password"));
    s.basic = setting(startKey("mivora.agent.backend.auth.basic"));
    // The two numeric keys bypass setting(), so the "null" rule above is not applied to them here.
    s.maxScheduleDelay =
        c.getInt(startKey("mivora.agent.maxScheduleDelay", support::ValueKind::wholeNumber32), 120);
    s.sessionId = setting(startKey("mivora.agent.sessionId"));
    // The loop below passes these keys without startKey, so this check ties them to the table: a
    // credential key missing from kStartSettings stops the build.
    static_assert(std::ranges::all_of(support::kCredentialKeys, [](std::string_view key) {
        return std::ranges::any_of(support::kStartSettings,
                                   [key](const auto& start) { return start.key == key; });
    }));
    // Empty values are left out because masked() would find an empty text at every position and
    // never finish.
    for (auto key : support::kCredentialKeys)
        if (auto secret = setting(key); secret && !secret->empty()) s.secrets.push_back(*secret);
    // Kept as configured; the range is applied in mvrAgentWsClient, where 100 becomes 1024.
    s.maxFrameSize =
        c.getLong(startKey("mivora.agent.maxFrameSize", support::ValueKind::wholeNumber), 65536);
    return s;
}

bool MvrAgentStompClientConfiguration::readsAsUuid(const std::string& text) {
    if (text.size() > 36) return false;
    int groups = 0;
    std::size_t start = 0;
    for (;;) {
        auto dash = text.find('-', start);
        std::string_view g(text.data() + start,
                           (dash == std::string::npos ? text.size() : dash) - start);
        // Only one sign is dropped: "+1f" is read as "1f", while "++1f" fails the digit check
        // below.
        if (!g.empty() && g.front() == '+') g.remove_prefix(1);
        if (g.empty()) return false;
        // Leading zeros do not count towards the 16 digits, so a group of seventeen characters
        // ending in a single 1 still fits. A group of zeros alone is kept as "0", which leaves
        // digits[0] valid.
        auto first = g.find_first_not_of('0');
        std::string_view digits =
            first == std::string_view::npos ? std::string_view("0") : g.substr(first);
        // This must precede the size test, whose stoi would throw on a character that is not
        // hexadecimal.
        for (char ch : g)
            if (!std::isxdigit(static_cast<unsigned char>(ch))) return false;
        // Fits in a signed 64-bit integer: at most 16 digits, the first below 8 when 16.
        if (digits.size() > 16 ||
            (digits.size() == 16 && std::stoi(std::string(1, digits[0]), nullptr, 16) > 7))
            return false;
        ++groups;
        if (dash == std::string::npos) break;
        start = dash + 1;
    }
    // Group lengths are not checked, so "1-1-1-1-1" passes; "1-1-1-1" has too few groups and
    // fails.
    return groups == 5;
}

std::string MvrAgentStompClientConfiguration::randomUuid() {
    std::array<unsigned char, 16> b{};
    // RAND_bytes returns 1 on success only; otherwise all sixteen bytes are drawn again from
    // random_device.
    if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
        std::random_device rd;
        for (auto& x : b) x = static_cast<unsigned char>(rd());
    }
    // The high half of byte 6 holds the version and that of byte 8 starts with the variant bits
    // 10: 0xAB becomes 0x4B here, and 0xFF becomes 0xBF below.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    static constexpr char hex[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
        s += hex[b[i] >> 4];
        s += hex[b[i] & 0x0F];
    }
    return s;
}

namespace {
// A setting as it may be logged: a configured credential copied into it shows as "****".
std::string masked(std::string text, const std::vector<std::string>& secrets) {
    // The search resumes past the four asterisks just written, so a secret made of asterisks
    // cannot match its own mask forever.
    for (const auto& secret : secrets)
        for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 4))
            text.replace(at, secret.size(), "****");
    return text;
}
}  // namespace

std::string MvrAgentStompClientConfiguration::sessionIdOf(
    const std::optional<std::string>& configured, const std::vector<std::string>& secrets) {
    if (configured && readsAsUuid(*configured)) {
        support::log().debug("force stomp sessionId {}", *configured);
        return *configured;
    }
    // An unset id comes here as well as a malformed one. The refused text could be a credential
    // put under the wrong key, hence the masking.
    support::log().info("sessionId {} n'est pas un UUID valid",
                        support::escapeControl(masked(support::orNull(configured), secrets)));
    support::log().debug("Génération d'un sessionId par défaut.");
    return randomUuid();
}

std::optional<std::string> MvrAgentStompClientConfiguration::credentialOf(
    const std::optional<std::string>& user, const std::optional<std::string>& password,
    const std::optional<std::string>& basic) {
    // User and password win over basic when both are set, even if empty. The basic value is used
    // as it stands, so it must already be encoded.
    if (!user || !password) {
        if (!basic) return std::nullopt;
        return "Basic " + *basic;
    }
    // For user "a" and password "b" the pair "a:b" gives "Basic YTpi".
    const std::string pair = *user + ":" + *password;
    return "Basic " + support::base64Encode(std::span(
                          reinterpret_cast<const std::uint8_t*>(pair.data()), pair.size()));
}

std::shared_ptr<stomp::MvrAgentStompClient> MvrAgentStompClientConfiguration::mvrAgentWsClient(
    const Settings& s, std::function<void()> closeContext, cps::CpsFacade& cps,
    vitale::VitaleFacade& vitale, commands::TaskScheduler taskScheduler,
    boost::asio::io_context& io, link::StompClientSettings clientSettings,
    commands::TaskScheduler shutdownTimer) {
    auto& log = support::log();
    // An unset base URL does not stop the start: the client is still built, with the text orNull
    // gives.
    const std::string baseUrl = support::orNull(s.baseUrl);
    log.info("mvrAgentWsClient : {}",
             support::escapeControl(masked(support::withoutUserInfo(baseUrl), s.secrets)));
    // "null" is also logged for a one-character password, which still goes into the credential.
    log.info("\t user/password : {} / {}...",
             support::escapeControl(masked(support::orNull(s.user), s.secrets)),
             s.password && s.password->size() >= 2 ? "****" : "null");
    log.info("\t basic : {}... ", s.basic && s.basic->size() >= 4 ? "****" : "to define");
    // Below 1 KiB not even a CONNECTED frame would pass.
    clientSettings.maxFrameBytes =
        static_cast<std::size_t>(std::clamp(s.maxFrameSize, 1024LL, (1LL << 31) - 1));
    // Chosen once and shared: a second call could draw another random id, and handler and client
    // would then disagree.
    const std::string sessionId = sessionIdOf(s.sessionId, s.secrets);
    auto dispatcher = std::make_shared<commands::CommandDispatcher>(
        std::move(closeContext), cps, vitale, std::move(shutdownTimer));
    auto handler = std::make_shared<stomp::MvrAgentStompSessionHandler>(sessionId, dispatcher);
    auto client = std::make_shared<stomp::MvrAgentStompClient>(
        sessionId, baseUrl + "/mvr-agent-backend", credentialOf(s.user, s.password, s.basic),
        handler, std::move(taskScheduler), s.maxScheduleDelay, io, clientSettings);
    // Comes last, once the client has its handler, credential and frame limit.
    client->start();
    return client;
}

}  // namespace mivora::agent::stomp::client::configuration
