#include "shell/game_focus.hpp"

#include "desktop/game_launch.hpp"
#include "platform/desktop.hpp"
#include "shell/game_window.hpp"

namespace lrpm::shell {

bool is_game_running() { return desktop::is_game_running(); }

bool game_has_focus() {
    // The window first: with no game window there is no need for the
    // process list, which reads every process of the system (the capture
    // thread asks every 400 ms, mostly while no game runs).
    const auto game = probe_game_window();
    if (!game) return false;
    if (!is_game_running()) return false;
    if (game->focused) return true;
    const auto& desktop = platform::desktop();
    const auto foreground = desktop.foreground_window();
    return foreground && foreground->process_id != 0 && foreground->process_id == desktop.current_process_id();
}

}  // namespace lrpm::shell
