#pragma once
// The local character's live skill state: vitals, cast, statuses and
// cooldowns. Every field the character or the cooldown list is worked out
// from is Watched, and the field list below says which of them each reads:
// a write moves its revision, and that is how `character`/`changed` and
// `cooldowns`/`changed` are asked for. The dispatcher and the idle tick
// compare the revisions with the ones they last answered (SkillChanges).
//
// Everything here runs under the game-state lock; the record has no lock
// of its own.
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
    Watched<std::optional<double>> currentHealth;
    Watched<std::optional<double>> maxHealth;
    Watched<std::optional<double>> mana;
    Watched<std::optional<double>> maxMana;
    Watched<std::optional<double>> barrier;
    Watched<std::optional<ActiveCast>> cast;
    // Object whose health entry is shown as the character's.
    Watched<std::optional<int32_t>> healthOwner;
    // Object whose maximum health was last adopted.
    Watched<std::optional<int32_t>> maxHealthSource;
    Watched<std::optional<int32_t>> manaOwner;
    // The shared lock-out of all skills after an action.
    Watched<std::optional<CooldownTimer>> animationDelay;
    // Every object's own report; the owners above choose what is shown.
    std::map<int32_t, ObjectVitals> healthByObject;
    std::map<int32_t, ObjectVitals> manaByObject;
    // Keyed by the ASCII-lower-cased status id.
    Watched<std::map<std::string, StatusEntry>> statuses;
    // Keyed by cooldown_key (case kept).
    Watched<std::map<std::string, CooldownTimer>> cooldowns;
};

// Who reads the fields: the local character (its envelope), the refresh of
// the character's vitals, statuses and cast, and the cooldown list.
inline constexpr uint32_t character_reader = 1u << 0;
inline constexpr uint32_t derived_reader = 1u << 1;
inline constexpr uint32_t cooldowns_reader = 1u << 2;

using LiveSkillFields =
    FieldList<LiveSkillState, WatchedField<&LiveSkillState::currentHealth, character_reader | derived_reader>,
              WatchedField<&LiveSkillState::maxHealth, character_reader | derived_reader>,
              WatchedField<&LiveSkillState::mana, character_reader | derived_reader>,
              WatchedField<&LiveSkillState::maxMana, character_reader | derived_reader>,
              WatchedField<&LiveSkillState::barrier, character_reader | derived_reader>,
              WatchedField<&LiveSkillState::cast, character_reader | derived_reader>,
              WatchedField<&LiveSkillState::healthOwner, character_reader>,
              WatchedField<&LiveSkillState::maxHealthSource, character_reader>,
              WatchedField<&LiveSkillState::manaOwner, character_reader>,
              WatchedField<&LiveSkillState::animationDelay, cooldowns_reader>,
              OtherField<&LiveSkillState::healthByObject>, OtherField<&LiveSkillState::manaByObject>,
              WatchedField<&LiveSkillState::statuses, character_reader | derived_reader>,
              WatchedField<&LiveSkillState::cooldowns, cooldowns_reader>>;

// What the character and cooldown envelopes were last asked for from: the
// newest revision of the fields each reads. A change is taken once.
struct SkillChanges {
    uint64_t character = 0;
    uint64_t cooldowns = 0;

    SkillChanges() = default;
    // Nothing of `state` counts as changed yet.
    explicit SkillChanges(const LiveSkillState& state)
        : character(LiveSkillFields::revision<character_reader>(state)),
          cooldowns(LiveSkillFields::revision<cooldowns_reader>(state)) {}

    // Whether the character's fields were written since; true once per write.
    bool take_character(const LiveSkillState& state) {
        return take(character, LiveSkillFields::revision<character_reader>(state));
    }
    bool take_cooldowns(const LiveSkillState& state) {
        return take(cooldowns, LiveSkillFields::revision<cooldowns_reader>(state));
    }
    // The same without taking it.
    bool character_pending(const LiveSkillState& state) const {
        return LiveSkillFields::revision<character_reader>(state) != character;
    }
    bool cooldowns_pending(const LiveSkillState& state) const {
        return LiveSkillFields::revision<cooldowns_reader>(state) != cooldowns;
    }

private:
    static bool take(uint64_t& seen, uint64_t now) {
        if (now == seen) return false;
        seen = now;
        return true;
    }
};

// Applies one decoded message (after every other tracker has seen it).
void skills_on_message(LiveSkillState& state, const decode::DecodedMessage& message, ActorRegistry& registry);

// The live skill state in the game state, with the character's status rows
// as last worked out from it and what its envelopes last answered; the unit
// that keeps them (offered last).
struct SkillsSlot {
    LiveSkillState skills;
    StatusListCache statusRows;
    SkillChanges skillsSent{skills};
};
extern const TrackerUnit skills_unit;

// A map change or the local player's traverse: vitals, cast, statuses and the
// animation delay start over; the cooldowns stay.
void reset_live_session(LiveSkillState& state, const decode::DecodedMessage& message);

// Drops what has run out (cast, statuses, cooldowns, animation delay); a
// running cooldown list counts as changed on every pass.
void expire_timers(LiveSkillState& state);

// Whether any status is held, shown or not.
inline bool holds_statuses(const LiveSkillState& state) { return !state.statuses.empty(); }

}  // namespace lrpm::domain
