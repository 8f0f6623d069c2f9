#pragma once
// Building and running the application on a desktop web-view shell.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "platform/desktop.hpp"
#include "platform/page_bridge.hpp"
#include "platform/page_messages.hpp"
#include "platform/shell.hpp"
#include "platform/shortcuts.hpp"
#include "platform/uri_scheme.hpp"
#include "platform/window.hpp"

namespace lrpm::platform {

// The compiled-in application configuration.
struct AppConfig {
    AppInfo info;
    // Windows created when the application is built, before `setup` runs.
    std::vector<WindowOptions> windows;
    std::vector<std::string> deep_link_schemes;
    std::optional<Icon> default_window_icon;
};

using SecondInstanceHandler = std::function<void(Shell& shell, std::vector<std::string> args, std::string working_dir)>;
using SetupHandler = std::function<core::Status(Shell& shell)>;
using RunEventHandler = std::function<void(Shell& shell, RunEvent& event)>;
// Asked on the main thread before a window's page is replaced by the page at
// `url` (a link, a script, a form, a redirect); true lets it go. A window may
// always load the address it was created with again.
using NavigationPolicy = std::function<bool(std::string_view window_label, std::string_view url)>;

// The rule every shell applies to a window created at `home_url` whose page
// would go to `url`: its own address again (whatever the fragment) always,
// any other as the policy says (anywhere without one).
bool may_navigate(const NavigationPolicy& policy, std::string_view window_label, std::string_view home_url,
                  std::string_view url);

// What the application installs on the shell, each optional.
struct AppHandlers {
    // Runs in the first process when a second start hands over its arguments
    // (program path first) and its working directory.
    SecondInstanceHandler on_second_instance;
    // Registered in this order.
    std::vector<UriSchemeRegistration> uri_schemes;
    ShortcutHandler on_shortcut;
    // Runs once on the main thread after the configured windows exist and
    // before the event loop; a failure ends `run` with that text.
    SetupHandler setup;
    InvokeHandler invoke;
    // Rules on a page's command before its arguments are read; none lets
    // every call through to `invoke`.
    InvokePolicy invoke_policy;
    // The bounds of each window's messages; none gives every page
    // kPluginPageMessageBounds.
    PageMessageBoundsPolicy message_bounds;
    // Rules on every bridge facility but `invoke`; none allows everything.
    PageFacilityPolicy page_policy;
    // Rules on where a window's page may go; none lets it go anywhere.
    // Whatever it says, a link or file dropped on a window is never loaded
    // and a page never opens a window of its own.
    NavigationPolicy navigation_policy;
    RunEventHandler on_run_event;
};

struct RunOutcome {
    enum class Kind {
        Exited,          // the event loop ran and ended
        SecondInstance,  // another process is the primary; the arguments were handed to it
        BuildFailed,     // setup (or building the shell) failed; the loop never ran
    };
    Kind kind = Kind::Exited;
    int exit_code = 0;
    std::string error;  // BuildFailed: the failure text
};

class AppRuntime {
public:
    virtual ~AppRuntime() = default;
    // Single-instance test first, before the display is opened and without
    // needing a session bus: when another process of the same identifier and
    // user runs, hands `args` (program path first) and the working directory
    // to it and answers SecondInstance without building anything. Otherwise builds
    // the shell, creates the configured windows, runs `setup` on the main
    // thread, then the event loop until exit. A desktop runtime shows a
    // failure of building or of `setup` to the user (a message box) before
    // it answers BuildFailed; a termination request (SIGTERM) ends the loop
    // as an exit request with code 0 does.
    virtual RunOutcome run(AppConfig config, AppHandlers handlers, std::vector<std::string> args) = 0;
};

// The platform a program links: one implementation of the runtime and of
// the desktop services.
struct DesktopPlatform {
    std::string name;  // for example "gtk" or "headless"
    std::unique_ptr<AppRuntime> runtime;
    std::unique_ptr<Desktop> desktop;
    // What this platform cannot do, said once at start (empty for a complete one).
    std::vector<std::string> missing;
};

// Defined by whichever platform library is linked into the program.
DesktopPlatform make_desktop_platform();

}  // namespace lrpm::platform
