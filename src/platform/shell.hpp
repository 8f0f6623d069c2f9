#pragma once
// The application handle: what the back end may ask of the running desktop
// web-view shell. Subsystems receive a `Shell&` and reach every capability
// through it; the handle outlives every window.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "platform/deep_links.hpp"
#include "platform/desktop.hpp"
#include "platform/dialogs.hpp"
#include "platform/events.hpp"
#include "platform/geometry.hpp"
#include "platform/main_thread.hpp"
#include "platform/shortcuts.hpp"
#include "platform/tray.hpp"
#include "platform/windows.hpp"

namespace lrpm::platform {

struct AppInfo {
    std::string name;        // "Lumenreach Plugin Manager"
    std::string version;     // "1.1.9"
    std::string identifier;  // reverse-domain identifier; keys the single-instance rule
};

class Shell {
public:
    virtual ~Shell() = default;

    virtual const AppInfo& app_info() const = 0;
    virtual WindowManager& windows() = 0;
    // Events to every page or to one window; never blocks.
    virtual EventSink& events() = 0;
    virtual MainThread& main_thread() = 0;
    virtual Tray& tray() = 0;
    virtual Dialogs& dialogs() = 0;
    virtual GlobalShortcuts& shortcuts() = 0;
    virtual DeepLinks& deep_links() = 0;
    virtual Desktop& desktop() = 0;

    // The folder of the installed application's resources; none when unknown.
    virtual std::optional<std::filesystem::path> resource_dir() const = 0;
    virtual std::optional<Icon> default_window_icon() const = 0;

    // Deletes the web data kept in `data_dir` (WebViewOptions::data_dir):
    // what its web views stored, in memory and on disk, and the folder
    // itself, so that a web view given that folder later starts with
    // nothing. For a folder whose windows are closed (or being closed). Any
    // thread; off the main thread it returns once the data is gone. Fails
    // with the system's text when the folder cannot be deleted.
    virtual core::Status erase_web_data(const std::filesystem::path& data_dir) = 0;

    // Asks the event loop to end with this exit code (any thread). The run
    // events ExitRequested and then Exit follow on the main thread. Fails
    // when the loop is already gone.
    virtual core::Status request_exit(int code) = 0;
};

// Run events, delivered on the main thread to the application's handler.
struct WindowCloseRequested {
    std::string label;
    bool prevent_close = false;  // set it to keep the window
};
struct WindowDestroyed {
    std::string label;
};
// The window system moved a window (the user dragged it natively, the window
// manager placed it) and it has stayed at its new place for a moment.
struct WindowMoved {
    std::string label;
};
// The process that ran a window's page ended without the window (it
// crashed, or the system ended it for its memory): the window shows its last
// frame and takes no input until its page is loaded again.
struct PageProcessEnded {
    std::string label;
    std::string reason;  // what ended it, for the log ("crashed", ...)
    // When the shell loads the window's page again, from the address the
    // window was created with: at once unless the handler says otherwise;
    // none: never (the handler then sees to the window).
    std::optional<std::chrono::milliseconds> reload_after = std::chrono::milliseconds(0);
};
// The page a window showed is gone while the window stays: another
// document took its place (a reload) or its web process ended.
struct PageGone {
    std::string label;
};
struct ExitRequested {
    std::optional<int> code;  // none: the last window closed
};
struct Exit {};

using RunEvent =
    std::variant<WindowCloseRequested, WindowDestroyed, WindowMoved, PageGone, PageProcessEnded, ExitRequested, Exit>;

}  // namespace lrpm::platform
