#pragma once
// Helpers for the agent tests: a private temporary folder and a capture of the log.
#include <spdlog/sinks/ostream_sink.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "support/Log.hpp"

namespace testing_support {

/// A fresh folder, removed with everything in it at the end of the test.
class TempDir {
  public:
    TempDir() {
        auto base = std::filesystem::temp_directory_path() / "agent-test-XXXXXX";
        std::string name = base.string();
        path_ = ::mkdtemp(name.data());
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    /// Writes a file below the folder, creating its parents.
    std::filesystem::path write(const std::string& relative,
                                const std::string& content = "") const {
        auto file = path_ / relative;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << content;
        return file;
    }

  private:
    std::filesystem::path path_;
};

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

/// Collects the log's messages (pattern "%l %v", one per line) while it lives.
class LogCapture {
  public:
    LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
        sink_->set_pattern("%l %v");
        mivora::support::log().sinks().push_back(sink_);
        previous_ = mivora::support::log().level();
        mivora::support::log().set_level(spdlog::level::debug);
    }
    ~LogCapture() {
        auto& sinks = mivora::support::log().sinks();
        std::erase(sinks, sink_);
        mivora::support::log().set_level(previous_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    [[nodiscard]] std::string text() const { return out_.str(); }

  private:
    std::ostringstream out_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
    spdlog::level::level_enum previous_{};
};

}  // namespace testing_support
