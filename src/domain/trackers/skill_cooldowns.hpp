#pragma once
// Skill cooldowns of the local character: one timer per skill plus the
// global animation delay, and the rows pages see for them.
//
// All cooldown arithmetic is single precision, as the game's own values
// are; values read from messages as doubles are narrowed first.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "decode/record.hpp"
#include "domain/trackers/skill_records.hpp"

namespace lrpm::domain {

struct LiveSkillState;

// One cooldown, and the animation delay.
struct CooldownTimer {
    core::MonoTime startedAt{};
    float remaining = 0;     // seconds left at startedAt
    float duration = 0;      // the full length, for the progress total
    float recoveryRate = 1;  // cooldown seconds per real second
    bool operator==(const CooldownTimer&) const = default;
};

// The canonical id every grenade label is counted under.
inline constexpr std::string_view grenade_cooldown_id = "ExplosiveGrenade";
// The grenade launcher's boost skill, which shares the grenade's cooldown.
inline constexpr std::string_view grenade_boost_skill_id = "LauncherBoost";

inline constexpr float cooldown_rate_floor = 0.001f;
inline constexpr float grenade_restart_window = 0.5f;
inline constexpr float grenade_minimum_duration = 6.0f;
inline constexpr float grenade_rate_floor = 0.1f;
inline constexpr float animation_delay_floor = 0.05f;

// Seconds from `since` to `now` (0 when `now` is earlier), as whole seconds
// plus nanoseconds / 1e9 in single precision.
float elapsed_seconds(core::MonoTime since, core::MonoTime now);
// max(remaining - elapsed * rate, 0); a rate at or below the floor counts as 1.
float remaining_now(const CooldownTimer& timer, core::MonoTime now);
// Seconds (single precision) to whole milliseconds: truncated, negative or
// NaN gives 0, too large saturates.
uint64_t seconds_to_ms(float seconds);

// Skills and statuses that are never tracked (NPC skills, mounting, the
// auto attack, game-master tools).
bool is_ignored_skill_id(std::string_view id);
bool is_grenade_label(std::string_view label);
// The grenade's canonical id for any grenade label, else the id unchanged.
std::string cooldown_key(std::string_view id);

// Order of listed rows: names compared ASCII-lower-cased, byte by byte (a
// prefix first).
bool name_less(std::string_view a, std::string_view b);

// One row of the cooldown list, or none when nothing is left. `floor_seconds`
// is the animation delay's time left (0 without one): every listed cooldown
// shows at least that. `now` is taken once for the whole list. Takes the
// sprite store's lock once, through resolve_skill_sprite, so it must not be
// called from inside with_sprites.
std::optional<CooldownInfo> map_skill_to_sprite(std::string_view skill_id, const CooldownTimer& cooldown,
                                                core::MonoTime now, float floor_seconds);

// The grenade rule: (re)starts its cooldown unless more than half a second is left.
void restart_grenade_cooldown(LiveSkillState& state, core::MonoTime now);
// ApplyAnimationDelay_T of the local player.
void start_animation_delay(LiveSkillState& state, const decode::DecodedMessage& message, core::MonoTime now);
// The cooldown part of a cast start.
void apply_cast_cooldown(LiveSkillState& state, const decode::DecodedMessage& message, core::MonoTime now);
// ReduceCooldown_T of the local player; never creates an entry.
void reduce_cooldown(LiveSkillState& state, const decode::DecodedMessage& message, core::MonoTime now);
// Removes run-out cooldowns and the run-out animation delay; marks the list
// for announcing while anything is still running.
void expire_cooldowns(LiveSkillState& state, core::MonoTime now);

// The current cooldowns, sorted by name (ASCII case ignored, stable).
std::vector<CooldownInfo> cooldown_list(const LiveSkillState& state);

}  // namespace lrpm::domain
