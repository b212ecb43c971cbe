#pragma once
#include <condition_variable>
#include <mutex>

#include "desktop/Desktop.hpp"

namespace mivora::desktop {

/// A desktop without display: no notification area; run() only waits for quit().
class HeadlessDesktop final : public Desktop {
  public:
    [[nodiscard]] bool trayAvailable() const override { return false; }
    void removeTrayIcons() noexcept override {}
    void run() override;
    void quit() override;

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool quit_ = false;
};

}  // namespace mivora::desktop
