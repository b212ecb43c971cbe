#pragma once
// Which detected reader serves which card: for the library's declaration, for its settings file,
// and whether a new detection changes the kept list.
#include <optional>
#include <string>
#include <vector>

#include "vitale/ApiLecIni.hpp"
#include "vitale/model/CardReaderInfo.hpp"

namespace mivora::vitale {

/// The readers of a list of several that serve the Vitale and the CPS card (either may be
/// missing); both point into the list they were chosen from.
struct ReaderAssignment {
    const model::CardReaderInfo* vitale = nullptr;
    const model::CardReaderInfo* cps = nullptr;

    /// A reader holding each card; a card without one takes the first reader not holding the
    /// other card, once the other card is found.
    [[nodiscard]] static ReaderAssignment choose(const std::vector<model::CardReaderInfo>& readers);

    /// The settings-file lines for a detected list: the only reader for both cards, else the
    /// reader holding each card or a free one.
    [[nodiscard]] static ApiLecIniReaders settingsLines(
        const std::vector<model::CardReaderInfo>& readers);

    /// Whether `found` is the kept list again: by name, and with several readers by card type too.
    [[nodiscard]] static bool sameReaders(
        const std::optional<std::vector<model::CardReaderInfo>>& kept,
        const std::vector<model::CardReaderInfo>& found);

    /// The bytes the library gave for a reader, which is what goes back to it.
    [[nodiscard]] static std::string libraryName(const model::CardReaderInfo& reader);
};

}  // namespace mivora::vitale
