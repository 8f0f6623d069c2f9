#pragma once
// The capture service's reports into the game state (capture state, game
// focus) and its idle tick.
#include <string>
#include <string_view>

#include "domain/game_state.hpp"

namespace lrpm::domain {

// Stores both values and sends `host`/`capture` {capturing, status}.
void publish_capture_state(GameStateHub& hub, bool capturing, std::string status);
void publish_capture_state(bool capturing, std::string status);
// The same for a borrowed text.
void publish_capture_stopped(GameStateHub& hub, bool capturing, std::string_view status);
void publish_capture_stopped(bool capturing, std::string_view status);

// Stores `gameFocused` and sends `host`/`focus` {focused}.
void publish_game_focus(GameStateHub& hub, bool focused);
void publish_game_focus(bool focused);

// On every read time-out: never waits for the game-state lock.
void idle_tick(GameStateHub& hub);
void idle_tick();

}  // namespace lrpm::domain
