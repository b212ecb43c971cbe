#pragma once
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cps/model/CardReaderInfo.hpp"
#include "vitale/model/CardReaderInfo.hpp"
#include "vitale/model/InformationAPI.hpp"

namespace mivora::agent::diagnosis {

/// The diagnosis report: version, the two card components, the internet check and the system
/// properties (credentials masked).
struct MvrScanReport {
    struct CpsInfo {
        /// Never filled.
        std::optional<std::string> filePath;
        bool cpsBeanAvailable = false;
        std::optional<std::vector<cps::model::CardReaderInfo>> cpsReaders;

        /// The component answers and lists at least one reader.
        [[nodiscard]] bool isOk() const {
            return cpsBeanAvailable && cpsReaders && !cpsReaders->empty();
        }
    };
    struct VitaleInfo {
        bool vitaleBeanAvailable = false;
        std::optional<std::vector<vitale::model::CardReaderInfo>> vitaleReaders;
        std::optional<vitale::model::InformationAPI> informationApi;

        [[nodiscard]] bool isOk() const { return vitaleBeanAvailable; }
    };

    std::string version;
    CpsInfo cps;
    VitaleInfo vitale;
    bool internetOk = false;
    std::map<std::string, std::string> system;
};

}  // namespace mivora::agent::diagnosis
