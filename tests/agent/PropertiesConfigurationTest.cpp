#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "agent/PropertiesConfiguration.hpp"
#include "common/LogCapture.hpp"
#include "common/ScopedProperties.hpp"
#include "common/TempDir.hpp"
#include "support/Files.hpp"
#include "support/SystemProperties.hpp"

using namespace mivora::agent;
using mivora::support::Configuration;
using mivora::support::MapPropertySource;
using mivora::support::SystemProperties;
namespace fs = std::filesystem;

namespace {
std::string fixture(const std::string& name) {
    return mivora::support::readFile(fs::path(MIVORA_TEST_FIXTURES_DIR) / "agent" / name);
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
    for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

class PropertiesConfigurationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        home.write("mivora-agent");
        properties.set("MIVORA_HOME", home.path().string()).erase("java.home");
    }
    void install(const std::string& relative) { home.write(relative, "x"); }
    testing_support::TempDir home;
    testing_support::ScopedProperties properties;
};
}  // namespace

TEST_F(PropertiesConfigurationTest,
       freshInstallationRewritesPlaceholdersAtomicallyForTheNextStart) {
    auto file = home.write("application.yml", fixture("installed-application.yml"));
    ::chmod(file.c_str(), 0640);
    testing_support::LogCapture log;
    PropertiesConfiguration().updateApplicationYml();

    EXPECT_EQ(
        mivora::support::readFile(file),
        replaceAll(fixture("installed-application-rewritten.yml"), "@HOME@", home.path().string()));
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, static_cast<fs::perms>(0640));
    EXPECT_NE(log.text().find("info INFO : application yaml updated"), std::string::npos);
    EXPECT_NE(log.text().find("info INFO : cpsPath " + home.path().string() +
                              "/santesocial/cps/libcps3_pkcs11_lux.so"),
              std::string::npos);
    for (const auto& entry : fs::directory_iterator(home.path()))
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
}

TEST_F(PropertiesConfigurationTest, fileWithoutPlaceholdersIsLeftUntouched) {
    auto file = home.write("application.yml", "server:\n  port: 9000\n");
    const auto before = fs::last_write_time(file);
    struct stat st {};
    ::stat(file.c_str(), &st);
    const auto inode = st.st_ino;
    testing_support::LogCapture log;
    PropertiesConfiguration().updateApplicationYml();
    ::stat(file.c_str(), &st);
    EXPECT_EQ(st.st_ino, inode);
    EXPECT_EQ(fs::last_write_time(file), before);
    EXPECT_EQ(log.text().find("application yaml updated"), std::string::npos);
    EXPECT_NE(log.text().find("info INFO : libFilePath "), std::string::npos);
}

// The package's folder links its configuration to the package manager's file: even one that
// still holds placeholders is neither written through nor replaced.
TEST_F(PropertiesConfigurationTest, aLinkedConfigurationIsNeverWritten) {
    testing_support::TempDir etc;
    const auto text = fixture("installed-application.yml");
    auto owned = etc.write("application.yml", text);
    fs::create_symlink(owned, home.path() / "application.yml");
    testing_support::LogCapture log;
    PropertiesConfiguration().updateApplicationYml();
    EXPECT_TRUE(fs::is_symlink(home.path() / "application.yml"));
    EXPECT_EQ(fs::read_symlink(home.path() / "application.yml"), owned);
    EXPECT_EQ(mivora::support::readFile(owned), text);
    EXPECT_EQ(log.text().find("application yaml updated"), std::string::npos);
    EXPECT_NE(log.text().find("is a link, left as it is"), std::string::npos) << log.text();
}

TEST_F(PropertiesConfigurationTest, missingInstalledFileOnlyWarns) {
    testing_support::LogCapture log;
    PropertiesConfiguration().updateApplicationYml();
    EXPECT_NE(log.text().find("warning WARN : " + (home.path() / "application.yml").string() +
                              " not found."),
              std::string::npos);
}

TEST_F(PropertiesConfigurationTest, placeholdersAreReplacedEveryTimeTheyOccur) {
    const auto home = std::string("/opt/agent");
    EXPECT_EQ(PropertiesConfiguration::replacePlaceholders(
                  "a: ${cps.module.path:}\nb: ${cps.module.path:}\n", home),
              "a: /opt/agent/santesocial/cps/libcps3_pkcs11_lux.so\nb: "
              "/opt/agent/santesocial/cps/libcps3_pkcs11_lux.so\n");
    EXPECT_FALSE(
        PropertiesConfiguration::replacePlaceholders("a: ${cps.module.path}\nb: /x\n", home));
}

TEST_F(PropertiesConfigurationTest,
       installedLibrariesAreAddedAheadOfTheFixedSettingsOnlyWhenUnset) {
    install("santesocial/cps/libcps3_pkcs11_lux.so");
    install("santesocial/api_lec/libapileclux64.so");
    install("santesocial/api_lec/api_lec.ini");
    struct Case {
        const char* name;
        std::map<std::string, std::string, std::less<>> given;
        std::map<std::string, std::string> expected;
    };
    const auto h = home.path().string();
    const Case cases[] = {
        {"fresh installation",
         {{"mivora.cps.module.path", ""}},
         {{"mivora.cps.module.path", h + "/santesocial/cps/libcps3_pkcs11_lux.so"},
          {"mivora.vitale.libFilePath", h + "/santesocial/api_lec/libapileclux64.so"},
          {"mivora.vitale.iniFilePath", h + "/santesocial/api_lec/api_lec.ini"},
          {"logging.file.name", h + "/log/mivora.log"}}},
        {"given values are kept, blanks count as set",
         {{"mivora.cps.module.path", "/typed/cps.so"},
          {"mivora.vitale.libFilePath", " "},
          {"mivora.vitale.iniFilePath", "/x.ini"},
          {"logging.file.name", "/var/log/a.log"}},
         {{"mivora.cps.module.path", "/typed/cps.so"},
          {"mivora.vitale.libFilePath", " "},
          {"mivora.vitale.iniFilePath", "/x.ini"},
          {"logging.file.name", "/var/log/a.log"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Configuration env;
        env.addLast(std::make_shared<MapPropertySource>("file", c.given));
        PropertiesConfiguration listener;
        listener.updateSpringProperties(env);
        listener.updatePropertiesInMemory(env);
        for (const auto& [key, value] : c.expected) EXPECT_EQ(env.get(key), value) << key;
        EXPECT_EQ(env.get("spring.jackson.default-property-inclusion"), "non_null");
        EXPECT_EQ(env.sources().back()->name(), "file");
    }
}

TEST_F(PropertiesConfigurationTest, javaHomeIsGivenTheRuntimeFolderOnlyWhenUnset) {
    PropertiesConfiguration().updateJrePath();
    EXPECT_EQ(SystemProperties::instance().get("java.home"), (home.path() / "jre").string());
    properties.set("java.home", "/usr/lib/jvm");
    testing_support::LogCapture log;
    PropertiesConfiguration().updateJrePath();
    EXPECT_EQ(SystemProperties::instance().get("java.home"), "/usr/lib/jvm");
    EXPECT_EQ(log.text().find("becomes"), std::string::npos);
}

TEST_F(PropertiesConfigurationTest, loggedSettingsNeverShowAConfiguredCredential) {
    Configuration env;
    env.addLast(std::make_shared<MapPropertySource>(
        "file", std::map<std::string, std::string, std::less<>>{
                    {"mvr.basic", "s3cr3t"},
                    {"application.version", "${mvr.basic}"},
                    {"logging.file.name", "/var/log/s3cr3t\n.log"}}));
    testing_support::LogCapture log;
    PropertiesConfiguration().onEnvironmentPrepared(env);
    EXPECT_EQ(log.text().find("s3cr3t"), std::string::npos) << log.text();
    EXPECT_TRUE(log.contains("info version: ****\n")) << log.text();
    EXPECT_TRUE(log.contains("info logging.file.name: /var/log/****\\n.log\n")) << log.text();
}

TEST(PropertiesConfigurationPaths, cardLibrariesAreNamedForEachSystem) {
    struct Case {
        mivora::support::Platform platform;
        const char *cps, *apiLec, *ini;
    };
    const Case cases[] = {
        {{"Windows 11", false},
         R"(\santesocial\cps\cps3_pkcs11_w64.dll)",
         R"(\santesocial\api_lec\api_lec64.dll)",
         R"(\santesocial\api_lec\api_lec.ini)"},
        {{"Windows 10", true},
         R"(\santesocial\cps\cps3_pkcs11_w32.dll)",
         R"(\santesocial\api_lec\api_lec.dll)",
         R"(\santesocial\api_lec\api_lec.ini)"},
        {{"Mac OS X", false},
         "/santesocial/cps/libcps3_pkcs11_osx.dylib",
         "/santesocial/api_lec/libapi_lec.dylib",
         "/santesocial/api_lec/api_lec.ini"},
        {{"Mac OS", false},
         "/santesocial/cps/libcps3_pkcs11_osx.dylib",
         "/santesocial/api_lec/libapi_lec.dylib",
         "/santesocial/api_lec/api_lec.ini"},
        {{"Linux", false},
         "/santesocial/cps/libcps3_pkcs11_lux.so",
         "/santesocial/api_lec/libapileclux64.so",
         "/santesocial/api_lec/api_lec.ini"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.platform.osName);
        EXPECT_EQ(PropertiesConfiguration::getCpsLibName(c.platform), c.cps);
        EXPECT_EQ(PropertiesConfiguration::getApiLecLibName(c.platform), c.apiLec);
        EXPECT_EQ(PropertiesConfiguration::getApiLecIniName(c.platform), c.ini);
    }
}
