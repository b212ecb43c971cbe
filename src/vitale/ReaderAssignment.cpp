/*
 * Matches detected readers to the two cards by the card type each reader reports. The declaration
 * and the settings file follow separate rules: the first yields pointers into the caller's list,
 * which must outlive them unchanged, the second yields copied names. The comparison of lists
 * reduces readers to text keys and ignores their order.
 */
#include "vitale/ReaderAssignment.hpp"

#include <set>

#include "support/Records.hpp"

namespace mivora::vitale {

using model::CardReaderInfo;
using model::ReaderType;

namespace {

// A reader without a type equals no type, so it counts as not holding either card.
bool holds(const CardReaderInfo& r, ReaderType t) { return r.readerType == t; }

const CardReaderInfo* firstOf(const std::vector<CardReaderInfo>& readers, auto&& pred) {
    for (const auto& r : readers)
        if (pred(r)) return &r;
    return nullptr;
}

/// The reader of a card for the settings file: one holding that card, else a free one.
std::string settingsName(const std::vector<CardReaderInfo>& readers, ReaderType card) {
    const auto* r = firstOf(readers, [&](const auto& x) { return holds(x, card); });
    // A reader with no type is not taken as free here, unlike in choose(). If nothing fits, the
    // name is empty.
    if (!r)
        r = firstOf(readers, [](const auto& x) {
            return holds(x, ReaderType::AUTRE) || holds(x, ReaderType::PAS_DE_CARTE);
        });
    return r ? ReaderAssignment::libraryName(*r) : std::string();
}

std::string readerKey(const CardReaderInfo& reader, bool withType) {
    std::string key = reader.name.value_or("null");
    if (withType)
        key += "_" + (reader.readerType ? std::string(support::enumName(*reader.readerType))
                                        : std::string("null"));
    return key;
}

}  // namespace

ReaderAssignment ReaderAssignment::choose(const std::vector<CardReaderInfo>& readers) {
    ReaderAssignment a;
    a.vitale = firstOf(readers, [](const auto& r) { return holds(r, ReaderType::TYPE_VITALE); });
    a.cps = firstOf(readers, [](const auto& r) { return holds(r, ReaderType::TYPE_CPS); });
    // With a CPS reader and an empty one, the empty one becomes the Vitale reader. With the CPS
    // reader alone, `vitale` stays null. At most one of the two fallbacks runs, and none does when
    // neither card was found.
    if (!a.vitale && a.cps)
        a.vitale = firstOf(readers, [](const auto& r) { return !holds(r, ReaderType::TYPE_CPS); });
    if (a.vitale && !a.cps)
        a.cps = firstOf(readers, [](const auto& r) { return !holds(r, ReaderType::TYPE_VITALE); });
    return a;
}

ApiLecIniReaders ReaderAssignment::settingsLines(const std::vector<CardReaderInfo>& readers) {
    ApiLecIniReaders lines;
    // An empty list takes the other branch, which gives two empty names, so front() is reached
    // only with one reader.
    lines.singleReader = readers.size() == 1;
    if (lines.singleReader) {
        lines.vitaleName = lines.cpsName = libraryName(readers.front());
    } else {
        lines.vitaleName = settingsName(readers, ReaderType::TYPE_VITALE);
        lines.cpsName = settingsName(readers, ReaderType::TYPE_CPS);
    }
    return lines;
}

bool ReaderAssignment::sameReaders(const std::optional<std::vector<CardReaderInfo>>& kept,
                                   const std::vector<CardReaderInfo>& found) {
    // With one reader found, inserting or changing its card does not count as a new list.
    bool withType = found.size() != 1;
    std::set<std::string> keys;
    if (kept)
        for (const auto& r : *kept) keys.insert(readerKey(r, withType));
    for (const auto& r : found)
        if (!keys.contains(readerKey(r, withType))) return false;
    // The loop shows only that each found reader was kept; the sizes reveal one that has gone. A
    // missing kept list equals an empty found one.
    return found.size() == keys.size();
}

std::string ReaderAssignment::libraryName(const CardReaderInfo& reader) {
    if (!reader.nomRessource.empty())
        return {reader.nomRessource.begin(), reader.nomRessource.end()};
    return reader.name.value_or("");
}

}  // namespace mivora::vitale
