/*
 * Records capture, focus and timer changes in the game state and tells the pages about them. The
 * work follows one pattern: change the state under the hub's lock, copy out the handle and
 * whatever is to be sent, and send only after the lock is released, so that a slow sink does not
 * hold up other users of the state. A poisoned lock ends the call with nothing stored or sent.
 */
#include "domain/feed.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "domain/envelope.hpp"
#include "domain/pipeline.hpp"

namespace lrpm::domain {

void publish_capture_state(GameStateHub& hub, bool capturing, std::string status) {
    AppHandle app;
    {
        auto guard = hub.state.lock();
        if (guard.poisoned()) return;
        guard->capturing = capturing;
        // Copied, not moved, because the same text goes into the payload after the lock is
        // released.
        guard->captureStatus = status;
        app = guard->appHandle;
    }
    if (!app) return;
    nlohmann::json payload = nlohmann::json::object();
    payload["capturing"] = capturing;
    payload["status"] = std::move(status);
    emit_envelope(app, make_envelope("host", "capture", std::move(payload)));
}

void publish_capture_state(bool capturing, std::string status) {
    publish_capture_state(game_state_hub(), capturing, std::move(status));
}

void publish_capture_stopped(GameStateHub& hub, bool capturing, std::string_view status) {
    publish_capture_state(hub, capturing, std::string(status));
}

void publish_capture_stopped(bool capturing, std::string_view status) {
    publish_capture_stopped(game_state_hub(), capturing, status);
}

void publish_game_focus(GameStateHub& hub, bool focused) {
    AppHandle app;
    {
        auto guard = hub.state.lock();
        if (guard.poisoned()) return;
        guard->gameFocused = focused;
        app = guard->appHandle;
    }
    if (!app) return;
    nlohmann::json payload = nlohmann::json::object();
    payload["focused"] = focused;
    emit_envelope(app, make_envelope("host", "focus", std::move(payload)));
}

void publish_game_focus(bool focused) { publish_game_focus(game_state_hub(), focused); }

void idle_tick(GameStateHub& hub) {
    AppHandle app;
    bool character_dirty = false;
    bool cooldowns_dirty = false;
    std::optional<LocalCharacter> character;
    std::vector<CooldownInfo> cooldowns;
    {
        // A lock held elsewhere skips the whole tick, the persist step included, and leaves the
        // timers for a later one.
        auto guard = hub.state.try_lock();
        if (!guard || guard->poisoned()) return;
        GameState& state = **guard;
        // Expiry runs first so that the two checks below see the skills as it leaves them.
        expire_timers(state.skills);
        app = state.appHandle;
        character_dirty = state.skillsSent.take_character(state.skills);
        cooldowns_dirty = state.skillsSent.take_cooldowns(state.skills);
        // Has to come before the character is copied and the snapshot built, so that both show the
        // refreshed state.
        if (character_dirty || cooldowns_dirty) refresh_derived_state(state);
        if (character_dirty) character = state.localCharacter.get();
        if (cooldowns_dirty) cooldowns = cooldown_list(state.skills);
        store_latest_snapshot(hub.latest, build_snapshot(state));
        state.snapshotStoredAt = core::clock().monotonic_now();
    }
    if (!app) return;
    // The flag decides, not the optional: an empty character with the flag set is a real change
    // and goes out as a null payload.
    if (character_dirty) emit_character_changed(app, character);
    if (cooldowns_dirty) emit_cooldowns_changed(app, cooldowns);
    // A change held back by the two-second window is written once it is over.
    persist_step(hub.persist, std::nullopt);
}

void idle_tick() { idle_tick(game_state_hub()); }

}  // namespace lrpm::domain
