#include <gtest/gtest.h>

#include <optional>
#include <sstream>

#include "agent/NativeAgentApplication.hpp"
#include "common/ScopedProperties.hpp"
#include "common/TempDir.hpp"
#include "support/SystemProperties.hpp"

using mivora::agent::NativeAgentApplication;

TEST(NativeAgentApplication, startupDefaultsNameOnlyTheInstalledFilesThatExist) {
    struct Case {
        const char* name;
        std::vector<std::string> files;
        bool config, log;
    };
    const Case cases[] = {
        {"configuration file only", {"application.yml"}, true, false},
        {"log file only", {"log/mivora.log"}, false, true},
        {"the log folder alone is not enough", {"log/other.log"}, false, false},
        {"both", {"application.yml", "log/mivora.log"}, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::TempDir home;
        home.write("mivora-agent");
        for (const auto& f : c.files) home.write(f);
        testing_support::ScopedProperties properties("MIVORA_HOME", home.path().string());
        const auto h = home.path().string();

        std::ostringstream out;
        auto defaults = NativeAgentApplication::startupDefaults(out);
        const std::string config = c.config ? h + "/application.yml" : "null";
        const std::string log = c.log ? h + "/log/mivora.log" : "null";
        EXPECT_EQ(out.str(),
                  "spring.config.location :" + config + "\nlogging.file.name :" + log + "\n");
        mivora::agent::Application::Properties expected;
        if (c.config) expected["spring.config.location"] = config;
        if (c.log) expected["logging.file.name"] = log;
        EXPECT_EQ(defaults, expected);
    }
}

TEST(NativeAgentApplication, theAgentIsNoDockApplicationUnlessAnArgumentSaysOtherwise) {
    using Args = std::vector<std::string>;
    const std::pair<Args, std::string> cases[] = {{{}, "true"},
                                                  {{"-Dapple.awt.UIElement=false"}, "false"}};
    for (const auto& [args, expected] : cases) {
        testing_support::ScopedProperties properties;
        properties.erase("apple.awt.UIElement");
        std::ostringstream out;
        NativeAgentApplication::setSystemProperties(args, out);
        EXPECT_EQ(mivora::support::SystemProperties::instance().get("apple.awt.UIElement"),
                  expected);
    }
}

TEST(NativeAgentApplication, aHeadlessPropertySetBeforeTheStartWins) {
    struct Case {
        std::optional<std::string> before;
        bool allowed;
        std::string after;
    };
    const Case cases[] = {{std::nullopt, true, "false"}, {"true", false, "true"},
                          {"TRUE", false, "TRUE"},       {"false", true, "false"},
                          {"yes", true, "yes"},          {"", true, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before.value_or("<absent>"));
        testing_support::ScopedProperties properties;
        if (c.before) {
            properties.set("java.awt.headless", *c.before);
        } else {
            properties.erase("java.awt.headless");
        }
        EXPECT_EQ(NativeAgentApplication::desktopAllowed(), c.allowed);
        EXPECT_EQ(mivora::support::SystemProperties::instance().get("java.awt.headless"), c.after);
    }
}

// Refused before the arguments are applied and before the single-instance step: nothing is
// printed of a start and no property is set.
TEST(NativeAgentApplication, anUnknownOptionIsRefusedBeforeAnythingElse) {
    testing_support::ScopedProperties properties;
    properties.erase("k").erase("apple.awt.UIElement");
    std::ostringstream out, err;
    EXPECT_EQ(NativeAgentApplication::main({"k=v", "--versoin"}, out, err), 2);
    EXPECT_EQ(out.str(), "");
    EXPECT_TRUE(err.str().starts_with("mivora-agent: unknown option --versoin\nUsage: "))
        << err.str();
    EXPECT_FALSE(mivora::support::SystemProperties::instance().get("k"));
    EXPECT_FALSE(mivora::support::SystemProperties::instance().get("apple.awt.UIElement"));
}
