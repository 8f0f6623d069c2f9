// Answers worked out from the game state are kept while what they read stays
// as it was: the snapshot's keys, the world's texts, the leaderboard's
// grouping and row texts, the registry's memos, the known-actor list, the
// derived character. Each learns of a change only from the writers of what it
// reads. Whatever is written, through whichever writer, every kept answer
// must be what a build from nothing gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "decode/record.hpp"
#include "domain/actor_registry.hpp"
#include "domain/envelope.hpp"
#include "domain/envelope_text.hpp"
#include "domain/game_state.hpp"
#include "domain/known_actors.hpp"
#include "domain/pipeline.hpp"
#include "domain/snapshot.hpp"
#include "domain/testing/actor_registry.hpp"
#include "domain/trackers/combat.hpp"
#include "domain/trackers/combat_events.hpp"
#include "domain/trackers/leaderboard.hpp"
#include "domain/trackers/world.hpp"

namespace lrpm::domain {
namespace {

using namespace std::chrono_literals;

// Drives one game state through a long run of writes and, after each, compares what its caches
// answer with what a copy with emptied caches works out. Session owns the state and a clock that
// moves by hand; its helpers spawn, hit and offer_world feed in decoded messages, while other
// steps call a writer directly. The steps share one Session, so later ones build on what earlier
// ones left. The second test looks from the other side: a snapshot section whose source did not
// change must be the same object as before, not an equal text built again.
constexpr int32_t local_id = 10;

// Slash names a class and Bolt does not, so hints with and without a class both occur in the
// steps.
std::optional<SkillClassHint> test_skills(std::string_view skill) {
    if (skill == "Slash") return SkillClassHint{"Knight", 3};
    if (skill == "Bolt") return SkillClassHint{std::nullopt, 5};
    return std::nullopt;
}

// The fixed tick serves messages whose time plays no part; hit replaces it with a rising one.
decode::DecodedMessage message(std::string packet_name, int32_t object_id) {
    decode::DecodedMessage m;
    m.tick = 5;
    m.packetName = std::move(packet_name);
    m.objectId = object_id;
    return m;
}

struct Session {
    // Members are built in this order and destroyed in reverse, so the clock must stand before the
    // scope that refers to it, and the state comes after both so that it is set up under the
    // manual clock.
    core::ManualClock clock;
    core::ScopedClock scoped{clock};
    GameState state;
    uint32_t tick = 100;
    // Every id the steps write or read.
    std::vector<int32_t> ids = {0, 3, 4, local_id, 11, 12, 13, 20, 21, 22, 30, 40, 41};

    Session() {
        // The lookup is shared by the whole process, not held by the state, so it is set before
        // the first hit and taken back in the destructor.
        set_skill_class_lookup(test_skills);
        ActorRegistry& registry = state.registry;
        registry_set_local_identity(registry, true, local_id, "Aria", true);
        // The local player's object belongs to owner 3. A later step gives object 30 the same
        // owner, which is how the owned object's hit comes to matter for the local player.
        set_object_owner(registry, local_id, 3);
        for (int32_t id = 11; id <= 13; ++id) registry_upsert_player(registry, id, "Player" + std::to_string(id), true);
        for (int32_t id = 20; id <= 22; ++id) spawn(id, "Monster " + std::to_string(id), "MonsterBrain");
        // Two hits open the encounter, so the first check already has rows to group and rank.
        hit(local_id, 300, 20);
        hit(11, 120, 21);
        state.skills.currentHealth = 80.0;
        state.skills.maxHealth = 100.0;
    }
    // Without this, tests that run later in the same process would still get these hints.
    ~Session() { set_skill_class_lookup(nullptr); }

    // Positions are taken in first because world_on_message is handed the position table and has
    // to find this message's position in it. The registry is only read here; a step that should
    // teach it calls registry_on_message itself.
    void offer_world(const decode::DecodedMessage& m) {
        track_entity_positions(state.positions, m);
        world_on_message(state.world, m, state.registry, *state.positions);
    }
    void spawn(int32_t id, std::string name, std::string behaviour) {
        decode::DecodedMessage m = message("objectSpawn", id);
        m.networkBehaviourType = std::move(behaviour);
        m.fields["displayName"] = std::move(name);
        // The id doubles as the x position, so entities stand apart: 21 spawns at 21.0.
        m.spawnLocalX = static_cast<float>(id);
        offer_world(m);
    }
    // The target is the message's object and the attacker travels in the fields. The death flag
    // both picks the rpc name and is passed on, so the two agree.
    void hit(int32_t attacker, int64_t amount, int32_t target, const std::string& source = "Slash",
             bool death = false) {
        decode::DecodedMessage m = message("observersRpc", target);
        // Counting up before use gives each hit a tick of its own, starting at 101.
        m.tick = ++tick;
        m.rpcName = death ? "Death_C" : "ApplyDamage_C";
        m.fields["dmg.Value"] = amount;
        m.fields["dmg.AttackerId"] = attacker;
        m.fields["dmg.DamageSourceId"] = source;
        CombatOutput output;
        encounter_on_damage(state.encounter, m, state.registry, death, output);
    }

    // A copy that keeps nothing: the registry's memos start empty in a copy;
    // the rest is dropped here.
    static GameState with_nothing_kept(const GameState& from) {
        GameState fresh = from;
        // A cache added to GameState has to be emptied here too. Otherwise the copy would carry
        // the kept answer along, both sides would be stale in the same way, and the comparison
        // would pass. The leaderboard's cache lies inside the encounter and has its own function
        // for this.
        fresh.snapshotCache = {};
        fresh.encounterSummary = {};
        fresh.encounterBoard = {};
        fresh.encounterNow = {};
        fresh.worldRender = {};
        fresh.worldEnvelopeRender = {};
        fresh.derivedInputs = {};
        fresh.statusRows = {};
        forget_leaderboard_cache(fresh.encounter);
        return fresh;
    }

    void expect_kept_answers_fresh(const std::string& step) {
        SCOPED_TRACE(step);
        // Time moves before the builds and stands still during them, so answers that depend on the
        // clock must be renewed, yet both sides see the same instant.
        clock.advance(250ms);
        // The leaderboard, built with what its last build kept and from nothing.
        if (!state.encounter.rows.empty()) {
            // The live encounter is built first, with its cache in use. The copy taken afterwards
            // holds the same results, then forgets its cache and builds again, so a row the cache
            // kept too long differs between the two.
            build_leaderboard(state.encounter, state.registry);
            EncounterState fresh = state.encounter;
            forget_leaderboard_cache(fresh);
            build_leaderboard(fresh, state.registry);
            EXPECT_EQ(state.encounter.all_rows, fresh.all_rows);
            EXPECT_EQ(state.encounter.leaderboard, fresh.leaderboard);
            EXPECT_EQ(state.encounter.summary, fresh.summary);
            EXPECT_EQ(encounter_changed_text(state.encounter), encounter_changed_text(fresh));
        }
        // The refresh comes before the copy, so the copy starts from the finished state. With
        // derivedInputs emptied, the second refresh has nothing to tell it that its inputs are
        // unchanged, and the character is derived again.
        refresh_derived_state(state);
        GameState fresh = with_nothing_kept(state);
        refresh_derived_state(fresh);
        EXPECT_EQ(state.localCharacter.get(), fresh.localCharacter.get());

        // The registry's memos.
        for (const int32_t id : ids) {
            // Asking here also leaves answers in the live registry's memos, which the next step's
            // write then has to drop.
            EXPECT_EQ(actor_display_name(state.registry, id), actor_display_name(fresh.registry, id)) << id;
            EXPECT_EQ(is_local_actor_id(state.registry, id), is_local_actor_id(fresh.registry, id)) << id;
            EXPECT_EQ(is_self_object(state.registry, id), is_self_object(fresh.registry, id)) << id;
        }
        EXPECT_EQ(known_actors_list(state.registry), known_actors_list(fresh.registry));

        // The texts pages get.
        EXPECT_EQ(snapshot_json(build_snapshot(state)), snapshot_json(build_snapshot(fresh)));
        // The envelope and the snapshot section keep separate renders, so a note about a change
        // must reach both. The fresh side takes another route: the envelope is built as a value
        // and then written as text.
        EXPECT_EQ(world_changed_envelope_text(state, state.worldEnvelopeRender),
                  envelope_text(world_changed_envelope(fresh)));
        EXPECT_EQ(world_snapshot_section(state, state.worldRender)->joined(), world_snapshot_text(fresh));
    }
};

TEST(KeptAnswers, EveryWriterLeavesEveryKeptAnswerAsABuildFromNothing) {
    struct Step {
        const char* what;
        std::function<void(Session&)> write;
    };
    // This is a sequence, not a set of separate cases: entity 40 spawns here and despawns further
    // down, and the local object is forgotten before the identity is set again. A step moved or
    // removed can leave a later one without anything to change.
    const std::vector<Step> steps = {
        // World and positions.
        {"an entity spawns", [](Session& s) { s.spawn(40, "Wolf", "MonsterBrain"); }},
        {"a player spawns", [](Session& s) { s.spawn(41, "Bramble", "PlayerController"); }},
        {"an entity moves",
         [](Session& s) {
             decode::DecodedMessage m = message("syncType", 21);
             m.networkTransform = {1.5f, 2.5f, 3.5f, 0.25f};
             s.offer_world(m);
         }},
        {"an object without an entity moves",
         [](Session& s) {
             // No entity 99 is ever spawned, so this leaves a position that the later step
             // dropping positions without an entity can remove.
             decode::DecodedMessage m = message("syncType", 99);
             m.networkTransform = {4.0f, 5.0f, 6.0f, std::nullopt};
             s.offer_world(m);
         }},
        {"an entity is renamed by a sync",
         [](Session& s) {
             decode::DecodedMessage m = message("syncType", 22);
             m.fields["displayName"] = "Old Wolf";
             s.offer_world(m);
         }},
        {"an entity is upserted",
         [](Session& s) {
             s.state.world.edit().upsert(EntityInfo{20, "Renamed", std::string(entity_kind_monster), 7.0, {}, {}, {}});
         }},
        {"an entity moves by the world's writer",
         [](Session& s) {
             // Two of the four values are left unset, so a move that is partly filled is covered
             // as well.
             s.state.world.edit().move(20, EntityPosition{{}, 9.0, {}, 1.0});
         }},
        // Between two renders: one write noted, the other only by the writer
        // that made it, so a writer that forgets its note shows.
        {"an entity moves while another spawns",
         [](Session& s) {
             s.state.world.edit().move(20, EntityPosition{{}, 11.0, {}, {}});
             s.spawn(41, "Bramble", "PlayerController");
         }},
        {"an entity despawns", [](Session& s) { s.offer_world(message("objectDespawn", 40)); }},
        {"positions without an entity go",
         [](Session& s) { drop_positions_without_entity(s.state.positions, *s.state.world, std::nullopt); }},
        {"the map changes", [](Session& s) { log_world_map_set(s.state.world, "Old Town"); }},
        {"the channel changes",
         [](Session& s) {
             decode::DecodedMessage m = message("targetRpc", local_id);
             m.rpcName = "ChannelChange_C";
             m.fields["channel"] = 3;
             s.offer_world(m);
         }},
        {"the instance changes", [](Session& s) { s.state.instance.edit().known = true; }},

        // The registry.
        {"a player is renamed", [](Session& s) { registry_upsert_player(s.state.registry, 11, "Brambleton", true); }},
        {"an object joins an owner", [](Session& s) { set_object_owner(s.state.registry, 30, 3); }},
        {"an owner's name spreads", [](Session& s) { spread_owner_name(s.state.registry, local_id, "Aria"); }},
        {"an actor is seen", [](Session& s) { mark_actor_seen(s.state.registry, 30); }},
        {"a player's class and level", [](Session& s) { registry_update_player(s.state.registry, 12, 2, 17, false); }},
        {"skill uses vote for a class",
         [](Session& s) {
             // test_skills gives a class for Slash but none for Bolt, so one of these three uses
             // names a class.
             for (const char* skill : {"Bolt", "Bolt", "Slash"})
                 registry_learn_class(s.state.registry, 13, skill, false);
         }},
        {"the local class", [](Session& s) { registry_set_local_class(s.state.registry, "Mage", true, 4, true); }},
        {"stored players",
         [](Session& s) {
             // The first stored player has the name of the live player 12 but the id 5; the second
             // has no id at all. The known-actor list has to settle both against what the registry
             // already holds.
             known_actors_from_settings(s.state.registry, {core::CachedActor{5, "Player12", "Knight", 3},
                                                           core::CachedActor{std::nullopt, "Cedric", "Archer", 2}});
         }},
        {"the local name",
         [](Session& s) { registry_set_local_identity(s.state.registry, true, local_id, "Ariadne", true); }},
        {"a local object is forgotten", [](Session& s) { forget_local_object(s.state.registry, local_id); }},
        {"the local player again",
         [](Session& s) { registry_set_local_identity(s.state.registry, true, local_id, "Ariadne", true); }},
        {"a message teaches the registry",
         [](Session& s) {
             decode::DecodedMessage m = message("syncType", 13);
             m.fields["displayName"] = "Thirteen";
             m.fields["level"] = 30;
             registry_on_message(s.state.registry, m);
         }},

        // The encounter.
        {"the local player hits", [](Session& s) { s.hit(local_id, 200, 21, "Bolt"); }},
        {"others hit",
         [](Session& s) {
             // The amounts are 61, 62 and 63, so no two of these hits are equal.
             for (int32_t id = 11; id <= 13; ++id) s.hit(id, 50 + id, 22);
         }},
        {"an owned object hits", [](Session& s) { s.hit(30, 75, 22); }},
        {"a death", [](Session& s) { s.hit(12, 10, 11, "Slash", true); }},

        // The derived character.
        {"the vitals",
         [](Session& s) {
             // The vitals are written straight into the skills, without a message, so the derived
             // character must notice the new values by itself at the next refresh.
             s.state.skills.currentHealth = 55.0;
             s.state.skills.mana = 12.0;
         }},

        // Scenes and resets, then everything again on the emptied tables.
        {"a new scene", [](Session& s) { registry_reset_scene(s.state.registry); }},
        {"an entity after the scene change", [](Session& s) { s.spawn(21, "Boar", "MonsterBrain"); }},
        {"a hit after the scene change", [](Session& s) { s.hit(11, 40, 21); }},
        {"the encounter is reset", [](Session& s) { encounter_reset(s.state.encounter); }},
        {"a hit opens a new encounter", [](Session& s) { s.hit(local_id, 90, 21); }},
    };
    Session s;
    // This first check also fills the caches. Without it the first step would meet empty ones, and
    // a stale answer could not show.
    s.expect_kept_answers_fresh("the opening");
    for (const Step& step : steps) {
        step.write(s);
        s.expect_kept_answers_fresh(step.what);
    }
}

// A key whose part of the state did not change is handed out again, the
// same text, not rebuilt: between two builds only what moved is new.
TEST(KeptAnswers, ASnapshotSharesEveryKeyThatDidNotChangeWithTheOneBefore) {
    // A section is checked for sharing only if its name stands here.
    const std::vector<std::string_view> keys = {"encounter", "leaderboard", "character", "party",
                                                "world",     "cooldowns",   "rewards",   "market",
                                                "chat",      "guild",       "trade",     "knownActors"};
    Session s;
    build_leaderboard(s.state.encounter, s.state.registry);
    refresh_derived_state(s.state);
    GameSnapshot before = build_snapshot(s.state);
    // Addresses are compared, not texts, so a section rebuilt to an equal text counts as moved.
    // That each section exists is asserted first, because two null pointers would pass as shared.
    // The last comparison makes sure that what was shared is also right, and the new snapshot then
    // becomes the base for the next step.
    const auto expect_new_only = [&](const std::string& step, std::initializer_list<std::string_view> moved) {
        SCOPED_TRACE(step);
        refresh_derived_state(s.state);
        const GameSnapshot after = build_snapshot(s.state);
        for (const std::string_view name : keys) {
            const bool expect_moved = std::find(moved.begin(), moved.end(), name) != moved.end();
            ASSERT_TRUE(after.section(name)) << name;
            EXPECT_EQ(before.section(name).get() != after.section(name).get(), expect_moved) << name;
        }
        EXPECT_EQ(snapshot_json(after), snapshot_json(build_snapshot(Session::with_nothing_kept(s.state))));
        before = after;
    };
    expect_new_only("nothing changed", {});
    // The opening hits left the encounter running, so its section changes with time alone, while
    // the leaderboard must stay the same object.
    s.clock.advance(5ms);
    expect_new_only("time passed in a running encounter", {"encounter"});
    s.state.world.edit().move(20, EntityPosition{{}, 9.0, {}, 1.0});
    expect_new_only("an entity moved", {"world"});
    // The position table changes, but the world's text lists entities, and 99 is not one of them.
    decode::DecodedMessage move = message("syncType", 99);
    move.networkTransform = {4.0f, 5.0f, 6.0f, std::nullopt};
    s.offer_world(move);
    expect_new_only("an object without an entity moved", {});
    s.hit(11, 60, 21);
    // expect_new_only refreshes the derived state but does not build the leaderboard, so a counted
    // hit needs this call before the leaderboard section can change.
    build_leaderboard(s.state.encounter, s.state.registry);
    expect_new_only("a hit was counted", {"encounter", "leaderboard"});
    expect_new_only("nothing changed since", {});
}

}  // namespace
}  // namespace lrpm::domain
