#include "domain/trackers/leaderboard.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <initializer_list>
#include <map>
#include <span>
#include <utility>

#include "core/clock.hpp"
#include "core/json_text.hpp"
#include "core/spares.hpp"
#include "core/text.hpp"
#include "decode/class_names.hpp"
#include "domain/actor_registry.hpp"
#include "domain/trackers/combat.hpp"
#include "domain/envelope_text.hpp"
#include "domain/pipeline.hpp"
#include "domain/sprite_lookups.hpp"
#include "domain/tracked.hpp"

namespace lrpm::domain {

namespace {

// Whole milliseconds since `start`, truncated; 0 for an instant in the future.
uint64_t elapsed_ms(core::MonoTime start, core::MonoTime now) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
    return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

bool usable_local_name(const std::optional<std::string>& local_name) {
    return local_name && !local_name->empty() && !is_actor_placeholder(*local_name);
}

void add_skills(std::map<std::string, SkillDamageRow>& into, const std::map<std::string, SkillDamageRow>& from) {
    for (const auto& [key, skill] : from) {
        auto [it, created] = into.try_emplace(key, skill);
        if (created) continue;
        it->second.total_damage += skill.total_damage;
        it->second.hits += skill.hits;
        it->second.crits += skill.crits;
    }
}

// The archetype whose catalog skills carry the most of the row's damage; on
// equal sums the greater id. Nothing when the sprite store is unavailable.
std::optional<int32_t> infer_archetype(const std::map<std::string, SkillDamageRow>& skills) {
    std::map<int32_t, int64_t> sums;
    with_sprites([&](const LockedSprites* store) {
        if (!store) return;
        for (const auto& [key, skill] : skills) {
            if (core::trim_unicode_whitespace(key).empty() || skill.total_damage < 1) continue;
            if (core::equals_ignore_ascii_case(key, "mount") || core::equals_ignore_ascii_case(key, "autoattack")) {
                continue;
            }
            if (core::to_ascii_upper(key).starts_with("NPC_")) continue;
            const SkillCatalogEntry* entry = store->lookup_skill_entry(key);
            if (entry && entry->archetypeId) sums[*entry->archetypeId] += skill.total_damage;
        }
    });
    if (sums.empty()) return std::nullopt;
    auto best = sums.begin();
    for (auto it = sums.begin(); it != sums.end(); ++it) {
        if (it->second >= best->second) best = it;
    }
    return best->first;
}

using SkillMap = std::map<std::string, SkillDamageRow>;

// The local player's row when it dealt nothing yet: named, classed, zeros.
LeaderboardRow local_zero_row(const ActorRegistry& registry) {
    LeaderboardRow row;
    row.displayName = registry.localName.value_or(std::string());
    row.isLocal = true;
    if (registry.localActorId) {
        const ActorClass info = actor_class_info(registry, *registry.localActorId);
        row.actorId = *registry.localActorId;
        row.className = info.className ? info.className : registry.localClass;
        row.archetypeId = info.archetypeId;
        row.level = info.level ? info.level : registry.localLevel;
    } else {
        row.className = registry.localClass;
        row.level = registry.localLevel;
    }
    return row;
}

double ratio(double part, double whole) { return whole > 0 ? part / whole : 0.0; }

LeaderboardRow leaderboard_row_of(const ActorDamageRow& merged, const std::map<std::string, SkillDamageRow>& skills,
                                  double seconds, int64_t encounter_total, const ActorRegistry& registry);

}  // namespace

namespace {

constexpr uint32_t zero_entry = UINT32_MAX;

bool sprites_available_now() {
    bool available = false;
    with_sprites([&](const LockedSprites* store) { available = store != nullptr; });
    return available;
}

std::string display_key(const LeaderboardRow& row) {
    return is_actor_placeholder(row.displayName) ? "id:" + std::to_string(row.actorId) : row.displayName;
}

bool same_counts(const LeaderboardCache::SeenRow& seen, const ActorDamageRow& row) {
    return seen.total_damage == row.total_damage && seen.hits == row.hits && seen.crits == row.crits &&
           seen.deaths == row.deaths && seen.skills == row.skills.size();
}

// Whether two stored names are the same, compared in place: every build
// compares every row's name with the one its grouping was made from.
bool same_name(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || (a->size() == b->size() && std::memcmp(a->data(), b->data(), a->size()) == 0);
}

void remember_counts(LeaderboardCache::SeenRow& seen, const ActorDamageRow& row) {
    seen.total_damage = row.total_damage;
    seen.hits = row.hits;
    seen.crits = row.crits;
    seen.deaths = row.deaths;
    seen.skills = row.skills.size();
}

// The rows merged into players, from scratch: one group per merge key
// ("local" for every row of the local player, else the lower-cased display
// name; a row still named by a placeholder is left out), in order of first
// appearance. Each group's sums and row are filled in afterwards.
void group_rows(LeaderboardCache& cache, const EncounterState& encounter, const ActorRegistry& registry) {
    cache.seen.clear();
    cache.groups.clear();
    cache.written_all.clear();
    cache.written_summary.clear();
    cache.written_display.clear();
    const std::optional<std::string>& local_name = registry.localName;
    const std::optional<int32_t>& local_id = registry.localActorId;
    std::map<std::string, std::size_t> index_by_key;
    for (const auto& [actor_id, row] : encounter.rows) {
        LeaderboardCache::SeenRow seen;
        seen.actor_id = actor_id;
        seen.name = row.name;
        remember_counts(seen, row);
        // The registry's name, asked once: without a stored name or with a placeholder one.
        std::string display =
            row.name && !is_actor_placeholder(*row.name) ? *row.name : actor_display_name(registry, actor_id);
        const bool placeholder = is_actor_placeholder(display);
        const bool local = is_local_actor_id(registry, actor_id) || (local_id && *local_id == actor_id) ||
                           (local_name && !placeholder && core::equals_ignore_ascii_case(display, *local_name));
        if (local || !placeholder) {
            std::string key = local ? std::string("local") : "name:" + core::to_ascii_lower(display);
            const auto [found, added] = index_by_key.try_emplace(std::move(key), cache.groups.size());
            seen.group = static_cast<int64_t>(found->second);
            if (added) {
                LeaderboardGroup fresh;
                fresh.identity.actor_id = actor_id;
                if (local && usable_local_name(local_name)) {
                    fresh.identity.name = *local_name;
                } else if (!placeholder) {
                    fresh.identity.name = std::move(display);
                } else {
                    fresh.identity.name = row.name;
                }
                cache.groups.push_back(std::move(fresh));
            } else {
                ActorDamageRowIdentity& into = cache.groups[found->second].identity;
                if (local) {
                    if (usable_local_name(local_name)) into.name = *local_name;
                } else if (!into.name) {
                    into.name = row.name;
                }
            }
            cache.groups[found->second].members.push_back(actor_id);
        }
        cache.seen.push_back(std::move(seen));
    }
}

// The group's sums from its rows, then its row (dps and share come later).
void fill_group(LeaderboardGroup& group, const EncounterState& encounter, const ActorRegistry& registry,
                uint64_t version) {
    ActorDamageRow merged;
    merged.actor_id = group.identity.actor_id;
    merged.name = group.identity.name;
    const SkillMap* skills = nullptr;
    for (int32_t member : group.members) {
        const ActorDamageRow& row = encounter.rows.at(member);
        merged.total_damage += row.total_damage;
        merged.hits += row.hits;
        merged.crits += row.crits;
        merged.deaths += row.deaths;
        if (!skills) {
            skills = &row.skills;
        } else {
            if (skills != &merged.skills) {
                merged.skills = *skills;
                skills = &merged.skills;
            }
            add_skills(merged.skills, row.skills);
        }
    }
    static const SkillMap no_skills;
    group.total = merged.total_damage;
    LeaderboardRow row = leaderboard_row_of(merged, skills ? *skills : no_skills, 1.0, 0, registry);
    row.dps = group.row.dps;
    row.share = group.row.share;
    if (!(row == group.row)) {
        group.row = std::move(row);
        group.version = version;
    }
}

// Keys and the local step's answers, once the groups' rows are filled.
void key_groups(LeaderboardCache& cache, const ActorRegistry& registry) {
    std::map<std::string, uint32_t> keys;
    auto key_of = [&keys](std::string key) {
        return keys.try_emplace(std::move(key), static_cast<uint32_t>(keys.size())).first->second;
    };
    const std::optional<std::string>& local_name = registry.localName;
    for (LeaderboardGroup& group : cache.groups) {
        group.key = key_of(display_key(group.row));
        group.lower = core::to_ascii_lower(group.row.displayName);
        group.local_match = false;
        if (local_name) {
            const bool by_name = core::equals_ignore_ascii_case(group.row.displayName, *local_name);
            const bool by_id = registry.localActorId && group.row.actorId == *registry.localActorId;
            group.local_match = by_name || by_id;
        }
    }
    cache.local_name_key.reset();
    if (local_name) {
        if (const auto found = keys.find(*local_name); found != keys.end()) cache.local_name_key = found->second;
        cache.zero_row = local_zero_row(registry);
        cache.zero_key = key_of(display_key(cache.zero_row));
        cache.zero_lower = core::to_ascii_lower(cache.zero_row.displayName);
        cache.zero_version = ++cache.next_version;
    }
    cache.key_count = static_cast<uint32_t>(keys.size());
}

// Stable sort. The lists are mostly nearly sorted from one build to the
// next, which an insertion sort finishes in one pass; a list far from its
// order (many tied totals in row order, a new grouping) would make it
// quadratic, so past a few moves per entry the rest is left to a merge sort.
// Insertion never moves an entry past an equal one, so handing over midway
// gives the same order.
template <class Less>
void insertion_sort(std::span<uint32_t> list, Less less) {
    std::size_t moves_left = 8 * list.size() + 64;
    for (std::size_t i = 1; i < list.size(); ++i) {
        const uint32_t item = list[i];
        std::size_t j = i;
        while (j > 0 && less(item, list[j - 1])) {
            if (moves_left == 0) {
                list[j] = item;
                std::stable_sort(list.begin(), list.end(), less);
                return;
            }
            --moves_left;
            list[j] = list[j - 1];
            --j;
        }
        list[j] = item;
    }
}

// A list the build writes, with which entry and version each of its places
// was last written from.
struct WrittenList {
    std::vector<LeaderboardRow>& rows;
    std::vector<std::pair<uint32_t, uint64_t>>& written;

    void fit(std::size_t size) {
        if (rows.size() != size) {
            rows.resize(size);
            written.clear();
        }
        // A place not written yet holds no entry's version: versions start at 1.
        written.resize(size, {zero_entry, 0});
    }
    // The row at `place` whole where another entry or version stood there, else only its rates.
    [[gnu::always_inline]] void put(std::size_t place, uint32_t entry, uint64_t version, const LeaderboardRow& source) {
        std::pair<uint32_t, uint64_t>& was = written[place];
        LeaderboardRow& row = rows[place];
        if (was.first == entry && was.second == version) [[likely]] {
            row.dps = source.dps;
            row.share = source.share;
        } else {
            row = source;
            was = {entry, version};
        }
    }
};

// Writes the rows of `entries` into each of `lists` (lists in the same
// order share the look-up of each entry). `of` gives an entry's version
// and row.
template <class Of, class... Lists>
void write_rows(std::span<const uint32_t> entries, Of of, Lists... lists) {
    (lists.fit(entries.size()), ...);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const uint32_t entry = entries[i];
        const auto [version, source] = of(entry);
        (lists.put(i, entry, version, *source), ...);
    }
}

}  // namespace

namespace {

// Past this many noted rows between two builds (deaths counted while no
// encounter runs, say), a build looks at every row: the list stops growing.
constexpr std::size_t counted_rows_limit = 64;

// Whether the rows noted by the counting are as `cache.seen` has them, their
// changed sums remembered and their groups in `cache.dirty`; false where one
// is not in `seen` or was renamed (the grouping is made anew).
bool take_counted_rows(LeaderboardCache& cache, const EncounterState& encounter) {
    for (const int32_t actor_id : encounter.counted_rows) {
        const auto row = encounter.rows.find(actor_id);
        // `seen` is in the rows' order: by actor id.
        const auto seen =
            std::lower_bound(cache.seen.begin(), cache.seen.end(), actor_id,
                             [](const LeaderboardCache::SeenRow& kept, int32_t id) { return kept.actor_id < id; });
        if (row == encounter.rows.end() || seen == cache.seen.end() || seen->actor_id != actor_id ||
            !same_name(seen->name, row->second.name)) {
            return false;
        }
        if (!same_counts(*seen, row->second)) {
            remember_counts(*seen, row->second);
            if (seen->group >= 0) cache.dirty.push_back(static_cast<std::size_t>(seen->group));
        }
    }
    return true;
}

void build(EncounterState& encounter, const ActorRegistry& registry, bool counted_rows_only);

}  // namespace

void build_leaderboard(EncounterState& encounter, const ActorRegistry& registry) { build(encounter, registry, false); }

void build_counted_leaderboard(EncounterState& encounter, const ActorRegistry& registry) {
    build(encounter, registry, encounter.counted_rows.size() < counted_rows_limit);
}

void note_counted_row(EncounterState& encounter, int32_t actor_id) {
    if (encounter.counted_rows.size() < counted_rows_limit) encounter.counted_rows.push_back(actor_id);
}

namespace {

void build(EncounterState& encounter, const ActorRegistry& registry, bool counted_rows_only) {
    const core::MonoTime now = core::clock().monotonic_now();
    const uint64_t elapsed = encounter.start ? elapsed_ms(*encounter.start, now) : 0;
    const double seconds = std::max(static_cast<double>(elapsed) / 1000.0, 1.0);
    LeaderboardCache& cache = encounter.leaderboard_cache;

    // 1. Which groups changed; or a new grouping.
    const uint64_t naming = registry.revision_read_by<leaderboard_reader>();
    const uint64_t sprites = sprite_store_generation();
    const bool available = sprites_available_now();
    bool regroup = !cache.valid || cache.naming != naming || cache.sprites != sprites ||
                   cache.sprites_available != available || cache.seen.size() != encounter.rows.size();
    cache.dirty.clear();
    if (!regroup && counted_rows_only) {
        // A hit changes one row: the others need not be looked at.
        regroup = !take_counted_rows(cache, encounter);
    } else if (!regroup) {
        auto seen = cache.seen.begin();
        for (const auto& [actor_id, row] : encounter.rows) {
            if (seen->actor_id != actor_id || !same_name(seen->name, row.name)) {
                regroup = true;
                break;
            }
            if (!same_counts(*seen, row)) {
                remember_counts(*seen, row);
                if (seen->group >= 0) cache.dirty.push_back(static_cast<std::size_t>(seen->group));
            }
            ++seen;
        }
    }
    const uint64_t version = ++cache.next_version;
    if (regroup) {
        group_rows(cache, encounter, registry);
        cache.valid = true;
        cache.naming = naming;
        cache.sprites = sprites;
        cache.sprites_available = available;
        for (LeaderboardGroup& group : cache.groups) {
            fill_group(group, encounter, registry, version);
            group.version = version;
        }
        key_groups(cache, registry);
        cache.order.resize(cache.groups.size());
        for (std::size_t i = 0; i < cache.order.size(); ++i) cache.order[i] = static_cast<uint32_t>(i);
    } else {
        std::sort(cache.dirty.begin(), cache.dirty.end());
        cache.dirty.erase(std::unique(cache.dirty.begin(), cache.dirty.end()), cache.dirty.end());
        for (std::size_t index : cache.dirty) fill_group(cache.groups[index], encounter, registry, version);
    }

    // 2. The encounter total, every row's rates, the order by total.
    int64_t total = 0;
    for (const LeaderboardGroup& group : cache.groups) total += group.total;
    for (LeaderboardGroup& group : cache.groups) {
        group.row.dps = group.row.totalDamage / seconds;
        group.row.share = total > 0 ? group.row.totalDamage / static_cast<double>(total) : 0.0;
    }
    const auto& groups = cache.groups;
    const auto by_total = [&groups](uint32_t a, uint32_t b) {
        const double ta = groups[a].row.totalDamage;
        const double tb = groups[b].row.totalDamage;
        if (ta != tb) return ta > tb;
        return a < b;
    };
    if (!regroup && cache.dirty.size() <= 4) {
        // The groups that did not change keep their order (no two compare
        // equal): the few that did are taken out and put back where they go.
        std::vector<uint32_t>& order = cache.order;
        for (const std::size_t index : cache.dirty) {
            order.erase(std::find(order.begin(), order.end(), static_cast<uint32_t>(index)));
        }
        for (const std::size_t index : cache.dirty) {
            const auto entry = static_cast<uint32_t>(index);
            order.insert(std::lower_bound(order.begin(), order.end(), entry, by_total), entry);
        }
    } else {
        insertion_sort(cache.order, by_total);
    }

    // 3. all_rows and the summary's copy of it.
    const auto of = [&cache](uint32_t entry) -> std::pair<uint64_t, const LeaderboardRow*> {
        if (entry == zero_entry) return {cache.zero_version, &cache.zero_row};
        const LeaderboardGroup& group = cache.groups[entry];
        return {group.version, &group.row};
    };
    const WrittenList all{encounter.all_rows.edit(), cache.written_all};
    if (encounter.start) {
        std::optional<EncounterSummary>& kept_summary = encounter.summary.edit();
        if (!kept_summary) kept_summary.emplace();
        EncounterSummary& summary = *kept_summary;
        // Assigned in place: the text keeps its room from one build to the next.
        if (encounter.started_at) {
            summary.startedAt = *encounter.started_at;
        } else {
            summary.startedAt = rfc3339_utc_offset(core::clock().utc_now());
        }
        summary.durationMs = elapsed;
        summary.totalDamage = static_cast<double>(total);
        write_rows(cache.order, of, all, WrittenList{summary.rows, cache.written_summary});
    } else {
        write_rows(cache.order, of, all);
        encounter.summary.reset();
        cache.written_summary.clear();
    }

    // 4. The display leaderboard.
    std::vector<uint32_t>& display = cache.display;
    display.clear();
    cache.key_seen.assign(cache.key_count, 0);
    // Where the runs of equal totals begin, noted on the way: only those
    // are sorted by name below, not looked for among all the entries.
    std::vector<uint32_t>& tie_runs = cache.tie_runs;
    tie_runs.clear();
    double last_total = -1;  // no entry taken has it: each has a total above 0
    uint32_t run_begin = 0;
    for (uint32_t index : cache.order) {
        const LeaderboardGroup& group = groups[index];
        if (group.row.totalDamage > 0 && !cache.key_seen[group.key]) {
            cache.key_seen[group.key] = 1;
            if (group.row.totalDamage != last_total) {
                last_total = group.row.totalDamage;
                run_begin = static_cast<uint32_t>(display.size());
            } else if (tie_runs.empty() || tie_runs.back() != run_begin) {
                tie_runs.push_back(run_begin);
            }
            display.push_back(index);
        }
    }
    bool local_added = false;  // the local step's entry, at the end
    if (registry.localName && !(cache.local_name_key && cache.key_seen[*cache.local_name_key])) {
        std::optional<uint32_t> match;
        for (uint32_t index : cache.order) {
            if (groups[index].local_match) {
                match = index;
                break;
            }
        }
        if (match) {
            if (!cache.key_seen[groups[*match].key]) {
                cache.key_seen[groups[*match].key] = 1;
                display.push_back(*match);
                local_added = true;
            }
        } else if (!cache.key_seen[cache.zero_key]) {
            cache.key_seen[cache.zero_key] = 1;
            display.push_back(zero_entry);
            local_added = true;
        }
    }
    const auto row_of = [&cache](uint32_t entry) -> const LeaderboardRow& {
        return entry == zero_entry ? cache.zero_row : cache.groups[entry].row;
    };
    const auto lower_of = [&cache](uint32_t entry) -> const std::string& {
        return entry == zero_entry ? cache.zero_lower : cache.groups[entry].lower;
    };
    const auto by_total_then_name = [&](uint32_t a, uint32_t b) {
        const double ta = row_of(a).totalDamage;
        const double tb = row_of(b).totalDamage;
        if (ta != tb) return ta > tb;
        return lower_of(a) < lower_of(b);
    };
    // The entries taken from `order` are in order of total already: only
    // runs of equal totals are sorted (by name), then the local step's
    // entry, if it added one, is put in its place. The same order as one
    // stable sort of the whole list.
    const std::size_t from_order = display.size() - (local_added ? 1 : 0);
    for (const uint32_t begin : tie_runs) {
        const double run_total = groups[display[begin]].row.totalDamage;
        std::size_t end = begin + 1;
        while (end < from_order && groups[display[end]].row.totalDamage == run_total) ++end;
        insertion_sort(std::span<uint32_t>(display).subspan(begin, end - begin),
                       [&groups](uint32_t a, uint32_t b) { return groups[a].lower < groups[b].lower; });
    }
    if (local_added) {
        for (std::size_t j = display.size() - 1; j > 0 && by_total_then_name(display[j], display[j - 1]); --j) {
            std::swap(display[j], display[j - 1]);
        }
    }
    write_rows(display, of, WrittenList{encounter.leaderboard.edit(), cache.written_display});
    encounter.counted_rows.clear();
    cache.built_revision = encounter.revision();
}

}  // namespace

void forget_leaderboard_cache(EncounterState& encounter) {
    encounter.leaderboard_cache = LeaderboardCache{};
    encounter.leaderboard_texts.by_entry.clear();
    encounter.leaderboard_texts.zero = {};
}

namespace {

LeaderboardRow leaderboard_row_of(const ActorDamageRow& merged, const std::map<std::string, SkillDamageRow>& skills,
                                  double seconds, int64_t encounter_total, const ActorRegistry& registry) {
    LeaderboardRow row;
    row.actorId = merged.actor_id;
    row.displayName = merged.name ? *merged.name : actor_display_name(registry, merged.actor_id);

    const ActorClass info = actor_class_info(registry, merged.actor_id);
    std::optional<int32_t> archetype = info.archetypeId;
    if (!info.confirmed) {
        if (auto inferred = infer_archetype(skills)) archetype = inferred;
    }
    row.className = info.className ? info.className : decode::class_name_for_archetype(archetype.value_or(-999));
    row.archetypeId = archetype;
    row.level = info.level;

    const double total = static_cast<double>(merged.total_damage);
    row.totalDamage = total;
    row.dps = total / seconds;
    row.share = encounter_total > 0 ? total / static_cast<double>(encounter_total) : 0.0;
    row.hits = merged.hits;
    row.crits = merged.crits;
    row.deaths = merged.deaths;
    row.critRate = merged.hits > 0 ? static_cast<double>(merged.crits) / static_cast<double>(merged.hits) : 0.0;
    row.isLocal = is_local_actor_id(registry, merged.actor_id) ||
                  (registry.localName && core::equals_ignore_ascii_case(*registry.localName, row.displayName));
    return row;
}

}  // namespace

uint64_t summary_duration_ms(const EncounterState& encounter) {
    if (!encounter.start) return encounter.summary ? encounter.summary->durationMs : 0;
    return elapsed_ms(*encounter.start, core::clock().monotonic_now());
}

std::optional<EncounterSummary> leaderboard_snapshot(const EncounterState& encounter) {
    if (!encounter.summary) return std::nullopt;
    EncounterSummary summary = *encounter.summary;
    summary.durationMs = summary_duration_ms(encounter);
    return summary;
}

namespace {

// One row per attacker after every counted hit: a raid writes hundreds of them each time.
void append_row(std::string& out, const LeaderboardRow& r, bool sorted) {
    if (sorted) {
        core::json::append_fields<leaderboard_row_fields, core::json::KeyOrder::Bytes>(out, r);
    } else {
        core::json::append_fields<leaderboard_row_fields, core::json::KeyOrder::Declared>(out, r);
    }
}

constexpr std::size_t dps_field = core::json::field_index<leaderboard_row_fields>("dps");
constexpr std::size_t share_field = core::json::field_index<leaderboard_row_fields>("share");

// Pieces of a row's text are copied in whole blocks: one of 64 or 128
// bytes for most pieces, else blocks of 32. A copy reads and writes up to
// piece_room bytes from a piece's start: the texts keep that much room
// after them, and what is written past a piece's end is written over by
// what follows.
constexpr std::size_t piece_block = 32;
constexpr std::size_t piece_room = 128;

// The row's text in `Order` without the values of dps and share, cut where
// they go. Written on the stack, then copied once into the room it kept.
template <core::json::KeyOrder Order>
void write_row_pieces(LeaderboardTexts::RowText& kept, const LeaderboardRow& r) {
    core::json::TextBuffer text;
    std::array<uint32_t, 3> ends{};
    std::size_t at = 0;
    core::json::for_each_field<leaderboard_row_fields, Order>(
        r, [&](std::string_view prefix, std::size_t field, const auto& value) {
            text.put(prefix);
            if (field == dps_field || field == share_field) {
                ends[at++] = static_cast<uint32_t>(text.text().size());
            } else {
                core::json::write_field_value(text, value);
            }
        });
    text.put('}');
    ends[2] = static_cast<uint32_t>(text.text().size());
    kept.text.reserve(ends[2] + piece_room);
    kept.text.assign(text.text());
    kept.text.append(piece_room, '\0');
    kept.ends = ends;
}
// put_row puts dps's text in the first cut and share's in the second.
template <core::json::KeyOrder Order>
constexpr bool dps_before_share() {
    for (const std::size_t field : core::json::field_order<leaderboard_row_fields, Order>()) {
        if (field == dps_field) return true;
        if (field == share_field) return false;
    }
    return false;
}
static_assert(dps_before_share<core::json::KeyOrder::Bytes>() && dps_before_share<core::json::KeyOrder::Declared>(),
              "both key orders write dps before share");

void put_piece(char*& at, std::string_view piece) {
    std::memcpy(at, piece.data(), piece.size());
    at += piece.size();
}

// A piece of a kept row text, copied in blocks (see piece_room): one of a
// fixed size costs less than a loop's set-up and its turns.
[[gnu::always_inline]] inline void put_blocks(char*& at, std::string_view piece) {
    static_assert(piece_block <= piece_room);
    if (piece.size() <= piece_room / 2) {
        std::memcpy(at, piece.data(), piece_room / 2);
    } else if (piece.size() <= piece_room) {
        std::memcpy(at, piece.data(), piece_room);
    } else {
        for (std::size_t done = 0; done < piece.size(); done += piece_block) {
            std::memcpy(at + done, piece.data() + done, piece_block);
        }
    }
    at += piece.size();
}

// A rate's text, from the kept one while the rate is the same.
std::string_view rate_text(LeaderboardTexts::Rate& kept, double value) {
    static_assert(sizeof kept.text >= core::json::double_room);
    const auto bits = std::bit_cast<uint64_t>(value);
    if (kept.size == 0 || kept.bits != bits) {
        kept.bits = bits;
        kept.size = static_cast<uint8_t>(core::json::put_double(kept.text, value) - kept.text);
    }
    return {kept.text, kept.size};
}

// A row from its pieces and its two rates, assembled on the stack and
// appended in one piece: `out` is reserved for the whole text, and a row
// written there in parts would go through a check of its room per part.
void put_row(std::string& out, const LeaderboardTexts::RowText& pieces, LeaderboardTexts::RowPieces& kept,
             const LeaderboardRow& r) {
    const std::string_view dps = rate_text(kept.dps, r.dps);
    const std::string_view share = rate_text(kept.share, r.share);
    core::json::TextBuffer row;
    char* at = row.room(pieces.ends[2] + dps.size() + share.size());
    put_piece(at, pieces.piece(0));
    put_piece(at, dps);
    put_piece(at, pieces.piece(1));
    put_piece(at, share);
    put_piece(at, pieces.piece(2));
    row.advance(at);
    row.append_to(out);
}

// Which entry of the last build each place of the two lists was written
// from, while the lists are as it left them; nothing otherwise (rows set by
// hand), and the rows are then written from their values alone.
struct BuiltLists {
    const LeaderboardCache& cache;
    std::span<const uint32_t> board;    // display leaderboard
    std::span<const uint32_t> summary;  // the summary's rows (empty without a summary)

    uint64_t version(uint32_t entry) const {
        return entry == zero_entry ? cache.zero_version : cache.groups[entry].version;
    }
};

std::optional<BuiltLists> built_lists(const EncounterState& encounter) {
    const LeaderboardCache& cache = encounter.leaderboard_cache;
    if (!cache.valid || cache.built_revision != encounter.revision()) return std::nullopt;
    const std::size_t summary_size = encounter.summary ? encounter.summary->rows.size() : 0;
    if (cache.display.size() != encounter.leaderboard.size() ||
        (encounter.summary && cache.order.size() != summary_size)) {
        return std::nullopt;
    }
    return BuiltLists{cache, cache.display, std::span<const uint32_t>(cache.order.data(), summary_size)};
}

// The text of `row` in one key order written again.
[[gnu::noinline]] void rewrite_row_text(LeaderboardTexts::RowText& kept, const LeaderboardRow& row, bool sorted,
                                        uint64_t version) {
    if (sorted) {
        write_row_pieces<core::json::KeyOrder::Bytes>(kept, row);
    } else {
        write_row_pieces<core::json::KeyOrder::Declared>(kept, row);
    }
    kept.version = version;
}

// What is kept of the row of `entry` in the build, its pieces in one key
// order written again when the entry's row changed since.
[[gnu::always_inline]] inline LeaderboardTexts::RowPieces& entry_pieces(LeaderboardTexts& texts,
                                                                        const BuiltLists& built, uint32_t entry,
                                                                        const LeaderboardRow& row, bool sorted) {
    LeaderboardTexts::RowPieces* kept = &texts.zero;
    if (entry != zero_entry) {
        if (texts.by_entry.size() <= entry) [[unlikely]]
            texts.by_entry.resize(built.cache.groups.size());
        kept = &texts.by_entry[entry];
    }
    const uint64_t version = built.version(entry);
    LeaderboardTexts::RowText& text = sorted ? kept->sorted : kept->declared;
    if (text.version != version) rewrite_row_text(text, row, sorted, version);
    return *kept;
}

// The same, then the row.
void put_entry_row(std::string& out, LeaderboardTexts& texts, const BuiltLists& built, uint32_t entry,
                   const LeaderboardRow& row, bool sorted) {
    LeaderboardTexts::RowPieces& kept = entry_pieces(texts, built, entry, row, sorted);
    put_row(out, sorted ? kept.sorted : kept.declared, kept, row);
}

// One row of a list: from its entry's kept pieces, else from its values.
void put_list_row(std::string& out, LeaderboardTexts& texts, const std::optional<BuiltLists>& built,
                  std::span<const uint32_t> entries, std::size_t place, const LeaderboardRow& row, bool sorted) {
    if (built) {
        put_entry_row(out, texts, *built, entries[place], row, sorted);
        return;
    }
    append_row(out, row, sorted);
}

// A rate's kept text, copied in one block of this size: a double's text is
// at most 25 bytes, and what is copied past its end is written over by what
// follows.
constexpr std::size_t rate_block = 32;
static_assert(rate_block <= sizeof LeaderboardTexts::Rate::text);

void put_rate(char*& at, const LeaderboardTexts::Rate& rate) {
    std::memcpy(at, rate.text, rate_block);
    at += rate.size;
}

// The text grows by this much past the room a row needs: one pass over the
// rows, each written in place, the room ahead zero-filled in short blocks
// (one long fill costs more than the short ones).
constexpr std::size_t board_block = 1024;

// Room for a text about as long as the last one (`size`), with the block
// the board grows by past its last row: a text that outgrew its room was
// moved to a larger buffer for its last rows.
std::size_t room_for(std::size_t size) { return size + size / 8 + piece_room + board_block; }

// The built board, written in place in `out`, each row in its five parts
// from its entry's kept pieces and rates.
void put_built_board(std::string& out, LeaderboardTexts& texts, const BuiltLists& built,
                     const std::vector<LeaderboardRow>& board, bool sorted) {
    if (texts.by_entry.size() < built.cache.groups.size()) texts.by_entry.resize(built.cache.groups.size());
    const std::size_t count = board.size();
    texts.spans.resize(count);
    std::size_t end = out.size();
    const auto room = [&out, &end](std::size_t size) {
        if (out.size() < end + size) out.resize(end + size + board_block);
        return out.data() + end;
    };
    *room(1) = '[';
    ++end;
    for (std::size_t i = 0; i < count; ++i) {
        const uint32_t entry = built.board[i];
        const LeaderboardRow& source = board[i];
        LeaderboardTexts::RowPieces& kept = entry == zero_entry ? texts.zero : texts.by_entry[entry];
        LeaderboardTexts::RowText& pieces = sorted ? kept.sorted : kept.declared;
        if (const uint64_t version = built.version(entry); pieces.version != version) {
            rewrite_row_text(pieces, source, sorted, version);
        }
        const std::size_t dps = rate_text(kept.dps, source.dps).size();
        const std::size_t share = rate_text(kept.share, source.share).size();
        // The last block copied may reach past the row's end: piece_room covers it.
        static_assert(rate_block <= piece_room);
        char* at = room(1 + pieces.ends[2] + dps + share + piece_room);
        if (i > 0) *at++ = ',';
        char* const row = at;
        put_blocks(at, pieces.piece(0));
        put_rate(at, kept.dps);
        put_blocks(at, pieces.piece(1));
        put_rate(at, kept.share);
        put_blocks(at, pieces.piece(2));
        const std::size_t row_at = static_cast<std::size_t>(row - out.data());
        texts.spans[i] = {row_at, static_cast<std::size_t>(at - row)};
        end = row_at + static_cast<std::size_t>(at - row);
    }
    *room(1) = ']';
    ++end;
    out.resize(end);
}

// The display leaderboard as a list, each row's place in `texts.spans`.
void put_board(std::string& out, LeaderboardTexts& texts, const std::optional<BuiltLists>& built,
               const std::vector<LeaderboardRow>& board, bool sorted) {
    texts.spans.clear();
    if (built) {
        put_built_board(out, texts, *built, board, sorted);
        return;
    }
    out += '[';
    for (std::size_t i = 0; i < board.size(); ++i) {
        if (i > 0) out += ',';
        const std::size_t at = out.size();
        append_row(out, board[i], sorted);
        texts.spans.emplace_back(at, out.size() - at);
    }
    out += ']';
}

// The summary's rows as parts of the text, after the board (put_board) was
// written into it: each row that is also on the board read where it stands
// there, consecutive ones in one part, the others written here, after what
// `out` holds. `parts` gets the list, brackets and commas included.
void put_summary_rows(std::string& out, LeaderboardTexts& texts, const std::optional<BuiltLists>& built,
                      const std::vector<LeaderboardRow>& board, const std::vector<LeaderboardRow>& rows, bool sorted,
                      std::vector<core::TextPart>& parts) {
    // Where each summary row stands on the board, if it does. Mostly right
    // after the row before it (the two orders differ only where totals tie
    // and where the board leaves rows out), which needs no look-up.
    std::size_t next_place = 0;
    bool places_known = false;
    const auto board_place = [&](std::size_t i) -> std::optional<std::size_t> {
        if (built) {
            const uint32_t entry = built->summary[i];
            if (next_place < built->board.size() && built->board[next_place] == entry) return next_place++;
            if (!places_known) {
                texts.board_place.assign(built->cache.groups.size(), UINT32_MAX);
                for (std::size_t j = 0; j < built->board.size(); ++j) {
                    if (built->board[j] != zero_entry) texts.board_place[built->board[j]] = static_cast<uint32_t>(j);
                }
                places_known = true;
            }
            if (entry < texts.board_place.size() && texts.board_place[entry] != UINT32_MAX) {
                next_place = texts.board_place[entry] + 1;
                return texts.board_place[entry];
            }
            return std::nullopt;
        }
        if (rows.size() == board.size() && rows[i] == board[i]) return i;
        return std::nullopt;
    };
    if (built && !rows.empty() && texts.spans.size() == rows.size() &&
        std::equal(built->summary.begin(), built->summary.end(), built->board.begin(), built->board.end())) {
        // The board's entries in its order: the board's own text, brackets and all.
        const std::size_t at = texts.spans.front().first - 1;
        parts.push_back({.at = at, .size = texts.spans.back().first + texts.spans.back().second + 1 - at});
        return;
    }
    const std::size_t first = parts.size();
    std::optional<core::TextPart> run;  // consecutive rows in the text, the commas between them included
    bool wrote_extra = false;
    const auto add = [&](std::size_t at, std::size_t size) {
        if (run && run->at + run->size + 1 == at && out[at - 1] == ',') {
            run->size = at + size - run->at;
            return;
        }
        if (run) {
            parts.push_back(*run);
            parts.push_back({.lasting = ","});
        }
        run = core::TextPart{.at = at, .size = size};
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (const auto j = board_place(i)) {
            // The rows after it that follow it on the board too, read with it.
            std::size_t last = *j;
            if (built) {
                while (i + 1 < rows.size() && next_place < built->board.size() &&
                       built->board[next_place] == built->summary[i + 1]) {
                    last = next_place++;
                    ++i;
                }
            }
            add(texts.spans[*j].first, texts.spans[last].first + texts.spans[last].second - texts.spans[*j].first);
            continue;
        }
        // Rows written here follow each other with a comma between them.
        if (wrote_extra) out += ',';
        wrote_extra = true;
        const std::size_t at = out.size();
        put_list_row(out, texts, built, built ? built->summary : std::span<const uint32_t>(), i, rows[i], sorted);
        add(at, out.size() - at);
    }
    if (run && !texts.spans.empty() && run->at == texts.spans.front().first &&
        run->at + run->size == texts.spans.back().first + texts.spans.back().second && rows.size() == board.size()) {
        // The board's rows in its order: the board's own text, brackets and all.
        parts.push_back({.at = run->at - 1, .size = run->size + 2});
        return;
    }
    parts.insert(parts.begin() + static_cast<std::ptrdiff_t>(first), core::TextPart{.lasting = "["});
    if (run) parts.push_back(*run);
    parts.push_back({.lasting = "]"});
}

// Below this size a text is copied into the one allocation of the text
// sent; above it, copying costs more than the second allocation of taking
// it over.
constexpr std::size_t copied_text_limit = 4096;

// The text `out` holds, with `parts` read over it; a small one gives its
// buffer back for the next one.
core::SharedTextPtr shared_parts(std::string&& out, const std::vector<core::TextPart>& parts) {
    if (out.size() <= copied_text_limit) {
        std::array<std::string_view, 64> views;
        if (parts.size() <= views.size()) {
            const std::string_view written = out;
            for (std::size_t i = 0; i < parts.size(); ++i) {
                views[i] = parts[i].lasting.empty() ? written.substr(parts[i].at, parts[i].size) : parts[i].lasting;
            }
            core::SharedTextPtr shared =
                core::shared_text_of(std::span<const std::string_view>(views.data(), parts.size()));
            TextBuffers::give(std::move(out));
            return shared;
        }
    }
    return core::shared_text_over(std::move(out), parts);
}

}  // namespace

void append_leaderboard_rows(std::string& out, const std::vector<LeaderboardRow>& rows, bool sorted) {
    out += '[';
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i > 0) out += ',';
        append_row(out, rows[i], sorted);
    }
    out += ']';
}

EncounterSnapshotTexts encounter_snapshot_texts(const EncounterState& encounter) {
    LeaderboardTexts& texts = encounter.leaderboard_texts;
    const std::optional<BuiltLists> built = built_lists(encounter);
    EncounterSnapshotTexts out;
    std::string board;
    board.reserve(room_for(texts.snapshot_size));
    put_board(board, texts, built, encounter.leaderboard, false);
    const std::size_t board_size = board.size();
    if (encounter.summary) {
        const EncounterSummary& summary = *encounter.summary;
        // Each written in one go, with room for what goes in it: growing
        // them from their literals reallocated on every build.
        static constexpr std::string_view started_key = "{\"startedAt\":";
        static constexpr std::string_view duration_key = ",\"durationMs\":";
        static constexpr std::string_view damage_key = ",\"totalDamage\":";
        static constexpr std::string_view rows_key = ",\"rows\":";
        std::string before;
        before.reserve(started_key.size() + summary.startedAt.size() + 2 + duration_key.size());
        before += started_key;
        core::json::append_string(before, summary.startedAt);
        before += duration_key;
        std::string middle;
        middle.reserve(damage_key.size() + 32 + rows_key.size());
        middle += damage_key;
        core::json::append_double(middle, summary.totalDamage);
        middle += rows_key;
        out.before = std::make_shared<const std::string>(std::move(before));
        out.middle = std::make_shared<const std::string>(std::move(middle));
        std::vector<core::TextPart>& parts = texts.parts;
        parts.clear();
        put_summary_rows(board, texts, built, encounter.leaderboard, summary.rows, false, parts);
        if (parts.size() == 1 && parts[0].at == 0 && parts[0].size == board_size) {
            texts.snapshot_size = board.size();
            board.resize(board_size);
            out.board = std::make_shared<const std::string>(std::move(board));
            out.summary_rows = out.board;
            return out;
        }
        const auto read = [&](const core::TextPart& part) {
            return part.lasting.empty() ? std::string_view(board).substr(part.at, part.size) : part.lasting;
        };
        std::size_t rows_size = 0;
        for (const core::TextPart& part : parts) rows_size += read(part).size();
        std::string rows;
        rows.reserve(rows_size);
        for (const core::TextPart& part : parts) rows += read(part);
        out.summary_rows = std::make_shared<const std::string>(std::move(rows));
    }
    texts.snapshot_size = board.size();
    board.resize(board_size);
    out.board = std::make_shared<const std::string>(std::move(board));
    return out;
}

core::SharedTextPtr encounter_changed_shared_text(const EncounterState& encounter) {
    LeaderboardTexts& texts = encounter.leaderboard_texts;
    const std::optional<BuiltLists> built = built_lists(encounter);
    static constexpr std::string_view head = R"({"domain":"combat","event":"encounterChanged","leaderboard":)";
    // Written once, with the room of the last one: a raid's lists of rows
    // are large. A text likely to be taken over does not take a spare
    // buffer away.
    std::string out = texts.envelope_size > copied_text_limit ? std::string() : TextBuffers::take();
    out.reserve(room_for(texts.envelope_size));
    std::vector<core::TextPart>& parts = texts.parts;
    parts.clear();
    parts.push_back({.lasting = head});
    put_board(out, texts, built, encounter.leaderboard, true);
    parts.push_back({.at = 0, .size = out.size()});
    const auto& summary = encounter.summary;
    const std::size_t middle = out.size();
    if (summary) {
        out += ",\"payload\":{\"durationMs\":";
        core::json::append_unsigned(out, summary_duration_ms(encounter));
        out += ",\"rows\":";
        parts.push_back({.at = middle, .size = out.size() - middle});
        put_summary_rows(out, texts, built, encounter.leaderboard, summary->rows, true, parts);
        const std::size_t tail = out.size();
        out += ",\"startedAt\":";
        core::json::append_string(out, summary->startedAt);
        out += ",\"totalDamage\":";
        core::json::append_double(out, summary->totalDamage);
        out += "}}";
        parts.push_back({.at = tail, .size = out.size() - tail});
    } else {
        out += ",\"payload\":null}";
        parts.push_back({.at = middle, .size = out.size() - middle});
    }
    texts.envelope_size = out.size();
    return shared_parts(std::move(out), parts);
}

std::string encounter_changed_text(const EncounterState& encounter) {
    return encounter_changed_shared_text(encounter)->joined();
}

std::vector<SkillBreakdownRow> skill_breakdown(const EncounterState& encounter, const ActorRegistry& registry,
                                               int32_t actor_id, const std::optional<std::string>& display_name) {
    double seconds = 1.0;
    if (encounter.start) {
        const std::chrono::duration<double> elapsed = core::clock().monotonic_now() - *encounter.start;
        seconds = std::max(elapsed.count(), 1.0);
    }

    std::string wanted;
    const std::string_view given = display_name ? core::trim_unicode_whitespace(*display_name) : std::string_view();
    const auto own = encounter.rows.find(actor_id);
    if (!given.empty() && !is_actor_placeholder(given)) {
        wanted = given;
    } else if (own != encounter.rows.end() && own->second.name && !own->second.name->empty()) {
        wanted = *own->second.name;
    } else {
        wanted = actor_display_name(registry, actor_id);
    }
    const bool match_by_name = !is_actor_placeholder(wanted);

    std::map<std::string, SkillDamageRow> summed;
    for (const auto& [id, row] : encounter.rows) {
        bool wanted_row = id == actor_id;
        if (!wanted_row && match_by_name) {
            const std::string name = row.name ? *row.name : actor_display_name(registry, id);
            wanted_row = core::equals_ignore_ascii_case(name, wanted);
        }
        if (wanted_row) add_skills(summed, row.skills);
    }

    std::vector<const SkillDamageRow*> ordered;
    int64_t actor_total = 0;
    for (const auto& [key, skill] : summed) {
        ordered.push_back(&skill);
        actor_total += skill.total_damage;
    }
    std::stable_sort(ordered.begin(), ordered.end(), [](const SkillDamageRow* a, const SkillDamageRow* b) {
        return a->total_damage > b->total_damage;
    });

    std::vector<SkillBreakdownRow> rows;
    rows.reserve(ordered.size());
    for (const SkillDamageRow* skill : ordered) {
        const SkillSpriteInfo sprite = resolve_skill_sprite(skill->key);
        SkillBreakdownRow out;
        const double total = static_cast<double>(skill->total_damage);
        out.skillId = skill->key;
        out.displayName = sprite.displayName;
        out.spriteId = sprite.spriteId;
        out.totalDamage = total;
        out.dps = total / seconds;
        out.share = ratio(total, static_cast<double>(actor_total));
        out.hits = skill->hits;
        out.crits = skill->crits;
        out.critRate = skill->hits > 0 ? static_cast<double>(skill->crits) / static_cast<double>(skill->hits) : 0.0;
        rows.push_back(std::move(out));
    }
    return rows;
}

}  // namespace lrpm::domain
