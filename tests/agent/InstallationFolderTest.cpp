#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "agent/InstallationFolder.hpp"
#include "common/LogCapture.hpp"
#include "common/ScopedEnvironment.hpp"
#include "common/ScopedProperties.hpp"
#include "common/TempDir.hpp"

using namespace mivora::agent;
namespace fs = std::filesystem;

namespace {
constexpr const char* kExe = "mivora-agent";
constexpr const char* kJar = "repository/mivora-agent.jar";

class InstallationFolder : public ::testing::Test {
  protected:
    void SetUp() override {
        properties.erase("MIVORA_HOME").erase("user.dir");
        environment.unset("install4j.installationDir");
    }
    void TearDown() override { fs::current_path(previous_); }
    testing_support::TempDir root;
    testing_support::ScopedProperties properties;
    testing_support::ScopedEnvironment environment;
    fs::path previous_ = fs::current_path();
};
}  // namespace

TEST_F(InstallationFolder, theExecutableIsSoughtEverywhereBeforeTheArchive) {
    // Folders: which markers each holds; the expected winner.
    struct Case {
        const char* name;
        const char* property;     // MIVORA_HOME
        const char* environment;  // install4j.installationDir
        const char* current;
        const char* expected;  // "property", "environment", "current", "userdir"
    };
    const Case cases[] = {
        {"property wins with the executable", kExe, kExe, kExe, "property"},
        {"executable in the current folder beats an archive in MIVORA_HOME", kJar, nullptr, kExe,
         "current"},
        {"a folder without marker is ignored", "", kJar, nullptr, "environment"},
        {"archive only", nullptr, nullptr, kJar, "current"},
        {"no marker anywhere gives the current folder", "", "", "", "current"},
        {"user.dir is the last candidate", "", "", "", "userdir"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::TempDir property, environment, current, userdir;
        auto place = [](const testing_support::TempDir& dir, const char* marker) {
            if (marker && *marker) dir.write(marker);
        };
        place(property, c.property);
        place(environment, c.environment);
        place(current, c.current);
        const bool userDirCase = std::string(c.expected) == "userdir";
        if (userDirCase) userdir.write(kExe);
        properties.set("MIVORA_HOME", property.path().string())
            .set("user.dir", (userDirCase ? userdir : current).path().string());
        this->environment.set("install4j.installationDir", environment.path().string());
        fs::current_path(current.path());

        const std::map<std::string, fs::path> folders = {{"property", property.path()},
                                                         {"environment", environment.path()},
                                                         {"current", current.path()},
                                                         {"userdir", userdir.path()}};
        EXPECT_EQ(getMivoraHome(), folders.at(c.expected));
        EXPECT_EQ(getJREPath(), folders.at(c.expected) / "jre");
    }
}

// The first two calls of a process write the listing: counted in a process of its own, whatever
// the tests before did.
TEST_F(InstallationFolder, listingIsWrittenOnTheFirstTwoCallsAndTheHintOnEveryMiss) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    fs::current_path(root.path());
    properties.set("user.dir", root.path().string());
    EXPECT_EXIT(
        {
            testing_support::LogCapture log;
            for (int i = 0; i < 3; ++i) (void)getMivoraHome();
            const auto text = log.text();
            auto count = [&](const std::string& needle) {
                int n = 0;
                for (auto at = text.find(needle); at != std::string::npos;
                     at = text.find(needle, at + 1))
                    ++n;
                return n;
            };
            std::fprintf(stderr, "listing %d, property %d, hint %d\n",
                         count("Répertoire d'installation : "),
                         count("System property MIVORA_HOME : null"),
                         count("vous devez le spécifié avec -DMIVORA_HOME=xxx \n"));
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "listing 2, property 2, hint 3\n");
}

TEST_F(InstallationFolder, theFolderIsWrittenWithoutRepeatedOrTrailingSeparators) {
    root.write(kExe);
    const auto folder = root.path().string();
    const auto parent = root.path().parent_path().string();
    const auto name = root.path().filename().string();
    for (const auto& text : {folder + "/", folder + "///", parent + "//" + name}) {
        SCOPED_TRACE(text);
        properties.set("MIVORA_HOME", text);
        EXPECT_EQ(getMivoraHome().string(), folder);
        EXPECT_EQ(getJREPath().string(), folder + "/jre");
    }
}
