#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "support/Records.hpp"
#include "vitale/model/CardReaderAccessMode.hpp"
#include "vitale/model/ReaderType.hpp"

namespace mivora::vitale::model {

/// One reader as the Vitale library reports it; two readers are the same reader when their names
/// are equal.
struct CardReaderInfo {
    std::optional<std::string> name;
    bool cardPresent = false;
    std::optional<ReaderType> readerType;
    std::optional<CardReaderAccessMode> modeAcces;
    std::optional<std::int64_t> numLecteur;

    /// The resource name exactly as the library wrote it (not part of JSON or the text form):
    /// it is what goes back to the library, so a name the decoding altered still names the reader.
    support::Bytes nomRessource;

    bool operator==(const CardReaderInfo& o) const { return name == o.name; }
};
MIVORA_RECORD(CardReaderInfo, "CardReaderInfo", name, cardPresent, readerType, modeAcces,
              numLecteur)

}  // namespace mivora::vitale::model

/// A reader prints as its name and whether it holds a card.
template <>
struct mivora::support::RecordCodec<mivora::vitale::model::CardReaderInfo> {
    static constexpr bool enabled = true;
    static std::string toText(const mivora::vitale::model::CardReaderInfo& r) {
        return r.name.value_or("null") + (r.cardPresent ? " (présente)" : " (absente)");
    }
};

template <>
struct std::hash<mivora::vitale::model::CardReaderInfo> {
    std::size_t operator()(const mivora::vitale::model::CardReaderInfo& r) const noexcept {
        return std::hash<std::optional<std::string>>{}(r.name);
    }
};
