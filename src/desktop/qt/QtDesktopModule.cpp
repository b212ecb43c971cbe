// The entry point of the Qt desktop module.
#include "desktop/DesktopModule.hpp"
#include "desktop/qt/QtDesktop.hpp"
#include "support/Log.hpp"

extern "C" __attribute__((visibility("default"))) mivora::desktop::Desktop* mivora_desktop_qt_open(
    const mivora::desktop::CloseRequestAction& onCloseRequest) {
    try {
        return mivora::desktop::qt::QtDesktop::open(onCloseRequest).release();
    } catch (const std::exception& e) {
        mivora::support::log().error("The Qt desktop does not open: {}", e.what());
        return nullptr;
    }
}

// The entry point keeps the type the loader expects.
static_assert(
    std::is_same_v<decltype(mivora_desktop_qt_open), mivora::desktop::OpenDesktopFunction>);
