#include "desktop/HeadlessDesktop.hpp"

#include "desktop/Guarded.hpp"
#include "support/Log.hpp"

namespace mivora::desktop {

void HeadlessDesktop::run() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return quit_; });
}

void HeadlessDesktop::quit() {
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
    }
    cv_.notify_all();
}

void HeadlessDesktop::runOnEventThread(std::function<void()> task) { runGuarded(task); }

void HeadlessDesktop::showMessage(const MessageBox& box) {
    support::log().info("{}: {}", box.title, box.text);
}

bool HeadlessDesktop::confirm(const MessageBox& box) {
    support::log().info("No desktop for the question {}: {}", box.title, box.text);
    return false;
}

void HeadlessDesktop::pinShowError(const std::string& message, const ReaderAccess&) {
    if (!message.empty()) support::log().info("CPS: {}", message);
}

std::optional<std::string> HeadlessDesktop::pinAsk(const ReaderAccess&) {
    support::log().info("No desktop to ask for the CPS PIN: cancelled");
    return std::nullopt;
}

int HeadlessDesktop::pinSelectActivity(const std::vector<std::string>& activities) {
    support::log().info("No desktop for the choice among {} activities: cancelled",
                        activities.size());
    return -1;
}

void HeadlessDesktop::vitaleShowError(const std::string& markup) {
    support::log().warn("{}", markup);
}

bool HeadlessDesktop::vitaleWaitUserAction(const std::string& markup) {
    support::log().info("No desktop for the request {}: cancelled", markup);
    return false;
}

std::optional<int> HeadlessDesktop::vitaleSelectBeneficiaire(
    const std::vector<std::string>& entries) {
    support::log().info("No desktop for the choice among {} beneficiaries: cancelled",
                        entries.size());
    return std::nullopt;
}

std::optional<std::string> HeadlessDesktop::vitaleSetReaders(const std::vector<ReaderEntry>&) {
    return std::nullopt;
}

std::optional<std::string> HeadlessDesktop::cpsCardGetPin(
    const std::optional<std::string>& message) {
    support::log().info("No desktop for the PIN request ({}): cancelled", message.value_or(""));
    return std::nullopt;
}

bool HeadlessDesktop::cpsCardWaitUserAction(const std::string& markup) {
    return vitaleWaitUserAction(markup);
}

void HeadlessDesktop::cpsCardShowError(const std::string& markup) { vitaleShowError(markup); }

std::optional<std::string> HeadlessDesktop::cpsCardSetReaders(const std::vector<ReaderEntry>&) {
    return std::nullopt;
}

}  // namespace mivora::desktop
