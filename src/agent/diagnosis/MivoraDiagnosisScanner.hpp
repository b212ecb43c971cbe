#pragma once
#include <boost/json/value.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/diagnosis/MvrScanReport.hpp"
#include "cps/CpsFacade.hpp"
#include "support/HttpsClient.hpp"
#include "vitale/VitaleFacade.hpp"

namespace mivora::agent::diagnosis {

/// The agent's support view: a report on its state, made anew at each request.
class MivoraDiagnosisScanner {
  public:
    /// The setting that holds the address of the client portal of the internet check.
    static constexpr std::string_view PORTAL_URL_KEY = "mivora.agent.diagnosis.portalUrl";
    static constexpr std::string_view DEFAULT_PORTAL_URL = "https://www.mivora.fr/";
    /// What the report shows in place of a credential's or any secret setting's value.
    static constexpr std::string_view MASK = "****";

    /// The card components, looked up when a scan runs; null when absent.
    using CpsLookup = std::function<std::shared_ptr<cps::CpsFacade>()>;
    using VitaleLookup = std::function<std::shared_ptr<vitale::VitaleFacade>()>;

    struct Settings {
        std::string portalUrl = std::string(DEFAULT_PORTAL_URL);
        support::HttpsOptions https{.connectTimeout = std::chrono::seconds(5),
                                    .readTimeout = std::chrono::seconds(10),
                                    .readBody = false};
        /// The text with every configured credential's value in it as MASK; none when unset.
        std::function<std::string(std::string_view)> withoutCredentials;
    };

    MivoraDiagnosisScanner(std::string appVersion, CpsLookup cps, VitaleLookup vitale,
                           Settings settings);

    /// The scan; never throws for a missing or failing component or a failed internet check.
    [[nodiscard]] MvrScanReport check() const;

    [[nodiscard]] const std::string& appVersion() const { return appVersion_; }

    /// The report as the shared mapper writes it: absent members left out, "ok" after the stored
    /// members.
    [[nodiscard]] static boost::json::value toJson(const MvrScanReport& report);
    /// The window's status table: "Version", "Connexion internet", "Composant CPS",
    /// "Composant Vitale" with their states.
    [[nodiscard]] static std::vector<std::pair<std::string, std::string>> statusRows(
        const MvrScanReport& report);
    /// The report's pretty-printed JSON text.
    [[nodiscard]] static std::string reportAsString(const MvrScanReport& report);

  private:
    [[nodiscard]] bool internetCheck() const;
    [[nodiscard]] std::string masked(std::string_view text) const;

    std::string appVersion_;
    CpsLookup cps_;
    VitaleLookup vitale_;
    Settings settings_;
};

}  // namespace mivora::agent::diagnosis
