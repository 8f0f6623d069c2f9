/*
 * Turns the health and mana that each network object reports into the single set of vitals shown
 * for the local character. sync_vitals files a message's values under its object first, and only
 * for a local object goes on to the shown fields, through select_health_source or sync_local_mana.
 * Both keep one owner object and treat a repeat from it differently from the first report of a new
 * one. A despawn drops the object's entries and chooses again from what is left. The handlers for
 * death, recovery, full heal and cast cost write the shown values directly, between reports.
 */
#include "domain/trackers/local_vitals.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <vector>

#include "domain/keyed_fields.hpp"
#include "domain/trackers/live_skill_state.hpp"

namespace lrpm::domain {

using namespace std::string_view_literals;

namespace {

// Slack for "greater than" tests: 1000.4 does not count as above 1000.
constexpr double above_tolerance = 0.5;
// Just over a half, so two values exactly 0.5 apart still count as the same.
constexpr double same_tolerance = 0.51;
constexpr double growth_guard_ratio = 0.97;
constexpr double shrink_guard_ratio = 0.98;
constexpr double jump_guard_ratio = 1.08;
constexpr double unit_floor = 1.0;

// The component index is consulted only when the message names no behaviour type; a named type
// decides alone, whatever the index.
bool is_skills_component(const decode::DecodedMessage& message) {
    if (message.networkBehaviourType) return decode::behaviour_id(message) == decode::BehaviourId::SkillsComponent;
    return message.componentIndex == 4;
}

bool is_health_component(const decode::DecodedMessage& message) {
    if (message.networkBehaviourType) return decode::behaviour_id(message) == decode::BehaviourId::HealthComponent;
    return message.componentIndex == 2;
}

// Rounded half away from zero, saturating like a checked integer cast.
int64_t rounded_size(double size) {
    // NaN would fail both range tests below and reach the cast, which is undefined for it.
    if (std::isnan(size)) return 0;
    const double rounded = std::round(size);
    // The literal is 2^63, one more than int64_t can hold, hence >= and not >.
    if (rounded >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
    if (rounded <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(rounded);
}

double entry_size(const ObjectVitals& entry) { return entry.max ? *entry.max : entry.current.value_or(0.0); }

// The new maximum health from a report of the same owner, or none to keep it.
std::optional<double> refined_max_health(double reported, std::optional<double> current, std::optional<double> old) {
    // An adopted maximum is never below the current health or 1: reported 900 with health 950
    // gives 950.
    const auto adopt = [&] { return std::max(std::max(reported, current.value_or(reported)), unit_floor); };
    if (!old) return adopt();
    // With an old maximum of 1000 and health 900, a reported 1500 is dropped: 900 is under 1455
    // (97%) and 1500 is over 1080. With health 1480 the same 1500 is adopted, since the health
    // follows it.
    if (reported >= *old) {
        // A jump far above the health shown is a stray report, not a level-up.
        if (current && *current < growth_guard_ratio * reported && reported > jump_guard_ratio * *old &&
            *old >= health_sanity_floor && *current <= *old + above_tolerance) {
            return std::nullopt;
        }
        return adopt();
    }
    // A maximum under 400 never replaces one above 2000, whatever the health is.
    if (reported<health_sanity_floor&& * old> large_maximum_guard) return std::nullopt;
    // A small maximum that equals the current health is taken for that health and not for a new
    // maximum: old 1200, health 350, reported 350 keeps 1200. With health 200 the 350 would be
    // adopted.
    if (reported < health_sanity_floor && current && reported < shrink_guard_ratio * *old &&
        std::abs(reported - *current) < same_tolerance) {
        return std::nullopt;
    }
    return adopt();
}

// The same owner reports again: mana and its maximum follow within guards.
void refine_local_mana(LiveSkillState& state, std::optional<double> m, std::optional<double> big_m) {
    // A report in which neither value exceeds 1 is ignored whole; mana 0 counts only when a
    // maximum above 1 comes with it.
    if ((!m || *m <= 1) && (!big_m || *big_m <= 1)) return;
    if (big_m) {
        const double given = *big_m;
        const double shown = m ? *m : state.mana.value_or(0.0);
        // Judged against the mana held from before this report, so m must not be written until
        // afterwards. Holding 300 of 500, a report of 200/250 keeps the maximum at 500, because
        // 300 is above 250; with m written first, 250 would pass. A lone maximum of 300 is refused
        // too, as it only repeats the mana held, while 450 is accepted.
        const bool shrinks_below_mana =
            state.mana && state.maxMana && given < *state.maxMana &&
            (*state.mana > given + above_tolerance ||
             (std::abs(given - *state.mana) < same_tolerance && given < shrink_guard_ratio * *state.maxMana));
        if (given + above_tolerance >= shown && given > 1 && given < vitals_upper_bound && !shrinks_below_mana) {
            const double next = std::max(std::max(given, shown), unit_floor);
            state.maxMana = next;
        }
    }
    if (m) {
        state.mana = *m;
        // Mana is never left above a known maximum; the maximum rises with it.
        if (state.maxMana && *state.maxMana < *m) state.maxMana = *m;
    }
}

// A new owner's first report.
void switch_local_mana(LiveSkillState& state, std::optional<double> m, std::optional<double> big_m) {
    // The mana is replaced even by none, since the old value belonged to another object. The old
    // maximum is still weighed below.
    state.mana = m;
    const std::optional<double> old = state.maxMana;
    std::optional<double> stored;
    // For a full bar the larger maximum tends to win: 300/300 after an old 500 keeps 500, and
    // 400/400 after an old 300 gives 400. A bar that is not full, such as 150/400, brings its
    // maximum in unconditionally through the next branch.
    if (m && big_m && std::abs(*m - *big_m) < same_tolerance) {
        // A full bar says little about the maximum while it is small.
        if (!old) {
            if (*big_m >= small_mana_bound) stored = *big_m;
        } else if (*old >= small_mana_bound && *old > *big_m + 1) {
            state.maxMana = *m > *old + above_tolerance ? *m : *old;
            return;
        } else if (*big_m >= small_mana_bound && *old <= *big_m + above_tolerance) {
            stored = *big_m;
        } else if (*old >= small_mana_bound && *m <= *old + above_tolerance) {
            stored = *old;
        }
    } else if (big_m) {
        stored = *big_m;
    } else if (old && *old >= small_mana_bound && (!m || *m <= *old + above_tolerance)) {
        stored = *old;
    }
    // With nothing stored, the previous maximum stays untouched. Mana above the stored maximum
    // replaces it: 420/400 gives 420.
    if (stored) state.maxMana = (m && *m > *stored + above_tolerance) ? *m : *stored;
}

}  // namespace

// Entries are kept for objects that are not local as well, so that an object recognised later
// already has values to choose from. The shown fields move only after the is_local_object test.
void sync_vitals(LiveSkillState& state, const decode::DecodedMessage& message, ActorRegistry& registry) {
    // Every sync message asks for these.
    static const struct {
        decode::FieldKey health{"currentHealth"}, syncHealth{"sync.currentHealth"}, maxHealth{"maxHealth"},
            syncMaxHealth{"sync.maxHealth"}, mana{"currentMana"}, syncMana{"sync.currentMana"}, maxMana{"maxMana"},
            syncMaxMana{"sync.maxMana"}, barrier{"barrier"}, syncBarrier{"sync.barrier"};
    } k;
    const decode::FieldMap& fields = message.fields;
    const auto health_at = fields.find(k.health);
    const auto max_health_at = fields.find(k.maxHealth);
    const auto mana_at = fields.find(k.mana);
    const auto max_mana_at = fields.find(k.maxMana);
    // One of the four plain keys must be present to get past here; the sync keys only supplement
    // such a message, and a barrier alone is not enough.
    if (health_at == fields.end() && max_health_at == fields.end() && mana_at == fields.end() &&
        max_mana_at == fields.end()) {
        return;
    }
    // The plain key's value, else the sync key's (as record_get_f64 tries them).
    const auto read = [&](decode::FieldMap::const_iterator at, const decode::FieldKey& fallback) {
        if (auto value = field_f64(message, at)) return value;
        return keyed_f64(message, fallback);
    };
    const std::optional<double> health = read(health_at, k.syncHealth);
    const std::optional<double> max_health = read(max_health_at, k.syncMaxHealth);
    const std::optional<double> mana = read(mana_at, k.syncMana);
    const std::optional<double> max_mana = read(max_mana_at, k.syncMaxMana);
    const int32_t object_id = message.objectId.value_or(0);
    const bool skills = is_skills_component(message);

    if ((health || max_health) && !skills) {
        ObjectVitals& entry = state.healthByObject[object_id];
        if (health) entry.current = health;
        if (max_health) {
            // With 1000 known and health 900, a new maximum of 1500 is refused. Health that is
            // zero or unknown gives no ground for doubt, and the maximum is taken.
            const double g = health ? *health : entry.current.value_or(0.0);
            // A larger maximum that the health shown does not follow is not
            // believed over a plausible one already known.
            const bool refused = entry.max && *entry.max >= health_sanity_floor && *entry.max < *max_health && g > 0 &&
                                 g <= *entry.max + above_tolerance && g < growth_guard_ratio * *max_health;
            if (!refused) entry.max = max_health;
        }
    }
    if (skills) {
        const double reported_max = max_mana ? *max_mana : mana.value_or(0.0);
        // Reports with nothing above 1 neither create an entry nor overwrite one; mana 0 of 300 is
        // still recorded.
        if ((mana && *mana > 1) || reported_max > 1) {
            ObjectVitals& entry = state.manaByObject[object_id];
            if (mana) entry.current = mana;
            if (max_mana) entry.max = max_mana;
        }
    }

    if (!is_local_object(registry, object_id)) return;
    if (is_health_component(message)) {
        const std::optional<double> size = max_health ? max_health : health;
        // The entry and the ownership go together, otherwise the next selection could start from
        // the object just disowned. The health shown so far stays until another object is chosen.
        if (size && *size >= vitals_upper_bound) {
            // No player has that much health: the object is not ours after all.
            forget_local_object(registry, object_id);
            state.healthByObject.erase(object_id);
            if (state.healthOwner == object_id) state.healthOwner.reset();
            return;
        }
        const std::optional<double> barrier = keyed_f64(message, {k.barrier, k.syncBarrier});
        // Tested before select_health_source runs, so the owner meant here is the one from before
        // this message.
        if (barrier && (!state.healthOwner || *state.healthOwner == object_id)) {
            state.barrier = barrier;
        }
        select_health_source(state, registry);
    } else if (skills && (mana || max_mana)) {
        sync_local_mana(state, object_id, mana, max_mana, registry);
    }
}

// The owners are cleared before the refresh, so another object's health can be taken as that of a
// new owner. If none qualifies, the last values stay shown; mana likewise stays until a report
// brings a new mana owner.
void forget_object_vitals(LiveSkillState& state, int32_t object_id, const ActorRegistry& registry) {
    state.healthByObject.erase(object_id);
    state.manaByObject.erase(object_id);
    if (state.healthOwner == object_id) state.healthOwner.reset();
    if (state.manaOwner == object_id) state.manaOwner.reset();
    refresh_local_vitals(state, registry);
}

// Replays the stored entries through the same guards as a fresh report. It never picks a mana
// owner, only health has a selection.
void refresh_local_vitals(LiveSkillState& state, const ActorRegistry& registry) {
    select_health_source(state, registry);
    if (!state.manaOwner) return;
    const auto found = state.manaByObject.find(*state.manaOwner);
    if (found == state.manaByObject.end()) return;
    const ObjectVitals entry = found->second;
    refine_local_mana(state, entry.current, entry.max);
}

void select_health_source(LiveSkillState& state, const ActorRegistry& registry) {
    std::optional<int32_t> anchor;
    // The anchor is the object that candidates are measured against: the mana owner if it is the
    // player's own, else the local actor. Without one, no candidate counts as linked.
    if (state.manaOwner && is_self_object(registry, *state.manaOwner)) {
        anchor = state.manaOwner;
    } else if (registry.localActorId &&
               (*registry.localActorId > 0 || is_self_object(registry, *registry.localActorId))) {
        anchor = registry.localActorId;
    }

    // The entry pointers lead into healthByObject, which must not be changed while this function
    // runs.
    struct Candidate {
        int32_t id;
        const ObjectVitals* entry;
        bool linked;
        int64_t size;
        bool is_anchor;
        bool is_owner;
    };
    // Only the local objects and the objects of the anchor's owner can
    // qualify; they are looked up in the table's own (ascending) order
    // rather than walking the health of every object in sight.
    std::vector<int32_t> ids(registry.localObjects.begin(), registry.localObjects.end());
    if (registry.localActorId) ids.push_back(*registry.localActorId);
    if (anchor) {
        ids.push_back(*anchor);
        const auto owner = registry.ownerOf.find(*anchor);
        if (owner != registry.ownerOf.end() && owner->second != 0) {
            const auto objects = registry.ownerObjects.find(owner->second);
            if (objects != registry.ownerObjects.end())
                ids.insert(ids.end(), objects->second.begin(), objects->second.end());
        }
    }
    // The same id can come from several of the sources above. Sorting brings repeats together for
    // unique, and makes the lowest id win a full tie.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());

    std::optional<Candidate> best;
    for (const int32_t id : ids) {
        const auto found = state.healthByObject.find(id);
        if (found == state.healthByObject.end()) continue;
        const ObjectVitals& entry = found->second;
        const bool linked = anchor && same_or_linked_actor(registry, id, *anchor);
        // A link to the anchor does not suffice for an object that is not local; it must also be a
        // self object.
        if (!is_local_object(registry, id) && !(linked && is_self_object(registry, id))) continue;
        const double size = entry_size(entry);
        const double cur = entry.current.value_or(0.0);
        // Either the size or the current health has to reach 400, so 350 of 350 is passed over
        // while 100 of 900 qualifies.
        if (!((size > 1 || cur > 1) && (size >= health_sanity_floor || cur >= health_sanity_floor))) continue;
        const Candidate candidate{id, &entry, linked, rounded_size(size), anchor == id, state.healthOwner == id};
        if (!best) {
            best = candidate;
            continue;
        }
        // Best first: linked to the anchor, the smaller total, the anchor
        // itself, the present owner; a full tie keeps the earlier one.
        const auto rank = [](const Candidate& c) { return std::tuple(!c.linked, c.size, !c.is_anchor, !c.is_owner); };
        // False sorts before true, hence the negated flags. A linked 900 beats an unlinked 500,
        // and of two linked objects 800 beats 1200 even when the latter is the present owner.
        if (rank(candidate) < rank(*best)) best = candidate;
    }
    if (!best) return;

    const ObjectVitals& chosen = *best->entry;
    const std::optional<double> size = chosen.max ? chosen.max : chosen.current;
    // An entry with health 450 but maximum 300 gets this far on its health; it is ignored while a
    // maximum above 2000 is shown.
    if ((!size || *size < health_sanity_floor) && state.maxHealth && *state.maxHealth > large_maximum_guard) return;

    const int32_t owner = best->id;
    // A new owner's values are taken as they are, without refined_max_health, because the old
    // maximum says nothing about another object.
    if (state.healthOwner != owner) {
        state.healthOwner = owner;
        state.currentHealth = chosen.current;
        state.maxHealth = size;
        state.maxHealthSource = owner;
        return;
    }

    const double reference = chosen.max ? *chosen.max : state.maxHealth.value_or(0.0);
    bool refine_max = false;
    if (chosen.current) {
        if (reference < vitals_upper_bound && (reference > 1 || *chosen.current > 1)) {
            // Written before refined_max_health is called, which compares the reported maximum
            // with the new health.
            state.currentHealth = chosen.current;
            if (state.maxHealth && *state.maxHealth < *chosen.current) state.maxHealth = chosen.current;
            refine_max = true;
        }
    } else {
        refine_max = reference > 1 && reference < vitals_upper_bound;
    }
    if (refine_max && chosen.max && *chosen.max > 1 && *chosen.max < vitals_upper_bound) {
        const std::optional<double> next = refined_max_health(*chosen.max, state.currentHealth, state.maxHealth);
        if (next) state.maxHealth = next;
    }

    if (chosen.max) {
        state.maxHealthSource = owner;
        return;
    }
    // Without a reported maximum, the current health serves as one only when the source changes;
    // later damage then leaves the maximum alone.
    if (state.maxHealthSource == owner) return;
    state.maxHealth = chosen.current;
    state.maxHealthSource = owner;
}

void sync_local_mana(LiveSkillState& state, int32_t object_id, std::optional<double> mana,
                     std::optional<double> max_mana, const ActorRegistry& registry) {
    if (!is_local_object(registry, object_id)) return;
    const double m = mana.value_or(0.0);
    const double big_m = max_mana.value_or(0.0);
    // Small means below 80: 50 of 60 is small, 50 of 200 is not.
    const bool small =
        (big_m > 0 && big_m < small_mana_bound) || (m > 0 && m < small_mana_bound && big_m < small_mana_bound);
    if (small) {
        // A small bar does not displace a large one or another owner.
        if ((state.maxMana && *state.maxMana >= small_mana_bound) || (state.mana && *state.mana >= small_mana_bound) ||
            (state.manaOwner && *state.manaOwner != object_id)) {
            return;
        }
    }
    // The present owner's report is refined against what is shown; any other object becomes the
    // owner and starts over.
    if (state.manaOwner == object_id) {
        refine_local_mana(state, mana, max_mana);
        return;
    }
    state.manaOwner = object_id;
    switch_local_mana(state, mana, max_mana);
}

// The owner's entry is updated as well, since refresh_local_vitals replays it and would otherwise
// bring the old mana back.
void set_local_mana(LiveSkillState& state, double value) {
    state.mana = value;
    if (state.manaOwner) state.manaByObject[*state.manaOwner].current = value;
}

void vitals_on_death(LiveSkillState& state) {
    state.currentHealth = 0.0;
    drop_cast(state);
}

void vitals_on_recover(LiveSkillState& state, const decode::DecodedMessage& message) {
    const bool skills =
        decode::behaviour_id(message) == decode::BehaviourId::SkillsComponent || message.componentIndex == 4;
    if (!skills) return;
    const std::optional<double> amount = keyed_f64(message, "amount"_field);
    // Written as !(x > 0) so that NaN is turned away too.
    if (!amount || !(*amount > 0) || !state.mana) return;
    // 280 of 300 plus 50 gives 300. While no maximum is known the cap is the present mana, so
    // nothing is added.
    const double cap = state.maxMana ? *state.maxMana : *state.mana;
    set_local_mana(state, std::min(*state.mana + *amount, cap));
}

// Without a known maximum the shown health stays as it is.
void vitals_on_full_heal(LiveSkillState& state) {
    if (!state.maxHealth) return;
    state.currentHealth = state.maxHealth.get();
}

void apply_cast_cost(LiveSkillState& state, const decode::DecodedMessage& message) {
    const std::optional<double> cost = keyed_f64(message, "dto.Cost"_field);
    if (!cost || !(*cost > 0) || !state.mana) return;
    // Mana stops at zero: 30 less a cost of 50 gives 0.
    set_local_mana(state, std::max(*state.mana - *cost, 0.0));
}

}  // namespace lrpm::domain
