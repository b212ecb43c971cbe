// The test backend as a program, for the demo: waits for the agent, sends it commands one after
// the other, prints each round trip, and ends when the last answer arrived.
#include <boost/json.hpp>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "peers/TestBackend.hpp"

namespace {
std::string pretty(const std::string& body) {
    boost::system::error_code ec;
    auto v = boost::json::parse(body, ec);
    if (ec) return body;
    std::string out = boost::json::serialize(v);
    return out.size() > 400 ? out.substr(0, 400) + " …" : out;
}

constexpr const char* usage =
    "usage: test-backend [--port N] [--commands C1,C2,...]\n"
    "  Listens on 127.0.0.1:N (8686), waits for one agent, sends it each command in turn and\n"
    "  prints each round trip. Default commands: "
    "CPS_IS_AVAILABLE,CPS_READERS,VITALE_INFORMATIONS_API,ADMIN_SHUTDOWN\n";
}  // namespace

int main(int argc, char** argv) {
    std::uint16_t port = 8686;
    std::vector<std::string> commands = {"CPS_IS_AVAILABLE", "CPS_READERS",
                                         "VITALE_INFORMATIONS_API", "ADMIN_SHUTDOWN"};
    for (int i = 1; i < argc; i += 2) {
        const std::string a = argv[i];
        const bool known = a == "--port" || a == "--commands";
        if (!known || i + 1 >= argc) {
            // --help lands here too: usage, and no server started.
            (a == "--help" ? std::cout : std::cerr) << usage;
            return 2;
        }
        if (a == "--port") port = static_cast<std::uint16_t>(std::atoi(argv[i + 1]));
        if (a == "--commands") {
            commands.clear();
            std::stringstream s(argv[i + 1]);
            for (std::string c; std::getline(s, c, ',');) commands.push_back(c);
        }
    }
    peers::TestBackend backend({.heartbeat = "30000,30000", .port = port});
    std::cout << "test backend listening on " << backend.url() << std::endl;
    if (!backend.waitConnections(1, std::chrono::seconds(60))) {
        std::cerr << "no agent connected" << std::endl;
        return 1;
    }
    std::cout << "agent connected; handshake headers:" << std::endl;
    std::string id;
    for (const auto& [k, v] : backend.handshakeHeaders()) {
        std::cout << "  " << k << ": " << (k == "Authorization" ? "****" : v) << std::endl;
        if (k == "agentSessionId") id = v;
    }
    auto isSend = [](const std::string& dest) {
        return [dest](const peers::PeerFrame& f) {
            return f.command == "SEND" && f.headers.count("destination") &&
                   f.headers.at("destination") == dest;
        };
    };
    if (auto a = backend.waitFrame(isSend("/messages/openSession")))
        std::cout << "SEND /messages/openSession " << pretty(a->body) << std::endl;
    std::map<std::string, std::size_t> seen;
    for (const auto& command : commands) {
        const std::string topic = command.starts_with("CPS")      ? "cps"
                                  : command.starts_with("VITALE") ? "vitale"
                                                                  : "admin";
        const std::string body = "{\"command\":\"" + command + "\"}";
        const auto start = std::chrono::steady_clock::now();
        backend.sendMessage("/topic/" + topic + "/" + id, body);
        const std::string reply = "/messages/" + topic + "/" + id;
        auto answer = backend.waitFrame(isSend(reply), std::chrono::seconds(30), ++seen[reply]);
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now() - start);
        std::cout << "\nMESSAGE /topic/" << topic << "/" << id << " " << body << std::endl;
        if (!answer) {
            std::cout << "  no answer" << std::endl;
            return 1;
        }
        std::cout << "SEND " << reply << " (" << us.count() << " µs) " << pretty(answer->body)
                  << std::endl;
    }
    return 0;
}
