/*
 * Loads the toolkit's desktop from a shared library at run time and passes the close request
 * action to its entry point. The display test comes first, so nothing is loaded on a machine
 * without one. Each failure gives null, which the caller must take as headless.
 */
#include "desktop/DesktopModule.hpp"

#include <dlfcn.h>

#include <system_error>

#include "desktop/Display.hpp"
#include "support/Log.hpp"

namespace mivora::desktop {

std::unique_ptr<Desktop> openDesktopModule(const std::filesystem::path& module,
                                           const CloseRequestAction& onCloseRequest) {
    if (!displayPresent()) {
        support::log().info("The desktop is headless: no DISPLAY or WAYLAND_DISPLAY");
        return nullptr;
    }
    // Never closed: the toolkit keeps threads and handlers that outlive any unload.
    void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = ::dlerror();
        support::log().warn("The desktop module does not load, the desktop is headless: {}",
                            why != nullptr ? why : module.string());
        return nullptr;
    }
    auto* open = reinterpret_cast<OpenDesktopFunction*>(::dlsym(handle, kOpenDesktopSymbol));
    if (open == nullptr) {
        support::log().warn("The desktop module {} has no entry point, the desktop is headless",
                            module.string());
        return nullptr;
    }
    // The entry point may itself return null when no display opens; the result is then an empty
    // pointer, like the failures above.
    return std::unique_ptr<Desktop>(open(onCloseRequest));
}

std::filesystem::path qtDesktopModule() {
    std::error_code ec;
    auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
    // A program at /opt/app/agent gives the module's path in /opt/app. If the link cannot be read,
    // the bare file name remains, which dlopen looks up in its library search path.
    return (ec ? std::filesystem::path() : program.parent_path()) / kQtDesktopModuleName;
}

}  // namespace mivora::desktop
