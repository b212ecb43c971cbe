#include "vitale/WrappedPinProvider.hpp"

namespace mivora::vitale {

WrappedPinProvider::WrappedPinProvider(DialogProvider& wrapped)
    : wrapped_(wrapped), silent_(wrapped.hasNoUser()) {}

std::optional<std::string> WrappedPinProvider::getPin(const std::optional<std::string>& prompt) {
    if (silent_) {
        std::lock_guard lock(mutex_);
        return lastPin_;
    }
    auto pin = wrapped_.getPin(prompt);
    std::lock_guard lock(mutex_);
    lastPin_ = pin;
    return pin;
}

void WrappedPinProvider::setPin(std::optional<std::string> pin) {
    std::lock_guard lock(mutex_);
    lastPin_ = std::move(pin);
}

void WrappedPinProvider::refused(const std::string& pin) {
    std::lock_guard lock(mutex_);
    if (lastPin_ == pin) lastPin_.reset();
}

}  // namespace mivora::vitale
