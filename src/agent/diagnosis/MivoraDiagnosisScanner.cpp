/*
 * Builds a support report on the agent and renders it as JSON, as text or as rows for a status
 * table. check gathers each part in turn: version, CPS, Vitale, internet and system properties.
 * The two card sections and the internet check catch their own exceptions, so a failure in one
 * still leaves the others filled. Configured text passes through masked on its way into the
 * report, and the static renderers print what they are given without masking again.
 */
#include "agent/diagnosis/MivoraDiagnosisScanner.hpp"

#include "support/Configuration.hpp"
#include "support/Log.hpp"
#include "support/PrettyJson.hpp"
#include "support/Records.hpp"
#include "support/SystemProperties.hpp"
#include "support/Text.hpp"

namespace mivora::agent::diagnosis {

MivoraDiagnosisScanner::MivoraDiagnosisScanner(std::string appVersion, CpsLookup cps,
                                               VitaleLookup vitale, Settings settings)
    : appVersion_(std::move(appVersion)),
      cps_(std::move(cps)),
      vitale_(std::move(vitale)),
      settings_(std::move(settings)) {}

MvrScanReport MivoraDiagnosisScanner::check() const {
    auto& log = support::log();
    MvrScanReport report;
    // The version is configured text: it may have been fed a credential.
    report.version = masked(appVersion_);

    try {
        // The lookup runs inside the try, so one that throws counts as an absent component. The
        // shared pointer keeps the facade alive for the rest of this block.
        auto facade = cps_ ? cps_() : nullptr;
        if (!facade) throw std::runtime_error("No CPS component");
        report.cps.cpsBeanAvailable = true;
        report.cps.cpsReaders = facade->getAvailableReaders();
    } catch (const std::exception& e) {
        log.error("{}", e.what());
        // Takes back the true set above when listing the readers fails: available means that the
        // component also answered.
        report.cps.cpsBeanAvailable = false;
    }

    try {
        auto facade = vitale_ ? vitale_() : nullptr;
        if (!facade) throw std::runtime_error("No Vitale component");
        report.vitale.vitaleBeanAvailable = true;
        auto readers = facade->getAvailableReaders().cardReaders;
        // An empty list is left out here, whereas the CPS section keeps one. Readers stored at
        // this point remain in the report even if getInformationsAPI then fails and the component
        // is marked unavailable.
        if (readers && !readers->empty()) report.vitale.vitaleReaders = std::move(readers);
        report.vitale.informationApi = facade->getInformationsAPI();
        // Its running facts are the configured library paths.
        if (auto& infos = report.vitale.informationApi->runningInfos)
            for (auto& [name, value] : *infos) value = masked(value);
    } catch (const std::exception& e) {
        log.error("{}", e.what());
        report.vitale.vitaleBeanAvailable = false;
    }

    report.internetOk = internetCheck();

    log.debug("load system properties");
    for (const auto& [name, value] : support::SystemProperties::instance().snapshot())
        report.system[name] = support::isSecretKey(name) ? std::string(MASK)
                                                         : masked(support::withoutUserInfo(value));
    return report;
}

std::string MivoraDiagnosisScanner::masked(std::string_view text) const {
    // Without a withoutCredentials function the text comes back unchanged, so whoever fills
    // Settings decides whether credentials are replaced.
    return settings_.withoutCredentials ? settings_.withoutCredentials(text) : std::string(text);
}

bool MivoraDiagnosisScanner::internetCheck() const {
    // Only for the log; the request below uses the full configured address.
    const auto shown = support::escapeControl(support::withoutUserInfo(settings_.portalUrl));
    try {
        const auto response = support::httpsGet(settings_.portalUrl, settings_.https);
        support::log().debug("{} status is {}", shown, response.status);
        // Any HTTP status will do, 404 or 503 included: an answer proves the connection works,
        // whatever the portal thinks of the request.
        return response.status >= 1;
    } catch (const std::exception& e) {
        support::log().error("{}: {}", shown, e.what());
        return false;
    }
}

boost::json::value MivoraDiagnosisScanner::toJson(const MvrScanReport& report) {
    boost::json::object cps;
    cps["cpsBeanAvailable"] = report.cps.cpsBeanAvailable;
    if (report.cps.cpsReaders) cps["cpsReaders"] = support::toJson(*report.cps.cpsReaders);
    // Boost.JSON objects keep insertion order, so the order of these assignments is the order in
    // the output. For CPS, a component with an empty reader list gives cpsBeanAvailable true but
    // ok false.
    cps["ok"] = report.cps.isOk();

    boost::json::object vitale;
    vitale["vitaleBeanAvailable"] = report.vitale.vitaleBeanAvailable;
    if (report.vitale.vitaleReaders)
        vitale["vitaleReaders"] = support::toJson(*report.vitale.vitaleReaders);
    if (report.vitale.informationApi)
        vitale["informationApi"] = support::toJson(*report.vitale.informationApi);
    // Vitale needs no reader to be ok, only an available component.
    vitale["ok"] = report.vitale.isOk();

    boost::json::object system;
    for (const auto& [name, value] : report.system) system[name] = value;

    boost::json::object out;
    out["version"] = report.version;
    out["cps"] = std::move(cps);
    out["vitale"] = std::move(vitale);
    out["internetOk"] = report.internetOk;
    out["system"] = std::move(system);
    return out;
}

std::vector<std::pair<std::string, std::string>> MivoraDiagnosisScanner::statusRows(
    const MvrScanReport& report) {
    // Uses the same isOk as toJson, so the table and the JSON agree. A missing component and, for
    // CPS, one without readers both show "KO ou absent".
    return {{"Version", report.version},
            {"Connexion internet", report.internetOk ? "OK" : "KO"},
            {"Composant CPS", report.cps.isOk() ? "OK" : "KO ou absent"},
            {"Composant Vitale", report.vitale.isOk() ? "OK" : "KO ou absent"}};
}

std::string MivoraDiagnosisScanner::reportAsString(const MvrScanReport& report) {
    return support::prettyJson(toJson(report));
}

}  // namespace mivora::agent::diagnosis
