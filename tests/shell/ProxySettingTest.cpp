// The HTTP proxy setting: the options file read at start, the save that rewrites it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "agent/TestSupport.hpp"
#include "agent/system/HttpProxyManager.hpp"
#include "agent/system/ProxyConfiguration.hpp"
#include "support/Files.hpp"
#include "support/SystemProperties.hpp"

namespace {

using mivora::agent::system::HttpProxyManager;
using mivora::agent::system::ProxyConfiguration;
using ProxyInfo = HttpProxyManager::ProxyInfo;
using testing_support::LogCapture;
using testing_support::TempDir;

mivora::support::SystemProperties& props() { return mivora::support::SystemProperties::instance(); }

class ProxySetting : public ::testing::Test {
  protected:
    void SetUp() override {
        props().erase("http.proxyHost");
        props().erase("http.proxyPort");
    }
    void TearDown() override { SetUp(); }

    HttpProxyManager::HomeFolder home() const {
        return [p = dir.path()] { return p; };
    }
    std::filesystem::path file() const { return dir.path() / "Mivora-agent.vmoptions"; }
    std::string content() const { return mivora::support::readFile(file()); }
    void readAtStart() const { ProxyConfiguration::proxyInitializer(home())(); }

    TempDir dir;
};

TEST(HttpProxyManager, getProxyPortTakesASignedDecimalAndNothingElse) {
    struct Case {
        std::optional<std::string> text;
        std::optional<std::int32_t> port;
    };
    const Case cases[] = {{"8080", 8080},
                          {"+8080", 8080},
                          {"-1", -1},
                          {"0", 0},
                          {"80a", {}},
                          {" 80", {}},
                          {"80 ", {}},
                          {"8 080", {}},
                          {"", {}},
                          {std::nullopt, {}},
                          {"+-1", {}},
                          {"++1", {}},
                          {"2147483647", 2147483647},
                          {"2147483648", {}},
                          {"-2147483648", INT32_MIN}};
    for (const auto& c : cases)
        EXPECT_EQ(HttpProxyManager::getProxyPort(c.text), c.port) << c.text.value_or("<absent>");
}

TEST_F(ProxySetting, startReadsTheSavedLinesIntoTheProperties) {
    struct Case {
        const char* name;
        std::string file;
        std::optional<std::string> host, port;
    };
    const Case cases[] = {
        {"no proxy lines", "-Xmx256m\n-Dother=1\n", {}, {}},
        {"host and port", "-Dhttp.proxyHost=proxy.local\n-Dhttp.proxyPort=3128\n", "proxy.local",
         "3128"},
        {"port 80a removed", "-Dhttp.proxyHost=h\n-Dhttp.proxyPort=80a\n", "h", {}},
        {"port +8080", "-Dhttp.proxyPort=+8080\n", {}, "8080"},
        {"port -1", "-Dhttp.proxyPort=-1\n", {}, "-1"},
        {"two host lines, the later wins", "-Dhttp.proxyHost=a\n-Dhttp.proxyHost=b\n", "b", {}},
        {"leading blank is an ordinary line", " -Dhttp.proxyHost=a\n", {}, {}},
        {"empty host", "-Dhttp.proxyHost=\n", "", {}},
        {"CR LF lines", "-Dhttp.proxyHost=h \r\n-Dhttp.proxyPort=1\r\n", "h ", "1"},
        {"CR lines, no last break", "-Dhttp.proxyHost=h\r-Dhttp.proxyPort=2", "h", "2"},
        {"secure-web options are not ours", "-Dhttps.proxyHost=s\n", {}, {}},
    };
    for (const auto& c : cases) {
        SetUp();
        mivora::support::writeFileAtomically(file(), c.file);
        LogCapture log;
        readAtStart();
        EXPECT_EQ(props().get("http.proxyHost"), c.host) << c.name;
        EXPECT_EQ(props().get("http.proxyPort"), c.port) << c.name;
        EXPECT_NE(log.text().find("info proxy http "), std::string::npos) << c.name;
    }
}

TEST_F(ProxySetting, startWithoutFileLeavesTheCommandLineProxyAndLogsNothing) {
    props().set("http.proxyHost", "cmdline");
    LogCapture log;
    readAtStart();
    EXPECT_EQ(props().get("http.proxyHost"), "cmdline");
    EXPECT_EQ(log.text(), "");
}

TEST_F(ProxySetting, startWithAFileNotInUtf8WarnsAndGoesOn) {
    mivora::support::writeFileAtomically(file(), "-Dhttp.proxyHost=\xff\xfe\n");
    LogCapture log;
    readAtStart();
    EXPECT_EQ(props().get("http.proxyHost"), std::nullopt);
    EXPECT_NE(log.text().find("warning Unable to read vmoptions file"), std::string::npos);
}

TEST_F(ProxySetting, saveRewritesTheFile) {
    struct Case {
        const char* name;
        std::optional<std::string> before;  // absent: no file
        ProxyInfo info;
        std::string after;
    };
    const Case cases[] = {
        {"no file",
         std::nullopt,
         {"proxy", 3128},
         "-Dhttp.proxyHost=proxy\n-Dhttp.proxyPort=3128\n"},
        {"other lines kept in order, proxy lines dropped and appended",
         "-Xmx1g\n-Dhttp.proxyHost=old\n-Dz=1\n-Dhttp.proxyPort=1\n-Da=2\n",
         {"new", 8080},
         "-Xmx1g\n-Dz=1\n-Da=2\n-Dhttp.proxyHost=new\n-Dhttp.proxyPort=8080\n"},
        {"a hand-written proxy user line goes",
         "-Dhttp.proxyUser=bob\n-Dx\n",
         {"h", 1},
         "-Dx\n-Dhttp.proxyHost=h\n-Dhttp.proxyPort=1\n"},
        {"secure-web and blank-led lines stay",
         "-Dhttps.proxyHost=s\n -Dhttp.proxyHost=b\n",
         {std::nullopt, std::nullopt},
         "-Dhttps.proxyHost=s\n -Dhttp.proxyHost=b\n"},
        {"CR LF and CR become LF, a missing last break is added",
         "-Da\r\n-Db\r-Dc",
         {std::nullopt, 3128},
         "-Da\n-Db\n-Dc\n-Dhttp.proxyPort=3128\n"},
        {"an empty address writes the port alone", "", {"", 3128}, "-Dhttp.proxyPort=3128\n"},
        {"a blank address is no address", "", {"   ", std::nullopt}, ""},
        {"a trailing blank is kept", "", {"h ", std::nullopt}, "-Dhttp.proxyHost=h \n"},
        {"ports outside 1-65535 are saved as given",
         "",
         {"h", -1},
         "-Dhttp.proxyHost=h\n-Dhttp.proxyPort=-1\n"},
        {"text bytes kept as they are",
         "-Dname=\xc3\xa9t\xc3\xa9\t x\n",
         {std::nullopt, 0},
         "-Dname=\xc3\xa9t\xc3\xa9\t x\n-Dhttp.proxyPort=0\n"},
    };
    for (const auto& c : cases) {
        SetUp();
        std::filesystem::remove(file());
        if (c.before) mivora::support::writeFileAtomically(file(), *c.before);
        EXPECT_EQ(HttpProxyManager(home()).save(c.info), std::nullopt) << c.name;
        EXPECT_EQ(content(), c.after) << c.name;
        const bool hostSet =
            c.info.proxyHost && c.info.proxyHost->find_first_not_of(' ') != std::string::npos;
        EXPECT_EQ(props().get("http.proxyHost"), hostSet ? c.info.proxyHost : std::nullopt)
            << c.name;
        EXPECT_EQ(
            props().get("http.proxyPort"),
            c.info.proxyPort ? std::optional(std::to_string(*c.info.proxyPort)) : std::nullopt)
            << c.name;
    }
}

TEST_F(ProxySetting, saveThenStartGivesTheSameProxy) {
    HttpProxyManager manager(home());
    EXPECT_EQ(manager.save({"proxy.example", 3128}), std::nullopt);
    SetUp();
    readAtStart();
    EXPECT_EQ(manager.getInfo(), (ProxyInfo{"proxy.example", 3128}));
}

TEST_F(ProxySetting, saveCreatesAMissingFolder) {
    auto nested = dir.path() / "a" / "b";
    EXPECT_EQ(HttpProxyManager([nested] { return nested; }).save({"h", 1}), std::nullopt);
    EXPECT_EQ(mivora::support::readFile(nested / "Mivora-agent.vmoptions"),
              "-Dhttp.proxyHost=h\n-Dhttp.proxyPort=1\n");
}

TEST_F(ProxySetting, aHostWithALineBreakIsRefusedBeforeAnythingChanges) {
    mivora::support::writeFileAtomically(file(), "-Dhttp.proxyHost=old\n");
    props().set("http.proxyHost", "old");
    for (const char* host : {"h\n-Dmivora.agent.singleInstance=false", "h\r", "\nh"}) {
        LogCapture log;
        EXPECT_EQ(HttpProxyManager(home()).save({host, 3128}),
                  "The proxy address holds a line break: nothing saved");
        EXPECT_EQ(content(), "-Dhttp.proxyHost=old\n");
        EXPECT_EQ(props().get("http.proxyHost"), "old");
        EXPECT_EQ(props().get("http.proxyPort"), std::nullopt);
        EXPECT_NE(log.text().find("error "), std::string::npos);
    }
}

TEST_F(ProxySetting, aFileNotInUtf8IsLeftAsItWas) {
    mivora::support::writeFileAtomically(file(), "-Dx=\xff\n");
    LogCapture log;
    EXPECT_NE(HttpProxyManager(home()).save({"h", 1}), std::nullopt);
    EXPECT_EQ(content(), "-Dx=\xff\n");
    EXPECT_EQ(props().get("http.proxyHost"), "h");  // for this run only
    EXPECT_NE(log.text().find("error "), std::string::npos);
}

TEST_F(ProxySetting, aFileInAFolderThatCannotBeCreatedIsAnErrorLogged) {
    mivora::support::writeFileAtomically(dir.path() / "plain", "");
    LogCapture log;
    EXPECT_NE(HttpProxyManager([p = dir.path() / "plain" / "sub"] { return p; }).save({"h", 1}),
              std::nullopt);
    EXPECT_NE(log.text().find("error "), std::string::npos);
}

// Write protection holds only for another user than root: the save runs as "nobody" in a child.
TEST_F(ProxySetting, anUnwritableFileStaysUnchanged) {
    mivora::support::writeFileAtomically(file(), "-Dkeep\n");
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0777));
    std::filesystem::permissions(file(), std::filesystem::perms(0444));
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
        const auto reason = HttpProxyManager(home()).save({"h", 1});
        const bool changed = props().get("http.proxyHost") == std::optional<std::string>("h");
        if (!reason ||
            reason->find("Cannot write the options file: Permission denied") == std::string::npos)
            ::_exit(4);  // the reason the person is shown
        ::_exit(changed ? 0 : 3);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(content(), "-Dkeep\n");
}

// Neither the start nor a save may block on, or take in whole, what is not a small text file.
TEST_F(ProxySetting, anOptionsFileThatIsNotASmallRegularFileIsLoggedAndLeftAlone) {
    struct Case {
        const char* name;
        std::function<void()> make;
    };
    const Case cases[] = {
        {"named pipe", [&] { ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0); }},
        {"link to a device", [&] { std::filesystem::create_symlink("/dev/zero", file()); }},
        {"folder", [&] { std::filesystem::create_directory(file()); }},
        {"larger than 1 MiB",
         [&] {
             std::ofstream(file()) << "-Dhttp.proxyHost=h\n";
             std::filesystem::resize_file(file(), 1024 * 1024 + 1);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        std::filesystem::remove_all(file());
        c.make();
        {
            LogCapture log;
            readAtStart();
            EXPECT_EQ(props().get("http.proxyHost"), std::nullopt);
            EXPECT_TRUE(log.contains("warning Unable to read vmoptions file: ")) << log.text();
        }
        const auto before = std::filesystem::symlink_status(file()).type();
        LogCapture log;
        EXPECT_NE(HttpProxyManager(home()).save({"h", 1}), std::nullopt);
        EXPECT_TRUE(log.contains("error ")) << log.text();
        EXPECT_EQ(std::filesystem::symlink_status(file()).type(), before);
    }
    std::filesystem::remove_all(file());
    std::ofstream(file()) << "-Dhttp.proxyHost=h\n";
    std::filesystem::resize_file(file(), 1024 * 1024);  // the bound itself is read
    readAtStart();
    EXPECT_EQ(props().get("http.proxyHost"), "h");
}

// A created file gets the usual mode (the umask applied), not the temporary file's 0600.
TEST_F(ProxySetting, aCreatedOptionsFileGetsTheUsualModeAndAnExistingOneKeepsItsOwn) {
    for (const mode_t mask : {mode_t{022}, mode_t{027}}) {
        SCOPED_TRACE(mask);
        std::filesystem::remove(file());
        const mode_t previous = ::umask(mask);
        EXPECT_EQ(HttpProxyManager(home()).save({"h", 1}), std::nullopt);
        ::umask(previous);
        EXPECT_EQ(static_cast<mode_t>(std::filesystem::status(file()).permissions()), 0666 & ~mask);
    }
    std::filesystem::permissions(file(), std::filesystem::perms(0600));
    EXPECT_EQ(HttpProxyManager(home()).save({"h", 2}), std::nullopt);
    EXPECT_EQ(std::filesystem::status(file()).permissions(), std::filesystem::perms(0600));
    EXPECT_EQ(content(), "-Dhttp.proxyHost=h\n-Dhttp.proxyPort=2\n");
}

TEST(HttpProxyManager, proxyInfoTextShowsAbsentValuesAsNull) {
    EXPECT_EQ((ProxyInfo{"h", 1}).toString(),
              "HttpProxyManager.ProxyInfo(proxyHost=h, proxyPort=1)");
    EXPECT_EQ(ProxyInfo{}.toString(), "HttpProxyManager.ProxyInfo(proxyHost=null, proxyPort=null)");
}

}  // namespace
