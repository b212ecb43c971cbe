// The agent as the desktop tests start it: its arguments with the test token and the simulated
// Vitale library, and the announce of its session that tells it serves the backend.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "cps/TestToken.hpp"
#include "peers/TestBackend.hpp"
#include "vitale/ApiLecSimFixture.hpp"

namespace xdisplay {

/// The agent's command line: installation folder `home` (given its marker, so that the agent takes
/// it), the backend, the session id, the test token (or another CPS module), the simulated library
/// with `sim`'s settings file; `more` after.
inline std::vector<std::string> agentArguments(const std::filesystem::path& home,
                                               const peers::TestBackend& backend,
                                               const std::string& sessionId,
                                               const vitale_test::ApiLecSim& sim,
                                               const std::vector<std::string>& more = {},
                                               std::optional<std::string> cpsModule = {}) {
    std::ofstream(home / "mivora-agent").flush();
    std::vector<std::string> args{
        AGENT_EXECUTABLE,
        "mivora.agent.singleInstance=false",
        "-DMIVORA_HOME=" + home.string(),
        "-Dmivora.agent.backend.baseUrl=" + backend.url(),
        "-Dmivora.agent.sessionId=" + sessionId,
        "-Dserver.port=0",
        "-Dmivora.cps.module.path=" + cpsModule.value_or(cpstest::TestToken::get().modulePath),
        "-Dmivora.vitale.libFilePath=" + vitale_test::simLibrary(),
        "-Dmivora.vitale.iniFilePath=" + sim.dir() + "/api_lec.ini"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

/// Whether the agent announced its session within a minute.
inline bool announced(peers::TestBackend& backend) {
    return backend
        .waitFrame(
            [](const peers::PeerFrame& f) {
                return f.command == "SEND" &&
                       f.headers.at("destination") == "/messages/openSession";
            },
            std::chrono::seconds(60))
        .has_value();
}

}  // namespace xdisplay
