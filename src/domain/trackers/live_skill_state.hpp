#pragma once
// The local character's live skill state: vitals, cast, statuses, cooldowns
// and the two change marks through which the skill trackers ask for
// `character`/`changed` and `cooldowns`/`changed`. The dispatcher and the
// idle tick read and clear the marks.
//
// Everything here runs under the game-state lock; the record has no lock
// of its own. The cast and the statuses are Watched: their revisions tell
// the derived-state refresh, which runs after every message, whether they
// may have changed without comparing them.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "decode/record.hpp"
#include "domain/actor_registry.hpp"
#include "domain/tracked.hpp"
#include "domain/tracker_unit.hpp"
#include "domain/trackers/casts_statuses.hpp"
#include "domain/trackers/local_vitals.hpp"
#include "domain/trackers/skill_cooldowns.hpp"

namespace lrpm::domain {

struct GameState;
class MessageReport;

struct LiveSkillState {
    std::optional<double> currentHealth;
    std::optional<double> maxHealth;
    std::optional<double> mana;
    std::optional<double> maxMana;
    std::optional<double> barrier;
    Watched<std::optional<ActiveCast>> cast;
    // Object whose health entry is shown as the character's.
    std::optional<int32_t> healthOwner;
    // Object whose maximum health was last adopted.
    std::optional<int32_t> maxHealthSource;
    std::optional<int32_t> manaOwner;
    // The shared lock-out of all skills after an action.
    std::optional<CooldownTimer> animationDelay;
    std::map<int32_t, ObjectVitals> healthByObject;
    std::map<int32_t, ObjectVitals> manaByObject;
    // Keyed by the ASCII-lower-cased status id.
    Watched<std::map<std::string, StatusEntry>> statuses;
    // Keyed by cooldown_key (case kept).
    std::map<std::string, CooldownTimer> cooldowns;
    bool characterDirty = false;
    bool cooldownsDirty = false;
};

// Applies one decoded message (after every other tracker has seen it).
void skills_on_message(LiveSkillState& state, const decode::DecodedMessage& message, ActorRegistry& registry);

// The live skill state in the game state, with the character's status rows
// as last worked out from it; the unit that keeps them (offered last).
struct SkillsSlot {
    LiveSkillState skills;
    StatusListCache statusRows;
};
extern const TrackerUnit skills_unit;

// A map change or the local player's traverse: vitals, cast, statuses and the
// animation delay start over; the cooldowns stay.
void reset_live_session(LiveSkillState& state, const decode::DecodedMessage& message);

// Drops what has run out (cast, statuses, cooldowns, animation delay) and
// sets the change marks.
void expire_timers(LiveSkillState& state);

// Whether any status is held, shown or not.
inline bool holds_statuses(const LiveSkillState& state) { return !state.statuses.empty(); }

}  // namespace lrpm::domain
