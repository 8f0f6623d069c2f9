#pragma once
// The focus watcher: one background thread, started once, that every 250 ms
// carries the HUDs along when the game window moves, writes the queued
// layouts, hides the locked HUDs while the game is minimised and raises the
// shown overlays back to the top.
//
// The game-window probe and the game-running check belong to the app shell
// and the desktop integrations; the shell installs them here at start-up
// (install_game_probe) so the plugin runtime does not depend on the shell.
#include <cstdint>
#include <functional>
#include <optional>

#include "platform/shell.hpp"

namespace lrpm::plugins {

class Runtime;

// The game's window as the probe sees it: client area in physical screen pixels.
struct GameWindowInfo {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
    uint32_t process_id = 0;
    bool minimized = false;
    bool focused = false;
    bool operator==(const GameWindowInfo&) const = default;
};

struct GameProbe {
    // None when no game window qualifies. Any thread; never fails.
    std::function<std::optional<GameWindowInfo>()> probe_game_window;
    // Whether the game's process runs.
    std::function<bool()> is_game_running;
};

// Installs the probe. An empty probe finds no game window; an empty check
// asks the desktop integration's process list.
void install_game_probe(Runtime& runtime, GameProbe probe);
std::optional<GameWindowInfo> probe_game_window(Runtime& runtime);
bool is_game_running(Runtime& runtime);

// Starts the runtime's watcher thread once; later calls do nothing.
void start_focus_watcher(Runtime& runtime, platform::Shell& app);
// Ends the watcher and waits for it (up to a few seconds): called when the
// shell's loop ends, since the watcher works on that shell. A watcher can be
// started again afterwards.
void stop_focus_watcher(Runtime& runtime);

// The thread's own memory between passes: the visibility it last applied.
struct FocusWatcherState {
    bool shown = true;
};
// One pass of the watcher (the thread runs this every 250 ms).
void focus_watcher_pass(Runtime& runtime, platform::Shell& app, FocusWatcherState& state);

// Moves the overlays that sit over the game's old client area by the game
// window's move since the previous sighting, and queues their new places.
// Returns the game window it found.
std::optional<GameWindowInfo> follow_game_window(Runtime& runtime, platform::Shell& app);
// Shows, unlocks and raises every settings window in the config-open set.
void reshow_open_settings_windows(Runtime& runtime, platform::Shell& app);

}  // namespace lrpm::plugins
