#pragma once
// In-memory windows: every property a window is created with or given later,
// an ordered log of the operations asked of it, and failures on demand.
// Operations act at once on the calling thread, under the window's own lock,
// except where an X11 window manager makes the runtime wait:
// - a position or size request takes effect only when its configure job,
//   posted to the main thread at the call, has run (reads answer the old
//   geometry until then);
// - show() never takes the focus; only set_focus() and a window created
//   visible and focused do.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/main_thread.hpp"
#include "platform/windows.hpp"

namespace lrpm::platform::headless {

struct WindowState {
    WindowOptions options;  // as created
    // The address the window was created with (a compiled-in page path
    // under kAppPageOrigin) and the one its page shows now.
    std::string home_url;
    std::string page_url;
    std::string title;
    std::optional<Icon> icon;
    bool visible = false;
    bool minimized = false;
    bool maximized = false;
    bool focused = false;
    bool skip_taskbar = false;
    bool always_on_top = false;
    bool ignore_cursor_events = false;
    bool focusable = true;
    PhysicalPosition outer_position;
    PhysicalSize inner_size;
    double scale_factor = 1.0;
    bool dragging = false;
    bool destroyed = false;
    // Shown at least once: from then on the window has its native id, as a
    // toolkit window has once it was first mapped.
    bool shown_once = false;
    // Position and size requests whose configure job has not run yet.
    unsigned pending_configures = 0;
    // Every operation asked, in order ("show", "hide", "set_skip_taskbar(false)" ...).
    std::vector<std::string> operations;
};

class HeadlessWindowManager;

class HeadlessWindow final : public Window, public std::enable_shared_from_this<HeadlessWindow> {
public:
    HeadlessWindow(HeadlessWindowManager& manager, WindowOptions options, double scale_factor);

    const std::string& label() const override { return label_; }
    std::optional<NativeWindowId> native_id() const override;

    core::Status show() override;
    core::Status show_without_activating() override;
    core::Status hide() override;
    core::Status minimize() override;
    core::Status unminimize() override;
    core::Status toggle_maximize() override;
    core::Status set_focus() override;
    core::Status set_title(std::string title) override;
    core::Status set_icon(Icon icon) override;
    core::Status set_skip_taskbar(bool skip) override;
    core::Status set_always_on_top(bool on_top) override;
    core::Status raise_to_top() override;
    core::Status set_ignore_cursor_events(bool ignore) override;
    core::Status set_focusable(bool focusable) override;
    core::Status set_position(Position position) override;
    core::Status set_size(Size inner_size) override;
    core::Result<PhysicalPosition> outer_position() const override;
    core::Result<PhysicalPosition> inner_position() const override;
    core::Result<PhysicalSize> outer_size() const override;
    core::Result<PhysicalSize> inner_size() const override;
    core::Result<double> scale_factor() const override;
    core::Result<std::optional<Monitor>> current_monitor() const override;
    core::Result<bool> is_visible() const override;
    core::Result<bool> is_minimized() const override;
    core::Result<bool> is_maximized() const override;
    core::Result<bool> is_focused() const override;
    core::Result<bool> is_always_on_top() const override;
    core::Status start_dragging() override;
    core::Status close() override;
    core::Status destroy() override;

    // Test controls.
    WindowState state() const;
    // Makes the named operation (for example "show", "outer_position",
    // "scale_factor") fail with `text` until cleared with an empty text.
    void set_failure(std::string_view operation, std::string text);
    void set_scale_factor(double scale);
    // The user's own actions, without a request from the back end.
    void user_minimize();
    void user_move(PhysicalPosition to);
    // The page now shows `url` (the shell has let it go there).
    void show_page(std::string url);
    // The shell loads the window's own page again, at once ("load_page_again")
    // or after `delay` ("load_page_again_after(<ms>ms)", left to the test).
    void load_page_again(std::chrono::milliseconds delay);

private:
    friend class HeadlessWindowManager;
    // Runs `apply` under the lock unless the window is destroyed or the
    // operation is set to fail; logs the operation either way.
    core::Status act(const std::string& operation, const std::function<void(WindowState&)>& apply);
    core::Status check_readable(std::string_view operation) const;
    // Logs a geometry request now and applies it in a configure job on the main thread.
    core::Status request_geometry(const std::string& operation, std::function<void(WindowState&)> apply);

    HeadlessWindowManager& manager_;
    const std::string label_;
    const NativeWindowId id_;
    mutable std::mutex mutex_;
    WindowState state_;
    std::map<std::string, std::string, std::less<>> failures_;
};

class HeadlessWindowManager final : public WindowManager {
public:
    explicit HeadlessWindowManager(MainThread& main_thread);

    core::Result<WindowPtr> create_window(WindowOptions options) override;
    WindowPtr find_window(std::string_view label) const override;
    std::vector<std::string> window_labels() const override;
    core::Result<std::optional<Monitor>> primary_monitor() const override;
    core::Result<std::vector<Monitor>> available_monitors() const override;

    // Test controls.
    std::shared_ptr<HeadlessWindow> headless_window(std::string_view label) const;
    // Monitors, the first being the primary one (one 1920x1080 monitor at 0,0 by default).
    void set_monitors(std::vector<Monitor> monitors);
    // Empty text: readable again.
    void set_monitors_failure(std::string text);
    void set_create_failure(std::string text);
    // Scale factor of windows created from now on.
    void set_default_scale_factor(double scale);
    // Hooks of the shell: a close request (answers true when it was
    // prevented) and the end of a window.
    void set_hooks(std::function<bool(const std::string&)> close_requested,
                   std::function<void(const std::string&)> destroyed);
    // Labels of every window ever created, in creation order.
    std::vector<std::string> created_labels() const;

private:
    friend class HeadlessWindow;
    bool request_close(const std::string& label);
    void forget(const std::string& label);
    std::optional<Monitor> monitor_at(PhysicalPosition point) const;

    MainThread& main_thread_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<HeadlessWindow>> windows_;
    std::vector<std::string> created_;
    std::vector<Monitor> monitors_;
    std::string monitors_failure_;
    std::string create_failure_;
    double default_scale_ = 1.0;
    NativeWindowId next_id_ = 0x1000001;
    std::function<bool(const std::string&)> close_hook_;
    std::function<void(const std::string&)> destroyed_hook_;
};

}  // namespace lrpm::platform::headless
