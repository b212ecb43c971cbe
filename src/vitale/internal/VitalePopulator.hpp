#pragma once
// Fills the label members (those with a dictionary mark) of a card tree or of the CPS card state,
// one dictionary lookup per label, through the lookup the facade gives. A centre whose scheme code
// is absent or not a number fails the walk (std::invalid_argument), labels filled so far kept.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vitale/model/CardCpsInfo.hpp"
#include "vitale/model/CardVitaleInfo.hpp"

namespace mivora::vitale::internal {

class VitalePopulator {
  public:
    /// The label of a key in a dictionary table, or nothing; `position` is the record's place in
    /// its list (0 outside a list). The key lasts until the next lookup.
    using Lookup = std::function<std::optional<std::string>(
        std::int32_t table, std::string_view key, std::int32_t position)>;

    void populate(model::CardVitaleInfo& card, const Lookup& lookup) const;
    void populate(model::CardCpsInfo& card, const Lookup& lookup) const;
};

}  // namespace mivora::vitale::internal
