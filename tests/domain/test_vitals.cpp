// Local vitals: which object speaks for the character's health and mana,
// and the guards against values that are not the player's.
#include <gtest/gtest.h>

#include "test_skill_support.hpp"

namespace lrpm::domain {
namespace test_vitals {

using nlohmann::json;
using testing::local_object;
using testing::other_object;
using testing::rpc_message;
using testing::SkillFixture;
using testing::sync_message;

// Applies sync messages and RPCs to a skill fixture and checks whose health and mana become the
// character's. Reports are kept per object in healthByObject and manaByObject, an owner is chosen
// among the local objects, and the owner's numbers show up in currentHealth, maxHealth, mana and
// maxMana. Two local ids compete for that role, while a third object stands for another player.
// The outcome depends on the order of the reports and on totals already known, so independent
// scenarios start with a new fixture.
constexpr int32_t second_local = 6;

// Registers the second id as local before any message is applied, so both local objects are
// candidates from the start. The two helpers name the component type, so no component index is
// needed.
struct VitalsFixture : SkillFixture {
    VitalsFixture() { registry.localObjects.insert(second_local); }
    void health(int32_t object, const json& fields) { apply(sync_message(object, "HealthComponent", fields)); }
    void mana(int32_t object, const json& fields) { apply(sync_message(object, "SkillsComponent", fields)); }
};

TEST(LocalVitals, LocalHealthComponentBecomesTheCharactersHealth) {
    VitalsFixture f;
    f.health(local_object, {{"currentHealth", 950}, {"maxHealth", 1000}});
    EXPECT_EQ(f.state.healthOwner, local_object);
    EXPECT_TRUE(f.character_changed());
    // Each number is published under two keys: 950 as hp and currentHealth, 1000 as maxHp and
    // maxHealth.
    EXPECT_EQ(vitals_json(f.state),
              (StatMap{{"hp", 950}, {"currentHealth", 950}, {"maxHp", 1000}, {"maxHealth", 1000}}));

    // Another player's health is kept per object but never shown.
    f.health(other_object, {{"currentHealth", 10}, {"maxHealth", 5000}});
    EXPECT_EQ(f.state.currentHealth, 950.0);
    EXPECT_TRUE(f.state.healthByObject.contains(other_object));

    // Without a behaviour type, component index 2 is the health component.
    decode::DecodedMessage untyped = sync_message(local_object, std::nullopt, {{"currentHealth", 900}});
    untyped.componentIndex = 2;
    f.apply(untyped);
    EXPECT_EQ(f.state.currentHealth, 900.0);
}

// A sync message speaks when it carries one of the plain keys; each value is
// then the plain key's, else its sync.* twin's, texts read as numbers.
TEST(LocalVitals, PlainKeysOpenTheMessageAndSyncKeysStandIn) {
    struct Case {
        const char* label;
        json fields;
        std::optional<double> current;  // the other object's health afterwards
        std::optional<double> max;
    };
    // The text "9e1" reads as 90, and a null maximum counts as no number, so its twin's 95 is
    // used. A value found under neither key stays unset, as the maximum does in the mana case.
    const Case cases[] = {
        {"plain keys", {{"currentHealth", 40}, {"maxHealth", 90}}, 40, 90},
        {"texts", {{"currentHealth", "41"}, {"maxHealth", "9e1"}}, 41, 90},
        {"the twin of a missing key", {{"maxHealth", 90}, {"sync.currentHealth", 42}}, 42, 90},
        {"the twin of a key that is no number",
         {{"currentHealth", "full"}, {"sync.currentHealth", 43}, {"maxHealth", nullptr}, {"sync.maxHealth", 95}},
         43,
         95},
        {"the plain key over its twin", {{"currentHealth", 44}, {"sync.currentHealth", 1}}, 44, std::nullopt},
        {"a mana key opens a health report", {{"currentMana", 5}, {"sync.currentHealth", 45}}, 45, std::nullopt},
        {"twins alone say nothing", {{"sync.currentHealth", 46}, {"sync.maxHealth", 96}}, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        VitalsFixture f;
        // The reports come from another player's object, so the stored entry can be checked
        // without the choice of an owner coming into play.
        f.health(other_object, c.fields);
        const auto found = f.state.healthByObject.find(other_object);
        if (!c.current && !c.max) {
            // A message that does not speak must not even create an empty entry for the object.
            EXPECT_EQ(found, f.state.healthByObject.end());
            continue;
        }
        ASSERT_NE(found, f.state.healthByObject.end());
        EXPECT_EQ(found->second.current, c.current);
        EXPECT_EQ(found->second.max, c.max);
    }
}

TEST(LocalVitals, LargerMaximumMustBeFollowedByTheHealth) {
    // The health stands at 1000 when the larger maximum arrives alone. A rise of 3 percent to 1030
    // is taken, while 1050 and 1200 are refused and the old 1000 stays.
    const struct {
        double reported_max;
        double stored_max;
    } cases[] = {{1200, 1000}, {1050, 1000}, {1030, 1030}};
    for (const auto& c : cases) {
        VitalsFixture f;
        f.health(local_object, {{"currentHealth", 1000}, {"maxHealth", 1000}});
        f.health(local_object, {{"maxHealth", c.reported_max}});
        EXPECT_EQ(f.state.healthByObject[local_object].max, c.stored_max) << c.reported_max;
        // The character's maximum has to agree with the object's entry, so a refused value may
        // reach neither.
        EXPECT_EQ(f.state.maxHealth, c.stored_max) << c.reported_max;
    }
}

TEST(LocalVitals, SmallHealthIsNoCandidate) {
    VitalsFixture f;
    // Neither a fraction of a point nor 300 of 350 is enough to make a local object the owner, and
    // without an owner the character's health stays unset.
    f.health(local_object, {{"currentHealth", 0.5}, {"maxHealth", 0.8}});
    f.health(second_local, {{"currentHealth", 300}, {"maxHealth", 350}});
    EXPECT_FALSE(f.state.healthOwner);
    EXPECT_FALSE(f.state.currentHealth);

    // The maximum is set by hand while there is no owner. A report of 450 with a maximum of 300
    // must neither claim the character nor overwrite the 2500.
    f.state.maxHealth = 2500;
    f.health(second_local, {{"currentHealth", 450}, {"maxHealth", 300}});
    EXPECT_FALSE(f.state.healthOwner);
    EXPECT_EQ(f.state.maxHealth, 2500.0);
}

TEST(LocalVitals, HugeHealthDropsTheObjectFromTheLocalPlayer) {
    VitalsFixture f;
    f.health(second_local, {{"currentHealth", 800}, {"maxHealth", 800}});
    ASSERT_EQ(f.state.healthOwner, second_local);
    // A maximum of 600000 is too large for the player. The object has to vanish from three places
    // at once: the local ids, the stored healths and the owner.
    f.health(second_local, {{"maxHealth", 600000}});
    EXPECT_FALSE(f.registry.localObjects.contains(second_local));
    EXPECT_FALSE(f.state.healthByObject.contains(second_local));
    EXPECT_FALSE(f.state.healthOwner);

    // With the owner gone, the next plausible report from the remaining local object takes over.
    f.health(local_object, {{"currentHealth", 700}, {"maxHealth", 700}});
    EXPECT_EQ(f.state.healthOwner, local_object);
    EXPECT_EQ(f.state.currentHealth, 700.0);
}

TEST(LocalVitals, SmallerTotalWinsAndBarrierFollowsTheOwner) {
    VitalsFixture f;
    f.registry.localActorId.reset();  // no anchor: the totals decide
    f.health(second_local, {{"currentHealth", 5000}, {"maxHealth", 5000}});
    f.health(local_object, {{"currentHealth", 900}, {"maxHealth", 1000}, {"barrier", 40}});
    // The total of 1000 beats 5000 even though the other object reported first and was the owner
    // until now.
    EXPECT_EQ(f.state.healthOwner, local_object);
    EXPECT_EQ(f.state.maxHealth, 1000.0);
    EXPECT_FALSE(f.state.barrier);  // read while the other object still spoke
    // The same barrier is sent again, and it counts this time because the object is the owner by
    // now.
    f.health(local_object, {{"currentHealth", 900}, {"barrier", 40}});
    EXPECT_EQ(f.state.barrier, 40.0);
    // A barrier of 99 from an object that is not the owner is ignored, and its larger health does
    // not win the character back.
    f.health(second_local, {{"barrier", 99}, {"currentHealth", 5000}});
    EXPECT_EQ(f.state.barrier, 40.0);

    // The owner's despawn hands the character to the other object.
    decode::DecodedMessage despawn;
    despawn.packetName = "objectDespawn";
    despawn.objectId = local_object;
    f.apply(despawn);
    // No new report is needed: the entry kept for the second object still holds 5000 and is used
    // at once.
    EXPECT_EQ(f.state.healthOwner, second_local);
    EXPECT_EQ(f.state.currentHealth, 5000.0);
}

TEST(LocalVitals, ManaOwnerAndSmallBars) {
    {
        VitalsFixture f;
        f.mana(local_object, {{"currentMana", 40}, {"maxMana", 60}});
        EXPECT_EQ(f.state.manaOwner, local_object);
        EXPECT_EQ(f.state.mana, 40.0);
        EXPECT_EQ(f.state.maxMana, 60.0);
    }
    {
        VitalsFixture f;
        // A small bar that is full gives its mana but not its maximum, whereas 40 of 60 above gave
        // both.
        f.mana(local_object, {{"currentMana", 60}, {"maxMana", 60}});
        EXPECT_EQ(f.state.mana, 60.0);
        EXPECT_FALSE(f.state.maxMana);
    }
    {
        VitalsFixture f;
        f.mana(local_object, {{"currentMana", 200}, {"maxMana", 250}});
        // A smaller bar from the other local object does not displace the owner, so 200 of 250 has
        // to survive.
        f.mana(second_local, {{"currentMana", 40}, {"maxMana", 60}});
        EXPECT_EQ(f.state.manaOwner, local_object);
        EXPECT_EQ(f.state.mana, 200.0);
        EXPECT_EQ(f.state.maxMana, 250.0);

        // The owner refines; a mana above the maximum raises it.
        f.mana(local_object, {{"currentMana", 180}});
        EXPECT_EQ(f.state.mana, 180.0);
        f.mana(local_object, {{"currentMana", 260}});
        EXPECT_EQ(f.state.maxMana, 260.0);

        // Another player's mana is never the character's.
        f.mana(other_object, {{"currentMana", 999}, {"maxMana", 999}});
        EXPECT_EQ(f.state.manaOwner, local_object);
    }
}

TEST(LocalVitals, RecoverCostFullHeal) {
    VitalsFixture f;
    f.mana(local_object, {{"currentMana", 90}, {"maxMana", 100}});
    // 90 plus 30 would be 120, so the result is held at the maximum of 100. The object's own entry
    // must be raised along with the character's mana.
    decode::DecodedMessage recover = rpc_message("Recover_C", local_object, {{"amount", 30}});
    recover.networkBehaviourType = "SkillsComponent";
    f.apply(recover);
    EXPECT_EQ(f.state.mana, 100.0);
    EXPECT_EQ(f.state.manaByObject[local_object].current, 100.0);

    // The cost of 130 exceeds the 100 available, and the mana stops at 0 instead of going to -30.
    f.local("CastBegin_C", {{"dto.Id", "Fireball"}, {"dto.Cost", 130}});
    EXPECT_EQ(f.state.mana, 0.0);

    // Without a known maximum the mana does not grow.
    f.state.maxMana.reset();
    f.state.mana = 50;
    // The same recovery arrives under another component type and index. With the maximum unset
    // there is nothing to cap against, so 50 stays and does not become 80.
    recover.networkBehaviourType = "CombatComponent";
    recover.componentIndex = 4;
    f.apply(recover);
    EXPECT_EQ(f.state.mana, 50.0);

    // A full heal copies the known maximum. Before any health report there is none, so the health
    // stays unset; after the report it goes from 100 to 900.
    f.local("FullHeal_C");
    EXPECT_FALSE(f.state.currentHealth);
    f.health(local_object, {{"currentHealth", 100}, {"maxHealth", 900}});
    f.local("FullHeal_C");
    EXPECT_EQ(f.state.currentHealth, 900.0);
    // The death of another player's object must not empty the character's health.
    f.apply(rpc_message("Death_C", other_object));
    EXPECT_EQ(f.state.currentHealth, 900.0);
}

}  // namespace test_vitals
}  // namespace lrpm::domain
