/*
 * Stands in for a desktop that is opened later and passes calls on to it. Calls to the boxes and
 * the card windows go through ready(), which opens the desktop on the building thread and blocks
 * other threads until that is done. The tray calls and quit() do not wait: before the opening they
 * record icons and the request under mutex_, and open() replays them. open() publishes in two
 * steps: area_ for the tray first, then desktop_ for the rest.
 */
#include "desktop/LateDesktop.hpp"

#include <algorithm>

#include "desktop/HeadlessDesktop.hpp"
#include "support/Log.hpp"

namespace mivora::desktop {

// Opens nothing yet; the thread running this constructor is the one recorded in builder_, so it
// decides where the opening happens.
LateDesktop::LateDesktop(Opener opener, bool areaExpected)
    : opener_(std::move(opener)), areaExpected_(areaExpected) {}

LateDesktop::~LateDesktop() = default;

Desktop& LateDesktop::open() {
    if (auto* desktop = desktop_.load()) return *desktop;
    std::unique_ptr<Desktop> desktop;
    try {
        if (opener_) desktop = opener_();
    } catch (const std::exception& e) {
        support::log().error("The desktop does not open: {}", e.what());
    } catch (...) {
        support::log().error("The desktop does not open");
    }
    // Covers an empty opener_, a null result and an exception alike, so that threads blocked in
    // ready() are still released.
    if (!desktop) desktop = std::make_unique<HeadlessDesktop>();
    Desktop* area = desktop.get();
    std::vector<std::pair<TrayIconId, TrayIcon>> waiting;
    {
        std::lock_guard lock(mutex_);
        owned_ = std::move(desktop);
        area_ = area;
        // Taken under the same lock that sets area_, so an icon added concurrently is either in
        // this list or goes straight to the area.
        waiting = std::exchange(waitingIcons_, {});
    }
    // From here the notification area is the open one; the icons that waited go in, in order.
    // One taken out meanwhile goes out again at once.
    for (auto& [id, icon] : waiting) {
        // Called without mutex_, which is not recursive: a tray that called back into this object
        // would otherwise deadlock.
        const auto added = area->tray().addIcon(std::move(icon));
        bool kept = false;
        {
            std::lock_guard lock(mutex_);
            // Example: icon 1 waited and the area now calls it 7. If 1 is still listed, it is
            // mapped to 7; if removeIcon(1) ran in between, 7 is taken out below.
            auto it = icons_.find(id);
            kept = it != icons_.end();
            if (kept) it->second = added;
        }
        if (!kept && added) area->tray().removeIcon(*added);
    }
    bool quit = false;
    {
        // The store and the read of quitRequested_ share one lock with quit(), so a request is
        // either seen here or forwarded by quit() itself. The lock also keeps a waiter in ready()
        // from missing the notification between its check and its sleep.
        std::lock_guard lock(mutex_);
        desktop_.store(area);
        quit = quitRequested_;
    }
    opened_.notify_all();
    if (quit) area->eventLoop().quit();
    return *area;
}

// The building thread must open the desktop itself, since waiting here would be waiting for
// itself. Other threads block without a time limit until it does.
Desktop& LateDesktop::ready() {
    if (auto* desktop = desktop_.load()) return *desktop;
    if (std::this_thread::get_id() == builder_) return open();
    std::unique_lock lock(mutex_);
    // The condition covers spurious wake-ups and an opening that finished after the first check
    // above.
    opened_.wait(lock, [this] { return desktop_.load() != nullptr; });
    return *desktop_.load();
}

void LateDesktop::keepPinWindowUntilAnswered() {
    // Not open: nothing was shown, since showing opens it on this thread.
    if (auto* desktop = desktop_.load()) desktop->keepPinWindowUntilAnswered();
}

void LateDesktop::LateEventLoop::run() { owner_.ready().eventLoop().run(); }

void LateDesktop::LateEventLoop::quit() {
    {
        std::lock_guard lock(owner_.mutex_);
        if (owner_.desktop_.load() == nullptr) {
            owner_.quitRequested_ = true;
            return;
        }
    }
    // desktop_ is not reset once set, so this second load cannot give null; the call is made after
    // mutex_ is released.
    owner_.desktop_.load()->eventLoop().quit();
}

void LateDesktop::LateEventLoop::runOnEventThread(std::function<void()> task) {
    owner_.ready().eventLoop().runOnEventThread(std::move(task));
}

bool LateDesktop::LateTray::available() const {
    Desktop* area = nullptr;
    {
        std::lock_guard lock(owner_.mutex_);
        area = owner_.area_;
    }
    return area != nullptr ? area->tray().available() : owner_.areaExpected_;
}

std::string LateDesktop::LateTray::absence() const {
    Desktop* area = nullptr;
    {
        std::lock_guard lock(owner_.mutex_);
        area = owner_.area_;
    }
    return area != nullptr ? area->tray().absence() : "the desktop is not open yet";
}

// Returns an id from this object's own counter, not the area's, so an id given out before the
// opening stays valid after it. icons_ translates: if the first icon gets 1 here and 7 from the
// area, the entry is 1 to 7.
std::optional<TrayIconId> LateDesktop::LateTray::addIcon(TrayIcon icon) {
    Desktop* area = nullptr;
    {
        std::lock_guard lock(owner_.mutex_);
        area = owner_.area_;
        if (area == nullptr) {
            const auto id = owner_.nextIcon_++;
            // An empty value marks an icon that has no id in the area yet.
            owner_.icons_[id] = std::nullopt;
            owner_.waitingIcons_.emplace_back(id, std::move(icon));
            return id;
        }
    }
    const auto added = area->tray().addIcon(std::move(icon));
    if (!added) return std::nullopt;
    std::lock_guard lock(owner_.mutex_);
    const auto id = owner_.nextIcon_++;
    owner_.icons_[id] = added;
    return id;
}

// An unknown id is ignored, and a waiting icon is simply forgotten. If open() is just adding the
// icon, the erased entry tells it to take the icon out again, as its area id is not known here
// yet.
void LateDesktop::LateTray::removeIcon(TrayIconId id) {
    Desktop* area = nullptr;
    std::optional<TrayIconId> added;
    {
        std::lock_guard lock(owner_.mutex_);
        auto it = owner_.icons_.find(id);
        if (it == owner_.icons_.end()) return;
        added = it->second;
        owner_.icons_.erase(it);
        // Without this, open() would still offer the removed icon to the area before noticing that
        // its entry is gone.
        std::erase_if(owner_.waitingIcons_, [id](const auto& w) { return w.first == id; });
        area = owner_.area_;
    }
    if (area != nullptr && added) area->tray().removeIcon(*added);
}

void LateDesktop::LateTray::removeIcons(IconTaken taken) noexcept {
    // An exception leaving a noexcept function would end the process, so a failing lock or tray
    // call is swallowed.
    try {
        Desktop* area = nullptr;
        {
            std::lock_guard lock(owner_.mutex_);
            owner_.icons_.clear();
            owner_.waitingIcons_.clear();
            area = owner_.area_;
        }
        // Those still waiting for the area were never in one: nothing is taken out for them.
        if (area != nullptr) area->tray().removeIcons(std::move(taken));
    } catch (...) {
    }
}

void LateDesktop::LateBoxes::showMessage(const MessageBox& box) {
    owner_.ready().boxes().showMessage(box);
}

void LateDesktop::LateBoxes::showRichMessage(const RichMessage& box) {
    owner_.ready().boxes().showRichMessage(box);
}

std::optional<ProxyFields> LateDesktop::LateBoxes::askProxy(const ProxyFields& current) {
    return owner_.ready().boxes().askProxy(current);
}

void LateDesktop::LateBoxes::showDiagnosis(const DiagnosisView& view) {
    owner_.ready().boxes().showDiagnosis(view);
}

void LateDesktop::LatePinWindow::showError(const std::string& message,
                                           const ReaderAccess& readers) {
    owner_.ready().pinWindow().showError(message, readers);
}

std::optional<support::SecretText> LateDesktop::LatePinWindow::getPin(const ReaderAccess& readers) {
    return owner_.ready().pinWindow().getPin(readers);
}

int LateDesktop::LatePinWindow::selectActivity(const std::vector<std::string>& activities) {
    return owner_.ready().pinWindow().selectActivity(activities);
}

// The card-window facades keep no state beyond the owner and look up the opened window on each
// call, so references to them handed out early remain usable after the opening.
void LateDesktop::LateVitaleCardWindow::showError(const std::string& markup) {
    owner_.ready().vitaleCardWindow().showError(markup);
}

bool LateDesktop::LateVitaleCardWindow::waitUserAction(const std::string& markup) {
    return owner_.ready().vitaleCardWindow().waitUserAction(markup);
}

std::optional<int> LateDesktop::LateVitaleCardWindow::selectBeneficiaire(
    const std::vector<std::string>& entries) {
    return owner_.ready().vitaleCardWindow().selectBeneficiaire(entries);
}

std::optional<std::string> LateDesktop::LateVitaleCardWindow::setReaders(
    const std::vector<ReaderEntry>& readers) {
    return owner_.ready().vitaleCardWindow().setReaders(readers);
}

std::optional<support::SecretText> LateDesktop::LateCpsCardWindow::getPin(
    const std::optional<std::string>& message) {
    return owner_.ready().cpsCardWindow().getPin(message);
}

bool LateDesktop::LateCpsCardWindow::waitUserAction(const std::string& markup) {
    return owner_.ready().cpsCardWindow().waitUserAction(markup);
}

void LateDesktop::LateCpsCardWindow::showError(const std::string& markup) {
    owner_.ready().cpsCardWindow().showError(markup);
}

std::optional<std::string> LateDesktop::LateCpsCardWindow::setReaders(
    const std::vector<ReaderEntry>& readers) {
    return owner_.ready().cpsCardWindow().setReaders(readers);
}

}  // namespace mivora::desktop
