// The platform of a program built without a desktop shell: it can run the
// start-up routine, but shows nothing.
#include "platform/headless/desktop.hpp"
#include "platform/headless/shell.hpp"

namespace lrpm::platform {

DesktopPlatform make_desktop_platform() {
    DesktopPlatform platform;
    platform.name = "headless";
    auto desktop = headless::HeadlessDesktop::from_process_environment();
    platform.runtime = std::make_unique<headless::HeadlessRuntime>(
        headless::HeadlessRuntime::Options{.stop_after_setup = true, .desktop = desktop.get()});
    platform.desktop = std::move(desktop);
    platform.missing = {
        "windows and web views (the main page is not shown)",
        "tray icon and menu",
        "file, folder and message dialogs",
        "global shortcuts",
        "single instance across processes and deep-link registration",
        "desktop services (game window probe, process list, URL opener, program start)",
    };
    return platform;
}

}  // namespace lrpm::platform
