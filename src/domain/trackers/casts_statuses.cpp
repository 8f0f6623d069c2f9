/*
 * Turns effect reports and cast starts into timed entries in LiveSkillState, and reads those
 * entries back as rows and a cast bar. A report's id passes a name filter, its duration is held
 * against a limit, and the result is stored under the lower-cased id with its seconds counted from
 * its own start. Nothing ticks: readers work out the time left from the `now` they are given, and
 * the expiry step later drops what ran out. Rows are built in two stages: catalog and sprite
 * lookups kept in the caller's cache, then stacks and time filled in on each call.
 */
#include "domain/trackers/casts_statuses.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

#include "core/text.hpp"
#include "decode/codecs.hpp"
#include "domain/keyed_fields.hpp"
#include "domain/trackers/live_skill_state.hpp"
#include "domain/trackers/skill_cooldowns.hpp"
#include "domain/sprite_lookups.hpp"

namespace lrpm::domain {

namespace {

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Clamped, so callers can test for exactly 0.0f as "ran out": 6 seconds seen 7 seconds later give
// 0, not -1.
float time_left(float duration, core::MonoTime since, core::MonoTime now) {
    const float left = duration - elapsed_seconds(since, now);
    return left > 0 ? left : 0.0f;
}

float cast_time_left(const ActiveCast& cast, core::MonoTime now) {
    return time_left(cast.castTime, cast.startedAt, now);
}

// A duration part of an effect-display text; -1 when it is not a number.
float parse_duration_part(std::string_view text) {
    // A single leading "+" is accepted, as in the usual float text form.
    if (text.size() > 1 && text[0] == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
    // from_chars takes no "+" itself, hence the strip above; "+-3" keeps its plus and fails here.
    // The whole text must be a number, so "5s" gives the mark. A parsed "0" stays 0, which
    // apply_status treats differently: it ends a timed status, while the mark does not.
    float value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc() || ptr != end || text.empty()) return no_duration_mark;
    return value;
}

// A stack-count part; 1 when it does not parse, overflows or is only a sign.
int32_t parse_stacks_part(std::string_view text) {
    // "+3" gives 3, while "++3" and "+-3" give 1. A plain "-3" does parse to -3; apply_status
    // raises it to 1 later.
    const bool plus = !text.empty() && text[0] == '+';
    if (plus) text.remove_prefix(1);
    if (text.empty() || text[0] == '+' || (plus && text[0] == '-')) return 1;
    int32_t value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc() || ptr != end) return 1;
    return value;
}

void apply_display_entry(LiveSkillState& state, const std::string& id, float duration, int32_t stacks,
                         core::MonoTime now) {
    // Tested before the id filter, so a grenade label restarts its cooldown even when the id is
    // not worth a status.
    if (is_grenade_label(id)) restart_grenade_cooldown(state, now);
    if (!is_ignored_skill_id(id) && is_name_like(id)) apply_status(state, id, duration, stacks, false, now);
}

// The decoder's lists: each apply is "id<TAB>duration<TAB>stacks...".
void apply_listed_displays(LiveSkillState& state, const decode::DecodedMessage& message, core::MonoTime now) {
    const auto listed = message.fields.find("effectApplies"_field);
    // Without an apply list the remove list is not read either.
    if (listed == message.fields.end()) return;
    const nlohmann::json& applies = listed->second;
    if (applies.is_array() && !applies.empty()) {
        for (const nlohmann::json& element : applies) {
            if (!element.is_string()) continue;
            const std::string& text = element.get_ref<const std::string&>();
            std::vector<std::string_view> parts;
            std::size_t start = 0;
            // Splits at every tab and yields at least one part, even for an empty text, so
            // parts[0] exists. "Burn<TAB>8<TAB>2" gives "Burn", "8" and "2"; parts after the third
            // are ignored. The views point into the JSON string, which outlives them here.
            while (true) {
                const std::size_t tab = text.find('\t', start);
                parts.push_back(std::string_view(text).substr(start, tab == std::string::npos ? tab : tab - start));
                if (tab == std::string::npos) break;
                start = tab + 1;
            }
            const std::string id(parts[0]);
            const float duration = parts.size() > 1 ? parse_duration_part(parts[1]) : no_duration_mark;
            const int32_t stacks = parts.size() > 2 && !parts[2].empty() ? parse_stacks_part(parts[2]) : 1;
            apply_display_entry(state, id, duration, stacks, now);
        }
    }
    const auto removes = message.fields.find("effectRemoves"_field);
    if (removes == message.fields.end() || !removes->second.is_array()) return;
    // Removals run after the applies, so an id in both lists ends up removed.
    for (const nlohmann::json& element : removes->second) {
        if (element.is_string()) remove_status(state, element.get_ref<const std::string&>());
    }
}

// debuff_by_name lowers the id but not the keyword, so a keyword with a capital letter could never
// match.
static_assert(std::ranges::all_of(debuff_keywords, [](std::string_view keyword) {
    return std::ranges::none_of(keyword, [](char c) { return c >= 'A' && c <= 'Z'; });
}));

// Keywords match anywhere in the id, also inside a longer word: "Burning Aura" counts through
// "burn". The word "enemy" counts only at the end.
bool debuff_by_name(std::string_view id) {
    const std::string lower = core::to_ascii_lower(id);
    // The keywords are written in lower case.
    for (std::string_view keyword : debuff_keywords) {
        if (lower.find(keyword) != std::string::npos) return true;
    }
    return lower.size() >= 5 && lower.ends_with("enemy");
}

// A sprite candidate as pages may write it: blanks and ".png" endings off.
std::string sprite_candidate(std::string_view text) {
    text = core::trim_unicode_whitespace(text);
    while (text.ends_with(".png")) text.remove_suffix(4);
    while (text.ends_with(".PNG")) text.remove_suffix(4);
    return std::string(text);
}

// Tries the candidate as a sprite key first, then as a status id, then as a skill id. A catalog's
// sprite id counts only if the store resolves it too; otherwise the search goes on to the next
// source.
std::optional<std::string> resolve_candidate(const LockedSprites& store, const std::string& candidate) {
    if (auto key = store.find_sprite_key(candidate)) return key;
    if (const StatusInfo* status = store.lookup_status_entry(candidate); status && status->spriteId) {
        if (auto key = store.find_sprite_key(*status->spriteId)) return key;
    }
    if (const SkillCatalogEntry* skill = store.lookup_skill_entry(candidate); skill && skill->spriteId) {
        if (auto key = store.find_sprite_key(*skill->spriteId)) return key;
    }
    return std::nullopt;
}

}  // namespace

// Works on bytes, so the first byte of a non-ASCII letter already rejects the id. "Mk2" is long
// enough but has only two letters and fails; "Mk2 x" has three and passes.
bool is_name_like(std::string_view id) {
    const std::string_view trimmed = core::trim_unicode_whitespace(id);
    if (trimmed.size() <= 2) return false;
    std::size_t letters = 0;
    for (char c : trimmed) {
        if (is_ascii_letter(c)) {
            ++letters;
        } else if (!is_ascii_digit(c) && c != ' ' && c != '-' && c != '_') {
            return false;
        }
    }
    return letters > 2;
}

// Works out whether the status counts down and from how many seconds, then replaces the whole
// entry. What must survive from the old entry, its skill mark and possibly its remaining time, is
// read before that.
void apply_status(LiveSkillState& state, std::string_view id, float duration, int32_t stacks, bool is_skill,
                  core::MonoTime now) {
    if (is_ignored_skill_id(id) || !is_name_like(id)) return;
    std::string key = core::to_ascii_lower(id);
    const auto found = state.statuses.find(key);
    const StatusEntry* existing = found != state.statuses.end() ? &found->second : nullptr;

    // An exact zero ends a status that counts down. For an untimed or new one it falls through and
    // is stored as untimed.
    if (existing && existing->timed && duration == 0.0f) {
        state.statuses.edit().erase(found);
        return;
    }

    // Folds zero, negative and NaN durations into one mark, so the branches below need to tell
    // apart only "given" and "not given".
    const float reported = duration > 0 ? duration : no_duration_mark;
    const bool was_skill = existing && existing->isSkill;
    // A status once marked as a skill keeps the longer limit even when this report does not call
    // it one. A new status of 6 seconds is timed, as 6 is above 5.5; on an entry already marked as
    // a skill, 6 is a short report.
    const float limit = (is_skill || was_skill) ? short_skill_limit : short_status_limit;

    bool timed = false;
    float kept = 0.0f;
    // An infinite duration fails this test and the next, and is then handled like one not given.
    if (reported > limit && std::isfinite(reported)) {
        timed = true;
        kept = reported;
    } else if (reported > 0 && reported <= limit) {
        // A short report only refreshes a status that already counts down.
        if (existing && existing->timed) {
            timed = true;
            kept = reported;
        }
    } else if (existing && existing->timed) {
        // No usable duration was given, so the countdown goes on. As startedAt is reset to now
        // below, the remainder has to be stored: 12 seconds started 4 seconds ago become 8 seconds
        // from now. Keeping 12 would prolong the status with every such report.
        const float left = time_left(existing->duration, existing->startedAt, now);
        if (left > 0) {
            timed = true;
            kept = left;
        }
    }

    StatusEntry entry;
    entry.id = std::string(id);
    entry.startedAt = now;
    entry.duration = timed ? kept : 0.0f;
    // Raised to 1 before the cast, since a negative count would turn into a huge unsigned one.
    entry.stacks = static_cast<uint32_t>(std::max(stacks, 1));
    entry.timed = timed;
    // A catalogued status loses the skill mark, whichever report set it.
    entry.isSkill = (is_skill || was_skill) && !is_known_status(id);
    // Ids that differ only in ASCII case share one entry, which shows the latest spelling. `found`
    // and `existing` are not used after this write.
    state.statuses.edit().insert_or_assign(std::move(key), std::move(entry));
}

// Lowers the id just as apply_status does, as the keys would not match otherwise.
void remove_status(LiveSkillState& state, std::string_view id) { state.statuses.erase(core::to_ascii_lower(id)); }

void apply_effect_displays(LiveSkillState& state, const decode::DecodedMessage& message, int32_t object_id,
                           bool is_local, core::MonoTime now) {
    if (!is_local || object_id < 1) return;
    // The field's presence decides, not its content: an empty or malformed list still keeps the
    // payload from being parsed.
    if (message.fields.contains("effectApplies"_field)) {
        apply_listed_displays(state, message, now);
        return;
    }
    const std::optional<decode::EffectDisplayList> list = decode::parse_effect_display_list(message.body);
    if (!list) return;
    for (const decode::EffectApply& apply : list->applies) {
        // Counts below 2, zero and negative ones included, become a single stack. The time is
        // passed on as it is, so a zero here ends a timed status.
        apply_display_entry(state, apply.id, apply.time, apply.first < 2 ? 1 : apply.first, now);
    }
    for (const std::string& id : list->removes) remove_status(state, id);
}

// A message without a usable cast time leaves the current cast as it is.
void start_cast(LiveSkillState& state, const decode::DecodedMessage& message, core::MonoTime now) {
    const std::optional<double> cast_time = keyed_f64(message, {"castTime"_field, "dto.CastTime"_field});
    if (!cast_time) return;
    const float seconds = static_cast<float>(*cast_time);
    // Written as a negation so that NaN is turned away as well.
    if (!(seconds > cast_time_floor)) return;
    std::optional<std::string> skill =
        keyed_str(message, {"dto.Id"_field, "skillId"_field, "statusId"_field, "id"_field});
    // A new start counts even when it repeats the one shown.
    state.cast.edit() = ActiveCast{skill ? std::move(*skill) : std::string("Unknown"), now, seconds};
}

void drop_cast(LiveSkillState& state) { state.cast.reset(); }

void expire_cast_and_statuses(LiveSkillState& state, core::MonoTime now) {
    // Uses the same floor as cast_elapsed_ms, so a cast is dropped at the point where its bar
    // stops showing: a 1.5 second cast with 0.01 left is gone.
    if (state.cast && cast_time_left(*state.cast, now) <= cast_bar_floor) state.cast.reset();
    // Runs before every datagram: the statuses are written (and their
    // revision moves) only when one ran out.
    for (auto it = state.statuses.begin(); it != state.statuses.end();) {
        const StatusEntry& entry = it->second;
        // Untimed entries carry duration 0 and would look run out, so `timed` has to be tested
        // first.
        if (entry.timed && time_left(entry.duration, entry.startedAt, now) == 0.0f) {
            // erase returns the next entry, so the loop must not step forward here as well.
            it = state.statuses.edit().erase(it);
        } else {
            ++it;
        }
    }
}

// Adds at most eight pairs, exactly what the array in VitalValues holds. `add` does not check the
// bound, so a further vital needs a larger array.
VitalValues vital_values(const LiveSkillState& state) {
    VitalValues vitals;
    if (state.currentHealth) {
        vitals.add("hp", *state.currentHealth);
        vitals.add("currentHealth", *state.currentHealth);
    }
    if (state.maxHealth) {
        // The maximum shown is never below the current value or 1: a maximum of 100 with 120
        // health shows 120, and a maximum of 0 with no health known shows 1. This keeps a bar from
        // overfilling or dividing by zero.
        const double shown = std::fmax(std::fmax(*state.maxHealth, state.currentHealth.value_or(0.0)), 1.0);
        vitals.add("maxHp", shown);
        vitals.add("maxHealth", shown);
    }
    if (state.mana) {
        vitals.add("mana", *state.mana);
        vitals.add("currentMana", *state.mana);
    }
    if (state.maxMana) vitals.add("maxMana", std::fmax(std::fmax(*state.maxMana, state.mana.value_or(0.0)), 1.0));
    if (state.barrier) vitals.add("barrier", *state.barrier);
    return vitals;
}

StatMap vitals_json(const LiveSkillState& state) {
    const VitalValues vitals = vital_values(state);
    StatMap stats;
    for (std::size_t i = 0; i < vitals.count; ++i) stats[std::string(vitals.values[i].first)] = vitals.values[i].second;
    return stats;
}

std::optional<uint64_t> status_remaining_ms(const StatusEntry& entry, core::MonoTime now) {
    const float left = time_left(entry.duration, entry.startedAt, now);
    // An untimed entry also gives none here, so a caller must look at `timed` first to tell it
    // from one that ran out.
    if (left == 0.0f) return std::nullopt;
    return seconds_to_ms(left);
}

// None both for a cast too short to show and for one that is nearly over. A 2 second cast begun
// 0.5 seconds ago has 1.5 left and so 0.5 elapsed.
std::optional<uint64_t> cast_elapsed_ms(const ActiveCast& cast, core::MonoTime now) {
    if (!(cast.castTime > cast_bar_floor)) return std::nullopt;
    const float left = cast_time_left(cast, now);
    if (left <= cast_bar_floor) return std::nullopt;
    const float elapsed = cast.castTime - left;
    // A negative difference is reported as 0, so that it does not reach the conversion to an
    // unsigned count.
    return seconds_to_ms(elapsed > 0 ? elapsed : 0.0f);
}

std::optional<CastInfo> cast_bar(const LiveSkillState& state, core::MonoTime now) {
    if (!state.cast) return std::nullopt;
    const ActiveCast& cast = *state.cast;
    // Asked before the sprite lookup, so a finished cast costs no lookup.
    const std::optional<uint64_t> elapsed_ms = cast_elapsed_ms(cast, now);
    if (!elapsed_ms) return std::nullopt;
    SkillSpriteInfo sprite = resolve_skill_sprite(cast.skill);
    CastInfo info;
    info.skillId = cast.skill;
    info.name = std::move(sprite.displayName);
    info.castTimeMs = seconds_to_ms(cast.castTime);
    info.elapsedMs = *elapsed_ms;
    info.spriteId = std::move(sprite.spriteId);
    return info;
}

std::optional<CastInfo> cast_bar(const LiveSkillState& state) { return cast_bar(state, core::clock().monotonic_now()); }

namespace {

// What the catalogs and the sprite files say of one status: its row without
// the stacks and the time left, or none when the status is not shown. Reads
// only the status's id and skill mark, and the sprite store.
std::optional<AuraInfo> resolve_status_row(const StatusEntry& entry) {
    const std::string& id = entry.id;
    if (is_ignored_skill_id(id) || !is_name_like(id)) return std::nullopt;
    const bool known = is_known_status(id);

    bool is_skill = false;
    // A catalogued status is never shown as a skill. Any other counts as one through its stored
    // mark or an entry in the skill catalog.
    if (!known) {
        is_skill = entry.isSkill;
        if (!is_skill) {
            with_sprites(
                [&](const LockedSprites* store) { is_skill = store && store->lookup_skill_entry(id) != nullptr; });
        }
    }

    std::optional<std::string> catalog_name;
    std::optional<std::string> catalog_sprite;
    bool is_debuff = false;
    with_sprites([&](const LockedSprites* store) {
        const StatusInfo* status = store ? store->lookup_status_entry(id) : nullptr;
        if (!status) return;
        catalog_name = status->displayName;
        catalog_sprite = status->spriteId;
        is_debuff = status->isDebuff;
    });
    // Only a status without a catalog name is judged by the words in its id.
    if (!catalog_name) is_debuff = debuff_by_name(id);

    SkillSpriteInfo skill = resolve_skill_sprite(id);
    std::string name = catalog_name ? std::move(*catalog_name) : std::move(skill.displayName);

    std::optional<std::string> sprite_id;
    with_sprites([&](const LockedSprites* store) {
        if (!store) return;
        // First match wins: the catalog's sprite, then the skill's, then the id itself taken as a
        // sprite name.
        for (const std::optional<std::string>& raw : {catalog_sprite, skill.spriteId, std::optional<std::string>(id)}) {
            if (!raw) continue;
            const std::string candidate = sprite_candidate(*raw);
            if (candidate.empty()) continue;
            if ((sprite_id = resolve_candidate(*store, candidate))) return;
        }
    });
    // A status that is neither catalogued nor a skill needs a sprite to be shown; the other two
    // are shown even without one.
    if (!sprite_id && !known && !is_skill) return std::nullopt;
    // The two empty values are the stacks and the time left, which status_list fills in on each
    // call.
    return AuraInfo{id, std::move(name), std::nullopt, std::nullopt, std::move(sprite_id), is_debuff, is_skill};
}

// Whether the cache was resolved from these statuses and this store; fills
// in this call's entries in map order either way.
bool cache_holds(const LiveSkillState& state, StatusListCache& cache, bool store_present, uint64_t generation) {
    // Refilled on every call because the pointers lead into the state's map and may dangle once it
    // has changed.
    cache.entries.clear();
    for (const auto& [key, entry] : state.statuses) cache.entries.push_back(&entry);
    // The sizes are compared here, so the loop below cannot index past `seen`.
    if (!cache.valid || cache.storePresent != store_present || cache.storeGeneration != generation ||
        cache.seen.size() != state.statuses.size()) {
        return false;
    }
    std::size_t index = 0;
    for (const auto& [key, entry] : state.statuses) {
        const StatusListCache::Seen& seen = cache.seen[index++];
        // These are the entry fields resolve_status_row reads, plus the key. If it came to read
        // another, that one would have to be compared here too, or stale rows would be kept.
        if (seen.isSkill != entry.isSkill || seen.key != key || seen.id != entry.id) return false;
    }
    return true;
}

void resolve_statuses(const LiveSkillState& state, StatusListCache& cache, bool store_present, uint64_t generation) {
    cache.seen.clear();
    cache.shown.clear();
    std::size_t index = 0;
    for (const auto& [key, entry] : state.statuses) {
        cache.seen.push_back(StatusListCache::Seen{key, entry.id, entry.isSkill});
        if (std::optional<AuraInfo> row = resolve_status_row(entry)) {
            cache.shown.push_back(StatusListCache::Shown{std::move(*row), index});
        }
        // Counts hidden statuses too, as Shown::entry is a place in `entries`. If the second of
        // three is hidden, the shown ones carry 0 and 2, and sorting does not disturb that link.
        ++index;
    }
    // Rows that run out are left out later; leaving out keeps this order.
    std::stable_sort(cache.shown.begin(), cache.shown.end(),
                     [](const StatusListCache::Shown& a, const StatusListCache::Shown& b) {
                         return name_less(a.row.name, b.row.name);
                     });
    cache.storePresent = store_present;
    cache.storeGeneration = generation;
    cache.valid = true;
}

}  // namespace

const std::vector<AuraInfo>& status_list(const LiveSkillState& state, StatusListCache& cache) {
    return status_list(state, cache, core::clock().monotonic_now());
}

// The returned reference is to the rows inside `cache`, so it holds only until the next call with
// that cache.
const std::vector<AuraInfo>& status_list(const LiveSkillState& state, StatusListCache& cache, core::MonoTime now) {
    // Read before the store is looked at: a change while this runs makes the next call resolve again.
    const uint64_t generation = sprite_store_generation();
    const bool store_present = sprite_store_present();
    if (!cache_holds(state, cache, store_present, generation))
        resolve_statuses(state, cache, store_present, generation);

    std::size_t count = 0;
    for (const StatusListCache::Shown& shown : cache.shown) {
        const StatusEntry& entry = *cache.entries[shown.entry];
        std::optional<uint64_t> remaining_ms;
        if (entry.timed) {
            remaining_ms = status_remaining_ms(entry, now);
            // A status may have run out before the expiry step has removed it; its row is skipped
            // while the resolved lookups stay.
            if (!remaining_ms) continue;
        }
        // Rows are overwritten in place, so their texts keep their storage.
        if (count == cache.rows.size()) cache.rows.emplace_back();
        AuraInfo& row = cache.rows[count++];
        row.id = shown.row.id;
        row.name = shown.row.name;
        row.stacks = static_cast<int64_t>(entry.stacks);
        row.remainingMs = remaining_ms;
        row.spriteId = shown.row.spriteId;
        row.isDebuff = shown.row.isDebuff;
        row.isSkill = shown.row.isSkill;
    }
    // Drops rows left over from a longer earlier answer.
    cache.rows.resize(count);
    return cache.rows;
}

std::vector<AuraInfo> status_list(const LiveSkillState& state) {
    // The cache dies with this call, so the rows are returned as a copy.
    StatusListCache fresh;
    return status_list(state, fresh);
}

}  // namespace lrpm::domain
