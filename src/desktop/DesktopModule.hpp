#pragma once
// The Qt desktop lives in a module of its own, loaded only when a display is there: a headless
// agent then maps none of the toolkit's libraries (memory and start-up time).
#include <filesystem>
#include <memory>

#include "desktop/Desktop.hpp"

namespace mivora::desktop {

/// The module's entry point: a new desktop the caller owns, or null when no display opens.
using OpenDesktopFunction = Desktop*(const CloseRequestAction& onCloseRequest);
inline constexpr const char* kOpenDesktopSymbol = "mivora_desktop_qt_open";
inline constexpr const char* kQtDesktopModuleName = "libmivora-desktop-qt.so";

/// The module's desktop when a display is present, the module loads and its platform opens;
/// null otherwise (the reason logged, the missing display included). The module stays loaded for
/// the life of the process. A close request on a card window runs `onCloseRequest`.
[[nodiscard]] std::unique_ptr<Desktop> openDesktopModule(
    const std::filesystem::path& module, const CloseRequestAction& onCloseRequest = {});

/// The Qt desktop module beside the running program.
[[nodiscard]] std::filesystem::path qtDesktopModule();

}  // namespace mivora::desktop
