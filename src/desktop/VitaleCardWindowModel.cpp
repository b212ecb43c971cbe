/*
 * Turns the questions of the asking thread and the user's clicks into changes of one window state.
 * A question publishes its request through ask, then blocks in wait until an answer is given;
 * errors and reader lists go through update and wait for nobody. The handlers take lock_ before
 * they read or change that state.
 */
#include "desktop/VitaleCardWindowModel.hpp"

#include <algorithm>

namespace mivora::desktop {

// With readers A, B and C where B alone holds an accepted card, the list becomes B, A, C and B's
// id is returned. With no accepted card the order stays A, B, C and nothing is reported, although
// row 0 is still selected.
std::optional<std::string> fillReaders(CardWindowState& state,
                                       const std::vector<ReaderEntry>& readers,
                                       const std::function<bool(const ReaderEntry&)>& first) {
    state.readers.clear();
    state.readerSelected = -1;
    state.readerRow = false;
    if (readers.empty()) return std::nullopt;
    // Reported even without a card in it: neither cardPresent nor `first` is consulted.
    if (readers.size() == 1) return readers.front().id;
    std::optional<std::string> chosen;
    auto it = std::find_if(readers.begin(), readers.end(),
                           [&](const ReaderEntry& r) { return r.cardPresent && first(r); });
    if (it != readers.end()) {
        chosen = it->id;
        state.readers.push_back(it->text);
    }
    // Compared by id, so the chosen reader is not listed twice.
    for (const auto& reader : readers)
        if (!chosen || reader.id != *chosen) state.readers.push_back(reader.text);
    state.readerSelected = 0;
    return chosen;
}

bool VitaleCardWindowModel::waitUserAction(const std::string& markup) {
    auto answer = ask([&](CardWindowState& s) { s.message = markup; });
    return wait(answer).validated;
}

void VitaleCardWindowModel::showError(const std::string& markup) {
    update([&](CardWindowState& s) {
        s.shown = true;
        s.message = markup;
    });
}

std::optional<int> VitaleCardWindowModel::selectBeneficiaire(
    const std::vector<std::string>& entries) {
    auto answer = ask([&](CardWindowState& s) {
        s.message = chooseBeneficiaire;
        s.choiceRow = true;
        s.choices = entries;
        s.choiceSelected = entries.empty() ? -1 : 0;
    });
    auto given = wait(answer);
    // Taken down after either answer: while choiceRow is set, onValidate sends an index and
    // ignores the click if the selection is -1.
    update([](CardWindowState& s) { s.choiceRow = false; });
    return given.index;
}

std::optional<std::string> VitaleCardWindowModel::setReaders(
    const std::vector<ReaderEntry>& readers) {
    std::optional<std::string> chosen;
    update([&](CardWindowState& s) {
        chosen = fillReaders(s, readers, [](const ReaderEntry& r) { return r.vitaleCard; });
    });
    return chosen;
}

void VitaleCardWindowModel::onValidate() {
    std::lock_guard lock(lock_);
    // A choice with nothing to choose waits for "Annuler".
    if (state_.choiceRow && state_.choiceSelected < 0) return;
    state_.message.clear();
    std::optional<int> index;
    if (state_.choiceRow) index = state_.choiceSelected;
    answer(VitaleCardWindowAnswer{true, index}, false);
}

void VitaleCardWindowModel::onChoiceSelected(int index) {
    std::lock_guard lock(lock_);
    // An index outside the current choices, such as the -1 of an emptied list, leaves the earlier
    // selection standing.
    if (index < 0 || index >= static_cast<int>(state_.choices.size())) return;
    state_.choiceSelected = index;
}

}  // namespace mivora::desktop
