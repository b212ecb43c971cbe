#pragma once
#include <map>
#include <optional>
#include <string>

#include "support/Records.hpp"

namespace mivora::vitale::model {

/// What the library says of itself; texts as the library wrote them.
struct ApiLecVitale {
    std::optional<std::string> version;
    std::optional<std::string> tableLibVitale;
    std::optional<std::string> tableLibOrgDest;
    std::optional<std::string> tableHab;
};
MIVORA_RECORD(ApiLecVitale, "InformationAPI.ApiLecVitale", version, tableLibVitale, tableLibOrgDest,
              tableHab)

/// The library's versions and the facts the facade recorded at start-up ("OS",
/// "X86 architecture", "Librairie", ".ini", "Version lib").
struct InformationAPI {
    using ApiLecVitale = model::ApiLecVitale;

    std::optional<ApiLecVitale> apiLecVitale;
    std::optional<std::map<std::string, std::string>> runningInfos;
};
MIVORA_RECORD(InformationAPI, "InformationAPI", apiLecVitale, runningInfos)

}  // namespace mivora::vitale::model
