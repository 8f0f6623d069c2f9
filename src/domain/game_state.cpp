#include "domain/game_state.hpp"

#include "domain/dispatcher.hpp"

namespace lrpm::domain {

GameStateHub::GameStateHub() : dispatch(&default_dispatch_table()) {}
GameStateHub::GameStateHub(const DispatchTable& table) : dispatch(&table) {}

GameStateHub& game_state_hub() {
    // Never destroyed: a detached capture or command thread may still tick
    // the game state while the process runs its exit handlers.
    static GameStateHub& hub = *new GameStateHub;
    return hub;
}

void game_state_init() { (void)game_state_hub(); }

void store_app_handle(GameStateHub& hub, AppHandle handle) {
    auto guard = hub.state.lock();
    if (guard.poisoned()) return;
    guard->appHandle = std::move(handle);
}

void store_app_handle(AppHandle handle) { store_app_handle(game_state_hub(), std::move(handle)); }

void set_include_raw(GameStateHub& hub, bool include_raw) {
    auto guard = hub.state.lock();
    if (guard.poisoned()) return;
    guard->includeRaw = include_raw;
}

}  // namespace lrpm::domain
