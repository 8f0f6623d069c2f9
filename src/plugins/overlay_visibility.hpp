#pragma once
// The window operations through which the plugin runtime locks, unlocks,
// shows, hides and raises plugin windows, and the runtime's two overlay
// switches (Runtime::huds_interactive, Runtime::overlays_hidden) they follow.
//
// Window kinds come from the running plugins' records (plugin_windows,
// plugin_window_identity): a plugin's settings window, or one of its overlay
// windows (HUD and parts). Errors of window requests are ignored everywhere here.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/page_bridge.hpp"
#include "platform/shell.hpp"
#include "platform/window.hpp"
#include "plugins/focus_watcher.hpp"

namespace lrpm::plugins {

class Runtime;

// Locked (ignore true): mouse input falls through and the window is never
// activated; unlocked: it takes the mouse and may be activated.
void apply_click_through(platform::Window& window, bool ignore);
// Always on top, raised to the top of that band without activating.
void make_topmost(platform::Window& window);
void hide_plugin_window(platform::Window& window);
// Shows without activating and raises, unless the overlays are hidden or the
// window's plugin has its HUD hidden: then it hides the window instead.
void show_plugin_window(Runtime& runtime, platform::Window& window);

// The HUD window of a plugin id (folder id, manifest id or HUD label), or nullptr.
platform::WindowPtr find_hud_window(Runtime& runtime, platform::Shell& app, std::string_view id);

// Shows (visible true) or hides every window of every running plugin; an
// open settings window is shown only while overlays are not hidden.
void apply_hud_visibility(Runtime& runtime, platform::Shell& app, bool visible);
// False only when the HUDs are locked, the game runs and its window is minimised.
bool should_show_huds(Runtime& runtime);
// The same, for the game window the caller has just probed (none: no window).
bool should_show_huds(Runtime& runtime, const std::optional<GameWindowInfo>& game_window);
// Locks or unlocks every overlay; locking closes every settings window,
// unlocking clears `overlays_hidden`. Sends qz://hud-interactive.
void set_huds_interactive(Runtime& runtime, platform::Shell& app, bool interactive);
// Flips `overlays_hidden` (at most once per 280 ms) and applies it; answers
// the value now in force.
bool toggle_overlays(Runtime& runtime, platform::Shell& app);

// Command bodies.
// The calling plugin window itself, else the HUD window of `id`; while the
// HUDs are unlocked a plugin cannot make itself click-through.
void set_plugin_click_through(Runtime& runtime, platform::Shell& app, const platform::PageCaller& caller,
                              const std::string& id, bool ignore);
void set_all_plugin_click_through(Runtime& runtime, platform::Shell& app, bool ignore);
bool toggle_plugin_overlays(Runtime& runtime, platform::Shell& app);

// Short-lived threads of the overlay code (jobs handed to the main thread,
// late re-shows, scale gestures, the focus watcher) and their waits. Each
// job runs on a new detached thread, named `thread_name`, unless the runtime
// was made with a runner of its own (RuntimeSeams).
void run_detached(Runtime& runtime, std::function<void()> job, std::string_view thread_name = "plugin-job");
void overlay_sleep(Runtime& runtime, std::chrono::milliseconds duration);

// The creation options every overlay window (HUD or part) shares: frameless,
// transparent, on top, off the taskbar, hidden, never activated; its page
// gets the plugin window script at document start.
platform::WindowOptions overlay_window_options(std::string label, std::string url, std::string title,
                                               platform::LogicalSize size, platform::LogicalPosition position,
                                               std::string script);

}  // namespace lrpm::plugins
