/*
 * Answers PIN requests from the dialog or, when the provider has no user, from the PIN last kept;
 * hasNoUser is asked once, at construction.
 */
#include "vitale/WrappedPinProvider.hpp"

namespace mivora::vitale {

WrappedPinProvider::WrappedPinProvider(DialogProvider& wrapped)
    : wrapped_(wrapped), silent_(wrapped.hasNoUser()) {}

namespace {
std::optional<support::SecretText> copyOf(const std::optional<support::SecretText>& pin) {
    if (!pin) return std::nullopt;
    return pin->copy();
}
}  // namespace

std::optional<support::SecretText> WrappedPinProvider::getPin(
    const std::optional<std::string>& prompt) {
    if (silent_) {
        std::lock_guard lock(mutex_);
        return copyOf(lastPin_);
    }
    // Asked outside the lock, so setPin and refused do not wait for an open dialog. An answer
    // without a PIN also clears the kept one.
    auto pin = wrapped_.getPin(prompt);
    std::lock_guard lock(mutex_);
    lastPin_ = copyOf(pin);
    return pin;
}

void WrappedPinProvider::setPin(std::optional<std::string_view> pin) {
    std::lock_guard lock(mutex_);
    if (pin)
        lastPin_ = support::SecretText(*pin);
    else
        lastPin_.reset();
}

void WrappedPinProvider::refused(const support::SecretText& pin) {
    std::lock_guard lock(mutex_);
    // A different PIN set meanwhile stays.
    if (lastPin_ == pin) lastPin_.reset();
}

}  // namespace mivora::vitale
