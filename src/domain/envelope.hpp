#pragma once
// The game-state feed: ApiEnvelope values and the one operation that sends
// them to every page, under two event names, with the same JSON text.
//
// Envelopes are nlohmann::json values, whose objects keep their keys in
// ascending byte order at every level, or, on the busy paths, their JSON text
// written directly in the same form (domain/envelope_text.hpp).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "decode/record.hpp"
#include "domain/envelope_text.hpp"
#include "domain/game_state.hpp"
#include "domain/local_character.hpp"
#include "domain/trackers/skill_records.hpp"

namespace lrpm::domain {

nlohmann::json make_envelope(std::string_view domain, std::string_view event, nlohmann::json payload);

// Serialises once and sends the text as `qz://api`, then as `__qz_game_state`.
// A failing send is ignored and does not stop the other.
void emit_envelope(const AppHandle& app, const nlohmann::json& envelope);
// The same for an envelope already written as JSON text.
void emit_envelope_text(const AppHandle& app, std::string text);
// The same for a shared text: both sends hand on the one text, uncopied.
void emit_envelope_text(const AppHandle& app, const core::SharedTextPtr& text);

nlohmann::json character_changed_envelope(const std::optional<LocalCharacter>& character);
nlohmann::json cooldowns_changed_envelope(const std::vector<CooldownInfo>& cooldowns);
// `combat`/`encounterChanged`: the summary (or null) as payload, the rows
// under the top-level key `leaderboard`.
nlohmann::json encounter_changed_envelope(std::optional<nlohmann::json> summary, nlohmann::json leaderboard_rows);

void emit_character_changed(const AppHandle& app, const std::optional<LocalCharacter>& character);
void emit_cooldowns_changed(const AppHandle& app, const std::vector<CooldownInfo>& cooldowns);
void emit_encounter_changed(const AppHandle& app, std::optional<nlohmann::json> summary,
                            nlohmann::json leaderboard_rows);

}  // namespace lrpm::domain
