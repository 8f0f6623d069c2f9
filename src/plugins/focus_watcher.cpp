#include "plugins/focus_watcher.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_set>
#include <vector>

#include "core/log.hpp"
#include "desktop/game_launch.hpp"
#include "core/poisonable.hpp"
#include "plugins/layouts.hpp"
#include "plugins/overlay_visibility.hpp"
#include "plugins/plugin_map.hpp"
#include "plugins/runtime.hpp"
#include "plugins/settings_window.hpp"

namespace lrpm::plugins {
namespace {

using namespace std::chrono_literals;

constexpr auto kPassInterval = 250ms;

bool stop_requested(Runtime& runtime) {
    std::lock_guard lock(runtime.watcher.mutex);
    return runtime.watcher.stop;
}

core::Poisonable<std::optional<GameWindowInfo>>::Guard lock_last_game(Runtime& runtime) {
    auto guard = runtime.last_game_window.lock();
    if (guard.poisoned()) throw std::runtime_error("last game");
    return guard;
}

// Whether a window that is none of the plugins' own stands above an overlay
// in `order` (topmost first). The plugins' windows among themselves (a part
// over its HUD, a settings window over both) cover nothing. An overlay
// missing from the order (hidden, or not mapped yet) is covered by nothing.
bool overlay_covered(const std::vector<platform::NativeWindowId>& order,
                     const std::unordered_set<platform::NativeWindowId>& overlays,
                     const std::unordered_set<platform::NativeWindowId>& plugin_window_ids) {
    bool foreign_above = false;
    for (const platform::NativeWindowId id : order) {
        if (overlays.contains(id)) {
            if (foreign_above) return true;
        } else if (!plugin_window_ids.contains(id)) {
            foreign_above = true;
        }
    }
    return false;
}

// Every overlay window (not settings windows) back to the top of the
// always-on-top band when another window stands above one of them; nothing
// is shown here. Each raise makes the window manager restack and the
// toolkit take in its answer, four times a second, so a pass with nothing
// above the overlays asks nothing of the window manager. When the stacking
// order cannot be read, the overlays are raised as if covered.
void raise_overlay_windows(Runtime& runtime, platform::Shell& app) {
    std::vector<platform::WindowPtr> overlays;
    std::unordered_set<platform::NativeWindowId> overlay_ids, plugin_ids;
    for (const auto& [label, identity] : plugin_windows(runtime)) {
        auto window = app.windows().find_window(label);
        if (!window) continue;
        const auto id = window->native_id();
        if (id) plugin_ids.insert(*id);
        if (identity.surface == PluginSurface::Settings) continue;
        if (id) overlay_ids.insert(*id);
        overlays.push_back(std::move(window));
    }
    if (overlays.empty()) return;
    const auto order = app.desktop().stacking_order();
    if (order && !overlay_covered(*order, overlay_ids, plugin_ids)) return;
    for (const auto& window : overlays) make_topmost(*window);
}

void focus_watcher_loop(Runtime& runtime, platform::Shell& app) {
    FocusWatcherState state;
    while (!stop_requested(runtime)) {
        focus_watcher_pass(runtime, app, state);
        overlay_sleep(runtime, kPassInterval);
    }
}

}  // namespace

void install_game_probe(Runtime& runtime, GameProbe probe) {
    std::lock_guard lock(runtime.game_probe_mutex);
    runtime.game_probe = std::move(probe);
}

std::optional<GameWindowInfo> probe_game_window(Runtime& runtime) {
    std::function<std::optional<GameWindowInfo>()> probe;
    {
        std::lock_guard lock(runtime.game_probe_mutex);
        probe = runtime.game_probe.probe_game_window;
    }
    return probe ? probe() : std::nullopt;
}

bool is_game_running(Runtime& runtime) {
    std::function<bool()> check;
    {
        std::lock_guard lock(runtime.game_probe_mutex);
        check = runtime.game_probe.is_game_running;
    }
    return check ? check() : desktop::is_game_running();
}

void start_focus_watcher(Runtime& runtime, platform::Shell& app) {
    {
        auto started = runtime.focus_watcher_started.lock();
        if (started.poisoned()) throw std::runtime_error("focus watcher");
        if (*started) return;
        *started = true;
    }
    {
        std::lock_guard lock(runtime.watcher.mutex);
        runtime.watcher.stop = false;
        runtime.watcher.running = true;
    }
    run_detached(
        runtime,
        [&runtime, &app] {
            // A fatal error ends this thread only; the watcher is not started again.
            try {
                focus_watcher_loop(runtime, app);
            } catch (const std::exception& e) {
                core::log_error(std::string("panic: ") + e.what());
            } catch (...) {
                core::log_error("panic: focus watcher");
            }
            std::lock_guard lock(runtime.watcher.mutex);
            runtime.watcher.running = false;
            runtime.watcher.changed.notify_all();
        },
        "focus-watcher");
}

void stop_focus_watcher(Runtime& runtime) {
    Runtime::WatcherRun& run = runtime.watcher;
    std::unique_lock lock(run.mutex);
    if (!run.running) return;
    run.stop = true;
    // The watcher sees the request after its pass and pause, a quarter of a
    // second; a pass stuck in the window system is not waited for without end.
    if (!run.changed.wait_for(lock, 5s, [&] { return !run.running; })) {
        core::log_warn("focus watcher did not end with the shell");
        return;
    }
    lock.unlock();
    auto started = runtime.focus_watcher_started.lock();
    if (!started.poisoned()) *started = false;
}

void focus_watcher_pass(Runtime& runtime, platform::Shell& app, FocusWatcherState& state) {
    const auto game_window = follow_game_window(runtime, app);
    flush_pending_layouts(runtime);
    const bool show = should_show_huds(runtime, game_window);
    const bool hidden = runtime.overlays_hidden.load();
    if (show && !hidden) {
        if (!state.shown) {
            apply_hud_visibility(runtime, app, true);
        } else {
            raise_overlay_windows(runtime, app);
            reshow_open_settings_windows(runtime, app);
        }
        state.shown = true;
    } else if (state.shown) {
        apply_hud_visibility(runtime, app, false);
        state.shown = false;
    }
}

std::optional<GameWindowInfo> follow_game_window(Runtime& runtime, platform::Shell& app) {
    const auto info = probe_game_window(runtime);
    if (!info) {
        *lock_last_game(runtime) = std::nullopt;
        return info;
    }
    std::optional<GameWindowInfo> previous;
    {
        auto last = lock_last_game(runtime);
        previous = *last;
        *last = info;
    }
    if (!previous || (info->x == previous->x && info->y == previous->y)) return info;

    const int64_t dx = int64_t{info->x} - previous->x;
    const int64_t dy = int64_t{info->y} - previous->y;
    const int64_t left = previous->x;
    const int64_t top = previous->y;
    const int64_t right = left + previous->width;
    const int64_t bottom = top + previous->height;

    for (const auto& [label, identity] : plugin_windows(runtime)) {
        if (identity.surface == PluginSurface::Settings) continue;
        auto window = app.windows().find_window(label);
        if (!window) continue;
        auto position = window->outer_position();
        auto size = window->outer_size();
        if (!position || !size) continue;
        const int64_t px = position->x;
        const int64_t py = position->y;
        const int64_t w = size->width;
        const int64_t h = size->height;
        // Touching edges do not count as overlapping.
        if (!(py < bottom && px < right && left < px + w && top < py + h)) continue;
        const auto to_i32 = [](int64_t v) {
            return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
        };
        const platform::Position to = platform::PhysicalPosition{to_i32(px + dx), to_i32(py + dy)};
        (void)window->set_position(to);
        if (auto key = layout_key_for_label(runtime, label)) queue_window_layout_at(runtime, *key, *window, to);
    }
    return info;
}

void reshow_open_settings_windows(Runtime& runtime, platform::Shell& app) {
    for (const auto& [label, identity] : plugin_windows(runtime)) {
        if (identity.surface != PluginSurface::Settings || !is_config_open(runtime, label)) continue;
        auto window = app.windows().find_window(label);
        if (!window) continue;
        apply_click_through(*window, false);
        (void)window->show();
        make_topmost(*window);
    }
}

}  // namespace lrpm::plugins
