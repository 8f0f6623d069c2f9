#pragma once
// Rewards and kill attribution: the character's experience, job experience,
// levels and coin balance, the monster deaths the player took part in, and
// which kill earned each gain or pickup. Time is counted in packet ticks: a
// death opens a pending kill, a reward arriving while exactly one pending
// kill is within 30 ticks of it goes to that kill, and a kill 30 ticks old is
// reported with what it earned. Runs under the game-state lock.
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "decode/record.hpp"
#include "domain/tracked.hpp"
#include "domain/tracker_unit.hpp"

namespace lrpm::domain {

struct EncounterState;
struct GameState;
class MessageReport;

// What is known of a spawned monster.
struct MobIdentity {
    std::string displayName;
    std::optional<std::string> mobId;
    std::optional<int32_t> level;
    int32_t objectId = 0;
    bool operator==(const MobIdentity&) const = default;
};

struct DropItem {
    std::string itemId;
    std::optional<std::string> category;  // never filled here
    int32_t count = 0;
    bool operator==(const DropItem&) const = default;
};

struct PendingKill {
    std::string id;
    std::vector<DropItem> drops;
    std::optional<MobIdentity> mob;
    int64_t experience = 0;
    int64_t jobExperience = 0;
    int64_t coins = 0;
    uint32_t tick = 0;
    // The player took part in the death, whether or not anything is credited.
    bool credited = false;
};

// The last accepted progress values, as received.
struct ProgressValues {
    int64_t balance = 0;
    int32_t experience = 0;
    int32_t level = 0;
    int32_t jobExperience = 0;
    int32_t jobLevel = 0;
    bool operator==(const ProgressValues&) const = default;
};

struct CoinsChange {
    int64_t balance = 0;
    int64_t gained = 0;  // never negative
    uint32_t tick = 0;
};

struct ProgressSample {
    int64_t experience = 0;
    int64_t jobExperience = 0;
    int64_t balance = 0;
    uint32_t tick = 0;
    int32_t level = 0;
    int32_t jobLevel = 0;
};

struct PickupRecord {
    std::string itemId;
    std::optional<std::string> category;
    uint32_t tick = 0;
    int32_t count = 0;
};

struct KillRecord {
    std::string id;
    MobIdentity mob;
    std::vector<DropItem> drops;
    int64_t experience = 0;
    int64_t jobExperience = 0;
    int64_t coins = 0;
    uint32_t tick = 0;
    bool attributed = false;
};

struct UnmatchedReward {
    std::optional<int64_t> experience;
    std::optional<int64_t> jobExperience;
    std::optional<int64_t> coins;
    std::string reason;  // "ambiguous" or "expired"
    std::string reward;  // "experience" or "pickup"
    std::vector<DropItem> drops;
    uint32_t tick = 0;
};

struct RewardsOutput {
    std::vector<CoinsChange> coins;
    std::vector<ProgressSample> samples;
    std::vector<PickupRecord> pickups;
    std::vector<KillRecord> kills;
    std::vector<UnmatchedReward> unmatched;

    // Empties every list, keeping their room.
    void clear() {
        coins.clear();
        samples.clear();
        pickups.clear();
        kills.clear();
        unmatched.clear();
    }
};

// The snapshot value: all present with a last sample, all null without.
struct RewardsState {
    std::optional<int64_t> balance;
    std::optional<int64_t> experience;
    std::optional<int32_t> level;
    std::optional<int64_t> jobExperience;
    std::optional<int32_t> jobLevel;
};

// Most damaged targets remembered at once; the oldest hit goes first.
inline constexpr std::size_t damaged_targets_limit = 4096;
// Monster identities kept at most; the one spawned longest ago goes first.
inline constexpr std::size_t mob_identity_limit = 4096;
// Ticks a pending kill collects rewards for.
inline constexpr uint32_t kill_window_ticks = 30;
// Entries read from one pickup message at most.
inline constexpr int32_t pickup_entries_limit = 64;

struct RewardsTracker {
    // Tracked so the snapshot renders it again only after a change.
    Tracked<std::optional<ProgressValues>> last_sample;
    // Object ids, oldest hit first, without duplicates; `damage_position`
    // finds an id's place so a new hit moves it to the newest end at once.
    std::list<int32_t> damage_order;
    std::unordered_map<int32_t, std::list<int32_t>::iterator> damage_position;
    // Hit by the player and not dead since; every member is in damage_order.
    std::unordered_set<int32_t> damaged_targets;
    // Open kills by the order they were opened in, and the same by tick, so
    // that a message finds the due ones without looking at the others.
    std::map<uint64_t, PendingKill> pending_kills;
    std::multimap<uint32_t, uint64_t> pending_by_tick;
    uint64_t pending_opened = 0;
    std::vector<UnmatchedReward> staged_unmatched;
    std::unordered_map<int32_t, MobIdentity> mob_identities;
    // Spawn order of `mob_identities`, whose despawns are not always seen.
    Recency<int32_t> mob_order;
    // Never reset: kill ids stay unique for the whole run.
    uint32_t kill_counter = 0;
};

// Offers one message; `encounter` is read for its engaged targets only.
RewardsOutput rewards_on_record(RewardsTracker& tracker, const decode::DecodedMessage& message,
                                const EncounterState& encounter);

// Removes and converts every pending kill whose tick is at most `threshold`.
std::vector<KillRecord> drain_expired_kills(RewardsTracker& tracker, uint32_t threshold);

// The value under `key` when it is a JSON integer within signed 32 bits.
std::optional<int32_t> record_int_field(const decode::FieldMap& fields, const decode::FieldKey& key);

std::string_view default_mob_name();

RewardsState rewards_state(const RewardsTracker& tracker);

// Event payloads (objects; their keys are written in byte order).
nlohmann::json coins_event_json(const CoinsChange& change);
nlohmann::json progress_event_json(const ProgressSample& sample);
nlohmann::json pickup_event_json(const PickupRecord& pickup);
nlohmann::json kill_event_json(const KillRecord& kill);
nlohmann::json unmatched_event_json(const UnmatchedReward& reward);
// The same payloads as their compact text (keys in byte order).
std::string coins_event_text(const CoinsChange& change);
std::string progress_event_text(const ProgressSample& sample);
std::string pickup_event_text(const PickupRecord& pickup);
std::string kill_event_text(const KillRecord& kill);
std::string unmatched_event_text(const UnmatchedReward& reward);

// The snapshot's `rewards` value, keys in declared order.
nlohmann::ordered_json rewards_state_json(const RewardsState& state);

// The rewards tracker in the game state, and the unit that keeps it.
struct RewardsSlot {
    RewardsTracker rewards;
};
extern const TrackerUnit rewards_unit;

}  // namespace lrpm::domain
