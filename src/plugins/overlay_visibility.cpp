/*
 * Decides which plugin windows are shown and which let clicks fall through, from the runtime flags
 * overlays_hidden and huds_interactive, the hidden HUDs and the settings windows marked open. The
 * loops walk the plugin windows by label and skip labels for which the shell has no window. HUD
 * and part windows are shown through show_plugin_window, which hides them instead when the global
 * flag or their owner's hidden state says so. A flag must therefore be changed before visibility
 * is applied, since the helpers read it again.
 */
#include "plugins/overlay_visibility.hpp"

#include <chrono>
#include <optional>
#include <thread>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/page_events.hpp"
#include "core/poisonable.hpp"
#include "core/thread_name.hpp"
#include "plugins/focus_watcher.hpp"
#include "plugins/hidden_huds.hpp"
#include "plugins/plugin_map.hpp"
#include "plugins/runtime.hpp"
#include "plugins/settings_window.hpp"

namespace lrpm::plugins {
namespace {

using namespace std::chrono_literals;

// A second toggle this soon after the last one is a key bounce, not a wish.
constexpr auto kToggleDebounce = 280ms;

}  // namespace

// A seam, when set, takes the job in place of a thread.
void run_detached(Runtime& runtime, std::function<void()> job, std::string_view thread_name) {
    if (runtime.seams.run_detached) {
        runtime.seams.run_detached(std::move(job));
        return;
    }
    // The captured pointer keeps a shared runtime alive until the job ends, as nobody joins the
    // thread. The name is copied because the view may not outlive the call. An exception leaving
    // the job would end the process.
    std::thread([keep = runtime.weak_from_this().lock(), job = std::move(job), name = std::string(thread_name)] {
        core::name_this_thread(name);
        job();
    }).detach();
}

void overlay_sleep(Runtime& runtime, std::chrono::milliseconds duration) {
    if (runtime.seams.sleep) runtime.seams.sleep(duration);
    else std::this_thread::sleep_for(duration);
}

// Both paths make the window focusable first; only the locked one ends with it not focusable.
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

void show_plugin_window(Runtime& runtime, platform::Window& window) {
    // The global flag outranks the rest, so a call to show a window while overlays are hidden
    // actively hides it.
    if (runtime.overlays_hidden.load()) {
        hide_plugin_window(window);
        return;
    }
    // The map lock is released before the hidden-HUD lock is taken.
    const auto owner = plugin_window_identity(runtime, window.label());
    // A window without a known owner skips this test and is shown.
    if (owner && is_hud_hidden(runtime, owner->folder_id)) {
        hide_plugin_window(window);
        return;
    }
    (void)window.show_without_activating();
    make_topmost(window);
}

platform::WindowPtr find_hud_window(Runtime& runtime, platform::Shell& app, std::string_view id) {
    // A running plugin's own label is used, which need not be the one derived from its id.
    if (auto running = find_running_plugin(runtime, id)) return app.windows().find_window(running->plugin.windowLabel);
    // No running plugin has this id: a window left under its label may be
    // found, but not a window of a running plugin that merely has that label.
    const std::string label = hud_window_label(id);
    if (label_held_by_other(runtime, label, id)) return nullptr;
    return app.windows().find_window(label);
}

void apply_hud_visibility(Runtime& runtime, platform::Shell& app, bool visible) {
    for (const auto& [label, identity] : plugin_windows(runtime)) {
        auto window = app.windows().find_window(label);
        if (!window) continue;
        if (identity.surface == PluginSurface::Settings) {
            // A settings window needs all three: a request to show, its open mark, and overlays
            // not hidden. Otherwise it is hidden, even when HUDs are being shown.
            if (visible && is_config_open(runtime, label) && !runtime.overlays_hidden.load()) (void)window->show();
            else hide_plugin_window(*window);
        } else if (visible) {
            show_plugin_window(runtime, *window);
            make_topmost(*window);
        } else {
            hide_plugin_window(*window);
        }
    }
    // Comes after the loop, in which the HUDs being shown were raised to the top.
    if (visible) reshow_open_settings_windows(runtime, app);
}

// Tests the flag before probing, so unlocked HUDs cost no game window lookup.
bool should_show_huds(Runtime& runtime) {
    if (runtime.huds_interactive.load()) return true;
    return should_show_huds(runtime, probe_game_window(runtime));
}

bool should_show_huds(Runtime& runtime, const std::optional<GameWindowInfo>& game_window) {
    if (runtime.huds_interactive.load()) return true;
    // Only a minimised window of a running game hides them, so the process
    // list, which reads every process of the system, is asked only then:
    // the focus watcher asks four times a second, mostly with no game window
    // or one in view.
    if (!game_window || !game_window->minimized) return true;
    // Reached only with a minimised game window: HUDs stay if the game is not running and hide if
    // it is.
    return !is_game_running(runtime);
}

void set_huds_interactive(Runtime& runtime, platform::Shell& app, bool interactive) {
    // Set before the windows are touched, so that other readers such as should_show_huds already
    // see the new mode.
    runtime.huds_interactive.exchange(interactive);
    for (const auto& [label, identity] : plugin_windows(runtime)) {
        auto window = app.windows().find_window(label);
        if (!window) continue;
        if (identity.surface == PluginSurface::Settings) {
            if (interactive && is_config_open(runtime, label)) apply_click_through(*window, false);
            else (void)window->hide();
        } else {
            // Unlocked HUDs take clicks and locked ones let them through, hence the negation.
            apply_click_through(*window, !interactive);
            show_plugin_window(runtime, *window);
            app.events().emit_all(core::page_events::kHudInteractive, core::page_events::hud_interactive(interactive));
        }
    }
    // Locking does not lift a global hide: with overlays_hidden set this pass is skipped, and the
    // loop above has left the HUDs hidden.
    if (!runtime.overlays_hidden.load()) apply_hud_visibility(runtime, app, true);
    app.events().emit_all(core::page_events::kHudInteractive, core::page_events::hud_interactive(interactive));
    if (interactive) {
        // Unlocking does lift it. The flag must fall before the next call, or show_plugin_window
        // would hide every HUD again.
        runtime.overlays_hidden.exchange(false);
        apply_hud_visibility(runtime, app, true);
    } else {
        // The open marks go first, so a visibility pass running before the windows are destroyed
        // does not show them again.
        clear_config_open(runtime);
        for (const auto& [label, identity] : plugin_windows(runtime))
            if (identity.surface == PluginSurface::Settings) destroy_settings_window(runtime, app, label);
    }
}

bool toggle_overlays(Runtime& runtime, platform::Shell& app) {
    {
        auto last = runtime.last_overlay_toggle.lock();
        // With a poisoned lock the debounce is skipped, but the toggle still works.
        if (!last.poisoned()) {
            const auto now = core::clock().monotonic_now();
            // A bounce returns the present state and leaves the stored time alone. After a toggle
            // at 0 ms, one at 100 ms is ignored and one at 300 ms counts, since the gap is
            // measured from 0.
            if (*last && now - **last < kToggleDebounce) return runtime.overlays_hidden.load();
            *last = now;
        }
    }
    const bool hidden = !runtime.overlays_hidden.load();
    runtime.overlays_hidden.exchange(hidden);
    apply_hud_visibility(runtime, app, !hidden);
    core::log_info(std::string("overlays hidden=") + (hidden ? "true" : "false") +
                   " windows=" + std::to_string(plugin_window_labels(runtime).size()));
    return hidden;
}

void set_plugin_click_through(Runtime& runtime, platform::Shell& app, const platform::PageCaller& caller,
                              const std::string& id, bool ignore) {
    platform::WindowPtr target;
    // A call from a plugin window acts on that window whatever `id` says; other callers name the
    // plugin by `id`.
    if (caller.window_label.starts_with(kPluginLabelPrefix)) target = app.windows().find_window(caller.window_label);
    else target = find_hud_window(runtime, app, id);
    if (!target) return;
    // While HUDs are unlocked a request to ignore clicks has no effect, so the window stays
    // usable.
    apply_click_through(*target, ignore && !runtime.huds_interactive.load());
    // May hide the window instead, if overlays or this plugin's HUD are hidden.
    show_plugin_window(runtime, *target);
}

void set_all_plugin_click_through(Runtime& runtime, platform::Shell& app, bool ignore) {
    // Letting clicks through everywhere is the same as locking the HUDs, so this also closes
    // settings windows when `ignore` is true.
    set_huds_interactive(runtime, app, !ignore);
}

bool toggle_plugin_overlays(Runtime& runtime, platform::Shell& app) { return toggle_overlays(runtime, app); }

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
    // Created hidden and without focus, so the window can be sized and placed before it is first
    // shown.
    options.visible = false;
    options.focused = false;
    options.focusable = false;
    // Window and web view each have their own background, and both must be transparent for the
    // desktop to show through the page.
    options.webview.transparent = true;
    options.webview.focused = false;
    options.webview.background_color = platform::Rgba{0, 0, 0, 0};
    options.webview.startup_scripts.push_back({std::move(script), /*top_level_only=*/true});
    return options;
}

}  // namespace lrpm::plugins
