#pragma once
#include <boost/describe/enum.hpp>
#include <string>

namespace mivora::cps {

/// Labels of the card's data objects and keys; a label is the constant's name.
enum class CpsObjectNames {
    CPS_DATA,
    CPS_DIR,
    CPS_ID_TECH,
    CPS_ATR,
    CPS_TECH_1,
    CPS_TECH_2,
    CPS_ID_CARD,
    CPS_NAME_PS,
    CPS_LANG_PS,
    CPS_INFO_PS,
    CPS_SIT_FACT,
    CPS_ACTIVITY_XY_PS,
    CPS_PRIV_TECH_AUT,
    CPS_PRIV_SIG,
    CPS_PRIV_AUT
};
BOOST_DESCRIBE_ENUM(CpsObjectNames, CPS_DATA, CPS_DIR, CPS_ID_TECH, CPS_ATR, CPS_TECH_1, CPS_TECH_2,
                    CPS_ID_CARD, CPS_NAME_PS, CPS_LANG_PS, CPS_INFO_PS, CPS_SIT_FACT,
                    CPS_ACTIVITY_XY_PS, CPS_PRIV_TECH_AUT, CPS_PRIV_SIG, CPS_PRIV_AUT)

/// Most activity objects a card holds.
inline constexpr int kMaxActivities = 16;

/// Label of activity n: CPS_ACTIVITY_01_PS for 1, CPS_ACTIVITY_16_PS for 16.
[[nodiscard]] inline std::string activityObjectName(int n) {
    return "CPS_ACTIVITY_" + std::string(n < 10 ? "0" : "") + std::to_string(n) + "_PS";
}

}  // namespace mivora::cps
