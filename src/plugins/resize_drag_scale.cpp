/*
 * Fits, drags and scales plugin windows on behalf of the pages inside them. A resize finds its
 * target, optionally shifts it, bounds the size by the window's kind and applies it. An offset
 * drag needs its start call first: that stores the window's label and the pointer's grip in the
 * runtime's drag session, which each later move reads. A scale gesture runs as a detached job that
 * polls the mouse and sends factors to the page; a per-window claim in the runtime keeps it to one
 * job per window.
 */
#include "plugins/resize_drag_scale.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "core/page_events.hpp"
#include "core/poisonable.hpp"
#include "plugins/layouts.hpp"
#include "plugins/overlay_visibility.hpp"
#include "plugins/plugin_map.hpp"
#include "plugins/runtime.hpp"
#include "plugins/settings_window.hpp"
#include "plugins/enable.hpp"

namespace lrpm::plugins {
namespace {

using namespace std::chrono_literals;

// The lock lasts as long as the returned guard, so callers keep it in a temporary or a small block
// and do window work outside it.
core::Poisonable<std::optional<DragSession>>::Guard lock_drag_session(Runtime& runtime) {
    auto guard = runtime.drag_session.lock();
    if (guard.poisoned()) throw std::runtime_error("drag session");
    return guard;
}

double scale_or_one(const platform::Window& window) {
    auto scale = window.scale_factor();
    return scale ? *scale : 1.0;
}

// Nearest whole number, halves away from zero, within the 32-bit range; a
// value that is not a number counts as 0.
int32_t whole_pixels(double v) {
    // NaN must go first: it fails both range comparisons below and would reach the cast, which is
    // undefined for it.
    if (std::isnan(v)) return 0;
    v = std::round(v);
    // The limits are compared while the value is still a double, because casting an out-of-range
    // double to int32_t is undefined.
    if (v <= std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    if (v >= std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(v);
}

// Saturates a 64-bit sum or difference of pixel positions instead of letting it wrap to the
// opposite side of the desktop.
int32_t clamp_i32(int64_t v) {
    return static_cast<int32_t>(
        std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

void take_the_mouse(platform::Window& window) {
    (void)window.set_ignore_cursor_events(false);
    apply_click_through(window, false);
}

void send_scale_end(platform::Shell& app, const ScaleGesture& gesture) {
    emit_to_own_window(app, *gesture.window, core::page_events::kPluginScaleEnd,
                       core::page_events::plugin_scale_end(gesture.folder_id, gesture.part));
}

// A window's claim on its one scale gesture, held by the gesture's job for
// as long as the job exists, run or not. A page may call the start command
// as often as it likes.
class ScalingClaim {
public:
    // Inserting and testing happen in one step under the mutex, so of two simultaneous calls for a
    // label just one gets a claim and the other gets null. The claim is shared because a job that
    // captures it may be copied; the label is freed with the last copy.
    static std::shared_ptr<ScalingClaim> take(Runtime::ScalingWindows& windows, const std::string& label) {
        std::lock_guard lock(windows.mutex);
        if (!windows.labels.insert(label).second) return nullptr;
        return std::shared_ptr<ScalingClaim>(new ScalingClaim(windows, label));
    }
    ~ScalingClaim() {
        std::lock_guard lock(windows_.mutex);
        windows_.labels.erase(label_);
    }
    ScalingClaim(const ScalingClaim&) = delete;
    ScalingClaim& operator=(const ScalingClaim&) = delete;

private:
    // Keeps a reference to the runtime's set, so the runtime must outlive the claim.
    ScalingClaim(Runtime::ScalingWindows& windows, std::string label) : windows_(windows), label_(std::move(label)) {}
    Runtime::ScalingWindows& windows_;
    std::string label_;
};

}  // namespace

core::Status resize_overlay_window(Runtime& runtime, platform::Shell& app, const platform::PageCaller& caller,
                                   const std::string& id, double width, double height, std::optional<double> shift_x,
                                   std::optional<double> shift_y) {
    platform::WindowPtr target;
    // A caller label with the plugin prefix wins over `id`; the HUD lookup also serves when that
    // window is no longer found.
    if (caller.window_label.starts_with(kPluginLabelPrefix)) target = app.windows().find_window(caller.window_label);
    if (!target) target = find_hud_window(runtime, app, id);
    if (!target) return {};

    const double sx = shift_x.value_or(0);
    const double sy = shift_y.value_or(0);
    // The shift is subtracted, so a positive one moves the window left or up. Once either axis
    // exceeds half a pixel, both are applied.
    if (std::abs(sx) > 0.5 || std::abs(sy) > 0.5) {
        if (auto position = target->outer_position()) {
            const double scale = scale_or_one(*target);
            // Shifts are logical and positions physical: a shift of 10 at scale 1.5 moves the
            // window 15 pixels. The 64-bit type keeps the subtraction below from overflowing
            // before it is clamped.
            const int64_t dx = whole_pixels(sx * scale);
            const int64_t dy = whole_pixels(sy * scale);
            (void)target->set_position(
                platform::PhysicalPosition{clamp_i32(position->x - dx), clamp_i32(position->y - dy)});
        }
    }

    // The records decide the kind, not the label's shape. A part asking for 20 by 20 gets 80 by
    // 32, while other windows may shrink to 1 by 1.
    const auto identity = plugin_window_identity(runtime, target->label());
    const bool part = identity && identity->surface == PluginSurface::Part;
    const double min_width = part ? kMinPartWidth : 1;
    const double min_height = part ? kMinPartHeight : 1;
    const double w = std::clamp(width, min_width, kMaxOverlayWidth);
    const double h = std::clamp(height, min_height, kMaxOverlayHeight);
    // Must come before set_size: it compares the window's present place and size with the spot
    // beside the HUD, and after the resize that comparison would use the wrong size.
    if (identity && identity->surface == PluginSurface::Settings)
        keep_settings_window_beside_hud(runtime, app, *target, identity->folder_id, {w, h});
    return target->set_size(platform::LogicalSize{w, h});
}

core::Status start_plugin_window_drag(Runtime& runtime, platform::Shell& app, const platform::PageCaller& caller,
                                      const std::optional<std::string>& id, std::optional<double> screen_x,
                                      std::optional<double> screen_y) {
    auto window = find_plugin_window(runtime, app, caller, id);
    if (!window) return core::fail(window.error());
    take_the_mouse(**window);
    if (screen_x && screen_y) {
        // The stored offset is the pointer minus the window's corner, in logical pixels. With the
        // pointer at 500 and the window at physical 600 on scale 1.5, the corner is at 400 and the
        // offset is 100. A new start replaces any earlier session.
        const double scale = scale_or_one(**window);
        auto position = (*window)->outer_position();
        if (!position) return core::fail(position.error());
        *lock_drag_session(runtime) =
            DragSession{(*window)->label(), *screen_x - position->x / scale, *screen_y - position->y / scale};
        return {};
    }
    // Positions reached by the system's own move are not queued for saving.
    return (*window)->start_dragging();
}

core::Status move_plugin_window_drag(Runtime& runtime, platform::Shell& app, const platform::PageCaller& caller,
                                     const std::optional<std::string>& id, double screen_x, double screen_y) {
    auto window = find_plugin_window(runtime, app, caller, id);
    if (!window) return core::fail(window.error());
    double offset_x = 0, offset_y = 0;
    {
        // The offsets are copied out so that the lock is released before the window moves and the
        // layout routines take locks of their own.
        auto session = lock_drag_session(runtime);
        // A move without a session, or for a window other than the session's, succeeds without
        // doing anything.
        if (!session->has_value() || (*session)->window_label != (*window)->label()) return {};
        offset_x = (*session)->offset_x;
        offset_y = (*session)->offset_y;
    }
    // Undoes the offset from the start call: with offset 100, a pointer now at 650 puts the corner
    // at 550.
    const platform::Position to = platform::LogicalPosition{screen_x - offset_x, screen_y - offset_y};
    if (auto moved = (*window)->set_position(to); !moved) return moved;
    // Settings windows have no layout key, so dragging one works but its place is not queued.
    if (auto key = layout_key_for_label(runtime, (*window)->label()))
        queue_window_layout_at(runtime, *key, **window, to);
    return {};
}

core::Status start_plugin_window_scale(Runtime& runtime, platform::Shell& app, const platform::PageCaller& caller,
                                       const std::optional<std::string>& id, double start_scale) {
    auto found = find_plugin_window(runtime, app, caller, id);
    if (!found) return core::fail(found.error());
    platform::WindowPtr window = *found;
    take_the_mouse(*window);

    ScaleGesture gesture;
    gesture.window = window;
    gesture.dpi = scale_or_one(*window);
    // Which plugin and part the window is, from the runtime's records.
    const auto identity = plugin_window_identity(runtime, window->label());
    // For a settings window or one without a record, the events carry the caller's `id` instead,
    // or an empty folder id when none was given.
    if (identity && identity->surface != PluginSurface::Settings) {
        gesture.folder_id = identity->folder_id;
        if (identity->surface == PluginSurface::Part) gesture.part = identity->part;
    } else if (id && !id->empty()) {
        gesture.folder_id = *id;
    }
    // The same range as scale_for_pointer, so the gesture starts from a factor it could itself
    // produce.
    gesture.start_scale = std::clamp(start_scale, 0.5, 2.5);

    // A gesture already follows the button for this window: it goes on and
    // this call starts nothing more.
    auto claim = ScalingClaim::take(runtime.scaling_windows, window->label());
    if (!claim) return {};
    try {
        // The job owns the claim, so the window is freed when the job is destroyed, whether it ran
        // to the end or its thread could not start. `runtime` and `app` are captured by reference
        // and must stay alive while it runs.
        run_detached(runtime, [&runtime, &app, gesture = std::move(gesture), claim = std::move(claim)] {
            scale_drag_loop(runtime, app, gesture);
        });
    } catch (const std::system_error& error) {
        return core::fail(std::string("scale gesture could not start: ") + error.what());
    }
    return {};
}

// Right and down enlarge, left and up shrink. From 1.0, a travel of 60 and 40 pixels at dpi 1 adds
// 100 / 200 and gives 1.5; at dpi 2 it gives 1.25. Adding as doubles avoids integer overflow, and
// the floor of 0.5 on dpi prevents a division by zero.
double scale_for_pointer(double start_scale, int32_t dx, int32_t dy, double dpi) {
    const double travel = static_cast<double>(dx) + static_cast<double>(dy);
    return std::clamp(start_scale + travel / (std::max(dpi, 0.5) * 200.0), 0.5, 2.5);
}

void scale_drag_loop(Runtime& runtime, platform::Shell& app, const ScaleGesture& gesture) {
    const auto wait = [&runtime](std::chrono::milliseconds d) { overlay_sleep(runtime, d); };
    platform::Desktop& desktop = app.desktop();
    auto start = desktop.cursor_position();
    if (!start) return;

    bool pressed = false;
    // Waits up to about 400 ms for the button to read as down, since the page's request and the
    // polled button state need not agree at once.
    for (int check = 0; check < 40; ++check) {
        if (desktop.left_button_down()) {
            pressed = true;
            break;
        }
        wait(10ms);
    }
    if (!pressed) {
        // The page gets its end event even though no scale was sent.
        send_scale_end(app, gesture);
        return;
    }
    while (desktop.left_button_down()) {
        // An unreadable pointer ends the gesture like a release, so the end event below is still
        // sent.
        auto cursor = desktop.cursor_position();
        if (!cursor) break;
        // Travel is measured from the starting point, not from the previous step, so rounding does
        // not build up and returning the pointer restores the start scale.
        const int64_t dx = int64_t{cursor->x} - start->x;
        const int64_t dy = int64_t{cursor->y} - start->y;
        const double scale = scale_for_pointer(gesture.start_scale, clamp_i32(dx), clamp_i32(dy), gesture.dpi);
        emit_to_own_window(app, *gesture.window, core::page_events::kPluginScale,
                           core::page_events::plugin_scale(scale, gesture.folder_id, gesture.part));
        // Roughly sixty steps a second; a factor is sent on each one, even when the pointer has
        // not moved.
        wait(16ms);
    }
    send_scale_end(app, gesture);
}

}  // namespace lrpm::plugins
