// The leaderboard keeps its grouping and its rows' texts from one build to
// the next. Whatever happens to the encounter, the registry or the clock, what
// it holds and writes must be what a build from nothing holds and writes.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "core/json_text.hpp"
#include "decode/record.hpp"
#include "domain/actor_registry.hpp"
#include "domain/envelope.hpp"
#include "domain/envelope_text.hpp"
#include "domain/trackers/combat.hpp"
#include "domain/trackers/combat_events.hpp"
#include "domain/trackers/leaderboard.hpp"
#include "leaderboard_snapshot_text.hpp"

namespace lrpm::domain {
namespace {

using namespace std::chrono_literals;

// The local player's id. The other ids in this test are compared with it only through the
// registry, which is told in the Raid constructor that 10 is local.
constexpr int32_t local_id = 10;

// Compact output without ASCII escapes. The replace handler puts a substitute character in place
// of invalid UTF-8, where the default handler would throw out of the test.
std::string dumped(const auto& value) { return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

// One raid on a hand-driven clock, which stands still until a step advances it. The clock is
// declared before the scope that refers to it, so it is built first and destroyed last.
struct Raid {
    core::ManualClock clock;
    core::ScopedClock scoped{clock};
    ActorRegistry registry = actor_registry_new();
    EncounterState encounter;
    uint32_t tick = 100;

    Raid() {
        registry_set_local_identity(registry, true, local_id, "Aria", true);
        // Ids 11 to 16 become Player11 to Player16. The default target 500 is never registered,
        // and neither is 40 until a step names it.
        for (int32_t id = 11; id <= 16; ++id) registry_upsert_player(registry, id, "Player" + std::to_string(id), true);
    }

    // Sends one damage record through the encounter and, if that reports a change, compares the
    // kept board with a fresh one. The death flag changes only the RPC name and the argument
    // passed on, so a death carries the same damage fields as a hit.
    void hit(int32_t attacker, int64_t amount, int32_t target = 500, const std::string& source = "Fireball",
             bool death = false) {
        decode::DecodedMessage m;
        // Incremented before use, so the first hit has tick 101 and no two hits share a tick, even
        // when the clock has not moved.
        m.tick = ++tick;
        m.packetName = "observersRpc";
        m.rpcName = death ? "Death_C" : "ApplyDamage_C";
        m.objectId = target;
        m.fields["dmg.Value"] = amount;
        m.fields["dmg.AttackerId"] = attacker;
        m.fields["dmg.DamageSourceId"] = source;
        CombatOutput output;
        encounter_on_damage(encounter, m, registry, death, output);
        // Compared only when the encounter reports a change. At other times the clock may have
        // moved since the last build, and a fresh build would show other rates without anything
        // being wrong.
        if (output.encounter_changed) expect_built_as_from_scratch();
    }

    // The kept state against a build from nothing at the same instant (right
    // after a build: the rates are those of the instant of the build).
    void expect_built_as_from_scratch() {
        // Works on a copy, so that dropping the cache and building again leaves the kept state
        // under test as it was for the following steps.
        EncounterState fresh = encounter;
        forget_leaderboard_cache(fresh);
        // With no start and no rows there is nothing to build from, so the copy is compared as it
        // stands.
        if (encounter.start || !encounter.rows.empty()) build_leaderboard(fresh, registry);
        EXPECT_EQ(encounter.all_rows, fresh.all_rows);
        EXPECT_EQ(encounter.leaderboard, fresh.leaderboard);
        EXPECT_EQ(encounter.summary, fresh.summary);
    }

    // The texts against the dumps of the records' JSON values, at any time.
    void expect_texts_as_from_scratch(const std::string& step) {
        SCOPED_TRACE(step);
        // The envelope and the snapshot's two keys, against the JSON values' dumps.
        std::optional<nlohmann::json> summary;
        // The envelope is checked against nlohmann::json, which sorts its keys, while the snapshot
        // texts below are checked against ordered_json, which keeps insertion order. Each text has
        // to match its own key order.
        if (auto current = leaderboard_snapshot(encounter)) summary = encounter_summary_json<nlohmann::json>(*current);
        EXPECT_EQ(encounter_changed_text(encounter),
                  envelope_text(encounter_changed_envelope(
                      std::move(summary), leaderboard_rows_json<nlohmann::json>(encounter.leaderboard))));
        EXPECT_EQ(testing::snapshot_board_text(encounter),
                  dumped(leaderboard_rows_json<nlohmann::ordered_json>(encounter.leaderboard)));
        const auto current = leaderboard_snapshot(encounter);
        // Without a current encounter the summary text must be the literal null, not an empty
        // string.
        EXPECT_EQ(testing::snapshot_summary_text(encounter),
                  current ? dumped(encounter_summary_json<nlohmann::ordered_json>(*current)) : std::string("null"));
    }
};

TEST(LeaderboardKept, EveryBuildAndTextIsThatOfABuildFromNothing) {
    Raid r;
    struct Step {
        const char* what;
        std::function<void(Raid&)> run;
    };
    // The steps share one Raid and run in this order. Each starts from the totals, names and clock
    // left by those before it, so moving or removing one changes what the later ones exercise.
    const std::vector<Step> steps = {
        {"another player before the encounter", [](Raid& r) { r.hit(11, 50); }},
        {"the local player opens it", [](Raid& r) { r.hit(local_id, 300); }},
        {"others join",
         [](Raid& r) {
             // Player 11 deals 111, player 12 deals 112, and so on up to 116. The equal totals
             // step further down counts on these amounts.
             for (int32_t id = 11; id <= 16; ++id) r.hit(id, 100 + id);
         }},
        {"a hit under the same millisecond", [](Raid& r) { r.hit(12, 40); }},
        {"time passes, then a hit: every dps moves",
         [](Raid& r) {
             r.clock.advance(2345ms);
             r.hit(13, 7);
         }},
        {"time passes without a hit", [](Raid& r) { r.clock.advance(700ms); }},
        {"a player overtakes another", [](Raid& r) { r.hit(11, 5000); }},
        {"equal totals", [](Raid& r) { r.hit(14, 5000 + 111 - 114); }},
        {"a player's class becomes known, nobody else hits",
         [](Raid& r) {
             // Only the registry changes here. The one point of damage from the local player then
             // prompts a build, which has to pick up the new class for the untouched row of 15.
             registry_update_player(r.registry, 15, 3, 42, false);
             r.hit(local_id, 1);
         }},
        {"a player is renamed and hits",
         [](Raid& r) {
             registry_upsert_player(r.registry, 16, "Zephyr", true);
             r.hit(16, 10);
         }},
        {"a name differing in case joins that player",
         [](Raid& r) {
             registry_upsert_player(r.registry, 17, "zephyr", true);
             r.hit(17, 20);
         }},
        {"a nameless attacker is left out", [](Raid& r) { r.hit(40, 999); }},
        {"it gets a name",
         [](Raid& r) {
             // The name arrives without a new hit from 40. The hit by 11 is there to prompt the
             // build that sees it.
             registry_upsert_player(r.registry, 40, "Quill", true);
             r.hit(11, 1);
         }},
        {"a known player dies without dealing damage",
         [](Raid& r) {
             registry_upsert_player(r.registry, 41, "Moss", true);
             r.hit(0, 0, 41, "Fireball", true);
         }},
        {"three players tie, their names in the reverse order of their ids",
         [](Raid& r) {
             const char* names[] = {"Cara", "Bex", "Abe"};
             // Ids 42, 43 and 44 get Cara, Bex and Abe with 777 each, so ordering the tie by id
             // and ordering it by name give opposite results.
             for (int32_t i = 0; i < 3; ++i) {
                 registry_upsert_player(r.registry, 42 + i, names[i], true);
                 r.hit(42 + i, 777);
             }
         }},
        {"a death of one who dealt damage", [](Raid& r) { r.hit(500, 10, 12, "Claw", true); }},
        // A monster's hit is not counted, nor built for, but the death is:
        // the next build shows it.
        {"a death by a monster's skill, then a hit",
         [](Raid& r) {
             r.hit(500, 10, 13, "NPC_Bite", true);
             r.hit(11, 3);
         }},
        {"many such deaths between two hits",
         [](Raid& r) {
             // The target alternates between 14 and 15, so each dies fifty times before the hit by
             // 11.
             for (int i = 0; i < 100; ++i) r.hit(500, 10, 14 + i % 2, "NPC_Bite", true);
             r.hit(11, 3);
         }},
        {"the local player is renamed",
         [](Raid& r) {
             registry_set_local_identity(r.registry, true, local_id, "Arianne", true);
             r.hit(local_id, 5);
         }},
        {"fifteen idle seconds: another player's hit empties it",
         [](Raid& r) {
             r.clock.advance(15s);
             r.hit(12, 30);
         }},
        {"the local player opens a new one", [](Raid& r) { r.hit(local_id, 70); }},
        {"others again",
         [](Raid& r) {
             r.clock.advance(1500ms);
             r.hit(13, 80);
             r.hit(16, 90);
         }},
        {"a reset, then a new start",
         [](Raid& r) {
             encounter_reset(r.encounter);
             // Both deal 15, so the new encounter starts with a tie between the local player and
             // Player11.
             r.hit(local_id, 15);
             r.hit(11, 15);
         }},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.run(r);
        // Runs after every step, including the one that only moves the clock, where no hit has
        // triggered a comparison.
        r.expect_texts_as_from_scratch(step.what);
    }
    // The last build shows every player that dealt damage.
    EXPECT_EQ(r.encounter.leaderboard.size(), 2u);
}

// Rows changed behind the counting's back (as the leaderboard's own tests
// do) are seen as well: a build looks at every row's sums.
TEST(LeaderboardKept, RowsEditedInPlaceAreBuiltAgain) {
    Raid r;
    r.hit(local_id, 100);
    r.hit(11, 100);
    // Player 11 goes from 100 to 1000 against the local player's 100, so it has to come first
    // below. The edit bypasses the damage path, which is why the build is called by hand.
    r.encounter.rows.at(11).total_damage += 900;
    r.encounter.rows.at(11).hits += 1;
    build_leaderboard(r.encounter, r.registry);
    r.expect_built_as_from_scratch();
    r.expect_texts_as_from_scratch("a row's sums edited");
    ASSERT_FALSE(r.encounter.all_rows.empty());
    EXPECT_EQ(r.encounter.all_rows[0].actorId, 11);
    // The sums stay as they were, so the stored name is the only sign that the row changed. The
    // registry still says Player11, and the row's own name has to be the one shown.
    r.encounter.rows.at(11).name = "Renamed";
    build_leaderboard(r.encounter, r.registry);
    r.expect_built_as_from_scratch();
    r.expect_texts_as_from_scratch("a row's stored name edited");
    EXPECT_EQ(r.encounter.all_rows[0].displayName, "Renamed");
}

}  // namespace
}  // namespace lrpm::domain
