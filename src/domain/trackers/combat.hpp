#pragma once
// The damage meter: one encounter of counted player damage. An encounter
// starts with the local player's first counted hit, ends after 15 seconds
// without any counted hit (the next hit starts afresh) or on a reset, and
// survives map changes. Runs under the game-state lock.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "decode/record.hpp"
#include "domain/tracked.hpp"
#include "domain/tracker_unit.hpp"
#include "domain/trackers/leaderboard.hpp"

namespace lrpm::domain {

struct ActorRegistry;
class JsonText;
template <class J>
struct CombatEvents;
using CombatOutput = CombatEvents<nlohmann::json>;
using CombatOutputText = CombatEvents<JsonText>;
struct GameStateHub;

struct SkillDamageRow {
    std::string key;    // the label lower-cased in ASCII
    std::string label;  // as first seen
    int64_t total_damage = 0;
    uint32_t hits = 0;
    uint32_t crits = 0;
};

struct ActorDamageRow {
    int32_t actor_id = 0;
    // The last display name seen that is not a placeholder.
    std::optional<std::string> name;
    std::map<std::string, SkillDamageRow> skills;
    int64_t total_damage = 0;
    uint32_t hits = 0;
    uint32_t crits = 0;
    uint32_t deaths = 0;
};

struct EncounterState {
    std::map<int32_t, ActorDamageRow> rows;
    // Absent: no encounter runs.
    std::optional<core::MonoTime> start;
    std::optional<std::string> started_at;
    std::optional<core::MonoTime> last_damage;
    // The last leaderboard build: what the snapshot and the envelopes show.
    Watched<std::vector<LeaderboardRow>> all_rows;
    Watched<std::vector<LeaderboardRow>> leaderboard;
    Watched<std::optional<EncounterSummary>> summary;
    // Targets the local player hit since the last reset (kill attribution).
    std::set<int32_t> engaged_targets;
    // The rows the counting changed since the last build of the leaderboard
    // (see note_counted_row), so that its builds look at those alone.
    std::vector<int32_t> counted_rows;
    // What the last build keeps for the next, and the rows' texts as last
    // written (written under the game-state lock by readers too).
    LeaderboardCache leaderboard_cache;
    mutable LeaderboardTexts leaderboard_texts;

    // Changes whenever the last build's leaderboard or summary was written,
    // so the snapshot knows when to render them again.
    uint64_t revision() const;
};

using EncounterFields =
    FieldList<EncounterState, OtherField<&EncounterState::rows>, OtherField<&EncounterState::start>,
              OtherField<&EncounterState::started_at>, OtherField<&EncounterState::last_damage>,
              WatchedField<&EncounterState::all_rows>, WatchedField<&EncounterState::leaderboard>,
              WatchedField<&EncounterState::summary>, OtherField<&EncounterState::engaged_targets>,
              OtherField<&EncounterState::counted_rows>, OtherField<&EncounterState::leaderboard_cache>,
              OtherField<&EncounterState::leaderboard_texts>>;

inline uint64_t EncounterState::revision() const { return EncounterFields::revision(*this); }

// The damage meter in the game state, with the encounter's snapshot keys as
// last rendered, and the unit that keeps them (its offer is the combat
// events' pass, combat_events.cpp).
struct CombatSlot {
    EncounterState encounter;
    // The summary in pieces around its duration, and the display leaderboard.
    mutable CachedSection encounterSummary;
    mutable CachedSection encounterBoard;
    // The summary as last handed out, and the duration it shows.
    mutable CachedSection encounterNow;
    mutable uint64_t encounterNowMs = 0;
};
extern const TrackerUnit combat_unit;

// Idle time after the last counted hit from which the next hit starts anew.
inline constexpr int64_t encounter_idle_seconds = 15;

// Whether `text` starts with the registry's placeholder "Actor ".
bool is_actor_placeholder(std::string_view text);

// The local player by id, or by a (non-placeholder) display name equal to the
// local name ignoring ASCII case.
bool is_local_actor(const ActorRegistry& registry, int32_t actor_id);

// Counts one damage or death message; appends its `damage` and `death`
// payloads to `output` and raises its encounter-changed flag when the
// leaderboard was rebuilt for it.
void encounter_on_damage(EncounterState& encounter, const decode::DecodedMessage& message, ActorRegistry& registry,
                         bool is_death, CombatOutput& output);
// The same with the payloads written as text.
void encounter_on_damage(EncounterState& encounter, const decode::DecodedMessage& message, ActorRegistry& registry,
                         bool is_death, CombatOutputText& output);

// Empties the encounter; rebuilds and sends nothing.
void encounter_reset(EncounterState& encounter);

// Waits for the game-state lock, resets the encounter and, after releasing
// the lock, sends `combat`/`encounterChanged` with payload null. Nothing
// happens on a poisoned lock. (Command `api_reset_encounter`, reset hotkey.)
void reset_encounter_and_emit(GameStateHub& hub);
void reset_encounter_and_emit();

}  // namespace lrpm::domain
