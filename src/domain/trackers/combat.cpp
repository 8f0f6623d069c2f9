/*
 * Turns damage and death messages into counts for the running encounter and payloads for the
 * pages. count_damage drives it: read_damage finds the hit, a known player's death is counted,
 * hits that are not player damage are dropped, and count_hit adds the counted ones to the
 * attacker's row and rebuilds the leaderboard. The local player's hit starts an encounter; hits by
 * others count once it runs, and a long idle time empties it first. Both encounter_on_damage
 * overloads run the same template, one for JSON values and one for text.
 */
#include "domain/trackers/combat.hpp"

#include <chrono>
#include <utility>

#include "core/spares.hpp"
#include "core/text.hpp"
#include "decode/codecs.hpp"
#include "domain/actor_registry.hpp"
#include "domain/json_text.hpp"
#include "domain/keyed_fields.hpp"
#include "domain/trackers/combat_events.hpp"
#include "domain/pipeline.hpp"
#include "domain/tracked.hpp"

namespace lrpm::domain {

namespace {

struct DamageReading {
    // Absent and 0 are treated alike in count_damage; a hit with another team is not counted.
    std::optional<int32_t> team;
    int32_t amount = 0;
    int32_t attacker = 0;
    std::optional<std::string> source;
    bool critical = false;
};

// Tries three sources in turn: the block the decoder kept, the block parsed again from the message
// body, and the named fields. Amount and attacker fall back to 0, which count_damage rejects
// because it needs at least 1 of each.
DamageReading read_damage(const decode::DecodedMessage& message) {
    DamageReading reading;
    // The block the decoder kept: it wrote the `critical` field from this
    // very block, so the flag is the block's and needs no look-up.
    if (const std::optional<decode::DamageBlock>& kept = message.damage) {
        reading.team = kept->team;
        reading.amount = kept->value;
        reading.attacker = kept->attackerId;
        reading.source = kept->damageSourceId;
        reading.critical = kept->hit == 1;
        return reading;
    }
    bool critical_from_block = false;
    if (auto block = decode::parse_damage_payload(message.body, 0)) {
        reading.team = block->team;
        reading.amount = block->value;
        reading.attacker = block->attackerId;
        // A block without a source id still gets a label if the decoder stored one as a field.
        reading.source =
            block->damageSourceId ? std::move(block->damageSourceId) : keyed_str(message, "dmg.DamageSourceId"_field);
        critical_from_block = block->hit == 1;
    } else {
        reading.team = keyed_int32(message, "dmg.Team"_field);
        reading.amount = keyed_int32(message, {"dmg.Value"_field, "damage"_field, "amount"_field}).value_or(0);
        reading.attacker = keyed_int32(message, {"dmg.AttackerId"_field, "attackerId"_field}).value_or(0);
        reading.source = keyed_str(message, "dmg.DamageSourceId"_field);
    }
    // A parsed block that does not say critical leaves the question to the message's `critical`
    // field. Only a JSON boolean true counts there; a number 1 reads as false.
    if (critical_from_block) {
        reading.critical = true;
    } else {
        const auto flag = message.fields.find("critical"_field);
        reading.critical = flag != message.fields.end() && flag->second.is_boolean() && flag->second.get<bool>();
    }
    return reading;
}

// Damage dealt by monsters and to training dummies is not player damage.
// Compared in place, ASCII letters folded: this runs for every hit.
bool contains_ignoring_ascii_case(std::string_view text, std::string_view upper_needle) {
    if (upper_needle.size() > text.size()) return false;
    for (std::size_t at = 0; at + upper_needle.size() <= text.size(); ++at) {
        if (core::equals_ignore_ascii_case(text.substr(at, upper_needle.size()), upper_needle)) return true;
    }
    return false;
}

// The NPC_ mark must stand at the start, the dummy names may stand anywhere. So "npc_bite" is
// ignored, while "Big_NPC_Bite" is not.
bool is_ignored_source(std::string_view source) {
    return (source.size() >= 4 && core::equals_ignore_ascii_case(source.substr(0, 4), "NPC_")) ||
           contains_ignoring_ascii_case(source, "TRAININGDUMMY") ||
           contains_ignoring_ascii_case(source, "TRAINING_DUMMY");
}

bool idle_expired(const EncounterState& encounter, core::MonoTime now) {
    if (!encounter.start || !encounter.last_damage) return false;
    // The cast drops fractions of a second: 14.9 seconds idle gives 14 and the encounter goes on,
    // 15.0 gives 15 and it has expired.
    const auto idle = std::chrono::duration_cast<std::chrono::seconds>(now - *encounter.last_damage);
    return idle.count() >= encounter_idle_seconds;
}

template <class J>
J display_name_or_null(const ActorRegistry& registry, int32_t id) {
    return id != 0 ? J(actor_display_name(registry, id)) : J(nullptr);
}

// Keys in byte order, so that JsonText writes the value's text.
template <class J>
J death_payload(int32_t target, J actor_name, J killer_id, J killer_name, uint32_t tick) {
    J payload = J::object();
    payload["actorId"] = target;
    payload["actorName"] = std::move(actor_name);
    payload["killerActorId"] = std::move(killer_id);
    payload["killerName"] = std::move(killer_name);
    payload["tick"] = tick;
    return payload;
}

// core::trim_unicode_whitespace, without its walk over the text when the
// label starts and ends with an ASCII graphic character, as labels do: a
// valid UTF-8 sequence of white space neither starts nor ends with one.
std::string_view trimmed_label(std::string_view text) {
    // Bytes of a multi-byte UTF-8 character fail this test whether char is signed (they are
    // negative) or unsigned (they are above 0x7f), so such labels take the full trim.
    const auto graphic = [](char c) { return c > ' ' && c < '\x7f'; };
    if (!text.empty() && graphic(text.front()) && graphic(text.back())) return text;
    return core::trim_unicode_whitespace(text);
}

// An empty tag that makes this Spares type distinct from other pools of strings.
struct SkillKeyScratch {};

// Expects a hit that count_damage has accepted, in an encounter that has started. The attacker's
// row and the skill's row are made on their first hit.
void count_hit(EncounterState& encounter, ActorRegistry& registry, const DamageReading& reading, core::MonoTime now) {
    ActorDamageRow& row = encounter.rows[reading.attacker];
    row.actor_id = reading.attacker;
    row.total_damage += reading.amount;
    row.hits += 1;
    if (reading.critical) row.crits += 1;

    std::string name = actor_display_name(registry, reading.attacker);
    // A placeholder never replaces a real name, so a row keeps its name when the registry has none
    // to give; a changed real name does replace it.
    if (!is_actor_placeholder(name) && row.name != name) row.name = std::move(name);

    std::string_view label = reading.source ? trimmed_label(*reading.source) : std::string_view();
    if (label.empty()) label = "Unknown";
    registry_learn_class(registry, reading.attacker, label, is_local_actor(registry, reading.attacker));

    // The lower-cased key is written into a kept buffer: a skill seen before
    // costs no allocation.
    core::Spares<std::string, SkillKeyScratch>::Lease lease;
    std::string& key = *lease;
    // The leased buffer may hold an earlier key, so it is overwritten in full before use.
    key.assign(label);
    for (char& c : key) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // "Fire Ball" and "FIRE BALL" share the key "fire ball" and so one row, which shows the
    // spelling that came first. Letters outside ASCII are not folded.
    auto skill = row.skills.find(key);
    if (skill == row.skills.end()) {
        // The key is copied, not moved, so the leased buffer keeps its room for the next hit.
        skill = row.skills.emplace(key, SkillDamageRow{}).first;
        skill->second.key = key;
        skill->second.label = std::string(label);
    }
    skill->second.total_damage += reading.amount;
    skill->second.hits += 1;
    if (reading.critical) skill->second.crits += 1;

    encounter.last_damage = now;
    // The row must be noted before the build, which looks at the noted rows alone; otherwise this
    // hit would be missing from the leaderboard.
    note_counted_row(encounter, reading.attacker);
    build_counted_leaderboard(encounter, registry);
}

}  // namespace

bool is_actor_placeholder(std::string_view text) { return text.starts_with(actor_name_prefix); }

bool is_local_actor(const ActorRegistry& registry, int32_t actor_id) {
    if (is_local_actor_id(registry, actor_id)) return true;
    if (!registry.localName) return false;
    const std::string name = actor_display_name(registry, actor_id);
    // Placeholders are left out so that a local name such as "Actor 7" cannot match an actor whose
    // name is not known yet.
    return !is_actor_placeholder(name) && core::equals_ignore_ascii_case(name, *registry.localName);
}

namespace {

template <class J>
void count_damage(EncounterState& encounter, const decode::DecodedMessage& message, ActorRegistry& registry,
                  bool is_death, CombatEvents<J>& output) {
    const DamageReading reading = read_damage(message);
    const int32_t target = message.objectId.value_or(0);
    const int32_t attacker = reading.attacker;

    // Deaths count for actors that already have a row or are known players, even when the hit
    // itself cannot be read. Monsters that fit neither get no row.
    if (is_death && target > 0 && (encounter.rows.contains(target) || is_known_player(registry, target))) {
        ActorDamageRow& row = encounter.rows[target];
        row.actor_id = target;
        row.deaths += 1;
        note_counted_row(encounter, target);
    }

    // A hit needs a positive amount and attacker, no foreign team, and a target other than the
    // attacker. For example 12 damage from actor 7 to actor 7 is not readable.
    const bool readable =
        !(reading.team && *reading.team != 0) && reading.amount >= 1 && attacker >= 1 && attacker != target;
    // Unreadable damage is dropped, but an unreadable death is still reported, with a null killer
    // when the attacker is 0. The rebuild brings a death counted above into the leaderboard.
    if (!readable) {
        if (!is_death) return;
        output.death_events.push_back(
            death_payload<J>(target, J(actor_display_name(registry, target)), attacker > 0 ? J(attacker) : J(nullptr),
                             attacker > 0 ? J(actor_display_name(registry, attacker)) : J(nullptr), message.tick));
        build_counted_leaderboard(encounter, registry);
        output.encounter_changed = true;
        return;
    }

    if (reading.source && is_ignored_source(*reading.source)) return;

    if (is_local_actor(registry, attacker) && target > 0) encounter.engaged_targets.insert(target);
    mark_actor_seen(registry, attacker);

    // Idle time is measured on the monotonic clock, so a change of the system time cannot end an
    // encounter; the wall clock only gives the start time that is shown.
    const core::MonoTime now = core::clock().monotonic_now();
    if (idle_expired(encounter, now)) encounter_reset(encounter);

    bool counted = false;
    // Before the local player's first hit, hits by others are not counted, yet they still produce
    // a damage payload below.
    if (encounter.start || is_local_actor(registry, attacker)) {
        if (!encounter.start) {
            encounter.start = now;
            encounter.started_at = rfc3339_utc_offset(core::clock().utc_now());
        }
        count_hit(encounter, registry, reading, now);
        counted = true;
    }

    DamagePayload& damage = output.damage_events.emplace_back();
    damage.amount = reading.amount;
    damage.exact = is_known_player(registry, attacker);
    damage.critical = reading.critical;
    // The source goes out as received; trimming and the "Unknown" label apply to the skill rows
    // only.
    damage.skillLabel = reading.source;
    damage.sourceActorId = attacker;
    damage.sourceName = actor_display_name(registry, attacker);
    damage.targetActorId = target;
    if (target != 0) damage.targetName = actor_display_name(registry, target);
    damage.tick = message.tick;
    // The reference points into damage_events and stays valid because nothing more is added to
    // that list here.
    const std::string& source_name = damage.sourceName;

    if (is_death) {
        output.death_events.push_back(death_payload<J>(target, display_name_or_null<J>(registry, target), J(attacker),
                                                       J(source_name), message.tick));
    }
    // Without a counted hit the leaderboard was not rebuilt, so there is no change to announce.
    if (counted) output.encounter_changed = true;
}

}  // namespace

void encounter_on_damage(EncounterState& encounter, const decode::DecodedMessage& message, ActorRegistry& registry,
                         bool is_death, CombatOutput& output) {
    count_damage(encounter, message, registry, is_death, output);
}

void encounter_on_damage(EncounterState& encounter, const decode::DecodedMessage& message, ActorRegistry& registry,
                         bool is_death, CombatOutputText& output) {
    count_damage(encounter, message, registry, is_death, output);
}

// Clears the noted rows and the leaderboard cache along with the rows: both refer to rows that no
// longer exist, and the next build would start from them.
void encounter_reset(EncounterState& encounter) {
    encounter.rows.clear();
    encounter.engaged_targets.clear();
    encounter.counted_rows.clear();
    encounter.all_rows.clear();
    encounter.leaderboard.clear();
    encounter.start.reset();
    encounter.started_at.reset();
    encounter.last_damage.reset();
    encounter.summary.reset();
    forget_leaderboard_cache(encounter);
}

}  // namespace lrpm::domain
