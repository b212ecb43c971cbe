/*
 * Runs the PIN window's questions between an asking thread and the event thread. getPin() and
 * selectActivity() open a question with ask() and block in wait() until onValidate() or onCancel()
 * ends it. For a PIN, prepare() fills the rows and the message from the readers once the question
 * is open. The handlers change the shared state under lock_ and run the stored callbacks after
 * releasing it.
 */
#include "desktop/PinWindowModel.hpp"

#include <algorithm>
#include <utility>

namespace mivora::desktop {

namespace {
// Without a list function there are no readers; calling an empty std::function would throw.
std::vector<ReaderEntry> listed(const ReaderAccess& access) {
    return access.list ? access.list() : std::vector<ReaderEntry>{};
}

bool holdsCard(const ReaderEntry& r) { return r.cardPresent; }
}  // namespace

// Puts the first reader holding a card at the top and returns its id. With A (no card), B (card)
// and C (card), the list becomes B, A, C with position 0 selected. A single reader needs no list,
// so its row is hidden and readerIds_ stays empty.
std::optional<std::string> PinWindowModel::initInputs(const std::vector<ReaderEntry>& readers) {
    support::log().debug("_initInputs()");
    ++state_.pinClears;
    state_.choiceRow = false;
    readerIds_.clear();
    state_.readers.clear();
    state_.readerSelected = -1;
    auto first = std::find_if(readers.begin(), readers.end(), holdsCard);
    if (first == readers.end()) {
        support::log().debug(readers.empty() ? "No reader" : "No card present");
        state_.readerRow = false;
        state_.pinRow = false;
        return std::nullopt;
    }
    state_.pinRow = true;
    if (readers.size() == 1) {
        state_.readerRow = false;
        return first->id;
    }
    support::log().debug("_initReadersInputs()");
    state_.readerRow = true;
    // readerIds_ and state_.readers grow in step, because onReaderSelected() uses a row's position
    // to find the id.
    readerIds_.push_back(first->id);
    state_.readers.push_back(first->text);
    for (const auto& reader : readers) {
        if (reader.id == first->id) continue;
        readerIds_.push_back(reader.id);
        state_.readers.push_back(reader.text);
    }
    state_.readerSelected = 0;
    return first->id;
}

void PinWindowModel::prepare(const std::optional<std::string>& message,
                             const std::vector<ReaderEntry>& readers, const ReaderAccess& access,
                             bool asking) {
    std::optional<std::string> selected;
    update([&](CardWindowState& s) {
        selectReader_ = access.select;
        // An answer given while the question was being prepared leaves the window hidden.
        s.shown = !asking || questionOpen();
        selected = initInputs(readers);
        if (message) s.message = *message;
    });
    // Done after the state change rather than inside it, so the card side is not called from
    // within update().
    if (selected && access.select) access.select(*selected);
}

void PinWindowModel::showError(const std::string& message, const ReaderAccess& readers) {
    if (message.empty()) return;
    prepare(message, listed(readers), readers, false);
}

// The question is opened before the readers are listed, so that an answer arriving meanwhile
// counts and prepare() leaves the window hidden.
std::optional<support::SecretText> PinWindowModel::getPin(const ReaderAccess& access) {
    bool previousEmpty = false;
    bool pinRowShown = false;
    auto answer = ask([&](CardWindowState& s) {
        // Read before prepare() changes pinRow: an empty PIN is reported only if the field was
        // showing, not after a round without a card.
        previousEmpty = lastPinEmpty_;
        pinRowShown = s.pinRow;
        ++s.pinClears;
        s.choiceRow = false;
    });
    support::log().debug("_checkErrors()");
    const auto readers = listed(access);
    if (readers.empty())
        prepare(noReader, readers, access, true);
    else if (std::none_of(readers.begin(), readers.end(), holdsCard))
        prepare(noCard, readers, access, true);
    else if (previousEmpty && pinRowShown)
        prepare(noPin, readers, access, true);
    else
        prepare(std::nullopt, readers, access, true);

    auto given = wait(answer);
    const bool validated = given.validated && given.pin;
    // Must come before the PIN is moved out. An empty PIN is still returned as an answer, and the
    // next getPin() reports it; a cancel resets the flag.
    update([&](CardWindowState&) { lastPinEmpty_ = validated && given.pin->empty(); });
    if (!validated) return std::nullopt;
    return std::move(given.pin);
}

// A single activity is chosen without asking, giving 0; a cancelled question gives -1.
int PinWindowModel::selectActivity(const std::vector<std::string>& activities) {
    if (activities.size() == 1) return 0;
    auto answer = ask([&](CardWindowState& s) {
        s.choiceRow = true;
        s.readerRow = false;
        s.pinRow = false;
        s.choices = activities;
        s.choiceSelected = activities.empty() ? -1 : 0;
    });
    auto given = wait(answer);
    return given.validated ? given.activity : -1;
}

bool PinWindowModel::keepUntilAnswered(std::function<void()> answered) {
    std::lock_guard lock(lock_);
    // An earlier callback is dropped without being run, even when this call then returns false.
    kept_ = nullptr;
    if (!answered || !state_.shown) return false;
    kept_ = std::move(answered);
    return true;
}

void PinWindowModel::onValidate(support::SecretText pin) {
    std::function<void()> kept;
    {
        std::lock_guard lock(lock_);
        PinWindowAnswer given;
        given.validated = true;
        // Only an asker takes the PIN; else it is wiped here.
        if (questionOpen()) given.pin = std::move(pin);
        // With no choice row, or nothing selected (-1), the position given is 0; a selected 2
        // stays 2.
        given.activity = state_.choiceRow ? std::max(state_.choiceSelected, 0) : 0;
        // A getPin() without a message of its own keeps the line's text, so an old error could
        // otherwise reappear.
        state_.message.clear();
        ++state_.pinClears;
        answer(std::move(given), false);
        // Emptying kept_ under the lock makes the callback run once, even if another answer
        // follows.
        kept = std::exchange(kept_, nullptr);
    }
    if (kept) kept();
}

void PinWindowModel::onCancel() {
    CardWindowModel::onCancel();
    std::function<void()> kept;
    {
        std::lock_guard lock(lock_);
        kept = std::exchange(kept_, nullptr);
    }
    if (kept) kept();
}

void PinWindowModel::onCloseRequest() {
    bool kept = false;
    {
        std::lock_guard lock(lock_);
        // Read before onCancel(), which empties kept_.
        kept = static_cast<bool>(kept_);
    }
    onCancel();
    // A window kept after a failed start ends that start, not the process.
    if (!kept) exit();
}

void PinWindowModel::cancelled(CardWindowState& state) {
    state.message.clear();
    ++state.pinClears;
}

void PinWindowModel::onReaderSelected(int index) {
    std::string id;
    std::function<void(const std::string&)> select;
    {
        std::lock_guard lock(lock_);
        // Positions outside the list are ignored, which covers -1 and the hidden reader row, whose
        // id list is empty.
        if (index < 0 || index >= static_cast<int>(readerIds_.size())) return;
        state_.readerSelected = index;
        id = readerIds_[static_cast<std::size_t>(index)];
        // Copied under the lock, since prepare() may replace it from the asking thread while the
        // copy runs.
        select = selectReader_;
    }
    if (select) select(id);
}

void PinWindowModel::onChoiceSelected(int index) {
    std::lock_guard lock(lock_);
    // Keeps the selection within the list shown, as onValidate() hands it to the asker as the
    // chosen position.
    if (index < 0 || index >= static_cast<int>(state_.choices.size())) return;
    state_.choiceSelected = index;
}

}  // namespace mivora::desktop
