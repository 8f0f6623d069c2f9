#pragma once
// Bodies of the game-state commands that pages call, and the encounter reset
// that the hotkey shares.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "domain/game_state.hpp"

namespace lrpm::domain {

// Never waits for the capture thread: with the lock busy it answers the
// latest stored snapshot (or the empty one). The poison mark is ignored.
GameSnapshot read_snapshot(GameStateHub& hub);

// Resets the encounter and sends `combat`/`encounterChanged` with payload null.
void reset_encounter_and_emit(GameStateHub& hub);
void reset_encounter_and_emit();

// Command bodies. The snapshot answer keeps the declared key order; the
// others answer no value (null) or the rows.
// The snapshot answer is its compact text, as the snapshot keeps it.
std::string api_get_snapshot();
std::string api_get_snapshot(GameStateHub& hub);
nlohmann::ordered_json api_reset_encounter();
nlohmann::ordered_json api_set_include_raw(bool include_raw);
nlohmann::ordered_json api_get_skill_breakdown(int32_t actor_id, const std::optional<std::string>& display_name);
nlohmann::ordered_json api_get_skill_breakdown(GameStateHub& hub, int32_t actor_id,
                                               const std::optional<std::string>& display_name);

}  // namespace lrpm::domain
