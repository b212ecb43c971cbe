#pragma once
// Helpers for the agent tests; the general ones live in tests/common.
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "common/LogCapture.hpp"
#include "common/TempDir.hpp"

namespace testing_support {

/// Installs the simulated Vitale reading library and its files where the agent looks for them in
/// its installation folder, with a scenario of one reader and no card.
inline void installVitaleLibrary(const TempDir& home) {
    const std::string folder = "santesocial/api_lec/";
    home.write(folder + "api_lec.ini",
               "[LECTEUR]\r\nMode=FLIP_FLOP\r\nRessource_Vitale=\r\nRessource_CPS=\r\n");
    home.write(folder + "tablebin.hab", "tables");
    home.write(folder + "tablebin.lec", "tables");
    std::filesystem::create_symlink(APILEC_SIM_PATH, home.path() / folder / "libapileclux64.so");
    auto scenario = home.write(
        folder + "scenario.json",
        R"({"readers": [{"name": "Lecteur"}], "informationsText": )"
        R"("<informations><apiLecVitale><version>6.10</version></apiLecVitale></informations>"})");
    ::setenv("APILEC_SCENARIO", scenario.c_str(), 1);
}

}  // namespace testing_support
