#include "shell/game_focus.hpp"

#include "desktop/game_launch.hpp"
#include "platform/desktop.hpp"
#include "shell/game_window.hpp"

namespace lrpm::shell {

bool is_game_running() { return desktop::is_game_running(); }

bool game_has_focus() {
    if (!is_game_running()) return false;
    const auto game = probe_game_window();
    if (!game) return false;
    if (game->focused) return true;
    const auto& desktop = platform::desktop();
    const auto foreground = desktop.foreground_window();
    return foreground && foreground->process_id != 0 && foreground->process_id == desktop.current_process_id();
}

}  // namespace lrpm::shell
