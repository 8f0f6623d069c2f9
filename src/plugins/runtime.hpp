#pragma once
// The plugin runtime: everything the running plugins, their windows, their
// places and their hotkeys keep while the program runs, in one object. The
// shell makes one at start-up and hands it to each routine of this module
// that reads or changes that state; a test makes a fresh one.
//
// Each named lock is a member of its own and is taken alone: no routine
// holds two of them at once. The routines of this module are the way in;
// they treat a poisoned lock as each one's header says (for most, a fatal
// error whose message names the lock, "plugin map poisoned" for the map).
// Tests read the members directly to see what a routine left behind.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/hotkey_bindings.hpp"
#include "core/poisonable.hpp"
#include "core/worker_pool.hpp"
#include "plugins/enable.hpp"
#include "plugins/focus_watcher.hpp"
#include "plugins/hidden_huds.hpp"
#include "plugins/hotkeys.hpp"
#include "plugins/layouts.hpp"
#include "plugins/plugin_map.hpp"
#include "plugins/settings_window.hpp"

namespace lrpm::plugins {

// What a runtime uses of the world around it, fixed when it is made. An
// empty member stands for the real thing.
struct RuntimeSeams {
    // The mod list. Empty: the mod library's (library_mod_states).
    ModLister list_mods;
    // Clearing the Discord presence when the presence plugin is disabled.
    // Empty: the desktop integration's clear_presence.
    std::function<void()> clear_presence;
    // The overlay code's short threads (run_detached) and their waits
    // (overlay_sleep). Empty: a new detached thread per job, a real sleep.
    std::function<void(std::function<void()>)> run_detached;
    std::function<void(std::chrono::milliseconds)> sleep;
};

// An offset drag in progress: the window that follows the page's pointer,
// and where in the window the pointer took hold (logical pixels).
struct DragSession {
    std::string window_label;
    double offset_x = 0;
    double offset_y = 0;
};

// Made shared (std::make_shared), a runtime lives on while a short thread of
// its own still runs (run_detached); made otherwise, its maker keeps it
// until those threads are done.
class Runtime : public std::enable_shared_from_this<Runtime> {
public:
    explicit Runtime(RuntimeSeams seams = {});
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    const RuntimeSeams seams;

    // The running plugins by folder id (lock "plugin map").
    core::Poisonable<PluginMap> running_plugins;

    // The two switches of the overlays: the HUDs take the mouse ("unlocked"),
    // and the hide-HUDs toggle hides every overlay. Both false at start.
    std::atomic<bool> huds_interactive{false};
    std::atomic<bool> overlays_hidden{false};
    // When the overlays were last toggled (the toggle's unnamed lock; a
    // poisoned one lets the toggle go ahead).
    core::Poisonable<std::optional<core::MonoTime>> last_overlay_toggle;

    // Folder ids whose HUD is hidden (lock "hidden huds").
    core::Poisonable<HiddenHudSet> hidden_hud_ids;
    // Labels of the settings windows meant to be open (lock "config open").
    core::Poisonable<ConfigOpenSet> config_open_labels;

    // Window places waiting to be written (lock "pending layouts").
    core::Poisonable<LayoutMap> pending_layouts;
    // Flushes and clears of the layouts file, each a whole-file read, change
    // and write, take turns under this lock so that no flushed entry is lost.
    std::mutex layouts_file_turn;

    // The game-window probe the shell installs (install_game_probe).
    std::mutex game_probe_mutex;
    GameProbe game_probe;
    // The game window as the focus watcher last saw it (lock "last game").
    core::Poisonable<std::optional<GameWindowInfo>> last_game_window;
    // Whether the focus watcher was started (lock "focus watcher").
    core::Poisonable<bool> focus_watcher_started{false};
    // Whether the running watcher is to end, and whether one runs: the
    // watcher uses the shell it was started with, so it must end before
    // that shell does.
    struct WatcherRun {
        std::mutex mutex;
        std::condition_variable changed;
        bool stop = false;
        bool running = false;
    } watcher;

    // The offset drag in progress, if any (lock "drag session").
    core::Poisonable<std::optional<DragSession>> drag_session;
    // The windows with a scale gesture in progress: one gesture thread per
    // window at a time, so the gesture threads are bounded by the windows.
    struct ScalingWindows {
        std::mutex mutex;
        std::set<std::string> labels;
    } scaling_windows;

    // The host bindings of the last complete registration; none before one
    // (lock "hotkey cache").
    core::Poisonable<std::optional<core::HotkeyBindings>> host_bindings;
    // The hotkeys the plugin pages registered (lock "plugin hotkey cache").
    core::Poisonable<std::vector<PluginHotkey>> plugin_hotkeys;
    // The host bindings the last registration could not take, kept so that
    // a page loaded after start-up is told what the start-up registration
    // refused (lock "refused hotkey cache").
    core::Poisonable<std::vector<RefusedHotkey>> refused_bindings;
    // The last call of a hotkey field's page that is gone (main thread).
    std::atomic<uint64_t> capture_calls_over{0};

    // Folder ids whose scheduled enable has not run yet, once per schedule.
    std::mutex pending_enables_mutex;
    std::multiset<std::string> pending_enables;
    // Whether a reload is pending or running.
    std::atomic<bool> reloading{false};

    // The qzplugin scheme's workers. Last, so that they end first: a
    // request in hand still finds the plugin map.
    core::WorkerPool asset_workers;
};

}  // namespace lrpm::plugins
