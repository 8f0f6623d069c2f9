#pragma once
// Whether the game has the focus, as the capture thread polls it.
namespace lrpm::shell {

// The desktop integrations' running check: some running process is the game's executable ("lumenreach.exe",
// ASCII case ignored); false also when the process list cannot be read.
bool is_game_running();

// The game runs, its window is found, and either the game's process or this
// process (an overlay or the main window) owns the foreground window.
bool game_has_focus();

}  // namespace lrpm::shell
