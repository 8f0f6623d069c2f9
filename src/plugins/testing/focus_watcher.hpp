#pragma once
// Test hook of the focus watcher. Only tests include this; the definition
// sits in plugins/focus_watcher.cpp beside the state it reaches.
#include "plugins/focus_watcher.hpp"

namespace lrpm::plugins {

// Forgets the previous game-window sighting.
void reset_last_game_window_for_tests();

}  // namespace lrpm::plugins
