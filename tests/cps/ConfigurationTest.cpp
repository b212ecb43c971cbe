/*
 * Checks how the card module is located and configured, with no card involved. The path tests feed
 * platform descriptions and a Windows directory straight to the path builder, so they give the
 * same result on any host. The facade test then uses that builder through a real configuration
 * whose module cannot load, and follows the failure to the PIN provider chosen by name. The tests
 * share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "common/LogCapture.hpp"
#include "cps/CpsExceptions.hpp"
#include "cps/CpsFacadeConfiguration.hpp"
#include "cps/igcsante/IGCSanteConfiguration.hpp"
#include "cps/internal/SystemUtils.hpp"
#include "cps/providers/HeadlessPinProvider.hpp"
#include "cps/providers/NoPinProvider.hpp"

using namespace mivora::cps;
using internal::SystemUtils;

TEST(SystemUtils, modulePathCompletesTheConfiguredPathOrTakesTheSystemDefault) {
    using mivora::support::Platform;
    // The flag matters on Windows: the row with true expects the w32 module under SysWOW64, the
    // one with false the w64 module under System32.
    const Platform win64{"Windows 11", false}, win32{"Windows 10", true}, linux{"Linux", false},
        mac{"Mac OS X", false}, darwin{"Darwin MAC", false}, other{"Plan9", false};
    const std::optional<std::string> windir = "C:\\Windows";
    struct Case {
        std::optional<std::string> configured;
        const Platform& platform;
        std::string expected;
    };
    // A configured path gets the platform's extension unless it already contains it, even in a
    // directory name: "C:\\a.dll.d\\module" stays as it is. Blanks around a path are kept, but a
    // path of blanks alone counts as not configured and takes the system default.
    const Case cases[] = {
        {"C:\\cps\\cps3_pkcs11_w64", win64, "C:\\cps\\cps3_pkcs11_w64.dll"},
        {"C:\\cps\\cps3_pkcs11_w64.dll", win64, "C:\\cps\\cps3_pkcs11_w64.dll"},
        {"C:\\a.dll.d\\module", win64, "C:\\a.dll.d\\module"},
        {"  /opt/m.so ", linux, "  /opt/m.so "},
        {"/opt/m", linux, "/opt/m.so"},
        {"   ", win64, "C:\\Windows\\System32\\cps3_pkcs11_w64.dll"},
        {std::nullopt, win32, "C:\\Windows\\SysWOW64\\cps3_pkcs11_w32.dll"},
        {"", linux, "/usr/local/galss/libcps_pkcs11_lux.so"},
        {std::nullopt, mac, "/usr/local/lib/libcps3_pkcs11_osx.dylib"},
        {std::nullopt, darwin, "/usr/local/lib/libcps3_pkcs11_osx.dylib"},
        {std::nullopt, other, "cps3_pkcs11_w64.so"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SystemUtils::getLibPath(c.configured, c.platform, windir), c.expected)
            << c.configured.value_or("<none>") << " on " << c.platform.osName;
    // Without a Windows directory the prefix is empty, so the default starts at \System32 instead
    // of failing.
    EXPECT_EQ(SystemUtils::getLibPath(std::nullopt, win64, std::nullopt),
              "\\System32\\cps3_pkcs11_w64.dll");
}

TEST(NoPinProvider, raisesOnlyForTheErrorNamesItKnows) {
    providers::NoPinProvider p;
    EXPECT_EQ(p.getPin(), std::nullopt);
    // The name is found inside a longer message. NO_PIN_ERROR also contains PIN_ERROR, so the
    // longer name has to win here.
    EXPECT_THROW(p.showError("x NO_PIN_ERROR"), CpsExceptions::NoPin);
    EXPECT_THROW(p.showError("PIN_ERROR"), CpsExceptions::BadPin);
    EXPECT_THROW(p.showError("NO_CARD"), CpsExceptions::CardNotFound);
    EXPECT_THROW(p.showError("PIN_LOCKED_ERROR"), CpsExceptions::PinLocked);
    EXPECT_NO_THROW(p.showError("Carte verrouillée"));
}

TEST(CpsFacadeConfiguration, choosesTheProviderAndReportsAModuleThatDoesNotLoad) {
    struct Shown : PinProvider {
        std::vector<std::string> messages;
        std::optional<mivora::support::SecretText> getPin() override { return std::nullopt; }
        void showError(std::string_view m) override { messages.emplace_back(m); }
    };
    auto shown = std::make_shared<Shown>();
    providers::PinProviderFactory withWindow([&](bool) { return shown; });
    // Provider names are case-sensitive: "Swing" does not get the window.
    for (auto [which, isWindow] : {std::pair{"swing", true}, {"Swing", false}, {"text", false}})
        EXPECT_EQ(withWindow.make(which, false) == shown, isWindow) << which;
    // With no window maker given, even "swing" falls back to the headless provider.
    EXPECT_TRUE(std::dynamic_pointer_cast<providers::HeadlessPinProvider>(
        providers::PinProviderFactory().make("swing", false)));

    mivora::support::Configuration config;
    config.addFirst(std::make_shared<mivora::support::MapPropertySource>(
        "test", std::map<std::string, std::string, std::less<>>{
                    {"mivora.cps.module.path", "/nonexistent/module"}}));
    // Only the module path is configured, so the provider name checked next is the default.
    CpsFacadeConfiguration cfg(config, withWindow);
    EXPECT_EQ(cfg.whichProvider, "swing");
    // A load failure does not throw: the context comes back with a null facade and the user is
    // told once, with the completed path that was tried.
    auto context = cfg.cpsContext();
    EXPECT_EQ(context.cpsFacade, nullptr);
    EXPECT_FALSE(context.needUpdateConfig);
    EXPECT_EQ(cfg.module, "/nonexistent/module." + SystemUtils::getLibExtension());
    ASSERT_EQ(shown->messages.size(), 1u);
    EXPECT_EQ(shown->messages[0], "Erreur lors du chargement du module " + *cfg.module + ".");
}

TEST(IGCSanteConfiguration, theCertificateFetcherIsBuiltWithItsFactory) {
    testing_support::LogCapture log;
    auto fetcher = igcsante::IGCSanteConfiguration().httpGetter();
    EXPECT_TRUE(log.contains("info CertificateFetcher with HttpCommons5")) << log.text();
    ASSERT_TRUE(fetcher.certificateFactory);
    // Two bytes cannot hold a certificate, so the factory must refuse them.
    const std::uint8_t notACertificate[] = {0x30, 0x00};
    EXPECT_THROW((void)fetcher.certificateFactory(std::span<const std::uint8_t>(notACertificate)),
                 std::invalid_argument);
}
