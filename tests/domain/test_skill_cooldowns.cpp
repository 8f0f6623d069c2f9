// Skill cooldowns: cast starts, the grenade rule, reductions, the animation
// delay, expiry and the cooldown rows.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "domain/dispatcher.hpp"
#include "domain/game_state.hpp"
#include "domain/snapshot.hpp"
#include "domain_fixture.hpp"
#include "test_skill_support.hpp"

namespace lrpm::domain {
namespace test_skill_cooldowns {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::local_object;
using testing::other_object;
using testing::rpc_message;
using testing::SkillFixture;

// One cast message and the timer it should leave. When duration is empty, remaining is not read,
// because the test returns before comparing it.
struct CastCooldownCase {
    const char* label;
    json fields;
    std::optional<float> duration;  // none: no entry
    float remaining;
};

class CastCooldown : public ::testing::TestWithParam<CastCooldownCase> {};

// Sends the fields as a cast of the local player and reads the timer back under the key Fireball,
// which is why each row that expects a timer names that skill, whether through dto.Id or skillId.
TEST_P(CastCooldown, StartsTheSkillsTimer) {
    SkillFixture f;
    const CastCooldownCase& c = GetParam();
    f.local("CastBegin_C", c.fields);
    const auto found = f.state.cooldowns.find("Fireball");
    // A row without a duration demands an empty table, not just a missing Fireball, so a timer
    // filed under an empty or wrong key fails too. Nothing may be left to announce either.
    if (!c.duration) {
        EXPECT_TRUE(f.state.cooldowns.empty());
        EXPECT_FALSE(f.cooldowns_changed());
        return;
    }
    // Has to be an ASSERT: the next lines dereference the iterator, and doing that with end() is
    // undefined.
    ASSERT_NE(found, f.state.cooldowns.end());
    EXPECT_FLOAT_EQ(found->second.duration, *c.duration);
    EXPECT_FLOAT_EQ(found->second.remaining, c.remaining);
    EXPECT_TRUE(f.cooldowns_changed());
}

// The total comes from dto.Cooldown, or from dto.Duration or dto.CurrentCooldown where that is
// absent. A positive dto.CurrentCooldown sets the time left: 8 with 2 gives 2 of 8 seconds, while
// 8 with 0 gives the full 8, so zero does not mean ready. Numbers may arrive as text ("4.5"). A
// cooldown of 0.001 starts no timer, and neither does a cast that names no skill.
INSTANTIATE_TEST_SUITE_P(
    Fields, CastCooldown,
    ::testing::Values(
        CastCooldownCase{"cooldown", {{"dto.Id", "Fireball"}, {"dto.Cooldown", 8}, {"dto.CurrentCooldown", 0}}, 8, 8},
        CastCooldownCase{"durationOnly", {{"skillId", "Fireball"}, {"dto.Duration", 5}}, 5, 5},
        CastCooldownCase{"currentOnly", {{"dto.Id", "Fireball"}, {"dto.CurrentCooldown", 3}}, 3, 3},
        CastCooldownCase{
            "currentBelowFull", {{"dto.Id", "Fireball"}, {"dto.Cooldown", 8}, {"dto.CurrentCooldown", 2}}, 8, 2},
        CastCooldownCase{"textValues", {{"dto.Id", "Fireball"}, {"dto.Cooldown", "4.5"}}, 4.5f, 4.5f},
        CastCooldownCase{"noCooldown", {{"dto.Id", "Fireball"}, {"dto.Cooldown", 0.001}}, std::nullopt, 0},
        CastCooldownCase{"noSkill", {{"dto.Cooldown", 8}}, std::nullopt, 0}),
    [](const auto& info) { return std::string(info.param.label); });

// Being ignored concerns the cooldown table alone. The same message still takes its cost from the
// mana, 100 - 30 = 70, and still starts a cast that keeps the id exactly as it was sent.
TEST(SkillCooldowns, IgnoredSkillsKeepCooldownsButStillCostAndCast) {
    for (const char* skill : {"npc_Slam", "AUTOATTACK", "Mount", "GameMasterWarp"}) {
        // A fresh fixture for each id, so that mana and the running cast of one skill cannot
        // satisfy the checks of the next.
        SkillFixture f;
        f.state.mana = 100;
        f.local("CastBegin_C", {{"dto.Id", skill}, {"dto.Cooldown", 8}, {"dto.Cost", 30}, {"castTime", 1.0}});
        EXPECT_TRUE(f.state.cooldowns.empty()) << skill;
        EXPECT_EQ(f.state.mana, 70.0) << skill;
        ASSERT_TRUE(f.state.cast) << skill;
        EXPECT_EQ(f.state.cast->skill, skill);
    }
}

// The same message is applied twice, and only the registry differs between the two, so the
// different outcome must come from whether a local player is known.
TEST(SkillCooldowns, CastStartsOfOthersCountOnlyWhileNoLocalPlayerIsKnown) {
    SkillFixture f;
    f.apply(rpc_message("CastBegin_C", other_object, {{"dto.Id", "Fireball"}, {"dto.Cooldown", 8}}));
    EXPECT_TRUE(f.state.cooldowns.empty());

    // A new registry has no local player. apply() hands over the fixture's registry on each call,
    // so replacing the member is enough for the next message to be judged by it.
    f.registry = actor_registry_new();
    f.apply(rpc_message("CastBegin_C", other_object, {{"dto.Id", "Fireball"}, {"dto.Cooldown", 8}}));
    EXPECT_TRUE(f.state.cooldowns.contains("Fireball"));
}

// A row's time left is the stored remaining minus elapsed time multiplied by the recovery rate.
// After 2 s, Haste at rate 2 shows 8 - 2 * 2 = 4 s. Slow has rate 0 and shows 6 s, the same as
// Fireball without a rate: zero counts as the normal rate and does not freeze the timer.
TEST(SkillCooldowns, RowsCountDownAtTheRecoveryRate) {
    SkillFixture f;
    // Only Fireball gets a catalog entry and an image. The other two rows therefore show their id
    // as the name and carry no sprite.
    f.sprites.add_skill(testing::skill_entry("Fireball", "Fire Ball", "fire_ball"));
    f.sprites.add_file("fire_ball");
    f.local("CastBegin_C", {{"dto.Id", "Fireball"}, {"dto.Cooldown", 8}});
    f.local("CastBegin_C", {{"dto.Id", "Haste"}, {"dto.Cooldown", 8}, {"dto.CooldownRecoveryRate", 2}});
    f.local("CastBegin_C", {{"dto.Id", "Slow"}, {"dto.Cooldown", 8}, {"dto.CooldownRecoveryRate", 0}});

    EXPECT_EQ(cooldown_list(f.state)[0], (CooldownInfo{"Fireball", "Fire Ball", 8000, 8000, "fire_ball"}));
    // The exact value would be 7999 ms. The check accepts 7998 as well, because the time is
    // calculated in floating point before it becomes whole milliseconds.
    f.advance(1ms);
    const uint64_t just_below = cooldown_list(f.state)[0].remainingMs;
    EXPECT_LT(just_below, 8000u);
    EXPECT_GE(just_below, 7998u);

    // One millisecond has already passed, so this brings the total to exactly 2 s and the rows to
    // round numbers.
    f.advance(2s - 1ms);
    const auto rows = cooldown_list(f.state);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], (CooldownInfo{"Fireball", "Fire Ball", 6000, 8000, "fire_ball"}));
    EXPECT_EQ(rows[1], (CooldownInfo{"Haste", "Haste", 4000, 8000, std::nullopt}));
    EXPECT_EQ(rows[2], (CooldownInfo{"Slow", "Slow", 6000, 8000, std::nullopt}));

    // At 4 s in all, Haste has used 4 * 2 = 8 s and is removed, while the other two still have 4 s
    // to go.
    f.advance(2s);
    expire_timers(f.state);
    EXPECT_FALSE(f.state.cooldowns.contains("Haste"));
    EXPECT_EQ(f.state.cooldowns.size(), 2u);
}

// A grenade cast without any cooldown field still gets six seconds, and the spellings with a blank
// or in lower case share the key ExplosiveGrenade. A running timer is left alone at 0.6 s and
// replaced at 0.4 s, so the limit for a restart lies between those two.
TEST(SkillCooldowns, GrenadeRestartsOnlyNearTheEnd) {
    SkillFixture f;
    f.local("CastBegin_C", {{"dto.Id", "Explosive Grenade"}});
    ASSERT_TRUE(f.state.cooldowns.contains("ExplosiveGrenade"));
    EXPECT_FLOAT_EQ(f.state.cooldowns.at("ExplosiveGrenade").remaining, 6.0f);
    // Kept by value, since a restart would overwrite the entry it is compared with.
    const core::MonoTime first_start = f.state.cooldowns.at("ExplosiveGrenade").startedAt;

    f.advance(5400ms);  // 0.6 s left: no restart
    // Marks the first cast as announced. Without this the check below would still see that change
    // and could not tell whether the second cast caused one.
    f.take_cooldowns();
    f.local("CastBegin_C", {{"dto.Id", "ExplosiveGrenade"}, {"dto.Cooldown", 3}});
    EXPECT_EQ(f.state.cooldowns.at("ExplosiveGrenade").startedAt, first_start);
    EXPECT_FALSE(f.cooldowns_changed());

    f.advance(200ms);  // 0.4 s left: restarts, at least six seconds
    f.local("CastBegin_C", {{"dto.Id", "explosivegrenade"}, {"dto.Cooldown", 3}});
    // The message asked for 3 s but the row shows 6000 of 6000 ms, so the six seconds are a lower
    // bound on what a message sends. Comparing the whole list also proves that no second entry
    // arose for the other spelling.
    EXPECT_EQ(cooldown_list(f.state),
              (std::vector<CooldownInfo>{{"ExplosiveGrenade", "ExplosiveGrenade", 6000, 6000, std::nullopt}}));
}

// The timer can start without a cast message, from an effect or skill display that carries a
// grenade label. It must be on the local player: the first message concerns another object and
// starts nothing. LauncherBoost counts as a grenade label and lands under the same key.
TEST(SkillCooldowns, GrenadeEffectOnTheLocalPlayerRestartsIt) {
    SkillFixture f;
    f.apply(rpc_message("ApplyEffect_T", other_object, {{"statusId", "ExplosiveGrenade"}}));
    EXPECT_FALSE(f.state.cooldowns.contains("ExplosiveGrenade"));
    f.apply(rpc_message("ApplySkillDisplay_O", local_object, {{"id", "LauncherBoost"}}));
    ASSERT_TRUE(f.state.cooldowns.contains("ExplosiveGrenade"));
    EXPECT_FLOAT_EQ(f.state.cooldowns.at("ExplosiveGrenade").remaining, 6.0f);
}

// A reduction settles the elapsed time into the stored value and then subtracts: 8 - 1 - 2.5 =
// 4.5. A reduction by 20 stops at 0 instead of going negative.
TEST(SkillCooldowns, ReductionStopsAtZeroAndNeverCreates) {
    SkillFixture f;
    f.local("CastBegin_C", {{"dto.Id", "Fireball"}, {"dto.Cooldown", 8}});
    f.advance(1s);
    f.local("ReduceCooldown_T", {{"skillId", "Fireball"}, {"value", 2.5}});
    EXPECT_FLOAT_EQ(f.state.cooldowns.at("Fireball").remaining, 4.5f);

    f.local("ReduceCooldown_T", {{"skillId", "Fireball"}, {"value", 20}});
    EXPECT_FLOAT_EQ(f.state.cooldowns.at("Fireball").remaining, 0.0f);
    // At zero the row disappears at once, but the entry stays in the table until expire_timers
    // removes it. Code that reads the table directly can therefore still meet finished timers.
    EXPECT_TRUE(cooldown_list(f.state).empty());

    // Frostbolt has no timer, and reducing it must not create one. The size of 1 below is the
    // finished Fireball entry.
    f.local("ReduceCooldown_T", {{"skillId", "Frostbolt"}, {"value", 1}});
    f.apply(rpc_message("ReduceCooldown_T", other_object, {{"skillId", "Fireball"}, {"value", 1}}));
    EXPECT_EQ(f.state.cooldowns.size(), 1u);

    // Clears the changes made by the reductions, so that the last check sees only what the expiry
    // itself announces.
    f.take_cooldowns();
    expire_timers(f.state);
    EXPECT_TRUE(f.state.cooldowns.empty());
    EXPECT_TRUE(f.cooldowns_changed());
}

// Covers zero, negative amounts, text that is not a number, and null. A negative amount must not
// lengthen the cooldown, and none of them may touch the entry or announce a change.
TEST(SkillCooldowns, ReductionByNothingOrLessIsIgnored) {
    for (const json& amount : {json(0), json(-5), json(-1e9), json("nan"), json(nullptr)}) {
        SCOPED_TRACE(amount.dump());
        SkillFixture f;
        f.local("CastBegin_C", {{"dto.Id", "Fireball"}, {"dto.Cooldown", 8}});
        f.advance(1s);
        // A copy, because the message works on the entry itself. The comparisons below are exact
        // on purpose: even settling the elapsed second into the stored value, 8 to 7 with a new
        // start, would count as a change here.
        const CooldownTimer before = f.state.cooldowns.at("Fireball");
        f.take_cooldowns();
        f.local("ReduceCooldown_T", {{"skillId", "Fireball"}, {"value", amount}});
        const CooldownTimer& after = f.state.cooldowns.at("Fireball");
        EXPECT_EQ(after.remaining, before.remaining);
        EXPECT_EQ(after.startedAt, before.startedAt);
        EXPECT_FALSE(f.cooldowns_changed());
        ASSERT_EQ(cooldown_list(f.state).size(), 1u);
        EXPECT_EQ(cooldown_list(f.state)[0].remainingMs, 7000u);
    }
}

// While an animation delay runs, no row shows less time than the delay has left. A delay of 0.05 s
// is too short to be kept and announces nothing.
TEST(SkillCooldowns, AnimationDelayIsEveryRowsFloor) {
    SkillFixture f;
    f.local("ApplyAnimationDelay_T", {{"delay", 0.05}});
    EXPECT_FALSE(f.state.animationDelay);
    EXPECT_FALSE(f.cooldowns_changed());

    f.local("CastBegin_C", {{"dto.Id", "Fireball"}, {"dto.Cooldown", 1}});
    f.local("CastBegin_C", {{"dto.Id", "Meteor"}, {"dto.Cooldown", 30}});
    f.advance(1s);  // Fireball's own time is out, not yet expired
    f.local("ApplyAnimationDelay_T", {{"delay", 1.2}});
    ASSERT_TRUE(f.state.animationDelay);
    // Fireball has 0 s of its own left, so it is lifted to the delay of 1.2 s. Its duration of 1 s
    // rises to 1.2 s too, which keeps the time left from exceeding the total. Meteor, with 30 - 1
    // = 29 s, is above the floor and stays as it is.
    const auto rows = cooldown_list(f.state);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].skillId, "Fireball");
    EXPECT_EQ(rows[0].remainingMs, 1200u);
    EXPECT_EQ(rows[0].durationMs, 1200u);
    EXPECT_EQ(rows[1].remainingMs, 29000u);

    // Goes past the 1.2 s of the delay. The expiry then clears the delay and removes Fireball,
    // which leaves Meteor as the one entry.
    f.advance(1300ms);
    f.take_cooldowns();
    expire_timers(f.state);
    EXPECT_FALSE(f.state.animationDelay);
    EXPECT_TRUE(f.cooldowns_changed());
    EXPECT_EQ(f.state.cooldowns.size(), 1u);
}

// Each expiry pass over a running timer announces a change, even when no time has gone by between
// passes. An empty table stays silent.
TEST(SkillCooldowns, ExpiryAnnouncesWhileAnythingRuns) {
    SkillFixture f;
    expire_timers(f.state);
    EXPECT_FALSE(f.cooldowns_changed());
    f.local("CastBegin_C", {{"dto.Id", "Fireball"}, {"dto.Cooldown", 2}});
    for (int pass = 0; pass < 2; ++pass) {
        f.take_cooldowns();
        expire_timers(f.state);
        EXPECT_TRUE(f.cooldowns_changed());
    }
    f.advance(2s);
    // This pass removes Fireball and announces it. The next line takes that change, so the final
    // pass starts from an empty table with nothing pending.
    expire_timers(f.state);
    f.take_cooldowns();
    expire_timers(f.state);
    EXPECT_FALSE(f.cooldowns_changed());
}

// Fills each part of the skill state and then changes the map. Cooldowns survive without a new
// announcement; cast, delay, statuses, health, mana and barrier are cleared, and the character
// counts as changed.
TEST(SkillCooldowns, MapChangeKeepsCooldownsAndStartsTheSessionOver) {
    SkillFixture f;
    f.local("CastBegin_C", {{"dto.Id", "Fireball"}, {"dto.Cooldown", 8}, {"castTime", 2}});
    f.local("ApplyAnimationDelay_T", {{"delay", 1}});
    f.local("ApplyEffect_T", {{"statusId", "Regen"}});
    f.state.currentHealth = 500;
    f.state.maxHealth = 900;
    f.state.mana = 50;
    f.state.maxMana = 120;
    f.state.barrier = 10;
    f.state.healthOwner = local_object;
    f.state.healthByObject[local_object] = {500.0, 900.0};
    f.take_cooldowns();
    f.take_character();

    // Object 999 is neither the local player nor the other object used here, so the reset does not
    // depend on whom the message addresses.
    f.apply(rpc_message("MapChange_C", 999));
    EXPECT_TRUE(f.state.cooldowns.contains("Fireball"));
    EXPECT_FALSE(f.cooldowns_changed());
    EXPECT_TRUE(f.character_changed());
    // These are optionals, so the expression asks whether a value is present. A health of 0 would
    // fail this check just as 500 would.
    EXPECT_FALSE(f.state.currentHealth || f.state.maxHealth || f.state.mana || f.state.barrier);
    EXPECT_EQ(f.state.maxMana, 120.0);
    EXPECT_FALSE(f.state.cast || f.state.animationDelay || f.state.healthOwner);
    EXPECT_TRUE(f.state.statuses.empty() && f.state.healthByObject.empty());

    // A small maximum mana does not survive; a traverse of the local player
    // controller resets too, one of another object does not.
    f.state.maxMana = 60;
    f.state.mana = 30;
    // One message is applied twice with only the object id changed, so the id alone decides
    // whether the state is reset.
    decode::DecodedMessage traverse = rpc_message("TraverseActive", other_object);
    traverse.networkBehaviourType = "NetPlayerController";
    f.apply(traverse);
    EXPECT_EQ(f.state.mana, 30.0);
    traverse.objectId = local_object;
    f.apply(traverse);
    EXPECT_FALSE(f.state.mana || f.state.maxMana);
}

// Plain byte order would put "Alpha" first, since capitals sort before small letters. Ignoring
// case, "alp" is a prefix of "alpha" and comes before it.
TEST(SkillCooldowns, RowsSortByNameIgnoringCase) {
    SkillFixture f;
    for (const char* skill : {"beta", "Alpha", "alp"}) f.local("CastBegin_C", {{"dto.Id", skill}, {"dto.Cooldown", 5}});
    std::vector<std::string> names;
    for (const CooldownInfo& row : cooldown_list(f.state)) names.push_back(row.name);
    EXPECT_EQ(names, (std::vector<std::string>{"alp", "Alpha", "beta"}));
}

// Builds rows straight from timers, without messages. The timer's values are start, seconds left,
// total and recovery rate; the last argument of the call is the floor in seconds.
TEST(SkillCooldowns, RowBuilderFloorRateAndLimits) {
    testing::FakeSpriteStore sprites;
    const core::MonoTime start(std::chrono::hours(2));
    const CooldownTimer idle_rate{start, 5.0f, 10.0f, 0.0f};
    EXPECT_EQ(map_skill_to_sprite("Dash", idle_rate, start + 1s, 0)->remainingMs, 4000u);

    // 0.2 s left is lifted to the floor of 1.5 s, but the total of 3 s already exceeds the floor
    // and stays. With a floor of 0, the same timer gives no row one second later.
    const CooldownTimer nearly_done{start, 0.2f, 3.0f, 1.0f};
    const auto floored = map_skill_to_sprite("Dash", nearly_done, start, 1.5f);
    ASSERT_TRUE(floored);
    EXPECT_EQ(floored->remainingMs, 1500u);
    EXPECT_EQ(floored->durationMs, 3000u);

    EXPECT_FALSE(map_skill_to_sprite("Dash", nearly_done, start + 1s, 0));

    // A total that is not a number is replaced by the time left, 2 s.
    const CooldownTimer no_total{start, 2.0f, std::numeric_limits<float>::quiet_NaN(), 1.0f};
    EXPECT_EQ(map_skill_to_sprite("Dash", no_total, start, 0)->durationMs, 2000u);

    // Converting a float beyond the range of uint64_t is undefined, and 1e30 s is far beyond it in
    // milliseconds. Both values must end at the largest integer instead.
    const CooldownTimer endless{start, std::numeric_limits<float>::infinity(), 1e30f, 1.0f};
    const auto huge = map_skill_to_sprite("Dash", endless, start, 0);
    EXPECT_EQ(huge->remainingMs, std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(huge->durationMs, std::numeric_limits<uint64_t>::max());

    // Lookups now receive a null store. The row is still built, with the id as its name.
    sprites.poisoned = true;
    EXPECT_EQ(map_skill_to_sprite("Dash", idle_rate, start, 0)->name, "Dash");
}

// Case is ignored throughout. "npc_" and "gamemaster" match as prefixes, so "NPC" without the
// underscore is kept; "mount" and "autoattack" must be the whole id. Grenade labels also ignore
// blanks, including the wide one, and may have a suffix after ExplosiveGrenade, but not after
// LauncherBoost.
TEST(SkillCooldowns, LabelRules) {
    const struct {
        const char* id;
        bool ignored;
        bool grenade;
    } cases[] = {
        {"NPC_", true, false},
        {"npc_Bite", true, false},
        {"NPC", false, false},
        {"mount", true, false},
        {"Mounts", false, false},
        {"AutoAttack", true, false},
        {"autoattack2", false, false},
        {"gamemaster", true, false},
        {"GameMasterKick", true, false},
        {"ExplosiveGrenade", false, true},
        {"Explosive\u3000Grenade Mk2", false, true},
        {"launcherboost", false, true},
        {"Launcher Boost", false, true},
        {"LauncherBoost2", false, false},
        {"Grenade", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_ignored_skill_id(c.id), c.ignored) << c.id;
        EXPECT_EQ(is_grenade_label(c.id), c.grenade) << c.id;
        // Grenade labels share one key, while any other id, even an ignored one, comes back
        // unchanged.
        EXPECT_EQ(cooldown_key(c.id), c.grenade ? "ExplosiveGrenade" : c.id) << c.id;
    }
}

TEST(SkillCooldowns, DispatcherAnnouncesAndSnapshotCarriesTheList) {
    testing::DomainFixture f;
    testing::FakeSpriteStore sprites;
    f.connect();
    {
        // The guard lives only in this block, so the state is unlocked again before the sent texts
        // are read.
        auto guard = f.hub.state.lock();
        guard->registry = testing::registry_with_local_player();
        apply_message(*guard, guard->appHandle,
                      rpc_message("CastBegin_C", local_object, {{"dto.Id", "Fireball"}, {"dto.Cooldown", 8}}));
        // The dispatcher has already taken the change while handling the message, so nothing is
        // left pending.
        EXPECT_FALSE(guard->skillsSent.cooldowns_pending(guard->skills));
        EXPECT_NE(snapshot_json(build_snapshot(*guard))
                      .find(R"("cooldowns":[{"skillId":"Fireball","name":"Fireball","remainingMs":8000,)"
                            R"("durationMs":8000,"spriteId":null}])"),
                  std::string::npos);
    }
    bool announced = false;
    // Other texts may have been sent too, so one exact match is enough. The members stand in
    // alphabetical order here, unlike in the snapshot.
    for (const std::string& text : f.api_texts()) {
        announced = announced || text == R"({"domain":"cooldowns","event":"changed","payload":{"skills":[)"
                                         R"({"durationMs":8000,"name":"Fireball","remainingMs":8000,)"
                                         R"("skillId":"Fireball","spriteId":null}]}})";
    }
    EXPECT_TRUE(announced);
}

}  // namespace test_skill_cooldowns
}  // namespace lrpm::domain
