#include "domain/trackers/leaderboard.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <utility>

#include "core/clock.hpp"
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

void sort_by_total(std::vector<LeaderboardRow>& rows) {
    std::stable_sort(rows.begin(), rows.end(),
                     [](const LeaderboardRow& a, const LeaderboardRow& b) { return a.totalDamage > b.totalDamage; });
}

using SkillMap = std::map<std::string, SkillDamageRow>;

// One player's rows summed. The skills stay those of its first row, uncopied,
// until a second row joins it (the common case is a player of one row).
struct MergedRow {
    ActorDamageRow row;  // its `skills` are filled only once rows were merged
    const SkillMap* firstSkills = nullptr;
    bool ownSkills = false;
    const SkillMap& skills() const { return ownSkills ? row.skills : *firstSkills; }
};

// Rows of `rows` merged per player, in order of first appearance.
std::vector<MergedRow> merge_rows(const EncounterState& encounter, const ActorRegistry& registry) {
    const std::optional<std::string>& local_name = registry.localName;
    const std::optional<int32_t>& local_id = registry.localActorId;
    std::vector<MergedRow> merged;
    merged.reserve(encounter.rows.size());
    std::map<std::string, std::size_t> index_by_key;

    for (const auto& [actor_id, row] : encounter.rows) {
        // The registry's name, asked once: without a stored name or with a placeholder one.
        std::string display = row.name && !is_actor_placeholder(*row.name) ? *row.name : actor_display_name(registry, actor_id);
        const bool placeholder = is_actor_placeholder(display);
        const bool local = is_local_actor_id(registry, actor_id) || (local_id && *local_id == actor_id) ||
                           (local_name && !placeholder && core::equals_ignore_ascii_case(display, *local_name));
        if (!local && placeholder) continue;
        std::string key = local ? std::string("local") : "name:" + core::to_ascii_lower(display);

        const auto found = index_by_key.find(key);
        if (found == index_by_key.end()) {
            MergedRow fresh;
            fresh.row.actor_id = actor_id;
            fresh.row.total_damage = row.total_damage;
            fresh.row.hits = row.hits;
            fresh.row.crits = row.crits;
            fresh.row.deaths = row.deaths;
            fresh.firstSkills = &row.skills;
            if (local && usable_local_name(local_name)) {
                fresh.row.name = *local_name;
            } else if (!placeholder) {
                fresh.row.name = std::move(display);
            } else {
                fresh.row.name = row.name;
            }
            index_by_key.emplace(std::move(key), merged.size());
            merged.push_back(std::move(fresh));
            continue;
        }
        MergedRow& into = merged[found->second];
        into.row.total_damage += row.total_damage;
        into.row.hits += row.hits;
        into.row.crits += row.crits;
        into.row.deaths += row.deaths;
        if (local) {
            if (usable_local_name(local_name)) into.row.name = *local_name;
        } else if (!into.row.name) {
            into.row.name = row.name;
        }
        if (!into.ownSkills) {
            into.row.skills = *into.firstSkills;
            into.ownSkills = true;
        }
        add_skills(into.row.skills, row.skills);
    }
    return merged;
}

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

std::vector<LeaderboardRow> display_leaderboard(const std::vector<LeaderboardRow>& all_rows,
                                                const ActorRegistry& registry) {
    std::vector<LeaderboardRow> list;
    std::set<std::string> seen;
    for (const LeaderboardRow& row : all_rows) {
        if (row.totalDamage > 0) actor_row_key(row, list, seen);
    }
    const std::optional<std::string>& local_name = registry.localName;
    if (local_name && !seen.contains(*local_name)) {
        const LeaderboardRow* match = nullptr;
        for (const LeaderboardRow& row : all_rows) {
            const bool by_name = core::equals_ignore_ascii_case(row.displayName, *local_name);
            const bool by_id = registry.localActorId && row.actorId == *registry.localActorId;
            if (by_name || by_id) {
                match = &row;
                break;
            }
        }
        actor_row_key(match ? *match : local_zero_row(registry), list, seen);
    }
    // Sorted by total, then by lower-cased name (each lower-cased once).
    std::vector<std::pair<std::string, std::size_t>> order;
    order.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) order.emplace_back(core::to_ascii_lower(list[i].displayName), i);
    std::stable_sort(order.begin(), order.end(), [&list](const auto& a, const auto& b) {
        const double ta = list[a.second].totalDamage;
        const double tb = list[b.second].totalDamage;
        if (ta != tb) return ta > tb;
        return a.first < b.first;
    });
    std::vector<LeaderboardRow> sorted;
    sorted.reserve(list.size());
    for (const auto& entry : order) sorted.push_back(std::move(list[entry.second]));
    return sorted;
}

double ratio(double part, double whole) { return whole > 0 ? part / whole : 0.0; }

LeaderboardRow leaderboard_row_of(const ActorDamageRow& merged, const std::map<std::string, SkillDamageRow>& skills,
                                  double seconds, int64_t encounter_total, const ActorRegistry& registry);

}  // namespace

void build_leaderboard(EncounterState& encounter, const ActorRegistry& registry) {
    const core::MonoTime now = core::clock().monotonic_now();
    const uint64_t elapsed = encounter.start ? elapsed_ms(*encounter.start, now) : 0;
    const double seconds = std::max(static_cast<double>(elapsed) / 1000.0, 1.0);

    const std::vector<MergedRow> merged = merge_rows(encounter, registry);
    int64_t total = 0;
    for (const MergedRow& row : merged) total += row.row.total_damage;

    std::vector<LeaderboardRow> all_rows;
    all_rows.reserve(merged.size());
    for (const MergedRow& row : merged) {
        all_rows.push_back(leaderboard_row_of(row.row, row.skills(), seconds, total, registry));
    }
    sort_by_total(all_rows);

    if (encounter.start) {
        EncounterSummary summary;
        summary.startedAt = encounter.started_at ? *encounter.started_at : rfc3339_utc_offset(core::clock().utc_now());
        summary.durationMs = elapsed;
        summary.totalDamage = static_cast<double>(total);
        summary.rows = all_rows;
        encounter.summary = std::move(summary);
    } else {
        encounter.summary.reset();
    }
    encounter.leaderboard = display_leaderboard(all_rows, registry);
    encounter.all_rows = std::move(all_rows);
    encounter.revision = next_state_revision();
}

LeaderboardRow leaderboard_row(const ActorDamageRow& merged, double seconds, int64_t encounter_total,
                               const ActorRegistry& registry) {
    return leaderboard_row_of(merged, merged.skills, seconds, encounter_total, registry);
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

void actor_row_key(const LeaderboardRow& row, std::vector<LeaderboardRow>& list, std::set<std::string>& seen_keys) {
    std::string key =
        is_actor_placeholder(row.displayName) ? "id:" + std::to_string(row.actorId) : row.displayName;
    if (seen_keys.insert(std::move(key)).second) list.push_back(row);
}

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

template <class T>
void append_optional_integer(std::string& out, const std::optional<T>& value) {
    if (value) {
        append_json_integer(out, *value);
    } else {
        out += "null";
    }
}

void append_optional_string(std::string& out, const std::optional<std::string>& value) {
    if (value) {
        append_json_string(out, *value);
    } else {
        out += "null";
    }
}

// leaderboard_row_json, written straight: one row per attacker after every
// counted hit, so a raid writes hundreds of them each time.
void append_row(std::string& out, const LeaderboardRow& r, bool sorted) {
    out += "{\"actorId\":";
    append_json_integer(out, r.actorId);
    if (sorted) {
        out += ",\"archetypeId\":";
        append_optional_integer(out, r.archetypeId);
        out += ",\"className\":";
        append_optional_string(out, r.className);
        out += ",\"critRate\":";
        append_json_double(out, r.critRate);
        out += ",\"crits\":";
        append_json_unsigned(out, r.crits);
        out += ",\"deaths\":";
        append_json_unsigned(out, r.deaths);
        out += ",\"displayName\":";
        append_json_string(out, r.displayName);
        out += ",\"dps\":";
        append_json_double(out, r.dps);
        out += ",\"hits\":";
        append_json_unsigned(out, r.hits);
        out += r.isLocal ? ",\"isLocal\":true" : ",\"isLocal\":false";
        out += ",\"level\":";
        append_optional_integer(out, r.level);
        out += ",\"share\":";
        append_json_double(out, r.share);
        out += ",\"totalDamage\":";
        append_json_double(out, r.totalDamage);
    } else {
        out += ",\"displayName\":";
        append_json_string(out, r.displayName);
        out += ",\"totalDamage\":";
        append_json_double(out, r.totalDamage);
        out += ",\"dps\":";
        append_json_double(out, r.dps);
        out += ",\"share\":";
        append_json_double(out, r.share);
        out += ",\"archetypeId\":";
        append_optional_integer(out, r.archetypeId);
        out += ",\"className\":";
        append_optional_string(out, r.className);
        out += ",\"level\":";
        append_optional_integer(out, r.level);
        out += ",\"hits\":";
        append_json_unsigned(out, r.hits);
        out += ",\"crits\":";
        append_json_unsigned(out, r.crits);
        out += ",\"deaths\":";
        append_json_unsigned(out, r.deaths);
        out += ",\"critRate\":";
        append_json_double(out, r.critRate);
        out += r.isLocal ? ",\"isLocal\":true" : ",\"isLocal\":false";
    }
    out += '}';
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

std::optional<SummaryPieces> encounter_summary_pieces(const EncounterState& encounter) {
    if (!encounter.summary) return std::nullopt;
    const EncounterSummary& summary = *encounter.summary;
    SummaryPieces pieces;
    pieces.before = "{\"startedAt\":";
    append_json_string(pieces.before, summary.startedAt);
    pieces.before += ",\"durationMs\":";
    pieces.after = ",\"totalDamage\":";
    append_json_double(pieces.after, summary.totalDamage);
    pieces.after += ",\"rows\":";
    append_leaderboard_rows(pieces.after, summary.rows, false);
    pieces.after += '}';
    return pieces;
}

std::string encounter_changed_text(const EncounterState& encounter) {
    std::string out = R"({"domain":"combat","event":"encounterChanged","leaderboard":)";
    append_leaderboard_rows(out, encounter.leaderboard, true);
    out += ",\"payload\":";
    if (const auto& summary = encounter.summary) {
        out += "{\"durationMs\":";
        append_json_unsigned(out, summary_duration_ms(encounter));
        out += ",\"rows\":";
        append_leaderboard_rows(out, summary->rows, true);
        out += ",\"startedAt\":";
        append_json_string(out, summary->startedAt);
        out += ",\"totalDamage\":";
        append_json_double(out, summary->totalDamage);
        out += '}';
    } else {
        out += "null";
    }
    out += '}';
    return out;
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
