// The damage meter's leaderboard and skill breakdown, from counted rows
// through build_leaderboard, skill_breakdown and the breakdown command.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <limits>
#include <map>
#include <set>
#include <string>

#include "core/json_text.hpp"
#include "core/text.hpp"
#include "decode/class_names.hpp"
#include "domain/actor_registry.hpp"
#include "domain/trackers/combat.hpp"
#include "domain/commands.hpp"
#include "domain/envelope.hpp"
#include "domain/trackers/leaderboard.hpp"
#include "domain/sprite_lookups.hpp"
#include "domain_fixture.hpp"
#include "leaderboard_snapshot_text.hpp"

namespace lrpm::domain {
namespace test_leaderboard {

using namespace std::chrono_literals;

// A sprite store of a few catalog skills and images.
class FakeSprites final : public LockedSprites {
public:
    // Both containers are filled directly by the tests. A skill can name a sprite without the
    // image being present, since lookups of entries and of images go to separate containers.
    std::map<std::string, SkillCatalogEntry> skills;
    std::set<std::string> images;

    // Returns a reference into the map so that a test can set further fields on the entry. Map
    // nodes don't move, so it stays valid when more skills are added; adding the same id again
    // overwrites the fields set here.
    SkillCatalogEntry& add(const std::string& id, std::optional<int32_t> archetype,
                           std::string display_name = "Skill") {
        SkillCatalogEntry& entry = skills[id];
        entry.id = id;
        entry.displayName = std::move(display_name);
        entry.archetypeId = archetype;
        return entry;
    }

    // The pointer refers to the entry inside the map and is null for an unknown id. The view is
    // turned into a string because this map's lookup takes its key type.
    const SkillCatalogEntry* lookup_skill_entry(std::string_view id) const override {
        const auto found = skills.find(std::string(id));
        return found == skills.end() ? nullptr : &found->second;
    }
    const StatusInfo* lookup_status_entry(std::string_view) const override { return nullptr; }
    // Answers with the key itself when the image exists. No other spelling or fallback key is
    // tried.
    std::optional<std::string> find_sprite_key(std::string_view key) const override {
        return images.contains(std::string(key)) ? std::optional<std::string>(key) : std::nullopt;
    }
    bool has_sprite_file(std::string_view key) const override { return images.contains(std::string(key)); }
};

class InstalledSprites {
public:
    // The visitor keeps a reference to the store, so the store must outlive this object. Tests
    // declare the store first, which makes it the last to be destroyed.
    explicit InstalledSprites(const FakeSprites& store) {
        install_sprite_store([&store](const SpriteVisitor& visit) { visit(&store); });
    }
    // Installing an empty visitor removes the global store again, so later tests don't reach a
    // destroyed one.
    ~InstalledSprites() { install_sprite_store({}); }
};

// The key fills the first two fields of the row, so a skill without a catalog entry is shown under
// its key.
SkillDamageRow skill(const std::string& key, int64_t total, uint32_t hits = 1, uint32_t crits = 0) {
    return SkillDamageRow{key, key, total, hits, crits};
}

// An encounter on a clock that moves only when the test advances it, so durations and rates are
// exact. The clock must be declared before the scoped object that installs it, because members are
// built in this order and destroyed in reverse.
struct Board {
    core::ManualClock clock;
    core::ScopedClock scoped{clock};
    ActorRegistry registry = actor_registry_new();
    EncounterState encounter;

    Board() {
        encounter.start = clock.monotonic_now();
        encounter.started_at = "2026-01-01T00:00:00+00:00";
    }

    // A further call for the same id adds to the row's totals but replaces its name and a skill
    // entry of the same key. Tests that call it twice for one actor therefore pass a new key,
    // which keeps the row's total equal to the sum of its skills.
    void add(int32_t id, std::optional<std::string> name, std::vector<SkillDamageRow> skills, uint32_t deaths = 0) {
        ActorDamageRow& row = encounter.rows[id];
        row.actor_id = id;
        row.name = std::move(name);
        row.deaths += deaths;
        for (SkillDamageRow& s : skills) {
            row.total_damage += s.total_damage;
            row.hits += s.hits;
            row.crits += s.crits;
            // std::move is just a cast here: the key is read before the assignment takes the
            // contents of s. The sums above have to come first, while s is still whole.
            row.skills[s.key] = std::move(s);
        }
    }
    // Turns the rows into the board, the full list and the summary. Rows added afterwards don't
    // show in these until the next build.
    void build() { build_leaderboard(encounter, registry); }

    std::vector<std::string> names(const std::vector<LeaderboardRow>& rows) const {
        std::vector<std::string> out;
        out.reserve(rows.size());
        for (const auto& row : rows) out.push_back(row.displayName);
        return out;
    }
};

TEST(Leaderboard, RatesUseAtLeastOneSecond) {
    Board b;
    b.add(20, "Bramble", {skill("slash", 300, 4, 1)});
    b.add(21, "Cedar", {skill("stab", 100, 2, 0)});
    // After 400 ms the rate still divides by a full second, so 300 damage gives 300 per second and
    // not 750. The reported duration stays at the true 400 ms. The share is 300 of 400 and the
    // crit rate 1 of 4.
    b.clock.advance(400ms);
    b.build();
    ASSERT_EQ(b.encounter.all_rows.size(), 2u);
    const LeaderboardRow& top = b.encounter.all_rows[0];
    EXPECT_EQ(top.displayName, "Bramble");
    EXPECT_DOUBLE_EQ(top.dps, 300.0);
    EXPECT_DOUBLE_EQ(top.share, 0.75);
    EXPECT_DOUBLE_EQ(top.critRate, 0.25);
    EXPECT_EQ(b.encounter.summary->durationMs, 400u);
    EXPECT_DOUBLE_EQ(b.encounter.summary->totalDamage, 400.0);

    // Brings the encounter to 4 seconds, past the minimum, so the same 300 damage now gives 75 per
    // second.
    b.clock.advance(3600ms);
    b.build();
    EXPECT_DOUBLE_EQ(b.encounter.all_rows[0].dps, 75.0);
}

// Thousands of rows whose totals tie, in an order far from their names':
// the meter is ordered by total, then by name, and the full list by total,
// then row order, from the first build and after rows change.
TEST(Leaderboard, ManyTiedTotalsAreOrderedByNameAndAllRowsByRowOrder) {
    Board b;
    const int rows = 3000;
    auto name_of = [](int i) {
        std::string name = "P";
        // 7919 and 3000 have no common factor, so each i gives a different n, and three base-26
        // letters are enough to keep the names distinct. For i = 1, n is 1919 and the name "Pvvc",
        // with the lowest digit first.
        for (int n = (i * 7919) % rows, k = 0; k < 3; ++k, n /= 26) name.push_back(static_cast<char>('a' + n % 26));
        return name;
    };
    // Two totals for 3000 rows: 600 of them tie at 200 and 2400 at 100, so nearly every comparison
    // is settled by the second sort key.
    for (int i = 0; i < rows; ++i) b.add(100 + i, name_of(i), {skill("slash", i % 5 == 0 ? 200 : 100)});
    // Comparing neighbours is enough to prove the whole order. The comparison of names is strict,
    // so a row listed twice would fail as well. An ASSERT inside the lambda leaves the lambda, not
    // the test.
    auto check = [&](const char* when) {
        SCOPED_TRACE(when);
        const auto& shown = b.encounter.leaderboard;
        ASSERT_EQ(shown.size(), static_cast<std::size_t>(rows));
        for (std::size_t i = 1; i < shown.size(); ++i) {
            const auto& a = shown[i - 1];
            const auto& c = shown[i];
            ASSERT_TRUE(a.totalDamage > c.totalDamage ||
                        (a.totalDamage == c.totalDamage &&
                         core::to_ascii_lower(a.displayName) < core::to_ascii_lower(c.displayName)))
                << i;
        }
        // In the full list ties are settled by ascending actor id, whatever the names are.
        const auto& all = b.encounter.all_rows;
        for (std::size_t i = 1; i < all.size(); ++i) {
            ASSERT_TRUE(all[i - 1].totalDamage > all[i].totalDamage ||
                        (all[i - 1].totalDamage == all[i].totalDamage && all[i - 1].actorId < all[i].actorId))
                << i;
        }
    };
    b.build();
    check("first build");
    // The new key adds 100 to the chosen rows: i = 0 goes from 200 to 300, and i = 7 goes from 100
    // to 200 and joins that tie. A build that kept the old order would fail the second check.
    for (int i = 0; i < rows; i += 7) b.add(100 + i, name_of(i), {skill("kick", 100)});
    b.build();
    check("after a tenth of the rows changed");
}

// Rows 20 and 30 have the same name but for case and become one row with id 20 and its spelling.
// Damage is 100 + 50 + 10 = 160, with hits and deaths added likewise. The 1000 of the unnamed
// actor is missing from the total too, which is why the share is 1.0.
TEST(Leaderboard, SameNameMergesAndPlaceholdersAreLeftOut) {
    Board b;
    b.add(20, "Bramble", {skill("slash", 100)});
    b.add(30, "BRAMBLE", {skill("slash", 50), skill("kick", 10)}, 1);
    b.add(40, std::nullopt, {skill("bite", 1000)});  // still "Actor 40"
    b.build();
    ASSERT_EQ(b.encounter.all_rows.size(), 1u);
    const LeaderboardRow& row = b.encounter.all_rows[0];
    EXPECT_EQ(row.actorId, 20);
    EXPECT_EQ(row.displayName, "Bramble");
    EXPECT_DOUBLE_EQ(row.totalDamage, 160.0);
    EXPECT_EQ(row.hits, 3u);
    EXPECT_EQ(row.deaths, 1u);
    EXPECT_DOUBLE_EQ(row.share, 1.0);
    EXPECT_DOUBLE_EQ(b.encounter.summary->totalDamage, 160.0);
    EXPECT_EQ(b.names(b.encounter.leaderboard), std::vector<std::string>{"Bramble"});
}

TEST(Leaderboard, EveryLocalRowMergesUnderTheLocalName) {
    Board b;
    // The local player is matched in two ways here: row 10 has no name and is found by its id, row
    // 12 has another id and is found by its name in lower case. Together they give 70 + 30 = 100.
    registry_set_local_identity(b.registry, true, 10, "Aria", true);
    b.add(10, std::nullopt, {skill("bolt", 70)});
    b.add(12, "aria", {skill("bolt", 30)});
    b.add(20, "Bramble", {skill("slash", 100)});
    b.build();
    ASSERT_EQ(b.encounter.all_rows.size(), 2u);
    // Both rows have 100 damage, so the local one is picked by id to keep these checks independent
    // of the tie order.
    const LeaderboardRow& local =
        b.encounter.all_rows[0].actorId == 10 ? b.encounter.all_rows[0] : b.encounter.all_rows[1];
    EXPECT_EQ(local.displayName, "Aria");
    EXPECT_DOUBLE_EQ(local.totalDamage, 100.0);
    EXPECT_TRUE(local.isLocal);
    // Equal totals: lower-cased names in byte order.
    EXPECT_EQ(b.names(b.encounter.leaderboard), (std::vector<std::string>{"Aria", "Bramble"}));
}

TEST(Leaderboard, LocalPlayerWithoutDamageStillHasAZeroRow) {
    Board b;
    registry_set_local_identity(b.registry, true, 10, "Aria", true);
    registry_set_local_class(b.registry, "Mage", true, 3, true);
    // A lower-case "bramble" against "Cedar" tests the tie order: by plain bytes the capital C
    // would come first, by lower-cased names it comes second.
    b.add(20, "bramble", {skill("slash", 100)});
    b.add(21, "Cedar", {skill("stab", 100)});
    b.build();
    ASSERT_EQ(b.encounter.leaderboard.size(), 3u);
    EXPECT_EQ(b.names(b.encounter.leaderboard), (std::vector<std::string>{"bramble", "Cedar", "Aria"}));
    // No damage row exists for actor 10, so id, class and archetype must all come from the
    // registry.
    const LeaderboardRow& zero = b.encounter.leaderboard[2];
    EXPECT_EQ(zero.actorId, 10);
    EXPECT_TRUE(zero.isLocal);
    EXPECT_EQ(zero.className, "Mage");
    EXPECT_EQ(zero.archetypeId, 3);
    EXPECT_DOUBLE_EQ(zero.totalDamage, 0.0);
    // The zero row is for display only.
    EXPECT_EQ(b.encounter.all_rows.size(), 2u);

    // Without a local actor id the row carries only the name and class text.
    Board nameless;
    // With no id known and no class set, the row falls back to actor id 0 and an absent archetype.
    // It is still shown, although the encounter has no rows at all.
    registry_set_local_identity(nameless.registry, false, 0, "Aria", true);
    nameless.build();
    ASSERT_EQ(nameless.encounter.leaderboard.size(), 1u);
    EXPECT_EQ(nameless.encounter.leaderboard[0].actorId, 0);
    EXPECT_FALSE(nameless.encounter.leaderboard[0].archetypeId);
}

TEST(Leaderboard, ClassIsInferredFromCatalogSkillsWhenNotConfirmed) {
    FakeSprites store;
    store.add("fireball", 3);
    store.add("slash", 1);
    store.add("mount", 1);
    // Declared after the store it refers to, so it is removed from use before the store is
    // destroyed.
    InstalledSprites installed(store);

    Board b;
    // Damage is summed by the archetype of each skill: fireball gives 100 to archetype 3 and slash
    // 60 to archetype 1. Had "mount" counted, archetype 1 would lead with 560, so the expected 3
    // shows that this key is left out.
    b.add(20, "Bramble", {skill("fireball", 100), skill("slash", 60), skill("mount", 500)});
    // Fifty against fifty, which makes the tie rule decide between archetypes 1 and 3.
    b.add(21, "Cedar", {skill("fireball", 50), skill("slash", 50)});
    b.build();
    ASSERT_EQ(b.encounter.all_rows.size(), 2u);
    EXPECT_EQ(b.encounter.all_rows[0].archetypeId, 3);
    EXPECT_EQ(b.encounter.all_rows[0].className, decode::class_name_for_archetype(3));
    // Equal sums: the greater archetype id.
    EXPECT_EQ(b.encounter.all_rows[1].archetypeId, 3);

    // With no store there is no catalog to infer from. The rebuild must drop the class found
    // before, so an inferred class is not kept from one build to the next.
    install_sprite_store({});
    b.build();
    EXPECT_FALSE(b.encounter.all_rows[0].archetypeId);
    EXPECT_FALSE(b.encounter.all_rows[0].className);
}

TEST(Leaderboard, SnapshotIsAbsentWithoutEncounterAndFreshWhileRunning) {
    Board b;
    // The encounter has a start time already, but there is no summary to report until a build has
    // made one.
    EXPECT_FALSE(leaderboard_snapshot(b.encounter));
    b.add(20, "Bramble", {skill("slash", 100)});
    b.build();
    b.clock.advance(1234ms);
    // The snapshot works out the duration at the time of the call. The build ran at time zero, and
    // its stored summary keeps 0 ms, so reading a snapshot leaves the encounter unchanged.
    const auto summary = leaderboard_snapshot(b.encounter);
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->durationMs, 1234u);
    EXPECT_EQ(summary->startedAt, "2026-01-01T00:00:00+00:00");
    EXPECT_EQ(b.encounter.summary->durationMs, 0u);

    // Deaths without an encounter rebuild the lists but no summary.
    b.encounter.start.reset();
    b.build();
    EXPECT_FALSE(b.encounter.summary);
    EXPECT_EQ(b.encounter.all_rows.size(), 1u);
}

TEST(Leaderboard, JsonFormsKeepDeclaredOrderOrSortKeys) {
    LeaderboardRow row;
    row.actorId = 7;
    row.displayName = "Aria";
    row.totalDamage = row.dps = 10;
    row.share = 1;
    row.hits = 1;
    // JSON has no form for NaN, so it is expected as null. Whole numbers held in doubles keep
    // their decimal, as in 10.0.
    row.critRate = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(leaderboard_row_json<nlohmann::ordered_json>(row).dump(),
              R"({"actorId":7,"displayName":"Aria","totalDamage":10.0,"dps":10.0,"share":1.0,)"
              R"("archetypeId":null,"className":null,"level":null,"hits":1,"crits":0,"deaths":0,)"
              R"("critRate":null,"isLocal":false})");
    // The plain json type sorts its keys, so the first and last key are enough to tell it from the
    // declared order, which ends with isLocal.
    EXPECT_EQ(leaderboard_row_json<nlohmann::json>(row).begin().key(), "actorId");
    EXPECT_EQ(std::prev(leaderboard_row_json<nlohmann::json>(row).end()).key(), "totalDamage");
}

TEST(SkillBreakdown, SumsTheActorAndItsNamesakesWithSprites) {
    FakeSprites store;
    // The sprite id takes effect only because the image of the same key is added on the next line;
    // both are needed for the breakdown to report it.
    store.add("fireball", std::nullopt, "Fire Ball").spriteId = "skill_fireball";
    store.images.insert("skill_fireball");
    InstalledSprites installed(store);

    Board b;
    b.add(20, "Bramble", {skill("fireball", 100, 2, 1), skill("kick", 300, 3)});
    b.add(30, "bramble", {skill("fireball", 200, 2, 1)});
    b.add(40, "Cedar", {skill("stab", 999)});
    b.clock.advance(4s);

    // Given an id alone, the breakdown looks up that row's name and adds the rows that share it.
    // Fireball is 100 + 200 = 300 and kick 300, so each has half of 600. Over 4 seconds that is 75
    // per second, and 2 of 4 fireball hits were crits. Cedar's 999 counts nowhere.
    const auto rows = skill_breakdown(b.encounter, b.registry, 20, std::nullopt);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].skillId, "fireball");
    EXPECT_EQ(rows[0].displayName, "Fire Ball");
    EXPECT_EQ(rows[0].spriteId, "skill_fireball");
    EXPECT_DOUBLE_EQ(rows[0].totalDamage, 300.0);
    EXPECT_DOUBLE_EQ(rows[0].dps, 75.0);
    EXPECT_DOUBLE_EQ(rows[0].share, 0.5);
    EXPECT_DOUBLE_EQ(rows[0].critRate, 0.5);
    // Equal totals keep key order; unknown skills are named by their key.
    EXPECT_EQ(rows[1].skillId, "kick");
    EXPECT_EQ(rows[1].displayName, "kick");
    EXPECT_FALSE(rows[1].spriteId);

    // A blank name falls back to the row's own; a given name picks its rows.
    EXPECT_EQ(skill_breakdown(b.encounter, b.registry, 20, "   ").size(), 2u);
    // The name is trimmed and compared without regard to case, and it works even though no row has
    // id 999. With neither a known id nor a name the result is empty and not an error.
    EXPECT_EQ(skill_breakdown(b.encounter, b.registry, 999, " cedar ").size(), 1u);
    EXPECT_TRUE(skill_breakdown(b.encounter, b.registry, 999, std::nullopt).empty());
}

TEST(SkillBreakdown, CommandAnswersDeclaredOrderAndEmptyWhenPoisoned) {
    testing::DomainFixture f;
    {
        auto guard = f.hub.state.lock();
        // The row is written straight into the state and no build follows, because the breakdown
        // reads the counted rows and not the finished board.
        ActorDamageRow& row = guard->encounter.rows[20];
        row.actor_id = 20;
        row.name = "Bramble";
        row.skills["kick"] = skill("kick", 50, 2, 1);
        row.total_damage = 50;
    }
    // Compares text and not values, so the order of the keys is part of the check. The rate equals
    // the damage, as it does with the minimum of one second.
    EXPECT_EQ(api_get_skill_breakdown(f.hub, 20, std::nullopt).dump(),
              R"([{"skillId":"kick","displayName":"kick","spriteId":null,"totalDamage":50.0,"dps":50.0,)"
              R"("share":1.0,"hits":2,"crits":1,"critRate":0.5}])");
    // A poisoned state gives an empty array, so the caller gets the same kind of value as for an
    // unknown actor.
    f.hub.state.mark_poisoned();
    EXPECT_EQ(api_get_skill_breakdown(f.hub, 20, std::nullopt).dump(), "[]");
}

}  // namespace test_leaderboard
}  // namespace lrpm::domain

namespace lrpm::domain {
namespace test_leaderboard {

// Takes either JSON type. By default dump() throws on invalid UTF-8; the replace handler writes a
// substitute character instead, which the row with a \xFF byte needs.
std::string dumped(const auto& value) { return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

// The leaderboard is written as text straight away; the text must be the
// dump of the records' JSON values in both key orders, for every kind of value.
TEST(LeaderboardText, RowsAreWrittenAsTheirJsonValuesInBothKeyOrders) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The values sit at the edges of what a row can hold: quotes, a backslash, a control
    // character, valid and invalid UTF-8, absent and empty strings, NaN, both infinities and the
    // limits of the integer types. The lowest int is written as a subtraction because 2147483648
    // doesn't fit an int.
    std::vector<LeaderboardRow> rows = {
        {1, "Bramble", 1234.0, 617.0, 0.5, 3, "Warden", 12, 10, 2, 1, 0.2, true},
        {-7, "Na\"me\\ \x01 \xC3\xA9 \xFF", 0.1, 1e300, 1.0 / 3.0, std::nullopt, std::nullopt, std::nullopt, 0, 0, 0, 0,
         false},
        {2147483647, "", nan, inf, -inf, -2147483647 - 1, "", 0, 4294967295u, 1, 0, 2.5e-9, false},
    };
    // Tries the first 0, 1, 2 and 3 rows, which covers the empty list and the separators between
    // rows. The count is printed on failure and tells which row was added last.
    for (std::size_t count = 0; count <= rows.size(); ++count) {
        const std::vector<LeaderboardRow> some(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(count));
        std::string sorted, declared;
        append_leaderboard_rows(sorted, some, true);
        append_leaderboard_rows(declared, some, false);
        EXPECT_EQ(sorted, dumped(leaderboard_rows_json<nlohmann::json>(some))) << count;
        EXPECT_EQ(declared, dumped(leaderboard_rows_json<nlohmann::ordered_json>(some))) << count;
    }
}

TEST(LeaderboardText, SummaryAndEnvelopeFollowTheDurationWithoutARebuild) {
    Board b;
    const auto snapshot_text = [&b] { return testing::snapshot_summary_text(b.encounter); };
    // Builds the expected envelope from JSON values in sorted key order. Without a summary the
    // optional stays empty, which covers the state before the first build.
    const auto reference_envelope = [&b] {
        std::optional<nlohmann::json> summary;
        if (auto current = leaderboard_snapshot(b.encounter))
            summary = encounter_summary_json<nlohmann::json>(*current);
        return envelope_text(encounter_changed_envelope(
            std::move(summary), leaderboard_rows_json<nlohmann::json>(b.encounter.leaderboard)));
    };
    // The snapshot's summary uses the declared key order, unlike the envelope, so it needs a
    // reference of its own.
    const auto reference_summary = [&b] {
        const auto summary = leaderboard_snapshot(b.encounter);
        return summary ? dumped(encounter_summary_json<nlohmann::ordered_json>(*summary)) : std::string("null");
    };

    EXPECT_EQ(snapshot_text(), "null");
    EXPECT_EQ(encounter_changed_text(b.encounter), reference_envelope());
    b.add(20, "Bramble", {skill("slash", 100, 3, 1)});
    b.add(21, "Ash \"the\" Red", {skill("bolt", 250)});
    b.build();
    // The steps add up to 0, 999, 1000 and 62000 ms after a single build. Text kept from the build
    // would show an old duration from the second step on.
    for (const auto step : {0ms, 999ms, 1ms, 61'000ms}) {
        b.clock.advance(step);
        EXPECT_EQ(snapshot_text(), reference_summary());
        EXPECT_EQ(encounter_changed_text(b.encounter), reference_envelope());
    }
}

// Small boards are copied into one allocation, a raid's is sent as written,
// and a row on the board and in the summary is written once: however the
// two lists differ (a player who dealt nothing is in the summary only, tied
// totals are ordered by name on the board and by row order in the summary,
// lists set by hand rather than by a build), the envelope and the snapshot's
// two keys read as their trees.
TEST(LeaderboardText, EnvelopeAndSnapshotOfAnyBoardReadAsTheirTrees) {
    enum class Lists { Built, Tied, SetByHand };
    // The sizes run from an empty board to 150 rows, so that both ways of putting the text
    // together are used.
    for (const int players : {0, 1, 3, 12, 40, 150}) {
        for (const bool with_idle_player : {false, true}) {
            for (const Lists lists : {Lists::Built, Lists::Tied, Lists::SetByHand}) {
                SCOPED_TRACE(std::to_string(players) + " players, idle " + std::to_string(with_idle_player) +
                             ", lists " + std::to_string(static_cast<int>(lists)));
                Board b;
                for (int i = 0; i < players; ++i) {
                    // Tied: equal totals in pairs, their names in the reverse of their ids' order.
                    const int64_t total = lists == Lists::Tied ? 1000 + 37 * (i / 2) : 1000 + 37 * i;
                    // Names count down while ids count up: with 12 players, id 100 is "12" and id
                    // 101 is "11". In the tied boards these two both have 1000 damage, so the
                    // board puts 101 first and the summary 100. The quotes and the accented letter
                    // make each name need care in writing.
                    b.add(100 + i, "Player \"" + std::to_string(players - i) + "\" \xC3\xA9",
                          {skill("slash", total, 3 + i, i % 3)});
                }
                // Id 99 is below every other id, and the row has a death but no damage, which
                // makes the two lists differ in length.
                if (with_idle_player) b.add(99, "Idle", {}, 1);
                b.clock.advance(1500ms);
                b.build();
                if (lists == Lists::SetByHand && !b.encounter.leaderboard.empty()) {
                    std::vector<LeaderboardRow> reversed = b.encounter.leaderboard.get();
                    std::reverse(reversed.begin(), reversed.end());
                    // Replaces the board without a build, so its order no longer follows from the
                    // totals and the summary's list stays as it was. The text must follow the list
                    // as it stands.
                    b.encounter.leaderboard = reversed;
                }
                // The second pass comes 250 ms later with no build in between, so the duration
                // goes from 1500 to 1750 ms while the rows stay the same. It catches text that is
                // reused with an old duration.
                for (int rebuild = 0; rebuild < 2; ++rebuild) {
                    std::optional<nlohmann::json> summary;
                    const auto current = leaderboard_snapshot(b.encounter);
                    if (current) summary = encounter_summary_json<nlohmann::json>(*current);
                    // The summary is moved into the envelope here and must not be read afterwards;
                    // the later checks use current, which is left whole.
                    const std::string expected = envelope_text(encounter_changed_envelope(
                        std::move(summary), leaderboard_rows_json<nlohmann::json>(b.encounter.leaderboard)));
                    const core::SharedTextPtr text = encounter_changed_shared_text(b.encounter);
                    // The text may be held in several pieces, so the joined form, the size and the
                    // first piece are checked separately. A size that disagrees with the pieces
                    // would otherwise go unnoticed.
                    EXPECT_EQ(text->joined(), expected);
                    EXPECT_EQ(text->size(), expected.size());
                    EXPECT_TRUE(expected.starts_with(text->first_piece()));
                    EXPECT_EQ(testing::snapshot_summary_text(b.encounter),
                              current ? dumped(encounter_summary_json<nlohmann::ordered_json>(*current)) : "null");
                    EXPECT_EQ(testing::snapshot_board_text(b.encounter),
                              dumped(leaderboard_rows_json<nlohmann::ordered_json>(b.encounter.leaderboard)));
                    b.clock.advance(250ms);
                }
            }
        }
    }
}

}  // namespace test_leaderboard
}  // namespace lrpm::domain
