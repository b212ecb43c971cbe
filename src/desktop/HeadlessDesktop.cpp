/*
 * Stands in for the desktop where there is no display: messages go to the log and each question is
 * answered at once as cancelled, so no caller waits for a user who cannot reply. Only the event
 * loop blocks, holding its thread in run until another thread, or an earlier call, has set the
 * quit flag.
 */
#include "desktop/HeadlessDesktop.hpp"

#include "support/Guarded.hpp"
#include "support/Log.hpp"

namespace mivora::desktop {

void HeadlessEventLoop::run() {
    std::unique_lock lock(mutex_);
    // The predicate is tested before sleeping, so a quit() made before run() is not lost and run()
    // returns at once. It also covers spurious wake-ups. Nothing here resets the flag, so a later
    // run() returns immediately too.
    cv_.wait(lock, [this] { return quit_; });
}

void HeadlessEventLoop::quit() {
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
    }
    // Notifying after the lock is released lets the woken thread take the mutex without waiting
    // for this one.
    cv_.notify_all();
}

void HeadlessEventLoop::runOnEventThread(std::function<void()> task) {
    // With no separate event thread, the task runs on the caller's thread and ends before this
    // returns. A caller must therefore not hold a non-recursive lock that the task also takes.
    support::guarded("Desktop task failed", [&] {
        if (task) task();
    });
}

void HeadlessBoxes::showMessage(const MessageBox& box) {
    support::log().info("{}: {}", box.title, box.text);
}

void HeadlessPinWindow::showError(const std::string& message, const ReaderAccess&) {
    if (!message.empty()) support::log().info("CPS: {}", message);
}

std::optional<support::SecretText> HeadlessPinWindow::getPin(const ReaderAccess&) {
    support::log().info("No desktop to ask for the CPS PIN: cancelled");
    return std::nullopt;
}

int HeadlessPinWindow::selectActivity(const std::vector<std::string>& activities) {
    support::log().info("No desktop for the choice among {} activities: cancelled",
                        activities.size());
    // Not a valid index, so it cannot be confused with choosing the first activity, which would be
    // 0.
    return -1;
}

namespace {
void logError(const std::string& markup) { support::log().warn("{}", markup); }

// Shared by both card windows: false is the answer "Annuler" would give, so the caller follows its
// ordinary cancel path.
bool cancelRequest(const std::string& markup) {
    support::log().info("No desktop for the request {}: cancelled", markup);
    return false;
}
}  // namespace

void HeadlessVitaleCardWindow::showError(const std::string& markup) { logError(markup); }

bool HeadlessVitaleCardWindow::waitUserAction(const std::string& markup) {
    return cancelRequest(markup);
}

std::optional<int> HeadlessVitaleCardWindow::selectBeneficiaire(
    const std::vector<std::string>& entries) {
    support::log().info("No desktop for the choice among {} beneficiaries: cancelled",
                        entries.size());
    return std::nullopt;
}

std::optional<std::string> HeadlessVitaleCardWindow::setReaders(const std::vector<ReaderEntry>&) {
    // No reader is selected here, so there is none to report to the card side, whatever the list
    // holds.
    return std::nullopt;
}

std::optional<support::SecretText> HeadlessCpsCardWindow::getPin(
    const std::optional<std::string>& message) {
    support::log().info("No desktop for the PIN request ({}): cancelled", message.value_or(""));
    return std::nullopt;
}

bool HeadlessCpsCardWindow::waitUserAction(const std::string& markup) {
    return cancelRequest(markup);
}

void HeadlessCpsCardWindow::showError(const std::string& markup) { logError(markup); }

std::optional<std::string> HeadlessCpsCardWindow::setReaders(const std::vector<ReaderEntry>&) {
    return std::nullopt;
}

}  // namespace mivora::desktop
