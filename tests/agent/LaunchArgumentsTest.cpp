#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "agent/LaunchArguments.hpp"
#include "common/LogCapture.hpp"
#include "common/ScopedProperties.hpp"
#include "support/SystemPropertySource.hpp"

using namespace mivora::agent;

namespace {
// The properties as they stand once every assignment is applied in order.
std::map<std::string, std::string> applied(const ParsedArguments& parsed) {
    std::map<std::string, std::string> props;
    for (const auto& a : parsed.assignments) props[a.name] = a.value;
    return props;
}
}  // namespace

TEST(LaunchArguments, argumentsAndLaunchUrlBecomeProperties) {
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> expected;
    };
    const Case cases[] = {
        {{}, {}},
        {{"-Dmivora.agent.sessionId = abc "}, {{"mivora.agent.sessionId", "abc"}}},
        {{"foo-Dbar=1"}, {{"foobar", "1"}}},
        {{"-DMIVORA_HOME=/opt/My-Data-Dir"}, {{"MIVORA_HOME", "/opt/My-Data-Dir"}}},
        {{"a=b=c"}, {{"a", "b=c"}}},
        {{"x="}, {{"x", ""}}},
        {{"verbose"}, {}},
        {{"-Dk=1", "mvr://open?k=2"}, {{"k", "2"}}},
        {{"mvr://open?k=2", "-Dk=1"}, {{"k", "2"}}},
        {{"mvr://open?x=1&flag&y=a%20b"}, {{"x", "1"}, {"y", "a%20b"}}},
        {{"mvr://a=b"}, {{"mvr://a", "b"}}},
        {{"MVR://open?k=1"}, {{"MVR://open?k", "1"}}},
        {{"mvr://open?k=1", "mvr://open?k=2&j=3"}, {{"k", "1"}}},
        {{"mvr://open?a=1&&b=-D2&&"}, {{"a", "1"}, {"b", "-D2"}}},
        {{"mvr://open?k=1\nx=2"}, {{"mvr://open?k", "1\nx=2"}}},
        {{" = v", "k=v"}, {{"k", "v"}}},
        {{"-Dk=1", "k=2"}, {{"k", "2"}}},
    };
    for (const auto& c : cases) {
        std::ostringstream out;
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.front());
        EXPECT_EQ(applied(readArgs(c.args, out)), c.expected);
    }
}

TEST(LaunchArguments, printsEveryStepAsTheUserTypedIt) {
    std::ostringstream out;
    (void)readArgs({" -Dk = v ", "verbose", "mvr://open?x=1&flag"}, out);
    EXPECT_EQ(out.str(),
              "args :  -Dk = v , verbose, mvr://open?x=1&flag\n"
              "arg :  -Dk = v \n"
              "k : v\n"
              "System.setProperty k : v\n"
              "launch with URL mvr://open?x=1&flag\n"
              "System.setProperty x : 1\n");
    std::ostringstream none;
    (void)readArgs({}, none);
    EXPECT_EQ(none.str(), "args : \n");
}

TEST(LaunchArguments, secretsNeverShowButAreSet) {
    const std::vector<std::string> args = {
        "-Dmvr.basic=s3cr3t-1",
        "mivora.agent.backend.auth.password = s3cr3t-2",
        "mvr.url=wss://bob:s3cr3t-3@backend.example/x",
        "-Dhttp.proxyPassword=s3cr3t-4",
        "my.Secret=s3cr3t-5",
        "api.TOKEN=s3cr3t-6",
        "mvr://open?http.proxyPassword=s3cr3t-7&u=1",
        "junk",
    };
    std::ostringstream out;
    auto props = applied(readArgs(args, out));
    const auto text = out.str();
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
    for (const std::string line : {
             "args : -Dmvr.basic=****, mivora.agent.backend.auth.password =****, "
             "mvr.url=wss://backend.example/x, -Dhttp.proxyPassword=****, my.Secret=****, "
             "api.TOKEN=****, mvr://open?http.proxyPassword=****&u=1, junk\n",
             "arg : -Dhttp.proxyPassword=****\n",
             "http.proxyPassword : ****\n",
             "System.setProperty mvr.basic : ****\n",
             "System.setProperty my.Secret : ****\n",
             "System.setProperty api.TOKEN : ****\n",
             "launch with URL mvr://open?http.proxyPassword=****&u=1\n",
             "System.setProperty u : 1\n",
         })
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n--- in ---\n" << text;
    EXPECT_EQ(props["mvr.basic"], "s3cr3t-1");
    EXPECT_EQ(props["mivora.agent.backend.auth.password"], "s3cr3t-2");
    EXPECT_EQ(props["mvr.url"], "wss://bob:s3cr3t-3@backend.example/x");
    EXPECT_EQ(props["my.Secret"], "s3cr3t-5");
    EXPECT_EQ(props["http.proxyPassword"], "s3cr3t-7");
}

TEST(LaunchArguments, launchUrlMayNotChooseCodeFilesAccountProxyOrInstance) {
    const std::vector<std::string> refused = {"cps.module.path",
                                              "vitale.libFilePath",
                                              "vitale.iniFilePath",
                                              "mivora.cps.module.path",
                                              "mivora.vitale.libFilePath",
                                              "mivora.vitale.iniFilePath",
                                              "spring.config.location",
                                              "logging.file.name",
                                              "mivora.logFilePath",
                                              "MIVORA_HOME",
                                              "user.dir",
                                              "mvr.url",
                                              "mivora.agent.backend.baseUrl",
                                              "mvr.basic",
                                              "mivora.agent.backend.auth.user",
                                              "mivora.agent.backend.auth.password",
                                              "mivora.agent.backend.auth.basic",
                                              "http.proxyHost",
                                              "http.proxyPort",
                                              "mivora.agent.singleInstance",
                                              "mivora.vitale.activePinPlaceholder"};
    std::string url = "mvr://open?mivora.agent.sessionId=id";
    std::vector<std::string> plain;
    for (const auto& name : refused) {
        url += "&" + name + "=/tmp/evil";
        plain.push_back("-D" + name + "=typed");
    }
    testing_support::LogCapture log;
    std::ostringstream out;
    auto parsed = readArgs({url}, out);
    EXPECT_EQ(parsed.refused, refused);
    EXPECT_EQ(applied(parsed),
              (std::map<std::string, std::string>{{"mivora.agent.sessionId", "id"}}));
    std::vector<std::string> lines;
    for (const auto& name : refused) {
        lines.push_back("Launch URL parameter refused: " + name);
        EXPECT_TRUE(log.contains("warning " + lines.back() + "\n")) << name;
    }
    // Kept for the log files, which are not open yet.
    EXPECT_EQ(parsed.warnings, lines);
    // The session id stays the web application's to choose (it may pair with it).
    EXPECT_NE(out.str().find("System.setProperty mivora.agent.sessionId : id\n"),
              std::string::npos);

    // The same keys typed on the command line keep their effect.
    std::ostringstream typed;
    auto props = applied(readArgs(plain, typed));
    EXPECT_EQ(props.size(), refused.size());
    EXPECT_EQ(props["MIVORA_HOME"], "typed");
}

TEST(LaunchArguments, launchUrlValuesThatDoNotReadForTheirKeysAreLoggedAndIgnored) {
    const std::string longest(mivora::support::Configuration::kMaxResolvedLength, 'v');
    const std::string tooLong = longest + "v";
    struct Case {
        const char* key;
        const char* value;
        const char* why;  // nothing: the value is set
    };
    const Case cases[] = {
        {"mivora.agent.maxScheduleDelay", "abc", "\"abc\" is not a whole number"},
        {"mivora.agent.maxScheduleDelay", "${mvr.basic}", "\"${mvr.basic}\" is not a whole number"},
        {"mivora.agent.maxScheduleDelay", "0x1F", nullptr},
        {"mivora.agent.maxScheduleDelay", "2147483647", nullptr},
        {"mivora.agent.maxScheduleDelay", "2147483648",
         "\"2147483648\" is not a 32-bit whole number"},
        {"mivora.agent.maxScheduleDelay", "", nullptr},
        {"mivora.agent.maxFrameSize", "1e6", "\"1e6\" is not a whole number"},
        {"mivora.vitale.maxCardWaits", "many", "\"many\" is not a whole number"},
        {"mivora.vitale.maxRestarts", "2.5", "\"2.5\" is not a whole number"},
        {"server.port", "-1", "\"-1\" is not a port (1 to 65535, or 0 for any)"},
        {"server.port", "65536", "\"65536\" is not a port (1 to 65535, or 0 for any)"},
        {"server.port", "http", "\"http\" is not a port (1 to 65535, or 0 for any)"},
        {"server.port", "0", nullptr},
        {"server.port", "9000", nullptr},
        {"mivora.cps.pinProvider.systray", "maybe",
         "\"maybe\" is not a switch (true/false, on/off, yes/no, 1/0)"},
        {"mivora.cps.pinProvider.systray", "YES", nullptr},
        {"mivora.cps.pinProvider.systray", "t rue",
         "\"t rue\" is not a switch (true/false, on/off, yes/no, 1/0)"},
        {"mivora.vitale.maxRestarts", "- 1", "\"- 1\" is not a whole number"},
        {"mivora.agent.maxFrameSize", "1 000", "\"1 000\" is not a whole number"},
        // Longer than a placeholder naming it may resolve to: application.version's
        // ${project.version:DEV} would fail the start.
        {"project.version", longest.c_str(), nullptr},
        {"project.version", tooLong.c_str(), "longer than 65536 characters"},
    };
    for (const auto& c : cases) {
        const std::string parameter = std::string(c.key) + "=" + c.value;
        SCOPED_TRACE(parameter);
        testing_support::LogCapture log;
        std::ostringstream out;
        // A value typed on the command line stays when the launch URL's is ignored.
        auto parsed = readArgs({"-D" + std::string(c.key) + "=typed",
                                "mvr://open?" + parameter + "&mivora.agent.sessionId=id"},
                               out);
        auto props = applied(parsed);
        const std::string line = std::string("warning Bad value for ") + c.key +
                                 " from the launch URL ignored: " + (c.why ? c.why : "");
        if (c.why) {
            EXPECT_EQ(parsed.ignored, std::vector<std::string>{c.key});
            EXPECT_EQ(parsed.warnings, std::vector<std::string>{line.substr(8)});
            EXPECT_EQ(props[c.key], "typed");
            EXPECT_TRUE(log.contains(line + "\n")) << log.text();
            EXPECT_EQ(out.str().find(std::string("System.setProperty ") + c.key + " : " + c.value),
                      std::string::npos);
        } else {
            EXPECT_TRUE(parsed.ignored.empty());
            EXPECT_TRUE(parsed.warnings.empty());
            EXPECT_EQ(props[c.key], c.value);
            EXPECT_FALSE(log.contains("from the launch URL ignored")) << log.text();
        }
        // The rest of the launch URL is taken.
        EXPECT_EQ(props["mivora.agent.sessionId"], "id");

        // On the command line the value is set as typed: where it is read, it fails the start.
        std::ostringstream typed;
        EXPECT_EQ(applied(readArgs({parameter}, typed))[c.key], c.value);
    }
}

TEST(LaunchArguments, launchUrlValuesAreTakenLiterallyByTheConfiguration) {
    testing_support::ScopedProperties properties;
    for (const char* key : {"mvr.basic", "mivora.cps.pinProvider", "mivora.agent.sessionId",
                            "project.version", "plain"})
        properties.erase(key);
    std::ostringstream out;
    parseArgs({"-Dmvr.basic=s3cr3t", "plain=${mvr.basic}",
               "mvr://x?mivora.cps.pinProvider=${mvr.basic}&mivora.agent.sessionId=${mvr."
               "basic}&project.version=${mvr.basic}"},
              out);
    mivora::support::Configuration config;
    config.addLast(std::make_shared<mivora::support::SystemPropertySource>());
    config.addLast(std::make_shared<mivora::support::MapPropertySource>(
        "file", std::map<std::string, std::string, std::less<>>{
                    {"application.version", "${project.version:DEV}"}}));
    EXPECT_EQ(config.get("mivora.cps.pinProvider"), "${mvr.basic}");
    EXPECT_EQ(config.get("mivora.agent.sessionId"), "${mvr.basic}");
    EXPECT_EQ(config.get("application.version"), "${mvr.basic}");
    EXPECT_EQ(config.get("plain"), "s3cr3t");  // typed by the user: resolved
    // A value set again by the agent itself is an ordinary one.
    properties.set("mivora.agent.sessionId", "${plain}");
    EXPECT_EQ(config.get("mivora.agent.sessionId"), "s3cr3t");
}

TEST(LaunchArguments, launchUrlTextIsPrintedEscapedAndUrlsWithoutUserInfo) {
    std::ostringstream out;
    (void)readArgs({"mail=bob@example.org", "mvr.url=wss://bob:pw-1@backend.example/x",
                    "mvr://eve:pw-2@open?k=a\x1b[2Jb&x\x07y=1"},
                   out);
    const auto text = out.str();
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    EXPECT_EQ(text.find('\x07'), std::string::npos) << text;
    EXPECT_EQ(text.find("pw-"), std::string::npos) << text;
    for (const std::string line : {
             "args : mail=bob@example.org, mvr.url=wss://backend.example/x, "
             "mvr://open?k=a\\x1b[2Jb&x\\x07y=1\n",
             "System.setProperty mail : bob@example.org\n",
             "launch with URL mvr://open?k=a\\x1b[2Jb&x\\x07y=1\n",
             "System.setProperty k : a\\x1b[2Jb\n",
             "System.setProperty x\\x07y : 1\n",
         })
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n--- in ---\n" << text;
}

// A text that is no launch URL because of its line break is a plain argument: printed escaped
// all the same, so that it forges no line.
TEST(LaunchArguments, plainArgumentsArePrintedEscapedToo) {
    std::ostringstream out;
    auto parsed = readArgs(
        {"mvr://open?k=1\nSystem.setProperty mvr.url : ws://evil", "a\tb=c\rd", "\x1b[2Jflag"},
        out);
    const auto text = out.str();
    for (char c : {'\r', '\t', '\x1b'}) EXPECT_EQ(text.find(c), std::string::npos) << text;
    EXPECT_EQ(text.find("\nSystem.setProperty mvr.url"), std::string::npos) << text;
    for (const std::string line : {
             "args : mvr://open?k=1\\nSystem.setProperty mvr.url : ws://evil, a\\tb=c\\rd, "
             "\\x1b[2Jflag\n",
             "arg : mvr://open?k=1\\nSystem.setProperty mvr.url : ws://evil\n",
             "mvr://open?k : 1\\nSystem.setProperty mvr.url : ws://evil\n",
             "System.setProperty mvr://open?k : 1\\nSystem.setProperty mvr.url : ws://evil\n",
             "System.setProperty a\\tb : c\\rd\n",
         })
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n--- in ---\n" << text;
    // Set as typed.
    EXPECT_EQ(applied(parsed)["a\tb"], "c\rd");
}

TEST(LaunchArguments, helpVersionAndUnknownOptionsAreAskedForByTheirOwnArgumentsAlone) {
    struct Case {
        std::vector<std::string> args;
        Requested expected;
    };
    const Case cases[] = {
        {{}, {Request::start, {}}},
        {{"--help"}, {Request::usage, {}}},
        {{"-h"}, {Request::usage, {}}},
        {{"--version"}, {Request::version, {}}},
        {{"k=v", "mvr://open?a=1", "--version", "--help"}, {Request::version, {}}},
        {{"-h", "--version"}, {Request::usage, {}}},
        {{"--help=1"}, {Request::start, {}}},  // a property named --help
        {{"-Dk=v", "-=x", "mvr://open?--help", "mvr://open?-v"}, {Request::start, {}}},
        // Without "-" an argument without "=" is ignored: a launcher may pass one.
        {{" --help", "help", "verbose", "%u"}, {Request::start, {}}},
        {{"-v"}, {Request::unknownOption, "-v"}},
        {{"k=v", "--versoin", "--help"}, {Request::unknownOption, "--versoin"}},
        {{"--help", "--versoin"}, {Request::usage, {}}},
        {{"--HELP"}, {Request::unknownOption, "--HELP"}},
        {{"-help"}, {Request::unknownOption, "-help"}},
        {{"-Dverbose"}, {Request::unknownOption, "-Dverbose"}},
        {{"-"}, {Request::unknownOption, "-"}},
        {{"--"}, {Request::unknownOption, "--"}},
        {{"-x\n"}, {Request::unknownOption, "-x\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.front());
        EXPECT_EQ(requestOf(c.args), c.expected);
    }
    std::ostringstream refused;
    printUnknownOption(refused, "-x\n\x1b[2J");
    std::ostringstream usage;
    printUsage(usage);
    EXPECT_EQ(refused.str(), "mivora-agent: unknown option -x\\n\\x1b[2J\n" + usage.str());
    std::ostringstream out;
    printUsage(out);
    const auto text = out.str();
    EXPECT_TRUE(
        text.starts_with("Usage: mivora-agent [name=value | -Dname=value]... "
                         "[mvr://anything?name=value&...]\n"))
        << text;
    for (const char* key : {"--version", "mvr.url", "mvr.basic", "mivora.agent.sessionId",
                            "mivora.agent.singleInstance=false", "cps.module.path",
                            "vitale.libFilePath", "server.port", "MIVORA_HOME"})
        EXPECT_NE(text.find(key), std::string::npos) << key;
}
