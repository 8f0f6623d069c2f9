#pragma once
// The damage meter's leaderboard, built from the encounter's counted rows:
// rows merged by player (every row of the local player into one, the others
// by name), damage per second, share, crit rate and class; the encounter
// summary; the display list pages show; and one actor's per-skill breakdown.
//
// One field list per record drives both JSON forms: the snapshot's and the
// command answers' declared order (ordered_json) and the envelopes' byte
// order (json). Non-finite numbers come out as null.
#include <array>
#include <memory>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_fields.hpp"
#include "core/shared_text.hpp"
#include "domain/trackers/skill_records.hpp"

namespace lrpm::domain {

struct ActorRegistry;
struct EncounterState;
struct ActorDamageRow;

struct ActorDamageRowIdentity {
    int32_t actor_id = 0;
    std::optional<std::string> name;
};

struct LeaderboardRow {
    int32_t actorId = 0;
    std::string displayName;
    double totalDamage = 0;
    double dps = 0;
    double share = 0;
    std::optional<int32_t> archetypeId;
    std::optional<std::string> className;
    std::optional<int32_t> level;
    uint32_t hits = 0;
    uint32_t crits = 0;
    uint32_t deaths = 0;
    double critRate = 0;
    bool isLocal = false;
    bool operator==(const LeaderboardRow&) const = default;
};

// The row's fields in declared order: the snapshot's and the command
// answers' key order; envelopes write them in byte order.
inline constexpr auto leaderboard_row_fields = std::tuple{
    core::json::member("actorId", &LeaderboardRow::actorId),
    core::json::member("displayName", &LeaderboardRow::displayName),
    core::json::member("totalDamage", &LeaderboardRow::totalDamage),
    core::json::member("dps", &LeaderboardRow::dps),
    core::json::member("share", &LeaderboardRow::share),
    core::json::member("archetypeId", &LeaderboardRow::archetypeId),
    core::json::member("className", &LeaderboardRow::className),
    core::json::member("level", &LeaderboardRow::level),
    core::json::member("hits", &LeaderboardRow::hits),
    core::json::member("crits", &LeaderboardRow::crits),
    core::json::member("deaths", &LeaderboardRow::deaths),
    core::json::member("critRate", &LeaderboardRow::critRate),
    core::json::member("isLocal", &LeaderboardRow::isLocal),
};

struct EncounterSummary {
    std::string startedAt;
    uint64_t durationMs = 0;
    double totalDamage = 0;
    std::vector<LeaderboardRow> rows;
    bool operator==(const EncounterSummary&) const = default;
};

struct SkillBreakdownRow {
    std::string skillId;
    std::string displayName;
    std::optional<std::string> spriteId;
    double totalDamage = 0;
    double dps = 0;
    double share = 0;
    uint32_t hits = 0;
    uint32_t crits = 0;
    double critRate = 0;
    bool operator==(const SkillBreakdownRow&) const = default;
};

// One player's rows as the last build merged them.
struct LeaderboardGroup {
    ActorDamageRowIdentity identity;  // the merged row's actor id and name
    std::vector<int32_t> members;     // its rows' actor ids, in the rows' order
    LeaderboardRow row;               // as last built
    int64_t total = 0;                // the sum of its rows' totals
    uint64_t version = 0;             // moves when `row` changed beyond dps and share
    uint32_t key = 0;                 // its display-list key, numbered
    std::string lower;                // its display name lower-cased in ASCII
    bool local_match = false;         // the display list's local step would take it
};

// What a build of the leaderboard keeps for the next one. The grouping of the
// rows into players, their names, classes and keys stand as long as the set
// of rows, their stored names, what the registry knows of names, owners and
// classes, and the sprite store stay as they were; a hit then changes only
// its player's sums, and the time and the encounter total every row's dps
// and share. Anything else builds the grouping anew.
struct LeaderboardCache {
    struct SeenRow {
        int32_t actor_id = 0;
        std::optional<std::string> name;
        int64_t total_damage = 0;
        uint32_t hits = 0, crits = 0, deaths = 0;
        std::size_t skills = 0;
        int64_t group = -1;  // left out of the leaderboard
    };
    bool valid = false;
    uint64_t naming = 0;
    uint64_t sprites = 0;
    bool sprites_available = false;
    uint64_t next_version = 0;
    std::vector<SeenRow> seen;  // in the rows' order
    std::vector<LeaderboardGroup> groups;
    std::vector<uint32_t> order;  // groups by total (descending), then merged order
    std::optional<uint32_t> local_name_key;
    LeaderboardRow zero_row;  // the local player's row before it dealt anything
    uint32_t zero_key = 0;
    std::string zero_lower;
    uint64_t zero_version = 0;
    uint32_t key_count = 0;
    // Which entry each position of `all_rows`, the summary's rows and `leaderboard` was last
    // written from, with its version: an unchanged entry gets only its rates.
    std::vector<std::pair<uint32_t, uint64_t>> written_all, written_summary, written_display;
    // The encounter's revision right after the last build: while it stands,
    // the lists are as the build wrote them, `order` (all_rows and the
    // summary's rows) and `display` (the leaderboard) name their entries.
    uint64_t built_revision = 0;
    // Scratch, kept for its capacity.
    std::vector<uint32_t> display;
    std::vector<char> key_seen;
    std::vector<uint32_t> tie_runs;  // where runs of equal totals begin in `display`
    std::vector<std::size_t> dirty;
};

// The texts of the last build's rows, kept to be written again while a row
// stays as it was: each row's text but for its dps and share, which change
// with time and with every hit of anyone, cut where those two go, in both
// key orders, by the entry of the build it belongs to and the version it
// was written from. A text is written from these once per list it goes out
// in, and a row that is in both lists of a text is written once there.
struct LeaderboardTexts {
    // A rate's text, kept while the rate stays the same (a time within the
    // same millisecond, a total that did not move).
    struct Rate {
        uint64_t bits = 0;
        uint8_t size = 0;  // 0: none
        char text[40];
    };
    // A row's text but for its rates, in one key order: up to dps's value,
    // from there to share's value, the rest, one after the other, then a
    // few bytes that copies in whole blocks may read past the end.
    struct RowText {
        std::string text;
        std::array<uint32_t, 3> ends{};  // where each of the three pieces ends
        uint64_t version = 0;            // 0: not written
        std::string_view piece(std::size_t at) const {
            const uint32_t from = at == 0 ? 0 : ends[at - 1];
            return {text.data() + from, ends[at] - from};
        }
    };
    struct RowPieces {
        RowText sorted;    // byte key order
        RowText declared;  // declared key order
        Rate dps, share;
    };
    std::vector<RowPieces> by_entry;  // the build's groups, by index
    RowPieces zero;                   // the local player's zero row
    std::size_t envelope_size = 0;    // room for the next `combat`/`encounterChanged` text
    std::size_t snapshot_size = 0;    // room for the next snapshot's board (and rows written after it)
    // Scratch, kept for its capacity.
    std::vector<core::TextPart> parts;
    std::vector<std::pair<std::size_t, std::size_t>> spans;  // the board's rows in the text written
    std::vector<uint32_t> board_place;                       // each group's place on the board
};
// Recomputes `all_rows`, `summary` and `leaderboard` from the counted rows,
// looking at every row's sums and name.
void build_leaderboard(EncounterState& encounter, const ActorRegistry& registry);
// The counting's own build: only the rows it noted (note_counted_row) since
// the last build are looked at, the others are taken to be as that build saw
// them. Rows edited any other way need build_leaderboard.
void build_counted_leaderboard(EncounterState& encounter, const ActorRegistry& registry);
// Notes that the counting changed the row of `actor_id` (its sums, its name
// or the row itself, added), for the next build_counted_leaderboard.
void note_counted_row(EncounterState& encounter, int32_t actor_id);
// Drops what builds and texts kept (the encounter was emptied).
void forget_leaderboard_cache(EncounterState& encounter);
// The summary with the duration as of now; absent while no encounter runs.
std::optional<EncounterSummary> leaderboard_snapshot(const EncounterState& encounter);
// Milliseconds since the encounter started, as the summary shows them now.
uint64_t summary_duration_ms(const EncounterState& encounter);

// Rows as compact JSON text: in declared key order (`sorted` false: the
// snapshot) or in byte order (envelopes); the same text as the dump of
// leaderboard_rows_json<ordered_json> or <json>.
void append_leaderboard_rows(std::string& out, const std::vector<LeaderboardRow>& rows, bool sorted);
// The snapshot's `encounter` and `leaderboard` keys, in declared key order.
// The summary is in pieces around the duration, the one part that changes
// between two builds of the leaderboard: its text is before +
// summary_duration_ms + middle + summary_rows + "}"; all null while no
// encounter runs (the key is null). `board` is the display leaderboard; the
// summary's rows are the same text when they are the same rows in the same
// order.
struct EncounterSnapshotTexts {
    std::shared_ptr<const std::string> before;
    std::shared_ptr<const std::string> middle;
    std::shared_ptr<const std::string> summary_rows;
    std::shared_ptr<const std::string> board;
};
EncounterSnapshotTexts encounter_snapshot_texts(const EncounterState& encounter);
// `combat`/`encounterChanged` with the summary as of now and the display
// leaderboard, written as text (envelope_text of the same envelope value).
std::string encounter_changed_text(const EncounterState& encounter);
// The same text in pieces: a row on the board and in the summary is
// written once and read in both places.
core::SharedTextPtr encounter_changed_shared_text(const EncounterState& encounter);

// Per-skill damage of one actor and of every row carrying the same name.
std::vector<SkillBreakdownRow> skill_breakdown(const EncounterState& encounter, const ActorRegistry& registry,
                                               int32_t actor_id, const std::optional<std::string>& display_name);

template <class J>
J leaderboard_row_json(const LeaderboardRow& r) {
    return core::json::fields_json<J, leaderboard_row_fields>(r);
}

template <class J>
J leaderboard_rows_json(const std::vector<LeaderboardRow>& rows) {
    J out = J::array();
    for (const LeaderboardRow& row : rows) out.push_back(leaderboard_row_json<J>(row));
    return out;
}

template <class J>
J encounter_summary_json(const EncounterSummary& s) {
    J out = J::object();
    out["startedAt"] = s.startedAt;
    out["durationMs"] = s.durationMs;
    out["totalDamage"] = s.totalDamage;
    out["rows"] = leaderboard_rows_json<J>(s.rows);
    return out;
}

template <class J>
J skill_breakdown_row_json(const SkillBreakdownRow& r) {
    J out = J::object();
    out["skillId"] = r.skillId;
    out["displayName"] = r.displayName;
    out["spriteId"] = optional_value<J>(r.spriteId);
    out["totalDamage"] = r.totalDamage;
    out["dps"] = r.dps;
    out["share"] = r.share;
    out["hits"] = r.hits;
    out["crits"] = r.crits;
    out["critRate"] = r.critRate;
    return out;
}

}  // namespace lrpm::domain
