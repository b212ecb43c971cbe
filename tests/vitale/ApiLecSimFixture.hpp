#pragma once
// Drives the simulated reading library from a test: a private folder, a scenario written there,
// and the call log read back.
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/Configuration.hpp"
#include "vitale/VitaleFacadeConfiguration.hpp"

namespace vitale_test {

// The paths come from the build (see CMakeLists.txt).
inline std::string fixturesDir() { return VITALE_FIXTURES; }
inline std::string simLibrary() { return APILEC_SIM_PATH; }
inline std::string partialSimLibrary() { return APILEC_SIM_PARTIAL_PATH; }

class ApiLecSim {
  public:
    ApiLecSim() {
        auto base = std::filesystem::temp_directory_path() /
                    ("apilec-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
        std::filesystem::create_directories(base);
        dir_ = base.string();
    }
    ~ApiLecSim() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    ApiLecSim(const ApiLecSim&) = delete;
    ApiLecSim& operator=(const ApiLecSim&) = delete;

    /// Writes the scenario (its "log" is set here) and points the library at it. Relative file
    /// names in the scenario are in the fixtures folder.
    void scenario(boost::json::object s) {
        s["log"] = log();
        auto inFixtures = [](boost::json::value& v) {
            if (v.is_string() && !std::string_view(v.get_string()).starts_with('/'))
                v = fixturesDir() + "/" + std::string(v.get_string());
        };
        for (const char* key : {"informations"})
            if (auto* v = s.if_contains(key)) inFixtures(*v);
        if (auto* v = s.if_contains("vitale"); v && v->is_object())
            for (const char* key : {"xml", "identXml", "swapXml"})
                if (auto* x = v->as_object().if_contains(key)) inFixtures(*x);
        auto path = dir_ + "/scenario-" + std::to_string(version_++) + ".json";
        std::ofstream(path) << boost::json::serialize(s);
        ::setenv("APILEC_SCENARIO", path.c_str(), 1);
    }

    [[nodiscard]] std::string log() const { return dir_ + "/calls.log"; }
    [[nodiscard]] const std::string& dir() const { return dir_; }

    /// The call log, one line per library call.
    [[nodiscard]] std::vector<std::string> calls() const {
        std::vector<std::string> lines;
        std::ifstream in(log());
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    void clearCalls() const { std::ofstream(log(), std::ios::trunc); }

  private:
    static int& counter() {
        static int n = 0;
        return n;
    }
    std::string dir_;
    int version_ = 0;
};

/// The Vitale facade over the simulated library, as the agent builds it, its settings file and
/// tables in the simulation's folder, without dialogs.
inline std::shared_ptr<mivora::vitale::VitaleFacade> facadeWithoutDialogs(const ApiLecSim& sim) {
    for (const char* file : {"api_lec.ini", "tablebin.hab", "tablebin.lec"})
        std::ofstream(sim.dir() + "/" + file) << "Mode=FLIP_FLOP\r\n";
    mivora::support::Configuration configuration;
    configuration.addLast(std::make_shared<mivora::support::MapPropertySource>(
        "test", std::map<std::string, std::string, std::less<>>{
                    {"mivora.vitale.libFilePath", simLibrary()},
                    {"mivora.vitale.iniFilePath", sim.dir() + "/api_lec.ini"},
                    {"mivora.vitale.dialogProvider", "none"}}));
    return mivora::vitale::VitaleFacadeConfiguration(configuration).vitaleFacade();
}

}  // namespace vitale_test
