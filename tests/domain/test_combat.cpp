// The damage meter: which hits count, when an encounter starts and ends, and
// the damage and death payloads, from built records through
// encounter_on_damage and the dispatcher.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/text.hpp"
#include "datagram_builder.hpp"
#include "decode/record.hpp"
#include "domain/actor_registry.hpp"
#include "domain/trackers/combat.hpp"
#include "domain/trackers/combat_events.hpp"
#include "domain/commands.hpp"
#include "domain_fixture.hpp"

namespace lrpm::domain {
namespace test_combat {

using namespace std::chrono_literals;

constexpr int32_t local_id = 10;
constexpr int32_t other_id = 11;
// Never entered in the registry, so it has no name of its own and is reported as "Actor 500".
constexpr int32_t monster_id = 500;

// The defaults describe a hit that counts: 100 damage by the local player on the monster. A test
// changes only the part it is about, and an empty optional leaves that field out of the message
// altogether.
struct Hit {
    std::optional<int64_t> amount = 100;
    std::optional<int64_t> attacker = local_id;
    std::optional<int32_t> target = monster_id;
    std::optional<std::string> source = "Fireball";
    std::optional<int64_t> team{};
    bool critical = false;
};

// The target travels as the object the message is addressed to, while the attacker is an ordinary
// field. A hit that is not critical has no "critical" field at all.
decode::DecodedMessage damage_message(const Hit& hit, std::string rpc = "ApplyDamage_C") {
    decode::DecodedMessage m;
    m.tick = 77;
    m.packetName = "observersRpc";
    m.rpcName = std::move(rpc);
    m.objectId = hit.target;
    if (hit.amount) m.fields["dmg.Value"] = *hit.amount;
    if (hit.attacker) m.fields["dmg.AttackerId"] = *hit.attacker;
    if (hit.source) m.fields["dmg.DamageSourceId"] = *hit.source;
    if (hit.team) m.fields["dmg.Team"] = *hit.team;
    if (hit.critical) m.fields["critical"] = true;
    return m;
}

// Feeds hits straight to the encounter, without a hub. The clock is declared before the scoped
// clock that refers to it, so it is created first and destroyed last. Time moves only when a test
// advances it.
struct Meter {
    core::ManualClock clock;
    core::ScopedClock scoped{clock};
    ActorRegistry registry = actor_registry_new();
    EncounterState encounter;

    Meter() {
        registry_set_local_identity(registry, true, local_id, "Aria", true);
        registry_upsert_player(registry, other_id, "Bramble", true);
    }

    // Each call starts with an empty output, so the events returned belong to this hit alone,
    // while the encounter builds up across calls. A death changes both the message name and the
    // flag, which must agree.
    CombatOutput hit(const Hit& h, bool is_death = false) {
        CombatOutput output;
        encounter_on_damage(encounter, damage_message(h, is_death ? "Death_C" : "ApplyDamage_C"), registry, is_death,
                            output);
        return output;
    }
};

TEST(EncounterCounting, CountedHitBuildsRowSkillAndExactPayload) {
    Meter m;
    // One hit has to show up in three places: the damage event, the attacker's row and the
    // encounter summary.
    const CombatOutput out = m.hit({.amount = 250, .critical = true});
    ASSERT_TRUE(out.encounter_changed);
    ASSERT_EQ(out.damage_events.size(), 1u);
    EXPECT_TRUE(out.death_events.empty());
    EXPECT_EQ(out.damage_events[0].json().dump(),
              R"({"amount":250,"attribution":"exact","critical":true,"skillLabel":"Fireball","sourceActorId":10,)"
              R"("sourceName":"Aria","targetActorId":500,"targetName":"Actor 500","tick":77})");

    const ActorDamageRow& row = m.encounter.rows.at(local_id);
    EXPECT_EQ(row.name, "Aria");
    EXPECT_EQ(row.total_damage, 250);
    EXPECT_EQ(row.hits, 1u);
    EXPECT_EQ(row.crits, 1u);
    // Skills are keyed by the lower-cased name, while the label keeps the spelling received.
    EXPECT_EQ(row.skills.at("fireball").label, "Fireball");
    EXPECT_TRUE(m.encounter.start);
    EXPECT_EQ(m.encounter.started_at, "2026-01-01T00:00:00+00:00");
    // Only the target is recorded as engaged, and this happens on the first hit that counts.
    EXPECT_TRUE(m.encounter.engaged_targets.contains(monster_id));
    ASSERT_TRUE(m.encounter.summary);
    EXPECT_EQ(m.encounter.summary->totalDamage, 250);
}

TEST(EncounterCounting, UnreadableHitsAreNotCountedButDeathsStillReport) {
    struct Case {
        const char* what;
        Hit hit;
        // Tells whether the attacker can still be named as killer. An amount of 0 makes the hit
        // worthless as damage but leaves the killer known; an attacker of 0 or none leaves both
        // killer fields null.
        bool killer_known;
    };
    const Case cases[] = {
        {"amount 0", {.amount = 0}, true},
        {"negative amount", {.amount = -5}, true},
        {"missing amount", {.amount = std::nullopt}, true},
        {"non-zero team", {.team = 1}, true},
        {"attacker 0", {.attacker = 0}, false},
        {"missing attacker", {.attacker = std::nullopt}, false},
        {"attacker is target", {.attacker = local_id, .target = local_id}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Meter m;
        const CombatOutput damage = m.hit(c.hit);
        EXPECT_TRUE(damage.damage_events.empty());
        EXPECT_FALSE(damage.encounter_changed);

        // The same hit is sent again as a death to the same meter. It must report the death while
        // still adding no damage.
        const CombatOutput death = m.hit(c.hit, true);
        EXPECT_TRUE(death.damage_events.empty());
        ASSERT_EQ(death.death_events.size(), 1u);
        // The death alone is a change to announce, even though no encounter is started by it, as
        // the checks on start and summary show.
        EXPECT_TRUE(death.encounter_changed);
        const auto& payload = death.death_events[0];
        EXPECT_EQ(payload["actorId"], c.hit.target.value_or(0));
        EXPECT_TRUE(payload["actorName"].is_string());
        if (c.killer_known) {
            EXPECT_EQ(payload["killerActorId"], local_id);
            EXPECT_EQ(payload["killerName"], "Aria");
        } else {
            EXPECT_TRUE(payload["killerActorId"].is_null());
            EXPECT_TRUE(payload["killerName"].is_null());
        }
        EXPECT_FALSE(m.encounter.start);
        EXPECT_FALSE(m.encounter.summary);
        EXPECT_TRUE(m.encounter.engaged_targets.empty());
    }
}

TEST(EncounterCounting, MonsterAndTrainingDummySourcesDropTheMessage) {
    // Two rules are covered: "npc_" at the very start, and "trainingdummy" anywhere, with at most
    // one underscore between its words. Both ignore case.
    for (const char* source : {"NPC_Slash", "npc_bite", "nPc_", "Hit_TrainingDummy", "x_training_dummy_y",
                               "TRAININGDUMMY", "trainingdummy_at_start", "ends_TRAINING_dummy"}) {
        SCOPED_TRACE(source);
        Meter m;
        // The dying actor is a known player, so its death is counted first.
        const CombatOutput out = m.hit({.attacker = monster_id, .target = other_id, .source = source}, true);
        EXPECT_TRUE(out.damage_events.empty());
        EXPECT_TRUE(out.death_events.empty());
        EXPECT_FALSE(out.encounter_changed);
        // The death is counted in the row before the source is checked, so it stays even though no
        // event is sent. The single row also shows that the attacker got none.
        EXPECT_EQ(m.encounter.rows.at(other_id).deaths, 1u);
        EXPECT_EQ(m.encounter.rows.size(), 1u);
        EXPECT_TRUE(m.encounter.engaged_targets.empty());
    }
    // Near misses are player skills, keyed lower-cased with their first label.
    for (const char* source :
         {"NPC", "x_NPC_Slash", "NPC Slash", "TrainingDumm", "Training-Dummy", "Hit_Training__Dummy"}) {
        // These miss by one detail each: the prefix is not at the start or lacks its underscore,
        // the word is cut short, or the two halves are joined by a hyphen or a double underscore.
        SCOPED_TRACE(source);
        Meter m;
        EXPECT_TRUE(m.hit({.source = source}).encounter_changed);
        const auto& skills = m.encounter.rows.at(local_id).skills;
        ASSERT_EQ(skills.size(), 1u);
        EXPECT_EQ(skills.begin()->first, core::to_ascii_lower(source));
        EXPECT_EQ(skills.begin()->second.label, source);
    }
}

TEST(EncounterCounting, OnlyTheLocalPlayerStartsAnEncounter) {
    Meter m;
    // The hit is still sent out as a damage event, but it neither opens an encounter nor leaves a
    // row. Sending and counting are decided separately.
    const CombatOutput first = m.hit({.attacker = other_id});
    ASSERT_EQ(first.damage_events.size(), 1u);
    EXPECT_EQ(first.damage_events[0].json()["sourceName"], "Bramble");
    EXPECT_FALSE(first.encounter_changed);
    EXPECT_TRUE(m.encounter.rows.empty());
    EXPECT_FALSE(m.encounter.start);
    EXPECT_TRUE(m.encounter.engaged_targets.empty());

    EXPECT_TRUE(m.hit({}).encounter_changed);
    // Once running, other players' hits count too.
    EXPECT_TRUE(m.hit({.attacker = other_id}).encounter_changed);
    // Two rows, not three hits' worth: the other player's first hit, before the start, is not
    // added afterwards.
    EXPECT_EQ(m.encounter.rows.size(), 2u);
    EXPECT_EQ(m.encounter.engaged_targets, std::set<int32_t>{monster_id});
}

TEST(EncounterCounting, LocalPlayerIsRecognisedByNameToo) {
    Meter m;
    // Id 42 is not the local id, but its name equals "Aria" when case is ignored, and that is
    // enough to start an encounter. Id 43 has neither the id nor a known name.
    registry_upsert_player(m.registry, 42, "aria", true);
    EXPECT_TRUE(is_local_actor(m.registry, 42));
    EXPECT_TRUE(m.hit({.attacker = 42}).encounter_changed);
    EXPECT_FALSE(is_local_actor(m.registry, 43));
}

TEST(EncounterCounting, FifteenIdleSecondsStartAfresh) {
    Meter m;
    m.hit({});
    // 14.9 s is still within the idle limit, so the second hit adds to the first: 100 + 1 = 101.
    m.clock.advance(14900ms);
    m.hit({.amount = 1});
    EXPECT_EQ(m.encounter.rows.at(local_id).total_damage, 101);

    // Another player's hit after the idle time resets and leaves no encounter.
    m.clock.advance(15s);
    // Exactly 15 s is enough to end the encounter. The reset comes before the question of who may
    // start one, so the old rows go even though this attacker cannot open a new encounter.
    const CombatOutput other = m.hit({.attacker = other_id});
    EXPECT_EQ(other.damage_events.size(), 1u);
    EXPECT_FALSE(other.encounter_changed);
    EXPECT_TRUE(m.encounter.rows.empty());
    EXPECT_FALSE(m.encounter.start);
    EXPECT_FALSE(m.encounter.summary);

    // The local player's hit after the idle time starts the next encounter,
    // without the target it hit just before the reset.
    m.hit({});
    m.clock.advance(20s);
    m.hit({.target = 600});
    // 100 instead of 200 shows that the hit made before the 20 s pause was dropped with the old
    // encounter.
    EXPECT_EQ(m.encounter.rows.at(local_id).total_damage, 100);
    EXPECT_TRUE(m.encounter.start);
    EXPECT_TRUE(m.encounter.engaged_targets.empty());
}

TEST(EncounterCounting, SkillLabelsTrimFoldAndKeepTheFirstSpelling) {
    Meter m;
    // A missing source and a blank one share the "unknown" row, giving it 2 hits. The event
    // differs: it reports the source as received, null in one case and three blanks in the other.
    const CombatOutput none = m.hit({.source = std::nullopt});
    EXPECT_TRUE(none.damage_events[0].json()["skillLabel"].is_null());
    const CombatOutput blank = m.hit({.source = "   "});
    EXPECT_EQ(blank.damage_events[0].json()["skillLabel"], "   ");
    // After trimming and folding, both spellings land on "frost nova", making 2 x 100 = 200
    // damage. The label is the first spelling, already trimmed.
    m.hit({.source = " Frost Nova "});
    m.hit({.source = "FROST NOVA"});

    // A reference to the live row, so the hits below show through it without another lookup. It
    // holds only while the row exists, so no reset may come before its last use.
    const auto& skills = m.encounter.rows.at(local_id).skills;
    ASSERT_EQ(skills.size(), 2u);
    EXPECT_EQ(skills.at("unknown").label, "Unknown");
    EXPECT_EQ(skills.at("unknown").hits, 2u);
    EXPECT_EQ(skills.at("frost nova").label, "Frost Nova");
    EXPECT_EQ(skills.at("frost nova").total_damage, 200);

    // White space of any kind goes at either end; a letter beyond ASCII stays.
    m.hit({.source = "\tFrost Nova\xE2\x80\xA8"});
    // The literal is split on purpose: a hex escape takes in every hex digit that follows, so
    // joined up it would swallow the F of "FROST".
    m.hit({.source = "\xC2\xA0"
                     "FROST NOVA\xE3\x80\x80"});
    EXPECT_EQ(skills.at("frost nova").hits, 4u);
    // Trimming has to work on whole characters. The last byte of this name belongs to a letter and
    // must not be taken for white space, and the name must not merge with "frost nova".
    m.hit({.source = "Frost Nov\xC3\xA9"});
    m.hit({.source = "\xC3\xA9t\xC3\xA9 "});
    ASSERT_EQ(skills.size(), 4u);
    EXPECT_EQ(skills.at("frost nov\xC3\xA9").label, "Frost Nov\xC3\xA9");
    EXPECT_EQ(skills.at("\xC3\xA9t\xC3\xA9").label, "\xC3\xA9t\xC3\xA9");
}

TEST(EncounterCounting, CountedDeathGivesDamageThenDeathPayload) {
    Meter m;
    // The killing blow counts as damage too, so one message gives both events and opens the
    // encounter.
    const CombatOutput out = m.hit({.attacker = local_id, .target = other_id}, true);
    ASSERT_EQ(out.damage_events.size(), 1u);
    ASSERT_EQ(out.death_events.size(), 1u);
    EXPECT_EQ(out.death_events[0].dump(),
              R"({"actorId":11,"actorName":"Bramble","killerActorId":10,"killerName":"Aria","tick":77})");
    // The death is entered in the victim's row, not the attacker's, which creates a row for a
    // player who dealt no damage.
    EXPECT_EQ(m.encounter.rows.at(other_id).deaths, 1u);
    EXPECT_TRUE(out.encounter_changed);
}

TEST(EncounterCounting, WirePayloadIsReadBeforeTheFieldMap) {
    Meter m;
    // The field values are chosen to differ from those in the body: amount 1 against 321, and the
    // other player against the local one. A result taken from the wrong source would show at once.
    decode::DecodedMessage message = damage_message({.amount = 1, .attacker = other_id, .source = "Ignored"});
    message.body = test_support::WireWriter()
                       .varint(0)      // Team
                       .varint(321)    // Value
                       .varint(0)      // Type
                       .varint(1)      // Hit: critical
                       .varint(1)      // Hits
                       .null_string()  // DamageSourceId: falls back to the field
                       .varint(local_id)
                       .u8(0)
                       .u8(0)
                       .varint(0)
                       .varint(0)
                       .varint(0)
                       .take();
    CombatOutput out;
    encounter_on_damage(m.encounter, message, m.registry, false, out);
    ASSERT_EQ(out.damage_events.size(), 1u);
    EXPECT_EQ(out.damage_events[0].json()["amount"], 321);
    EXPECT_EQ(out.damage_events[0].json()["sourceActorId"], local_id);
    EXPECT_EQ(out.damage_events[0].json()["critical"], true);
    // The fallback works value by value. Only the source name is null in the body, so it alone
    // comes from the fields while the rest stays as read.
    EXPECT_EQ(out.damage_events[0].json()["skillLabel"], "Ignored");
}

TEST(EncounterCounting, ResetEmptiesEverything) {
    Meter m;
    m.hit({});
    // The hit before this fills the rows, targets and summary, so the checks below cannot pass
    // merely because the encounter was empty from the start.
    encounter_reset(m.encounter);
    EXPECT_TRUE(m.encounter.rows.empty());
    EXPECT_TRUE(m.encounter.engaged_targets.empty());
    EXPECT_TRUE(m.encounter.all_rows.empty());
    EXPECT_TRUE(m.encounter.leaderboard.empty());
    EXPECT_FALSE(m.encounter.start || m.encounter.started_at || m.encounter.last_damage || m.encounter.summary);
}

// Through the dispatcher and the commands, as pages see it.

std::string envelope_key(const std::string& text) {
    const auto envelope = nlohmann::json::parse(text);
    return envelope["domain"].get<std::string>() + "/" + envelope["event"].get<std::string>();
}

// Without a local identity no hit could start an encounter. The lock is released on return, so the
// caller can take it again.
void seed_identity(testing::DomainFixture& f) {
    auto guard = f.hub.state.lock();
    registry_set_local_identity(guard->registry, true, local_id, "Aria", true);
}

TEST(EncounterFeed, CountedHitSendsDamageThenEncounterChangedWithSummary) {
    testing::DomainFixture f;
    f.connect();
    seed_identity(f);
    {
        auto guard = f.hub.state.lock();
        apply_message(*guard, f.sink, damage_message({}));
    }
    const auto texts = f.api_texts();
    // At least three envelopes are expected and only the first three are checked in order, so
    // further ones may follow. Pages hear of the damage before the totals that include it.
    std::vector<std::string> keys;
    for (const auto& text : texts) keys.push_back(envelope_key(text));
    ASSERT_GE(keys.size(), 3u);
    EXPECT_EQ(keys[0], "protocol/packet");
    EXPECT_EQ(keys[1], "combat/damage");
    EXPECT_EQ(keys[2], "combat/encounterChanged");
    const auto changed = nlohmann::json::parse(texts[2]);
    EXPECT_EQ(changed["payload"]["totalDamage"], 100.0);
    EXPECT_EQ(changed["payload"]["startedAt"], "2026-01-01T00:00:00+00:00");
    // The leaderboard sits beside the payload at the top level of the envelope, not inside it.
    ASSERT_EQ(changed["leaderboard"].size(), 1u);
    EXPECT_EQ(changed["leaderboard"][0]["displayName"], "Aria");
    EXPECT_EQ(changed["leaderboard"][0]["isLocal"], true);
}

TEST(EncounterFeed, ResetCommandSendsNullPayloadAndTheSnapshotFollows) {
    testing::DomainFixture f;
    f.connect();
    seed_identity(f);
    {
        auto guard = f.hub.state.lock();
        apply_message(*guard, f.sink, damage_message({}));
    }
    // The duration follows the clock to 2500 ms, while the rate stays at the 100.0 worked out when
    // the hit arrived. Worked out afresh, it would be 100 / 2.5 = 40.
    f.clock.advance(2500ms);
    const auto running = nlohmann::json::parse(api_get_snapshot(f.hub));
    EXPECT_EQ(running["encounter"]["durationMs"], 2500);
    // Rates are those of the last build; only the duration runs on.
    EXPECT_EQ(running["encounter"]["rows"][0]["dps"], 100.0);
    EXPECT_EQ(running["leaderboard"].size(), 1u);

    // Drops what the hit sent, so the single text expected next is the reset's own.
    f.sink->clear();
    reset_encounter_and_emit(f.hub);
    ASSERT_EQ(f.api_texts().size(), 1u);
    EXPECT_EQ(f.api_texts()[0], R"({"domain":"combat","event":"encounterChanged","leaderboard":[],"payload":null})");
    // The snapshot is built again from the state, which shows that the reset emptied the encounter
    // and did not just announce it.
    const auto after = nlohmann::json::parse(api_get_snapshot(f.hub));
    EXPECT_TRUE(after["encounter"].is_null());
    EXPECT_EQ(after["leaderboard"], nlohmann::ordered_json::array());
}

TEST(EncounterFeed, PoisonedLockResetsAndSendsNothing) {
    testing::DomainFixture f;
    f.connect();
    seed_identity(f);
    {
        auto guard = f.hub.state.lock();
        apply_message(*guard, f.sink, damage_message({}));
    }
    f.sink->clear();
    // Marked only after a hit has been counted, so there are rows that a reset could clear. The
    // call must then send nothing, and the last check finds those rows still held.
    f.hub.state.mark_poisoned();
    reset_encounter_and_emit(f.hub);
    EXPECT_TRUE(f.sink->events().empty());
    // The state can still be locked and read after being marked, which this check relies on.
    EXPECT_FALSE(f.hub.state.lock()->encounter.rows.empty());
}

}  // namespace test_combat
}  // namespace lrpm::domain
