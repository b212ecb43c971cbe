#include "desktop/HeadlessDesktop.hpp"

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

}  // namespace mivora::desktop
