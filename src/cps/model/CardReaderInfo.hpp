#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "support/Records.hpp"

namespace mivora::cps::model {

/// One card reader (a PKCS#11 slot) as the CPS side sees it. Filled member by member; it has
/// no member-wise equality on purpose (two readers are the same only when they are one object).
struct CardReaderInfo {
    std::optional<std::int64_t> id;
    std::optional<std::string> name;
    bool cardPresent = false;

    /// The display line: "3 - X (présente)" or "3 - X (absente)".
    [[nodiscard]] std::string displayLine() const;
};

MIVORA_RECORD(CardReaderInfo, "CardReaderInfo", id, name, cardPresent)

}  // namespace mivora::cps::model

template <>
struct mivora::support::RecordCodec<mivora::cps::model::CardReaderInfo> {
    static constexpr bool enabled = true;
    static std::string toText(const mivora::cps::model::CardReaderInfo& r) {
        return r.displayLine();
    }
};
