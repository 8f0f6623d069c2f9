#pragma once
// The local character's health, mana and barrier. The game reports vitals
// per network object and component, so every object's report is kept and
// one object is chosen to speak for the character, with guards against
// values that cannot be the player's.
#include <cstdint>
#include <optional>

#include "decode/record.hpp"
#include "domain/actor_registry.hpp"

namespace lrpm::domain {

struct LiveSkillState;

struct ObjectVitals {
    std::optional<double> current;
    std::optional<double> max;
    bool operator==(const ObjectVitals&) const = default;
};

inline constexpr double small_mana_bound = 80.0;
inline constexpr double health_sanity_floor = 400.0;
inline constexpr double large_maximum_guard = 2000.0;
inline constexpr double vitals_upper_bound = 500000.0;

// A syncType message: per-object values, then the character's own.
void sync_vitals(LiveSkillState& state, const decode::DecodedMessage& message, ActorRegistry& registry);
// A despawn: the object's reports are dropped and the owners chosen again.
void forget_object_vitals(LiveSkillState& state, int32_t object_id, const ActorRegistry& registry);
void refresh_local_vitals(LiveSkillState& state, const ActorRegistry& registry);
// Which object's health is the character's.
void select_health_source(LiveSkillState& state, const ActorRegistry& registry);
void sync_local_mana(LiveSkillState& state, int32_t object_id, std::optional<double> mana,
                     std::optional<double> max_mana, const ActorRegistry& registry);
void set_local_mana(LiveSkillState& state, double value);

// RPC handlers of the local player.
void vitals_on_death(LiveSkillState& state);
void vitals_on_recover(LiveSkillState& state, const decode::DecodedMessage& message);
void vitals_on_full_heal(LiveSkillState& state);
// The mana cost of a cast start.
void apply_cast_cost(LiveSkillState& state, const decode::DecodedMessage& message);

}  // namespace lrpm::domain
