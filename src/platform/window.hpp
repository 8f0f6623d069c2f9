#pragma once
// One top-level web-view window: what it is created with and what can be asked
// of it afterwards.
//
// Threads: every method may be called from any thread. On the main thread a
// request is carried out at once. From any other thread an action (show,
// hide, set_*, raise, start_dragging, close, destroy ...) is queued to the
// main thread and returns as soon as it is queued (a failure of the later
// execution is lost); a read (outer_position, scale_factor, is_* ...) waits
// for the main thread's answer. After the window is destroyed every action
// fails with "window destroyed" and every read fails the same way.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "platform/desktop.hpp"
#include "platform/geometry.hpp"

namespace lrpm::platform {

// A script the web view runs before the page's own scripts.
struct StartupScript {
    std::string source;
    // True: only in the top-level document; false: in every frame.
    bool top_level_only = true;
};

struct WebViewOptions {
    bool transparent = false;
    bool focused = true;
    std::optional<Rgba> background_color;
    std::vector<StartupScript> startup_scripts;
    // Where the page's web data (local storage, IndexedDB, cookies, caches)
    // is kept. Web views given the same folder share it and no other web
    // view sees it. None: kept in memory for the run, shared by every web
    // view given none.
    std::optional<std::filesystem::path> data_dir;
};

struct WindowOptions {
    std::string label;
    // Either a compiled-in page path relative to the page root (for example
    // "index.html", served under kAppPageOrigin) or an absolute URL (for
    // example "qzplugin://localhost/<folder>/index.html").
    std::string url;
    bool url_is_external = false;
    std::string title;
    LogicalSize inner_size{800, 600};
    std::optional<LogicalSize> min_inner_size;
    std::optional<Position> position;  // none: the window manager places it
    bool resizable = true;
    bool decorations = true;
    bool transparent = false;
    std::optional<Rgba> background_color;
    bool always_on_top = false;
    bool shadow = true;
    bool skip_taskbar = false;
    bool visible = true;
    bool focused = true;
    // False: the window is never activated by clicks or by showing it.
    bool focusable = true;
    WebViewOptions webview;
};

class Window {
public:
    virtual ~Window() = default;

    virtual const std::string& label() const = 0;
    // The window system's id of the window, as the desktop's window lists
    // name it; none until the window was first shown, and once destroyed.
    // Never waits for the main thread.
    virtual std::optional<NativeWindowId> native_id() const = 0;

    // Shows the window. It does not take the focus (X11 window managers
    // leave the focus where it is when a window is mapped again): set_focus
    // is the one request that does.
    virtual core::Status show() = 0;
    // Shows without activating and without taking the focus.
    virtual core::Status show_without_activating() = 0;
    virtual core::Status hide() = 0;
    virtual core::Status minimize() = 0;
    virtual core::Status unminimize() = 0;
    virtual core::Status toggle_maximize() = 0;
    virtual core::Status set_focus() = 0;
    virtual core::Status set_title(std::string title) = 0;
    virtual core::Status set_icon(Icon icon) = 0;

    virtual core::Status set_skip_taskbar(bool skip) = 0;
    virtual core::Status set_always_on_top(bool on_top) = 0;
    // Puts the window at the top of the always-on-top band without
    // activating, moving or resizing it.
    virtual core::Status raise_to_top() = 0;
    // Click-through: true lets every mouse event fall through to the window below.
    virtual core::Status set_ignore_cursor_events(bool ignore) = 0;
    virtual core::Status set_focusable(bool focusable) = 0;

    // Requests: the window system carries them out later (on X11 once the
    // window manager has configured the window), so a read right after one
    // may still answer the old geometry.
    virtual core::Status set_position(Position position) = 0;
    virtual core::Status set_size(Size inner_size) = 0;

    virtual core::Result<PhysicalPosition> outer_position() const = 0;
    virtual core::Result<PhysicalPosition> inner_position() const = 0;
    virtual core::Result<PhysicalSize> outer_size() const = 0;
    virtual core::Result<PhysicalSize> inner_size() const = 0;
    virtual core::Result<double> scale_factor() const = 0;
    // The monitor holding most of the window; none when it is off every monitor.
    virtual core::Result<std::optional<Monitor>> current_monitor() const = 0;

    virtual core::Result<bool> is_visible() const = 0;
    virtual core::Result<bool> is_minimized() const = 0;
    virtual core::Result<bool> is_maximized() const = 0;
    virtual core::Result<bool> is_focused() const = 0;
    virtual core::Result<bool> is_always_on_top() const = 0;

    // The operating system's interactive move, from a pressed mouse button.
    virtual core::Status start_dragging() = 0;

    // A close request, as the user's close button makes it: the run-event
    // handler sees WindowCloseRequested and may prevent it.
    virtual core::Status close() = 0;
    // Destroys the window at once, without a close request.
    virtual core::Status destroy() = 0;
};

using WindowPtr = std::shared_ptr<Window>;

}  // namespace lrpm::platform
