/*
 * Keeps application windows as plain state in memory, so a test can read what was asked of each
 * one. An operation goes through act, which logs it, refuses it for a destroyed window or a
 * planned failure, and otherwise applies it under the window's lock; moves and resizes land later,
 * through the main thread's queue. Closing asks the manager's first hook, and unless that keeps
 * the window it is destroyed, dropped from the manager's list and reported to the second hook. The
 * manager calls both hooks with its own lock released, since they may call back into it.
 */
#include "platform/headless/windows.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/page_bridge.hpp"

namespace lrpm::platform::headless {
namespace {

// Rounds halves away from zero, so 2.5 gives 3 and -2.5 gives -3, and holds the result at the
// int32_t limits. The checks come before the cast because casting a double outside the range is
// undefined; NaN and infinities give 0.
int32_t to_i32(double v) {
    if (!std::isfinite(v)) return 0;
    v = std::round(v);
    if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(v);
}

// Zero, negative and non-finite values give 0, and 5e9 is held at 4294967295.
uint32_t to_u32(double v) {
    if (!std::isfinite(v) || v <= 0) return 0;
    v = std::round(v);
    if (v > std::numeric_limits<uint32_t>::max()) return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(v);
}

// A logical x of 10.5 at scale 1.5 is 15.75 and becomes 16. A physical position passes through
// untouched, whatever the scale.
PhysicalPosition to_physical(const Position& p, double scale) {
    if (const auto* logical = std::get_if<LogicalPosition>(&p))
        return {to_i32(logical->x * scale), to_i32(logical->y * scale)};
    return std::get<PhysicalPosition>(p);
}

// A logical 800 by 600 at scale 1.25 becomes 1000 by 750; a physical size ignores the scale.
PhysicalSize to_physical(const Size& s, double scale) {
    if (const auto* logical = std::get_if<LogicalSize>(&s))
        return {to_u32(logical->width * scale), to_u32(logical->height * scale)};
    return std::get<PhysicalSize>(s);
}

// Makes a log entry such as "set_skip_taskbar(true)". act cuts it at the parenthesis, so one
// planned failure covers both values.
std::string flag(std::string_view name, bool value) { return std::string(name) + (value ? "(true)" : "(false)"); }

}  // namespace

// Takes the next id from the manager, whose lock create_window holds during construction.
HeadlessWindow::HeadlessWindow(HeadlessWindowManager& manager, WindowOptions options, double scale_factor)
    : manager_(manager), label_(options.label), id_(manager.next_id_++) {
    state_.scale_factor = scale_factor;
    state_.title = options.title;
    state_.visible = options.visible;
    // Stays true after a later hide; native_id depends on it.
    state_.shown_once = options.visible;
    state_.focusable = options.focusable;
    // A window starts with the focus only if it is visible, asks for it and can take it.
    state_.focused = options.visible && options.focused && options.focusable;
    state_.skip_taskbar = options.skip_taskbar;
    state_.always_on_top = options.always_on_top;
    state_.inner_size = to_physical(Size{options.inner_size}, scale_factor);
    if (options.position) state_.outer_position = to_physical(*options.position, scale_factor);
    // This view points into options.url, so options may be moved only after home_url is built.
    // Leading slashes go and one is put back: "index.html" and "//index.html" both end in
    // "/index.html", and an empty url gives the origin with a bare slash. An external url is kept
    // as it stands.
    std::string_view page = options.url;
    while (!options.url_is_external && !page.empty() && page.front() == '/') page.remove_prefix(1);
    state_.home_url = options.url_is_external ? options.url : std::string(kAppPageOrigin) + "/" + std::string(page);
    state_.page_url = state_.home_url;
    state_.options = std::move(options);
}

// The shared path for operations. apply runs with mutex_ held, so it must work on the state it is
// given and not call the window's methods, which lock again.
core::Status HeadlessWindow::act(const std::string& operation, const std::function<void(WindowState&)>& apply) {
    std::lock_guard lock(mutex_);
    // Logged before the checks, so refused operations show up in the log as well.
    state_.operations.push_back(operation);
    if (state_.destroyed) return core::fail("window destroyed");
    // Without a parenthesis find gives npos and the whole text is the name; "set_focusable(false)"
    // is looked up as "set_focusable".
    const auto name = operation.substr(0, operation.find('('));
    if (auto it = failures_.find(name); it != failures_.end()) return core::fail(it->second);
    apply(state_);
    return {};
}

// The counterpart of act for reads: the caller already holds mutex_, and nothing is logged.
core::Status HeadlessWindow::check_readable(std::string_view operation) const {
    if (state_.destroyed) return core::fail("window destroyed");
    if (auto it = failures_.find(operation); it != failures_.end()) return core::fail(it->second);
    return {};
}

std::optional<NativeWindowId> HeadlessWindow::native_id() const {
    std::lock_guard lock(mutex_);
    // There is no id until the window has been shown once, nor after it is destroyed; hiding does
    // not take it away.
    if (state_.destroyed || !state_.shown_once) return std::nullopt;
    return id_;
}

core::Status HeadlessWindow::show() {
    // Mapping a window does not activate it: the focus stays where it is.
    return act("show", [](WindowState& s) { s.visible = s.shown_once = true; });
}
core::Status HeadlessWindow::show_without_activating() {
    return act("show_without_activating", [](WindowState& s) { s.visible = s.shown_once = true; });
}
core::Status HeadlessWindow::hide() {
    return act("hide", [](WindowState& s) {
        s.visible = false;
        s.focused = false;
    });
}
core::Status HeadlessWindow::minimize() {
    return act("minimize", [](WindowState& s) {
        // visible is left alone, so a minimized window still reads as visible.
        s.minimized = true;
        s.focused = false;
    });
}
core::Status HeadlessWindow::unminimize() {
    // The focus that minimize took is not given back; that needs set_focus.
    return act("unminimize", [](WindowState& s) { s.minimized = false; });
}
core::Status HeadlessWindow::toggle_maximize() {
    return act("toggle_maximize", [](WindowState& s) { s.maximized = !s.maximized; });
}
core::Status HeadlessWindow::set_focus() {
    return act("set_focus", [](WindowState& s) {
        // On a hidden or unfocusable window the call still succeeds but changes nothing.
        if (s.focusable && s.visible) s.focused = true;
    });
}
core::Status HeadlessWindow::set_title(std::string title) {
    return act("set_title", [&](WindowState& s) { s.title = std::move(title); });
}
core::Status HeadlessWindow::set_icon(Icon icon) {
    return act("set_icon", [&](WindowState& s) { s.icon = std::move(icon); });
}
core::Status HeadlessWindow::set_skip_taskbar(bool skip) {
    return act(flag("set_skip_taskbar", skip), [&](WindowState& s) { s.skip_taskbar = skip; });
}
core::Status HeadlessWindow::set_always_on_top(bool on_top) {
    return act(flag("set_always_on_top", on_top), [&](WindowState& s) { s.always_on_top = on_top; });
}
core::Status HeadlessWindow::raise_to_top() {
    // No state stands for stacking order, so only the log shows the call; it can still be refused.
    return act("raise_to_top", [](WindowState&) {});
}
core::Status HeadlessWindow::set_ignore_cursor_events(bool ignore) {
    return act(flag("set_ignore_cursor_events", ignore), [&](WindowState& s) { s.ignore_cursor_events = ignore; });
}
core::Status HeadlessWindow::set_focusable(bool focusable) {
    return act(flag("set_focusable", focusable), [&](WindowState& s) {
        s.focusable = focusable;
        // A window that can no longer take the focus must not go on holding it.
        if (!focusable) s.focused = false;
    });
}
core::Status HeadlessWindow::request_geometry(const std::string& operation, std::function<void(WindowState&)> apply) {
    // Counted inside act, so a destroyed window or a planned failure returns here with nothing
    // counted or queued. Until the queue runs, the getters still give the old geometry.
    if (auto asked = act(operation, [](WindowState& s) { ++s.pending_configures; }); !asked) return asked;
    // A weak pointer, so a queued change does not keep a dropped window alive.
    std::weak_ptr<HeadlessWindow> weak = weak_from_this();
    auto posted = manager_.main_thread_.post([weak, apply = std::move(apply)] {
        auto self = weak.lock();
        if (!self) return;
        std::lock_guard lock(self->mutex_);
        // The count goes down even for a destroyed window, whose geometry is then left as it was.
        if (self->state_.pending_configures > 0) --self->state_.pending_configures;
        if (!self->state_.destroyed) apply(self->state_);
    });
    // Nothing will land when the post is refused, so the count is taken back.
    if (!posted) {
        std::lock_guard lock(mutex_);
        if (state_.pending_configures > 0) --state_.pending_configures;
    }
    return posted;
}
core::Status HeadlessWindow::set_position(Position position) {
    // The scale is read when the change lands, not when it is asked: a logical 100 asked at scale
    // 1 lands at 200 if the scale became 2 meanwhile.
    return request_geometry("set_position",
                            [position](WindowState& s) { s.outer_position = to_physical(position, s.scale_factor); });
}
core::Status HeadlessWindow::set_size(Size inner_size) {
    return request_geometry("set_size",
                            [inner_size](WindowState& s) { s.inner_size = to_physical(inner_size, s.scale_factor); });
}

core::Result<PhysicalPosition> HeadlessWindow::outer_position() const {
    std::lock_guard lock(mutex_);
    if (auto st = check_readable("outer_position"); !st) return core::fail(st.error());
    return state_.outer_position;
}
core::Result<PhysicalPosition> HeadlessWindow::inner_position() const {
    std::lock_guard lock(mutex_);
    if (auto st = check_readable("inner_position"); !st) return core::fail(st.error());
    // These windows have no frame, so the inner and outer positions are the same point, and
    // outer_size likewise gives the inner size.
    return state_.outer_position;
}
core::Result<PhysicalSize> HeadlessWindow::outer_size() const {
    std::lock_guard lock(mutex_);
    if (auto st = check_readable("outer_size"); !st) return core::fail(st.error());
    return state_.inner_size;
}
core::Result<PhysicalSize> HeadlessWindow::inner_size() const {
    std::lock_guard lock(mutex_);
    if (auto st = check_readable("inner_size"); !st) return core::fail(st.error());
    return state_.inner_size;
}
core::Result<double> HeadlessWindow::scale_factor() const {
    std::lock_guard lock(mutex_);
    if (auto st = check_readable("scale_factor"); !st) return core::fail(st.error());
    return state_.scale_factor;
}
core::Result<std::optional<Monitor>> HeadlessWindow::current_monitor() const {
    // Taken under the window's lock and used after its release, so that lock is not held while
    // monitor_at takes the manager's.
    PhysicalPosition centre;
    {
        std::lock_guard lock(mutex_);
        if (auto st = check_readable("current_monitor"); !st) return core::fail(st.error());
        // Dividing by 2.0 keeps the half pixel for to_i32 to round: x 100 with width 801 gives
        // 500.5, so 501.
        centre = {to_i32(state_.outer_position.x + state_.inner_size.width / 2.0),
                  to_i32(state_.outer_position.y + state_.inner_size.height / 2.0)};
    }
    return manager_.monitor_at(centre);
}

// The method's own name doubles as the failure key, so set_failure("is_visible", ...) makes
// is_visible() fail.
#define LRPM_HEADLESS_READ_FLAG(method, field)                                     \
    core::Result<bool> HeadlessWindow::method() const {                            \
        std::lock_guard lock(mutex_);                                              \
        if (auto st = check_readable(#method); !st) return core::fail(st.error()); \
        return state_.field;                                                       \
    }
LRPM_HEADLESS_READ_FLAG(is_visible, visible)
LRPM_HEADLESS_READ_FLAG(is_minimized, minimized)
LRPM_HEADLESS_READ_FLAG(is_maximized, maximized)
LRPM_HEADLESS_READ_FLAG(is_focused, focused)
LRPM_HEADLESS_READ_FLAG(is_always_on_top, always_on_top)
#undef LRPM_HEADLESS_READ_FLAG

core::Status HeadlessWindow::start_dragging() {
    return act("start_dragging", [](WindowState& s) { s.dragging = true; });
}

core::Status HeadlessWindow::close() {
    // act has released the window's lock by the time the hook runs, so the handler can use this
    // window. The log shows "close", and then "destroy" if the window was not kept.
    if (auto st = act("close", [](WindowState&) {}); !st) return st;
    // Being kept open by the handler counts as success.
    if (manager_.request_close(label_)) return {};
    return destroy();
}

core::Status HeadlessWindow::destroy() {
    // A second call fails here, so the manager's destroyed hook is not run twice for one window.
    if (auto st = act("destroy", [](WindowState& s) { s.destroyed = true; }); !st) return st;
    // The manager may drop the last reference to this window, so no member may be touched after
    // this call.
    manager_.forget(label_);
    return {};
}

WindowState HeadlessWindow::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

void HeadlessWindow::set_failure(std::string_view operation, std::string text) {
    std::lock_guard lock(mutex_);
    // Empty text lifts the failure. The key is the bare operation name, without "(true)" or
    // "(false)".
    if (text.empty()) {
        if (auto it = failures_.find(operation); it != failures_.end()) failures_.erase(it);
    } else {
        failures_[std::string(operation)] = std::move(text);
    }
}

void HeadlessWindow::set_scale_factor(double scale) {
    std::lock_guard lock(mutex_);
    // The stored position and size are physical and stay as they are; the new scale counts for
    // logical values applied from now on.
    state_.scale_factor = scale;
}

// What a user does bypasses act: it is not logged, cannot be made to fail, and for user_move takes
// effect without the queue.
void HeadlessWindow::user_minimize() {
    std::lock_guard lock(mutex_);
    state_.minimized = true;
    state_.focused = false;
}

void HeadlessWindow::user_move(PhysicalPosition to) {
    std::lock_guard lock(mutex_);
    state_.outer_position = to;
}

void HeadlessWindow::show_page(std::string url) {
    std::lock_guard lock(mutex_);
    state_.page_url = std::move(url);
}

void HeadlessWindow::load_page_again(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    if (state_.destroyed) return;
    // No timer runs: a delay of 500 only adds "load_page_again_after(500ms)" to the log, and
    // page_url stays.
    if (delay.count() > 0) {
        state_.operations.push_back("load_page_again_after(" + std::to_string(delay.count()) + "ms)");
        return;
    }
    state_.operations.push_back("load_page_again");
    // Goes back to the home page, not to the page last shown.
    state_.page_url = state_.home_url;
}

HeadlessWindowManager::HeadlessWindowManager(MainThread& main_thread) : main_thread_(main_thread) {
    // The default is a single monitor at the origin with scale 1; set_monitors replaces it.
    monitors_.push_back(Monitor{std::string("headless-0"), {0, 0}, {1920, 1080}, 1.0});
}

core::Result<WindowPtr> HeadlessWindowManager::create_window(WindowOptions options) {
    if (!main_thread_.is_main_thread()) return core::fail("windows are created on the main thread");
    std::lock_guard lock(mutex_);
    // A planned failure comes before the label check, so it is reported even for a duplicate.
    if (!create_failure_.empty()) return core::fail(create_failure_);
    // Labels are unique among the windows held, which find_window and forget rely on. Once forget
    // has removed a window, its label can be used again.
    for (const auto& w : windows_)
        if (w->label() == options.label)
            return core::fail("a window with the label `" + options.label + "` already exists");
    auto window = std::make_shared<HeadlessWindow>(*this, std::move(options), default_scale_);
    windows_.push_back(window);
    // Kept after the window is gone, so created_labels lists a label again each time it is reused.
    created_.push_back(window->label());
    return WindowPtr(window);
}

WindowPtr HeadlessWindowManager::find_window(std::string_view label) const { return headless_window(label); }

std::shared_ptr<HeadlessWindow> HeadlessWindowManager::headless_window(std::string_view label) const {
    std::lock_guard lock(mutex_);
    for (const auto& w : windows_)
        if (w->label() == label) return w;
    return nullptr;
}

std::vector<std::string> HeadlessWindowManager::window_labels() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> labels;
    for (const auto& w : windows_) labels.push_back(w->label());
    return labels;
}

core::Result<std::optional<Monitor>> HeadlessWindowManager::primary_monitor() const {
    std::lock_guard lock(mutex_);
    if (!monitors_failure_.empty()) return core::fail(monitors_failure_);
    // An empty list is a success without a monitor, unlike the planned failure above. The first
    // entry is the primary one.
    if (monitors_.empty()) return std::optional<Monitor>();
    return std::optional<Monitor>(monitors_.front());
}

core::Result<std::vector<Monitor>> HeadlessWindowManager::available_monitors() const {
    std::lock_guard lock(mutex_);
    if (!monitors_failure_.empty()) return core::fail(monitors_failure_);
    return monitors_;
}

std::optional<Monitor> HeadlessWindowManager::monitor_at(PhysicalPosition point) const {
    std::lock_guard lock(mutex_);
    for (const auto& m : monitors_) {
        // Widened to 64 bits because position plus size can pass the int32_t limit. The right and
        // bottom edges are outside: a 1920 wide monitor at 0 holds x 1919 but not 1920. Where
        // monitors overlap, the first in the list wins.
        const int64_t right = int64_t(m.position.x) + m.size.width;
        const int64_t bottom = int64_t(m.position.y) + m.size.height;
        if (point.x >= m.position.x && point.x < right && point.y >= m.position.y && point.y < bottom) return m;
    }
    return std::nullopt;
}

void HeadlessWindowManager::set_monitors(std::vector<Monitor> monitors) {
    std::lock_guard lock(mutex_);
    monitors_ = std::move(monitors);
}
void HeadlessWindowManager::set_monitors_failure(std::string text) {
    std::lock_guard lock(mutex_);
    monitors_failure_ = std::move(text);
}
void HeadlessWindowManager::set_create_failure(std::string text) {
    std::lock_guard lock(mutex_);
    create_failure_ = std::move(text);
}
void HeadlessWindowManager::set_default_scale_factor(double scale) {
    std::lock_guard lock(mutex_);
    // Counts for windows created from now on; existing ones keep their scale.
    default_scale_ = scale;
}
// Both hooks change together under the lock; nullptr removes one.
void HeadlessWindowManager::set_hooks(std::function<bool(const std::string&)> close_requested,
                                      std::function<void(const std::string&)> destroyed) {
    std::lock_guard lock(mutex_);
    close_hook_ = std::move(close_requested);
    destroyed_hook_ = std::move(destroyed);
}
std::vector<std::string> HeadlessWindowManager::created_labels() const {
    std::lock_guard lock(mutex_);
    return created_;
}

bool HeadlessWindowManager::request_close(const std::string& label) {
    std::function<bool(const std::string&)> hook;
    {
        std::lock_guard lock(mutex_);
        // Copied so it can run after the lock is released, as the hook may look up windows here.
        hook = close_hook_;
    }
    // Without a hook nobody objects and the close goes ahead.
    return hook ? hook(label) : false;
}

void HeadlessWindowManager::forget(const std::string& label) {
    std::function<void(const std::string&)> hook;
    // destroy passes the window's own label_ by reference, so letting the window go earlier would
    // leave label dangling in the hook. It also keeps the window's destructor from running under
    // the lock.
    std::vector<std::shared_ptr<HeadlessWindow>> removed;  // kept alive until the hook has run
    {
        std::lock_guard lock(mutex_);
        // The stable form keeps the remaining windows in creation order, the order window_labels
        // gives.
        auto gone =
            std::stable_partition(windows_.begin(), windows_.end(), [&](const auto& w) { return w->label() != label; });
        removed.assign(gone, windows_.end());
        windows_.erase(gone, windows_.end());
        hook = destroyed_hook_;
    }
    // Runs after the removal, so the hook sees a list without this window and can tell whether it
    // was the last.
    if (hook) hook(label);
}

}  // namespace lrpm::platform::headless
