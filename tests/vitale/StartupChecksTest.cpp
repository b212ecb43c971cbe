/*
 * Checks the start-up helpers as free functions, with no facade or simulated library involved:
 * turning a settings path into a library folder, judging a version text and preloading a crypto
 * module. The tables stream the tried value into the failure message, so a failing row names
 * itself.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "vitale/StartupChecks.hpp"

using namespace mivora::vitale;

namespace {

TEST(StartupChecks, settingsPathGivesTheFolderOfTheLibraryFiles) {
    struct Case {
        const char* value;
        const char* folder;
    };
    for (auto [value, folder] : {Case{"/opt/x/api_lec.ini", "/opt/x/"}, Case{"/opt/x/", "/opt/x/"},
                                 Case{"/opt/x", "/opt/x/"}, Case{"api_lec.ini", ""},
                                 Case{"/opt/v1.2/conf", "/opt/v1.2/"}, Case{"", ""}}) {
        // A dot anywhere makes the last part a file to cut off, so "/opt/v1.2/conf" loses "conf",
        // while "/opt/x" has none and gains a slash.
        EXPECT_EQ(modulePathFromIniSetting(value), folder) << value;
    }
    EXPECT_EQ(defaultModulePath().back(), '/');
}

TEST(StartupChecks, libraryVersionMustBeAtLeastSix) {
    struct Case {
        const char* version;
        bool supported;
    };
    for (auto [version, supported] :
         {Case{"6.0", true}, Case{"6", true}, Case{"6.10", true}, Case{"07.01", true},
          Case{" 6.5 ", true}, Case{"5.99", false}, Case{"0.0", false}}) {
        EXPECT_EQ(isSupportedLibraryVersion(version), supported) << version;
    }
    for (auto garbage : {"", "six", "6.0a", "6,0", "v6"})
        EXPECT_THROW((void)isSupportedLibraryVersion(garbage), std::invalid_argument) << garbage;
}

TEST(StartupChecks, cryptoModuleThatCannotLoadIsOnlyAWarning) {
    EXPECT_FALSE(preloadCryptoModule("/nonexistent/libcps.so"));
    EXPECT_TRUE(preloadCryptoModule("libc.so.6"));
}

}  // namespace
