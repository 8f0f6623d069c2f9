/*
 * Turns decoded game messages into reward events: accepted progress samples, coin changes,
 * pickups, kills with what they earned, and rewards that fit no single kill. A death opens a
 * pending kill, and later gains or pickups are added to it if it is the one kill in the time
 * window. When the window has passed, the kill is drained and reported. The shared RewardsTracker
 * holds known monsters, recently damaged targets, pending kills and the last accepted sample, so
 * messages must be fed in the order they arrive. The rewards_unit at the end connects this to the
 * dispatcher, which receives events as text and a snapshot built from the last sample.
 */
#include "domain/trackers/rewards.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <utility>

#include "core/json_writer.hpp"
#include "core/spares.hpp"
#include "decode/codecs.hpp"
#include "decode/wire.hpp"
#include "domain/trackers/combat.hpp"
#include "domain/dispatcher.hpp"
#include "domain/game_state.hpp"
#include "domain/json_text.hpp"
#include "domain/json_values.hpp"
#include "domain/keyed_fields.hpp"

namespace lrpm::domain {

using namespace std::string_view_literals;

namespace {

// Samples outside these limits are dropped whole by is_valid_sample, since an unnamed message is
// recognised only by its payload parsing as a sample. The level limit also makes the later casts
// of the levels to int32_t lossless.
constexpr int64_t max_balance = 2'000'000'000;
constexpr int32_t max_level = 999;

// A coin fall below a tenth of a balance this large is a misread, not spending.
constexpr int64_t misread_balance_floor = 1001;

// The damage fields read on every hit and death.
struct RewardDamageKeys {
    decode::FieldKey team{"dmg.Team"}, value{"dmg.Value"}, damage{"damage"};
};
const RewardDamageKeys& reward_damage_keys() {
    // Built once, on the first call, so the keys are not made again for each hit and death.
    static const RewardDamageKeys keys;
    return keys;
}

// Whether a pending kill is due by `threshold`: runs for every message, and
// most find none due, which the oldest pending one tells.
bool kills_due(const RewardsTracker& tracker, uint32_t threshold) {
    // pending_by_tick is sorted by tick, so one look at its first entry answers for all pending
    // kills. The bound is inclusive: a kill opened at tick 150 is due at threshold 150.
    return !tracker.pending_by_tick.empty() && tracker.pending_by_tick.begin()->first <= threshold;
}

// The tick by which a kill opened at or before it is due at `tick`.
uint32_t due_threshold(uint32_t tick) { return tick >= kill_window_ticks ? tick - kill_window_ticks : 0; }

void append_kills(std::vector<KillRecord>& out, std::vector<KillRecord> kills) {
    for (KillRecord& kill : kills) out.push_back(std::move(kill));
}

// Hands over what attribute staged and empties the list, so no reward is reported twice.
void flush_unmatched(RewardsTracker& tracker, RewardsOutput& output) {
    for (UnmatchedReward& reward : tracker.staged_unmatched) output.unmatched.push_back(std::move(reward));
    tracker.staged_unmatched.clear();
}

// Ends a session. The highest possible threshold makes every pending kill due, so those that
// qualify are still reported before the state goes. The kill counter and opening numbers are left
// alone, so kill ids run on across sessions instead of starting again.
void reset(RewardsTracker& tracker, RewardsOutput& output) {
    append_kills(output.kills, drain_expired_kills(tracker, std::numeric_limits<uint32_t>::max()));
    flush_unmatched(tracker, output);
    // The sample is opened for editing only if there is one, so resetting an empty tracker leaves
    // the tracked value untouched. Without a last sample, the next one is a baseline and brings no
    // gains.
    if (tracker.last_sample.get()) tracker.last_sample.edit().reset();
    tracker.mob_identities.clear();
    tracker.mob_order.clear();
    tracker.damaged_targets.clear();
    tracker.damage_order.clear();
    tracker.damage_position.clear();
    tracker.pending_kills.clear();
    tracker.pending_by_tick.clear();
}

// Keeps the identities of monsters now spawned, which learn_death looks up by object id. A pending
// kill holds its own copy, so a despawn after the death loses nothing, while a despawn before it
// leaves the kill without a mob.
void learn_spawn(RewardsTracker& tracker, const decode::DecodedMessage& message) {
    const decode::PacketKind kind = decode::packet_kind(message);
    if (kind == decode::PacketKind::objectDespawn) {
        if (message.objectId) {
            tracker.mob_identities.erase(*message.objectId);
            tracker.mob_order.forget(*message.objectId);
        }
        return;
    }
    if (kind != decode::PacketKind::objectSpawn || message.fields.empty() || !message.objectId) return;
    const auto prefab = message.fields.find("prefabName"_field);
    // The prefab name must be a string and match exactly, so other spawned objects never get an
    // identity, and their deaths are dropped when drained.
    if (prefab == message.fields.end() || !prefab->second.is_string() ||
        prefab->second.get_ref<const std::string&>() != "Monster"sv) {
        return;
    }
    MobIdentity mob;
    mob.displayName = keyed_str(message, "displayName"_field).value_or(std::string(default_mob_name()));
    mob.mobId = keyed_str(message, {"mobId"_field, "MobId"_field});
    if (auto level = keyed_int32(message, {"level"_field, "Level"_field})) mob.level = *level;
    mob.objectId = *message.objectId;
    tracker.mob_identities[*message.objectId] = std::move(mob);
    tracker.mob_order.touch(*message.objectId);
    // The identity map and its age order must drop the same ids. The callback erases the map entry
    // of each id that leaves the order, which bounds both.
    keep_newest(tracker.mob_order, mob_identity_limit, [&](int32_t oldest) { tracker.mob_identities.erase(oldest); });
}

// Remembers targets hit by team 0 with a positive value, so that learn_death can credit their
// deaths. Three containers work together: the set answers the lookup, the list holds the order of
// the latest hits, and the map finds a target's list node without a search.
void learn_damage(RewardsTracker& tracker, const decode::DecodedMessage& message) {
    // The cheap tests first: another team's hit needs no value.
    if (!message.objectId || *message.objectId <= 0) return;
    const RewardDamageKeys& k = reward_damage_keys();
    const auto team = keyed_int32(message, k.team);
    if (!team || *team != 0) return;
    const auto value = keyed_int32(message, k.value);
    if (!value || *value <= 0) return;
    const int32_t target = *message.objectId;
    if (auto found = tracker.damage_position.find(target); found != tracker.damage_position.end()) {
        // A target hit again moves to the newest end; its node stays, so its place stays valid.
        tracker.damage_order.splice(tracker.damage_order.end(), tracker.damage_order, found->second);
    } else {
        tracker.damage_order.push_back(target);
        tracker.damage_position[target] = std::prev(tracker.damage_order.end());
    }
    // Done on both paths, because learn_death takes a target out of the set but leaves its list
    // node. A target hit again after a death is found in damage_position, yet has to be put back
    // into the set.
    tracker.damaged_targets.insert(target);
    // The oldest target leaves all three containers together; otherwise damage_position would keep
    // an iterator to a removed node. With a limit of three, hits on 5, 6, 7, 5, 8 drop 6, since
    // the second hit on 5 moved it behind 7.
    while (tracker.damage_order.size() > damaged_targets_limit) {
        const int32_t oldest = tracker.damage_order.front();
        tracker.damage_order.pop_front();
        tracker.damage_position.erase(oldest);
        tracker.damaged_targets.erase(oldest);
    }
}

// Opens a pending kill for every death, credited or not, because a later reward can still make an
// uncredited one worth reporting; drain_expired_kills decides. A death without an object id counts
// as target 0, which learn_damage never records.
void learn_death(RewardsTracker& tracker, const decode::DecodedMessage& message, const EncounterState& encounter) {
    const int32_t target = message.objectId.value_or(0);
    bool credited = false;
    // The erase both tests and uses up the hit, so another death under the same id needs a new
    // hit, or an engaged target in the encounter, to be credited this way.
    if (tracker.damaged_targets.erase(target) > 0 || encounter.engaged_targets.contains(target)) {
        credited = true;
    } else {
        const RewardDamageKeys& k = reward_damage_keys();
        const auto team = keyed_int32(message, k.team);
        const auto damage = keyed_int32(message, {k.value, k.damage});
        // As a last resort the death message itself can give the credit: its damage must be
        // positive, and its team either 0 or absent.
        credited = (!team || *team == 0) && damage && *damage > 0;
    }
    PendingKill kill;
    kill.id = "kill-" + std::to_string(tracker.kill_counter);
    if (auto mob = tracker.mob_identities.find(target); mob != tracker.mob_identities.end()) kill.mob = mob->second;
    kill.tick = message.tick;
    kill.credited = credited;
    // The opening number links the two containers: pending_by_tick finds kills by time and
    // pending_kills holds them by number. Both entries must be made and removed together, since
    // attribute looks the number up with at(), which throws when it is missing.
    const uint64_t opened = tracker.pending_opened++;
    tracker.pending_by_tick.emplace(kill.tick, opened);
    tracker.pending_kills.emplace(opened, std::move(kill));
    ++tracker.kill_counter;  // unsigned: wraps
}

// The gains of one accepted sample.
struct Gains {
    int64_t experience = 0;
    int64_t jobExperience = 0;
    int64_t coins = 0;
    // learn_sample raises falls to zero before filling these, so testing for positive values is
    // enough.
    bool any() const { return experience > 0 || jobExperience > 0 || coins > 0; }
};

// What one reward message brought: gains or the drops of a pickup.
struct Reward {
    std::string_view kind;  // "experience" or "pickup"
    Gains gains;
    // Borrowed from the caller and read only during attribute. It must be set for a pickup, where
    // it is dereferenced without a test.
    const std::vector<DropItem>* drops = nullptr;
};

// Keeps one entry per item id in a kill. Two pickups of the same item with counts 2 and 3 become
// one drop of 5.
void merge_drop(std::vector<DropItem>& drops, const DropItem& drop) {
    for (DropItem& held : drops) {
        if (held.itemId == drop.itemId) {
            held.count += drop.count;
            return;
        }
    }
    drops.push_back(drop);
}

// Gives a reward to a pending kill only when exactly one is in the window; otherwise it is staged
// as unmatched. With a window of 100, a reward at tick 250 looks at kills opened from 150 to 250.
// rewards_into has by then drained those opened at 150 or before, so in practice 151 is the
// earliest.
void attribute(RewardsTracker& tracker, uint32_t tick, const Reward& reward) {
    // The kills whose window holds the tick: opened at most that many ticks before.
    const uint32_t earliest = tick >= kill_window_ticks ? tick - kill_window_ticks : 0;
    PendingKill* only = nullptr;
    std::size_t in_window = 0;
    const auto last = tracker.pending_by_tick.upper_bound(tick);
    // Stops at the second kill, since only none, one or several matters. The pointer is used only
    // when the count is one.
    for (auto it = tracker.pending_by_tick.lower_bound(earliest); it != last && in_window < 2; ++it) {
        ++in_window;
        only = &tracker.pending_kills.at(it->second);
    }
    const bool pickup = reward.kind == "pickup"sv;
    if (in_window == 1) {
        if (pickup) {
            for (const DropItem& drop : *reward.drops) merge_drop(only->drops, drop);
        } else {
            only->experience += reward.gains.experience;
            only->jobExperience += reward.gains.jobExperience;
            only->coins += reward.gains.coins;
        }
        return;
    }
    UnmatchedReward unmatched;
    // No kill in the window gives "expired", even when no death came before the reward at all.
    unmatched.reason = in_window >= 2 ? "ambiguous" : "expired";
    unmatched.reward = std::string(reward.kind);
    unmatched.tick = tick;
    // Only the fields of the reward's own kind are filled. A pickup leaves the gains unset, which
    // keeps it apart from an experience reward with a gain of 0.
    if (pickup) {
        unmatched.drops = *reward.drops;
    } else {
        unmatched.experience = reward.gains.experience;
        unmatched.jobExperience = reward.gains.jobExperience;
        unmatched.coins = reward.gains.coins;
    }
    tracker.staged_unmatched.push_back(std::move(unmatched));
}

// Entry count, then per entry: an ignored integer, the item id, the count.
std::optional<std::vector<DropItem>> read_pickup_entries(decode::Bytes payload) {
    auto count = decode::read_varint_i32(payload, 0);
    if (!count || count->value <= 0) return std::nullopt;
    // The cap bounds both the memory reserved and the loop. Entries beyond it are left unread, and
    // the ones before it are still returned.
    const int32_t entries = std::min(count->value, pickup_entries_limit);
    std::size_t pos = count->next;
    std::vector<DropItem> drops;
    drops.reserve(static_cast<std::size_t>(entries));
    for (int32_t i = 0; i < entries; ++i) {
        auto ignored = decode::read_varint_i32(payload, pos);
        // One unreadable entry discards the whole list, so a pickup is never reported in part.
        if (!ignored) return std::nullopt;
        decode::Cursor cursor{ignored->next};
        decode::PackedString item = decode::read_packed_string(payload, cursor);
        if (!item.is_text()) return std::nullopt;
        auto item_count = decode::read_varint_i32(payload, cursor.pos);
        if (!item_count) return std::nullopt;
        pos = item_count->next;
        drops.push_back(DropItem{std::move(item.text), std::nullopt, item_count->value});
    }
    return drops;
}

// Each entry becomes its own pickup event, even when an item appears twice. Only the drops
// gathered under a kill are merged by item id.
void learn_pickup(RewardsTracker& tracker, const decode::DecodedMessage& message, RewardsOutput& output) {
    auto drops = read_pickup_entries(message.body);
    if (!drops) return;
    for (const DropItem& drop : *drops) {
        output.pickups.push_back(PickupRecord{drop.itemId, std::nullopt, message.tick, drop.count});
    }
    attribute(tracker, message.tick, Reward{"pickup", {}, &*drops});
}

// Held in 64 bits so that is_valid_sample can check the values before learn_sample narrows them.
struct SampleValues {
    int64_t exp = 0;
    int64_t level = 0;
    int64_t jobExp = 0;
    int64_t jobLevel = 0;
    int64_t coins = 0;
};

SampleValues from_block(const decode::ExpCoinsBlock& block) {
    return {block.exp, block.level, block.jobExp, block.jobLevel, block.coins};
}

// Needs all five values; a single missing or non-integer one gives no sample. Coins may use the
// full int64_t range here, while the other four must fit int32_t through record_int_field.
std::optional<SampleValues> sample_from_fields(const decode::FieldMap& fields) {
    if (fields.empty()) return std::nullopt;
    const auto coins = fields.find("coins"_field);
    if (coins == fields.end() || !coins->second.is_number_integer()) return std::nullopt;
    // An unsigned value above the int64_t maximum would turn into a wrong number in the
    // get<int64_t> below.
    if (coins->second.is_number_unsigned() &&
        coins->second.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return std::nullopt;
    }
    const auto exp = record_int_field(fields, "exp"_field);
    const auto level = record_int_field(fields, "level"_field);
    const auto job_exp = record_int_field(fields, "jobExp"_field);
    const auto job_level = record_int_field(fields, "jobLevel"_field);
    if (!exp || !level || !job_exp || !job_level) return std::nullopt;
    return SampleValues{*exp, *level, *job_exp, *job_level, coins->second.get<int64_t>()};
}

// A named RPC must be ExpCoinsChanged_T, and its payload is tried before its decoded fields. An
// unnamed link or target RPC has only its payload to go by, so it counts as a sample when the
// payload parses.
std::optional<SampleValues> read_sample(const decode::DecodedMessage& message) {
    if (message.rpcName) {
        if (decode::rpc_id(message) != decode::RpcId::ExpCoinsChanged_T) return std::nullopt;
        if (auto block = decode::parse_exp_coins_payload(message.body)) return from_block(*block);
        return sample_from_fields(message.fields);
    }
    const decode::PacketKind kind = decode::packet_kind(message);
    if (kind != decode::PacketKind::rpcLink && kind != decode::PacketKind::targetRpc) return std::nullopt;
    if (auto block = decode::parse_exp_coins_payload(message.body)) return from_block(*block);
    return std::nullopt;
}

bool is_valid_sample(const SampleValues& values) {
    return values.coins >= 0 && values.coins <= max_balance && values.level >= 0 && values.level <= max_level &&
           values.jobLevel >= 0 && values.jobLevel <= max_level && values.exp >= 0 && values.jobExp >= 0;
}

// Compares a sample with the last accepted one to find the gains. A rejected sample returns before
// anything is stored, so the next is still measured against the last good one. The first sample
// has nothing to compare with and only sets the baseline.
void learn_sample(RewardsTracker& tracker, const decode::DecodedMessage& message, RewardsOutput& output) {
    const auto values = read_sample(message);
    if (!values || !is_valid_sample(*values)) return;

    Gains gains;
    if (const auto& last = tracker.last_sample.get()) {
        const bool level_jump =
            std::llabs(values->level - last->level) >= 2 || std::llabs(values->jobLevel - last->jobLevel) >= 2;
        // A change of two or more in either level is taken as a new baseline without gains, but
        // only if the coins did not fall. From level 10 to 12, coins going from 500 to 800 are
        // accepted with no gain, and coins going from 500 to 400 are rejected.
        if (level_jump) {
            if (values->coins < last->balance) return;
        } else {
            // From a balance of 5000, a fall to 499 is rejected and one to 500 is accepted. From
            // 1000, below the floor, any fall is accepted.
            if (values->coins < last->balance && last->balance >= misread_balance_floor &&
                values->coins < last->balance / 10) {
                return;
            }
            // Falls count as no gain: spending 200 coins gives 0, and experience going from 950 to
            // 20 gives 0 rather than -930.
            gains.coins = std::max<int64_t>(values->coins - last->balance, 0);
            gains.experience = std::max<int64_t>(values->exp - last->experience, 0);
            gains.jobExperience = std::max<int64_t>(values->jobExp - last->jobExperience, 0);
        }
    }

    output.samples.push_back(ProgressSample{values->exp, values->jobExp, values->coins, message.tick,
                                            static_cast<int32_t>(values->level),
                                            static_cast<int32_t>(values->jobLevel)});
    if (gains.any()) attribute(tracker, message.tick, Reward{"experience", gains, nullptr});
    const ProgressValues received{values->coins, static_cast<int32_t>(values->exp), static_cast<int32_t>(values->level),
                                  static_cast<int32_t>(values->jobExp), static_cast<int32_t>(values->jobLevel)};
    // Edited only when a value differs, so a repeated sample does not touch the tracked value
    // whose revision the snapshot relies on. The sample and coin events are still sent for it.
    if (tracker.last_sample.get() != received) tracker.last_sample.edit() = received;
    output.coins.push_back(CoinsChange{values->coins, gains.coins, message.tick});
}

}  // namespace

// Reads an integer field that fits int32_t, or nothing. A JSON number with a fraction part, such
// as 12.0, is not an integer here and is refused. Unsigned values are compared as unsigned first,
// since a very large one would turn negative as int64_t; 2147483648 gives nothing.
std::optional<int32_t> record_int_field(const decode::FieldMap& fields, const decode::FieldKey& key) {
    const auto found = fields.find(key);
    if (found == fields.end() || !found->second.is_number_integer()) return std::nullopt;
    const nlohmann::json& value = found->second;
    if (value.is_number_unsigned()) {
        const uint64_t number = value.get<uint64_t>();
        if (number > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return std::nullopt;
        return static_cast<int32_t>(number);
    }
    const int64_t number = value.get<int64_t>();
    if (number < std::numeric_limits<int32_t>::min() || number > std::numeric_limits<int32_t>::max())
        return std::nullopt;
    return static_cast<int32_t>(number);
}

std::string_view default_mob_name() { return "Monster"; }

namespace {

// rewards_on_record into an empty `output`.
void rewards_into(RewardsTracker& tracker, const decode::DecodedMessage& message, const EncounterState& encounter,
                  RewardsOutput& output) {
    if (const decode::PacketKind kind = decode::packet_kind(message);
        kind == decode::PacketKind::disconnect || kind == decode::PacketKind::authenticated) {
        // Nothing else is read from such a message: it only closes the old session and reports
        // what was left in it.
        reset(tracker, output);
        return;
    }
    const uint32_t threshold = due_threshold(message.tick);
    // Drained before the message is learned from, so a reward it carries cannot go to a kill whose
    // window has closed.
    if (kills_due(tracker, threshold)) append_kills(output.kills, drain_expired_kills(tracker, threshold));

    learn_spawn(tracker, message);
    switch (decode::rpc_id(message)) {
        case decode::RpcId::ApplyDamage_C: learn_damage(tracker, message); break;
        case decode::RpcId::Death_C: learn_death(tracker, message, encounter); break;
        case decode::RpcId::PickupItems_T: learn_pickup(tracker, message, output); break;
        default: break;
    }
    // Called for every message that gets here; read_sample turns away those that are not samples.
    // The flush comes last because both pickups and samples can stage unmatched rewards.
    learn_sample(tracker, message, output);
    flush_unmatched(tracker, output);
}

}  // namespace

RewardsOutput rewards_on_record(RewardsTracker& tracker, const decode::DecodedMessage& message,
                                const EncounterState& encounter) {
    RewardsOutput output;
    rewards_into(tracker, message, encounter, output);
    return output;
}

// Removes the kills opened at or before the threshold and returns those worth reporting. The
// others are removed as well, so each pending kill is judged once.
std::vector<KillRecord> drain_expired_kills(RewardsTracker& tracker, uint32_t threshold) {
    std::vector<KillRecord> kills;
    // Only the due kills are looked at.
    if (!kills_due(tracker, threshold)) return kills;
    const auto due_end = tracker.pending_by_tick.upper_bound(threshold);
    std::vector<uint64_t> due;
    // The numbers are copied out before the range is erased, because the sort needs them in
    // opening order, which can differ from tick order.
    for (auto it = tracker.pending_by_tick.begin(); it != due_end; ++it) due.push_back(it->second);
    tracker.pending_by_tick.erase(tracker.pending_by_tick.begin(), due_end);
    // In the order they were opened.
    std::sort(due.begin(), due.end());
    for (const uint64_t opened : due) {
        // Extracting takes the kill out of the map but keeps it alive in the node, so its id, mob
        // and drops can be moved into the record.
        auto node = tracker.pending_kills.extract(opened);
        if (node.empty()) continue;
        PendingKill& kill = node.mapped();
        // A death of something never seen spawning as a monster may have
        // absorbed a reward, but there is nothing to show it under.
        if (!kill.mob) continue;
        // Gains are never negative, so these two are opposites. A credited kill is reported even
        // without a reward, with attributed false; an uncredited one only if it earned something.
        const bool earned = kill.experience > 0 || kill.jobExperience > 0 || kill.coins > 0 || !kill.drops.empty();
        const bool nothing = kill.experience == 0 && kill.jobExperience == 0 && kill.coins == 0 && kill.drops.empty();
        if (!kill.credited && nothing) continue;
        kills.push_back(KillRecord{std::move(kill.id), std::move(*kill.mob), std::move(kill.drops), kill.experience,
                                   kill.jobExperience, kill.coins, kill.tick, earned});
    }
    return kills;
}

// Before the first accepted sample, and after a reset, all five values stay unset.
RewardsState rewards_state(const RewardsTracker& tracker) {
    RewardsState state;
    if (const auto& last = tracker.last_sample.get()) {
        state.balance = last->balance;
        state.experience = last->experience;
        state.level = last->level;
        state.jobExperience = last->jobExperience;
        state.jobLevel = last->jobLevel;
    }
    return state;
}

namespace {

// The event payloads' one field list each, keys in byte order: with
// nlohmann::json the value, with JsonText the same value's text.
template <class J>
J mob_identity_value(const MobIdentity& mob) {
    // nlohmann::json sorts its keys by itself, while JsonText gets them in the order written here.
    // A new key in these builders must go in its sorted place for both forms to agree.
    J out = J::object();
    out["displayName"] = mob.displayName;
    out["level"] = optional_value<J>(mob.level);
    out["mobId"] = optional_value<J>(mob.mobId);
    out["objectId"] = mob.objectId;
    return out;
}

template <class J>
J drop_item_value(const DropItem& drop) {
    J out = J::object();
    out["category"] = optional_value<J>(drop.category);
    out["count"] = drop.count;
    out["itemId"] = drop.itemId;
    return out;
}

template <class J>
J drops_value(const std::vector<DropItem>& drops) {
    J out = J::array();
    for (const DropItem& drop : drops) out.push_back(drop_item_value<J>(drop));
    return out;
}

template <class J>
J coins_event(const CoinsChange& change) {
    J out = J::object();
    out["balance"] = change.balance;
    // Can be 0, as coin events are sent for every accepted sample, including the first and those
    // where the balance fell.
    out["gained"] = change.gained;
    out["tick"] = change.tick;
    return out;
}

template <class J>
J progress_event(const ProgressSample& sample) {
    J out = J::object();
    out["balance"] = sample.balance;
    out["experience"] = sample.experience;
    out["jobExperience"] = sample.jobExperience;
    out["jobLevel"] = sample.jobLevel;
    out["level"] = sample.level;
    out["tick"] = sample.tick;
    return out;
}

template <class J>
J pickup_event(const PickupRecord& pickup) {
    J out = J::object();
    out["category"] = optional_value<J>(pickup.category);
    out["count"] = pickup.count;
    out["itemId"] = pickup.itemId;
    out["tick"] = pickup.tick;
    return out;
}

template <class J>
J kill_event(const KillRecord& kill) {
    J out = J::object();
    out["attributed"] = kill.attributed;
    out["coins"] = kill.coins;
    out["drops"] = drops_value<J>(kill.drops);
    out["experience"] = kill.experience;
    out["id"] = kill.id;
    out["jobExperience"] = kill.jobExperience;
    out["mob"] = mob_identity_value<J>(kill.mob);
    out["tick"] = kill.tick;
    return out;
}

template <class J>
J unmatched_event(const UnmatchedReward& reward) {
    J out = J::object();
    out["coins"] = optional_value<J>(reward.coins);
    out["drops"] = drops_value<J>(reward.drops);
    out["experience"] = optional_value<J>(reward.experience);
    out["jobExperience"] = optional_value<J>(reward.jobExperience);
    out["reason"] = reward.reason;
    out["reward"] = reward.reward;
    out["tick"] = reward.tick;
    return out;
}

}  // namespace

// The value and text forms of an event share one template, so a field added there appears in both.
nlohmann::json coins_event_json(const CoinsChange& change) { return coins_event<nlohmann::json>(change); }
nlohmann::json progress_event_json(const ProgressSample& sample) { return progress_event<nlohmann::json>(sample); }
nlohmann::json pickup_event_json(const PickupRecord& pickup) { return pickup_event<nlohmann::json>(pickup); }
nlohmann::json kill_event_json(const KillRecord& kill) { return kill_event<nlohmann::json>(kill); }
nlohmann::json unmatched_event_json(const UnmatchedReward& reward) { return unmatched_event<nlohmann::json>(reward); }

std::string coins_event_text(const CoinsChange& change) { return coins_event<JsonText>(change).dump(); }
std::string progress_event_text(const ProgressSample& sample) { return progress_event<JsonText>(sample).dump(); }
std::string pickup_event_text(const PickupRecord& pickup) { return pickup_event<JsonText>(pickup).dump(); }
std::string kill_event_text(const KillRecord& kill) { return kill_event<JsonText>(kill).dump(); }
std::string unmatched_event_text(const UnmatchedReward& reward) { return unmatched_event<JsonText>(reward).dump(); }

nlohmann::ordered_json rewards_state_json(const RewardsState& state) {
    auto value = [](const auto& optional) { return optional_value<nlohmann::ordered_json>(optional); };
    // ordered_json keeps insertion order, so the snapshot's keys come out as listed here and not
    // sorted as in the events.
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["balance"] = value(state.balance);
    out["experience"] = value(state.experience);
    out["level"] = value(state.level);
    out["jobExperience"] = value(state.jobExperience);
    out["jobLevel"] = value(state.jobLevel);
    return out;
}

namespace {

// Whether rewards_into may change anything for the message: a session's end,
// a spawn or despawn, a kill falling due, a hit, a death, a pickup or a
// progress sample (a named RPC's, or an unnamed link's or target RPC's
// payload). Most messages of a fight are none of these, and are told so
// before the output is leased.
bool may_concern_rewards(const RewardsTracker& tracker, const decode::DecodedMessage& message) {
    using enum decode::PacketKind;
    // Must stay in step with rewards_into and read_sample: a message kind or RPC handled there but
    // not let through here would never reach them.
    const decode::PacketKind kind = decode::packet_kind(message);
    if (kind == disconnect || kind == authenticated || kind == objectSpawn || kind == objectDespawn) return true;
    if (!tracker.staged_unmatched.empty() || kills_due(tracker, due_threshold(message.tick))) return true;
    // Without an RPC name, only the two kinds that read_sample accepts can carry a sample.
    if (!message.rpcName) return kind == rpcLink || kind == targetRpc;
    switch (decode::rpc_id(message)) {
        using enum decode::RpcId;
        case ApplyDamage_C:
        case Death_C:
        case PickupItems_T:
        case ExpCoinsChanged_T: return true;
        default: return false;
    }
}

// Offers the message and hands over the reward events.
void rewards_offer(GameState& state, const decode::DecodedMessage& message, MessageReport& report) {
    if (!may_concern_rewards(state.rewards, message)) return;
    // Nearly every message brings nothing: one output, emptied for each, is
    // reused rather than five lists made and dropped per message.
    core::Spares<RewardsOutput>::Lease lease;
    RewardsOutput& output = *lease;
    rewards_into(state.rewards, message, state.encounter, output);
    // Written as text straight away: no payload tree is built and dumped.
    for (const CoinsChange& change : output.coins) report.send_text(Emit::RewardsCoins, coins_event_text(change));
    // Events go out grouped by kind, not in the order they arose: coins, experience, pickups,
    // kills, then unmatched rewards.
    for (const ProgressSample& sample : output.samples) {
        report.send_text(Emit::RewardsExperience, progress_event_text(sample));
    }
    for (const PickupRecord& pickup : output.pickups) report.send_text(Emit::RewardsPickup, pickup_event_text(pickup));
    for (const KillRecord& kill : output.kills) report.send_text(Emit::RewardsKill, kill_event_text(kill));
    for (const UnmatchedReward& reward : output.unmatched) {
        report.send_text(Emit::RewardsUnmatched, unmatched_event_text(reward));
    }
}

// The last sample's revision is enough because rewards_state reads nothing else. Kills and pickups
// reach listeners only as events and do not change the snapshot.
uint64_t rewards_snapshot_revision(const GameState& state) { return state.rewards.last_sample.revision(); }

std::string rewards_snapshot_text(const GameState& state) {
    return core::json::dump_compact(rewards_state_json(rewards_state(state.rewards)));
}

constexpr EmitEvent rewards_events[] = {
    {Emit::RewardsCoins, {"rewards", "coins"}},         {Emit::RewardsExperience, {"rewards", "experience"}},
    {Emit::RewardsPickup, {"rewards", "pickup"}},       {Emit::RewardsKill, {"rewards", "kill"}},
    {Emit::RewardsUnmatched, {"rewards", "unmatched"}},
};
constexpr SnapshotSection rewards_sections[] = {
    {SnapshotKey::Rewards, "rewards", rewards_snapshot_revision, rewards_snapshot_text}};

}  // namespace

const TrackerUnit rewards_unit{
    .name = "rewards", .offer = rewards_offer, .events = rewards_events, .envelopes = {}, .sections = rewards_sections};

}  // namespace lrpm::domain
