#include <gtest/gtest.h>

#include <sstream>

#include "agent/NativeAgentApplication.hpp"
#include "common/ScopedProperties.hpp"
#include "common/TempDir.hpp"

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
