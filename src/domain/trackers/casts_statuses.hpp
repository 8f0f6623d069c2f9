#pragma once
// The local character's cast bar and statuses (buffs, debuffs and skill
// displays), and the three character values built from the live skill
// state: the vitals map, the status rows and the cast bar.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "decode/record.hpp"
#include "domain/local_character.hpp"
#include "domain/trackers/skill_records.hpp"

namespace lrpm::domain {

struct LiveSkillState;

struct ActiveCast {
    std::string skill;
    core::MonoTime startedAt{};
    float castTime = 0;  // seconds
    bool operator==(const ActiveCast&) const = default;
};

// One status, keyed in the state by its ASCII-lower-cased id.
struct StatusEntry {
    std::string id;  // as received
    core::MonoTime startedAt{};
    float duration = 0;  // seconds left at startedAt; 0 when untimed
    uint32_t stacks = 1;
    bool timed = false;
    // Came from a skill display and is not a catalogued status.
    bool isSkill = false;
    bool operator==(const StatusEntry&) const = default;
};

// Status names that mark a status without a catalog entry as harmful,
// compared lower-cased.
inline constexpr std::array<std::string_view, 20> debuff_keywords = {
    "poison", "burn",  "bleed", "stun",  "freeze", "frozen",     "slow",    "silence", "blind", "curse",
    "fear",   "sleep", "root",  "snare", "weaken", "vulnerable", "confuse", "petrify", "shock", "disarm",
};

inline constexpr float cast_bar_floor = 0.02f;
inline constexpr float cast_time_floor = 0.05f;
inline constexpr float no_duration_mark = -1.0f;
inline constexpr float short_status_limit = 5.5f;
inline constexpr float short_skill_limit = 10.0f;

// Status ids worth tracking: more than 2 bytes once trimmed, more than 2
// ASCII letters, only ASCII letters, digits, spaces, "-" and "_".
bool is_name_like(std::string_view id);

// Applies one status report; a duration at or below 0 means "not given".
void apply_status(LiveSkillState& state, std::string_view id, float duration, int32_t stacks, bool is_skill,
                  core::MonoTime now);
void remove_status(LiveSkillState& state, std::string_view id);
// ApplyEffectDisplays_O: the decoded apply and remove lists, else the payload.
void apply_effect_displays(LiveSkillState& state, const decode::DecodedMessage& message, int32_t object_id,
                           bool is_local, core::MonoTime now);
// The cast-bar part of a cast start.
void start_cast(LiveSkillState& state, const decode::DecodedMessage& message, core::MonoTime now);
void drop_cast(LiveSkillState& state);
// Expiry of the cast and the timed statuses.
void expire_cast_and_statuses(LiveSkillState& state, core::MonoTime now);

// Vital name -> value, as far as known (the character's `stats`).
StatMap vitals_json(const LiveSkillState& state);
// The same values as (name, value) pairs, in the order vitals_json inserts them.
struct VitalValues {
    std::array<std::pair<std::string_view, double>, 8> values{};
    std::size_t count = 0;
    void add(std::string_view name, double value) { values[count++] = {name, value}; }
};
VitalValues vital_values(const LiveSkillState& state);
// The shown statuses, sorted by name (ASCII case ignored, stable).
std::vector<AuraInfo> status_list(const LiveSkillState& state);

// What status_list keeps between calls: each status's catalog and sprite
// lookups are made again only when the statuses (their keys, ids or skill
// marks) or the sprite store change; the stacks and the time left are read
// on every call.
struct StatusListCache {
    struct Seen {
        std::string key;
        std::string id;
        bool isSkill = false;
    };
    // A shown status's row without stacks and time, and the status's place
    // in the state's map.
    struct Shown {
        AuraInfo row;
        std::size_t entry = 0;
    };
    bool valid = false;
    bool storePresent = false;
    uint64_t storeGeneration = 0;
    std::vector<Seen> seen;                   // the statuses resolved, in map order
    std::vector<Shown> shown;                 // sorted by name
    std::vector<const StatusEntry*> entries;  // this call's statuses, in map order
    std::vector<AuraInfo> rows;               // the last answer
};
// The same answer as status_list(state), kept in `cache` until the next call.
const std::vector<AuraInfo>& status_list(const LiveSkillState& state, StatusListCache& cache);
const std::vector<AuraInfo>& status_list(const LiveSkillState& state, StatusListCache& cache, core::MonoTime now);
std::optional<CastInfo> cast_bar(const LiveSkillState& state);
std::optional<CastInfo> cast_bar(const LiveSkillState& state, core::MonoTime now);

// The only parts of the rows above that the clock moves. A timed status's
// milliseconds left, none once it ran out (its row is then left out); the
// cast's milliseconds elapsed, none when no bar is shown.
std::optional<uint64_t> status_remaining_ms(const StatusEntry& entry, core::MonoTime now);
std::optional<uint64_t> cast_elapsed_ms(const ActiveCast& cast, core::MonoTime now);

}  // namespace lrpm::domain
