/*
 * Answers page commands from the game state in a GameStateHub. The reset and the skill breakdown
 * wait for the hub's lock and give up on a poisoned state, while the snapshot read only tries the
 * lock and falls back to a stored copy. Overloads without a hub pass on the one from
 * game_state_hub().
 */
#include "domain/commands.hpp"

#include "domain/envelope.hpp"
#include "domain/trackers/leaderboard.hpp"
#include "domain/pipeline.hpp"

namespace lrpm::domain {

GameSnapshot read_snapshot(GameStateHub& hub) {
    if (auto guard = hub.state.try_lock()) {
        GameState& state = **guard;
        // Timers expire first, so the derived state and then the snapshot are built after that
        // change.
        expire_timers(state.skills);
        refresh_derived_state(state);
        GameSnapshot snapshot = build_snapshot(state);
        // This is the copy a later caller gets when it finds the lock busy.
        store_latest_snapshot(hub.latest, snapshot);
        state.snapshotStoredAt = core::clock().monotonic_now();
        return snapshot;
    }
    return latest_snapshot(hub.latest);
}

void reset_encounter_and_emit(GameStateHub& hub) {
    // Filled under the lock but used after the inner block releases it, so the emit runs without
    // holding the state.
    AppHandle app;
    nlohmann::json rows = nlohmann::json::array();
    {
        auto guard = hub.state.lock();
        // Nothing is reset or emitted here, yet api_reset_encounter still answers null.
        if (guard.poisoned()) return;
        encounter_reset(guard->encounter);
        app = guard->appHandle;
        rows = leaderboard_rows_json<nlohmann::json>(guard->encounter.leaderboard);
    }
    emit_encounter_changed(app, std::nullopt, std::move(rows));
}

void reset_encounter_and_emit() { reset_encounter_and_emit(game_state_hub()); }

std::string api_get_snapshot(GameStateHub& hub) { return snapshot_json(read_snapshot(hub)); }

std::string api_get_snapshot() { return api_get_snapshot(game_state_hub()); }

nlohmann::ordered_json api_reset_encounter() {
    reset_encounter_and_emit();
    return nullptr;
}

nlohmann::ordered_json api_set_include_raw(bool include_raw) {
    set_include_raw(game_state_hub(), include_raw);
    return nullptr;
}

nlohmann::ordered_json api_get_skill_breakdown(GameStateHub& hub, int32_t actor_id,
                                               const std::optional<std::string>& display_name) {
    auto guard = hub.state.lock();
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    // A poisoned state answers an empty array, just like a breakdown without rows.
    if (guard.poisoned()) return rows;
    for (const SkillBreakdownRow& row : skill_breakdown(guard->encounter, guard->registry, actor_id, display_name)) {
        rows.push_back(skill_breakdown_row_json<nlohmann::ordered_json>(row));
    }
    return rows;
}

nlohmann::ordered_json api_get_skill_breakdown(int32_t actor_id, const std::optional<std::string>& display_name) {
    return api_get_skill_breakdown(game_state_hub(), actor_id, display_name);
}

}  // namespace lrpm::domain
