#include "plugins/overlay_visibility.hpp"
#include "plugins/testing/overlay_visibility.hpp"

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/poisonable.hpp"
#include "core/thread_name.hpp"
#include "plugins/focus_watcher.hpp"
#include "plugins/hidden_huds.hpp"
#include "plugins/plugin_map.hpp"
#include "plugins/settings_window.hpp"

namespace lrpm::plugins {
namespace {

using namespace std::chrono_literals;

// A second toggle this soon after the last one is a key bounce, not a wish.
constexpr auto kToggleDebounce = 280ms;

core::Poisonable<std::optional<core::MonoTime>>& last_overlay_toggle() {
    static core::Poisonable<std::optional<core::MonoTime>> last;
    return last;
}

std::string interactive_payload(bool interactive) { return nlohmann::json{{"interactive", interactive}}.dump(); }

std::mutex& threads_mutex() {
    static std::mutex mutex;
    return mutex;
}
OverlayThreads& installed_threads() {
    static OverlayThreads threads;
    return threads;
}

}  // namespace

void run_detached(std::function<void()> job, std::string_view thread_name) {
    std::function<void(std::function<void()>)> runner;
    {
        std::lock_guard lock(threads_mutex());
        runner = installed_threads().run_detached;
    }
    if (runner) {
        runner(std::move(job));
        return;
    }
    std::thread([job = std::move(job), name = std::string(thread_name)] {
        core::name_this_thread(name);
        job();
    }).detach();
}

void overlay_sleep(std::chrono::milliseconds duration) {
    std::function<void(std::chrono::milliseconds)> sleeper;
    {
        std::lock_guard lock(threads_mutex());
        sleeper = installed_threads().sleep;
    }
    if (sleeper) sleeper(duration);
    else std::this_thread::sleep_for(duration);
}

void set_overlay_threads_for_tests(OverlayThreads threads) {
    std::lock_guard lock(threads_mutex());
    installed_threads() = std::move(threads);
}

void apply_click_through(platform::Window& window, bool ignore) {
    (void)window.set_ignore_cursor_events(ignore);
    (void)window.set_focusable(true);
    // A locked window must never be activated by a click that falls through.
    if (ignore) (void)window.set_focusable(false);
}

void make_topmost(platform::Window& window) {
    (void)window.set_always_on_top(true);
    (void)window.raise_to_top();
}

void hide_plugin_window(platform::Window& window) { (void)window.hide(); }

void show_plugin_window(platform::Window& window) {
    if (overlays_hidden.load()) {
        hide_plugin_window(window);
        return;
    }
    // The map lock is released before the hidden-HUD lock is taken.
    const auto owner = plugin_window_identity(window.label());
    if (owner && is_hud_hidden(owner->folder_id)) {
        hide_plugin_window(window);
        return;
    }
    (void)window.show_without_activating();
    make_topmost(window);
}

platform::WindowPtr find_hud_window(platform::Shell& app, std::string_view id) {
    if (auto running = find_running_plugin(id)) return app.windows().find_window(running->plugin.windowLabel);
    // No running plugin has this id: a window left under its label may be
    // found, but not a window of a running plugin that merely has that label.
    const std::string label = hud_window_label(id);
    if (label_held_by_other(label, id)) return nullptr;
    return app.windows().find_window(label);
}

void apply_hud_visibility(platform::Shell& app, bool visible) {
    for (const auto& [label, identity] : plugin_windows()) {
        auto window = app.windows().find_window(label);
        if (!window) continue;
        if (identity.surface == PluginSurface::Settings) {
            if (visible && is_config_open(label) && !overlays_hidden.load()) (void)window->show();
            else hide_plugin_window(*window);
        } else if (visible) {
            show_plugin_window(*window);
            make_topmost(*window);
        } else {
            hide_plugin_window(*window);
        }
    }
    if (visible) reshow_open_settings_windows(app);
}

bool should_show_huds(platform::Shell& app) {
    (void)app;
    if (huds_interactive.load()) return true;
    return should_show_huds(probe_game_window());
}

bool should_show_huds(const std::optional<GameWindowInfo>& game_window) {
    if (huds_interactive.load()) return true;
    // Only a minimised window of a running game hides them, so the process
    // list, which reads every process of the system, is asked only then:
    // the focus watcher asks four times a second, mostly with no game window
    // or one in view.
    if (!game_window || !game_window->minimized) return true;
    return !is_game_running();
}

void set_huds_interactive(platform::Shell& app, bool interactive) {
    huds_interactive.exchange(interactive);
    for (const auto& [label, identity] : plugin_windows()) {
        auto window = app.windows().find_window(label);
        if (!window) continue;
        if (identity.surface == PluginSurface::Settings) {
            if (interactive && is_config_open(label)) apply_click_through(*window, false);
            else (void)window->hide();
        } else {
            apply_click_through(*window, !interactive);
            show_plugin_window(*window);
            app.events().emit_all("qz://hud-interactive", interactive_payload(interactive));
        }
    }
    if (!overlays_hidden.load()) apply_hud_visibility(app, true);
    app.events().emit_all("qz://hud-interactive", interactive_payload(interactive));
    if (interactive) {
        overlays_hidden.exchange(false);
        apply_hud_visibility(app, true);
    } else {
        clear_config_open();
        for (const auto& [label, identity] : plugin_windows())
            if (identity.surface == PluginSurface::Settings) destroy_settings_window(app, label);
    }
}

bool toggle_overlays(platform::Shell& app) {
    {
        auto last = last_overlay_toggle().lock();
        if (!last.poisoned()) {
            const auto now = core::clock().monotonic_now();
            if (*last && now - **last < kToggleDebounce) return overlays_hidden.load();
            *last = now;
        }
    }
    const bool hidden = !overlays_hidden.load();
    overlays_hidden.exchange(hidden);
    apply_hud_visibility(app, !hidden);
    core::log_info(std::string("overlays hidden=") + (hidden ? "true" : "false") +
                   " windows=" + std::to_string(plugin_window_labels().size()));
    return hidden;
}

void set_plugin_click_through(platform::Shell& app, const platform::PageCaller& caller, const std::string& id,
                              bool ignore) {
    platform::WindowPtr target;
    if (caller.window_label.starts_with(kPluginLabelPrefix)) target = app.windows().find_window(caller.window_label);
    else target = find_hud_window(app, id);
    if (!target) return;
    apply_click_through(*target, ignore && !huds_interactive.load());
    show_plugin_window(*target);
}

void set_all_plugin_click_through(platform::Shell& app, bool ignore) { set_huds_interactive(app, !ignore); }

bool toggle_plugin_overlays(platform::Shell& app) { return toggle_overlays(app); }

void reset_overlay_toggle_for_tests() {
    auto last = last_overlay_toggle().lock();
    *last = std::nullopt;
}

platform::WindowOptions overlay_window_options(std::string label, std::string url, std::string title,
                                               platform::LogicalSize size, platform::LogicalPosition position,
                                               std::string script) {
    platform::WindowOptions options;
    options.label = std::move(label);
    options.url = std::move(url);
    options.url_is_external = true;
    options.title = std::move(title);
    options.inner_size = size;
    options.position = position;
    options.resizable = false;
    options.decorations = false;
    options.transparent = true;
    options.background_color = platform::Rgba{0, 0, 0, 0};
    options.always_on_top = true;
    options.shadow = false;
    options.skip_taskbar = true;
    options.visible = false;
    options.focused = false;
    options.focusable = false;
    options.webview.transparent = true;
    options.webview.focused = false;
    options.webview.background_color = platform::Rgba{0, 0, 0, 0};
    options.webview.startup_scripts.push_back({std::move(script), /*top_level_only=*/true});
    return options;
}

}  // namespace lrpm::plugins
