// The cast bar, statuses and their rows, and the vitals map.
#include <gtest/gtest.h>

#include <chrono>

#include "test_skill_support.hpp"
#include "datagram_builder.hpp"

namespace lrpm::domain {
namespace test_casts_statuses {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::local_object;
using testing::other_object;
using testing::rpc_message;
using testing::SkillFixture;

// Known statuses and images, so that rows are listed.
struct StatusFixture : SkillFixture {
    // With no catalogue entry, a status is listed only if the sprite store has an image for it, so
    // these five names can appear as rows without any further setup.
    StatusFixture() {
        for (const char* id : {"Regen", "Burn", "Haste", "alpha", "Beta"}) sprites.add_file(id);
    }
    // The key is looked up exactly as given, so callers pass the lower-case form: a status applied
    // as "BURN" is found under "burn", while its id field keeps the spelling last received. The
    // pointer leads into the map itself, so fetch it again after any message that may remove the
    // status.
    const StatusEntry* status(std::string_view key) const {
        const auto found = state.statuses.find(std::string(key));
        return found == state.statuses.end() ? nullptr : &found->second;
    }
    // Packs one effect as a tab-separated text, so ("Burn", "8.000", "2") is sent as
    // "Burn\t8.000\t2\t0". The remove list is present but empty, so the call can only add, refresh
    // or, with a duration of 0, end that one status.
    void effect_display(const std::string& id, const char* duration, const char* stacks = "1") {
        local("ApplyEffectDisplays_O",
              {{"effectApplies", {id + "\t" + duration + "\t" + stacks + "\t0"}}, {"effectRemoves", json::array()}});
    }
};

// Health is published under two names for the current value and two for the maximum. Values that
// are not known are left out of the map instead of being shown as 0, which is why whole maps are
// compared here.
TEST(Vitals, MapShowsKnownValuesWithMaximumsAtLeastTheCurrent) {
    LiveSkillState state;
    state.currentHealth = 950;
    state.maxHealth = 1000;
    EXPECT_EQ(vitals_json(state), (StatMap{{"hp", 950}, {"currentHealth", 950}, {"maxHp", 1000}, {"maxHealth", 1000}}));
    // A current value above the stored maximum lifts the maximum shown: 1200 against 1000 gives
    // 1200 under both names.
    state.currentHealth = 1200;
    EXPECT_EQ(vitals_json(state).at("maxHp"), 1200);
    EXPECT_EQ(vitals_json(state).at("maxHealth"), 1200);

    LiveSkillState mana_only;
    // A fractional maximum of 0.4 is shown as 1, not 0, and without a current value neither "mana"
    // nor "currentMana" appears.
    mana_only.maxMana = 0.4;
    EXPECT_EQ(vitals_json(mana_only), (StatMap{{"maxMana", 1}}));
    // With 30 current against a maximum of 0.4, the map reports 30 for both. Barrier has a single
    // name and no maximum.
    mana_only.mana = 30;
    mana_only.barrier = 12;
    EXPECT_EQ(vitals_json(mana_only), (StatMap{{"mana", 30}, {"currentMana", 30}, {"maxMana", 30}, {"barrier", 12}}));
}

TEST(CastBar, ShowsUntilAlmostDoneThenExpires) {
    SkillFixture f;
    f.sprites.add_skill(testing::skill_entry("Fireball", "Fire Ball", "fire_ball"));
    // castTime is in seconds while the bar works in milliseconds: 1.5 becomes 1500, and after the
    // 500 ms step the elapsed part is 500. The display name and image come from the skill entry
    // added above.
    f.local("CastBegin_C", {{"dto.Id", "Fireball"}, {"castTime", 1.5}});
    EXPECT_TRUE(f.character_changed());
    f.advance(500ms);
    EXPECT_EQ(cast_bar(f.state), (CastInfo{"Fireball", "Fire Ball", 1500, 500, "fire_ball"}));

    // 500 + 970 makes 1470 of 1500 ms, still on the visible side of the cut-off, so neither the
    // bar nor the stored cast may go yet.
    f.advance(970ms);  // 0.03 s left
    EXPECT_TRUE(cast_bar(f.state));
    expire_timers(f.state);
    EXPECT_TRUE(f.state.cast);

    // At 1490 ms the bar is already hidden although the cast is still stored. Reading the bar and
    // dropping the cast are separate steps, and both must use the same cut-off.
    f.advance(20ms);  // 0.01 s left
    EXPECT_FALSE(cast_bar(f.state));
    // Clears the change noted when the cast began, so the true expected at the end can only come
    // from expire_timers dropping the cast.
    f.take_character();
    expire_timers(f.state);
    EXPECT_FALSE(f.state.cast);
    EXPECT_TRUE(f.character_changed());
}

TEST(CastBar, StartRulesAndEnds) {
    SkillFixture f;
    // A cast of 0.05 s is too short to be held at all, so no bar flashes up for it.
    f.local("CastBegin_C", {{"dto.Id", "Fireball"}, {"castTime", 0.05}});
    EXPECT_FALSE(f.state.cast);
    // A begin message without a skill id still starts a cast, under the name "Unknown".
    f.local("ToggleBegin_C", {{"dto.CastTime", 2}});
    ASSERT_TRUE(f.state.cast);
    EXPECT_EQ(f.state.cast->skill, "Unknown");

    // The cancel is about another object, so the local player's cast must survive it.
    f.apply(rpc_message("CastCancel_C", other_object));
    EXPECT_TRUE(f.state.cast);
    f.take_character();
    f.local("CastInterrupt_C");
    EXPECT_FALSE(f.state.cast);
    EXPECT_TRUE(f.character_changed());
    f.take_character();
    // Nothing is being cast by now, so an end message must not report a change; otherwise every
    // stray end would trigger an update.
    f.local("CastComplete_C");
    EXPECT_FALSE(f.character_changed());

    f.local("AutoCast_C", {{"skillId", "Slash"}, {"castTime", 1}});
    // Death leaves no cast behind and also sets health to 0.0, without waiting for a separate
    // health message.
    f.local("Death_C");
    EXPECT_FALSE(f.state.cast);
    EXPECT_EQ(f.state.currentHealth, 0.0);
}

TEST(Statuses, TimingFollowsTheReportedDurations) {
    StatusFixture f;
    // A message with no duration gives an untimed status, which stays until something removes it.
    f.local("ApplyEffect_T", {{"statusId", "Regen"}});
    ASSERT_TRUE(f.status("regen"));
    EXPECT_FALSE(f.status("regen")->timed);

    f.effect_display("Burn", "3.000");  // new and short: not counted down
    EXPECT_FALSE(f.status("burn")->timed);
    // For a status that is not yet counting down, the duration must pass a limit before a timer
    // starts: 3 and 4.5 stay untimed in these tests, while 6 and 8 are timed.
    f.effect_display("Burn", "8.000");
    EXPECT_TRUE(f.status("burn")->timed);
    f.advance(2s);
    // The limit no longer applies once a timer runs. Of 8 s, 6 are left here, and the short value
    // of 3 replaces them.
    f.effect_display("Burn", "3.000");  // counting down: restarts at 3
    EXPECT_FLOAT_EQ(f.status("burn")->duration, 3.0f);

    f.advance(1s);
    // One of the 3 s has passed, so the refresh stores the remaining 2 as the new duration. The
    // entry stays under "burn" but takes over the id as now spelled.
    f.local("ApplyEffect_T", {{"statusId", "BURN"}});  // no duration: keeps the time left
    EXPECT_TRUE(f.status("burn")->timed);
    EXPECT_FLOAT_EQ(f.status("burn")->duration, 2.0f);
    EXPECT_EQ(f.status("burn")->id, "BURN");

    // A reported duration of 0 ends the status at once, even though the message arrived in the
    // apply list.
    f.effect_display("Burn", "0");
    EXPECT_FALSE(f.status("burn"));

    f.local("RemoveEffect_T", {{"statusId", "regen"}});
    EXPECT_TRUE(f.state.statuses.empty());
}

TEST(Statuses, SkillDisplaysUseTheLongerLimit) {
    StatusFixture f;
    // Being shown as a skill raises the limit for starting a timer: 8 s would time an ordinary
    // status but not this one, and 12 s does. The later effect displays must also leave isSkill
    // set.
    f.local("ApplySkillDisplay_O", {{"id", "Whirlwind"}});
    ASSERT_TRUE(f.status("whirlwind"));
    EXPECT_TRUE(f.status("whirlwind")->isSkill);
    f.effect_display("Whirlwind", "8.000");
    EXPECT_FALSE(f.status("whirlwind")->timed);
    f.effect_display("Whirlwind", "12.000");
    EXPECT_TRUE(f.status("whirlwind")->timed);
    EXPECT_TRUE(f.status("whirlwind")->isSkill);

    // A catalogued status is never a skill display.
    f.sprites.add_status(testing::status_entry("Guard", "Guard"));
    // The id is accepted under "skillId" as well as "id". The catalogue entry has to be added
    // before this message for the status to win over the skill.
    f.local("ApplySkillDisplay_O", {{"skillId", "Guard"}});
    EXPECT_FALSE(f.status("guard")->isSkill);

    f.local("RemoveSkillDisplay_O", {{"id", "whirlwind"}});
    EXPECT_FALSE(f.status("whirlwind"));
}

TEST(Statuses, TimedStatusesExpire) {
    StatusFixture f;
    f.effect_display("Haste", "6.000");
    f.local("ApplyEffect_T", {{"statusId", "Regen"}});
    // Exactly 6 s pass, so a timer with nothing left counts as run out. The untimed status has no
    // end time and must stay.
    f.advance(6s);
    f.take_character();
    expire_timers(f.state);
    EXPECT_FALSE(f.status("haste"));
    EXPECT_TRUE(f.status("regen"));
    EXPECT_TRUE(f.character_changed());
}

TEST(Statuses, OnlyNameLikeIdsAreTracked) {
    // Blanks at the ends are ignored, while hyphens, inner spaces and digits are allowed. "Ab" is
    // too short, "A1_" fails although it has three characters, and "!" or a letter beyond ASCII
    // rejects the id. The "NPC_" prefix is refused in either case, and "Mount" as a whole name.
    const struct {
        const char* id;
        bool tracked;
    } cases[] = {
        {"Ab", false},       {"A1_", false},   {"Ice-Bolt", true},    {"Fire Wall", true},
        {"  Rage  ", true},  {"Rage!", false}, {"Bl\xC3\xBC", false}, {"NPC_Rage", false},
        {"npc_Rage", false}, {"Mount", false}, {"abc", true},         {"ab1c", true},
    };
    for (const auto& c : cases) {
        // A new fixture for each id keeps a status accepted earlier from hiding a later rejection.
        StatusFixture f;
        f.local("ApplyEffect_T", {{"statusId", c.id}});
        EXPECT_EQ(!f.state.statuses.empty(), c.tracked) << c.id;
    }
}

TEST(Statuses, EffectDisplayTextsAndStacks) {
    StatusFixture f;
    // Each text is read leniently. "soon" and an empty duration count as no duration, "+" and
    // "+-2" fall back to one stack, and the number 7 is skipped without stopping the entry after
    // it.
    f.local("ApplyEffectDisplays_O", {{"effectApplies", {"Burn\t4.5\t3", "Haste\tsoon\t+", 7, "Regen\t\t+-2"}}});
    ASSERT_TRUE(f.status("burn") && f.status("haste") && f.status("regen"));
    EXPECT_EQ(f.status("burn")->stacks, 3u);
    EXPECT_FALSE(f.status("burn")->timed);
    EXPECT_EQ(f.status("haste")->stacks, 1u);
    EXPECT_FALSE(f.status("haste")->timed);
    EXPECT_EQ(f.status("regen")->stacks, 1u);

    // A leading plus is accepted in the duration, and a stack count of -4 becomes 1. Removal
    // ignores case and passes over the number 3.
    f.local("ApplyEffectDisplays_O", {{"effectApplies", {"Burn\t+9.5\t-4"}}, {"effectRemoves", {"HASTE", 3}}});
    EXPECT_TRUE(f.status("burn")->timed);
    EXPECT_FLOAT_EQ(f.status("burn")->duration, 9.5f);
    EXPECT_EQ(f.status("burn")->stacks, 1u);
    EXPECT_FALSE(f.status("haste"));

    // An empty apply list still removes; another player's displays do nothing.
    f.local("ApplyEffectDisplays_O", {{"effectApplies", json::array()}, {"effectRemoves", {"regen"}}});
    EXPECT_FALSE(f.status("regen"));
    f.apply(rpc_message("ApplyEffectDisplays_O", other_object, {{"effectApplies", {"Regen"}}}));
    EXPECT_FALSE(f.status("regen"));
}

TEST(Statuses, EffectDisplaysFromThePayloadWhenNotDecoded) {
    StatusFixture f;
    f.local("ApplyEffect_T", {{"statusId", "Haste"}});
    // Writes the message body by hand: the number of applied effects, then for each its id,
    // duration, stacks, one more number and a flag byte, and last the removed ids. The order must
    // match the reader, since the bytes carry no field names.
    test_support::WireWriter w;
    w.varint(2);
    w.packed_string("Burn").f32(9.0f).varint(4).varint(0).u8(0);
    w.packed_string("ExplosiveGrenade").f32(-1.0f).varint(1).varint(0).u8(1);
    w.varint(1).packed_string("Haste");
    // No fields are given, so the tracker has to read the body itself. The grenade entry must
    // reach the cooldowns under its id as spelled.
    decode::DecodedMessage message = rpc_message("ApplyEffectDisplays_O", local_object);
    message.body = w.take();
    f.apply(message);
    ASSERT_TRUE(f.status("burn"));
    EXPECT_EQ(f.status("burn")->stacks, 4u);
    EXPECT_TRUE(f.status("burn")->timed);
    EXPECT_TRUE(f.state.cooldowns.contains("ExplosiveGrenade"));
    EXPECT_FALSE(f.status("haste"));

    // A payload that does not read changes nothing.
    message.body = {0x04, 0x01};
    f.apply(message);
    EXPECT_TRUE(f.status("burn"));
}

TEST(StatusRows, CatalogSpritesDebuffsAndOrder) {
    StatusFixture f;
    f.sprites.add_status(testing::status_entry("Burn", "Burning", "fx_burn.png", true));
    f.sprites.add_file("fx_burn");
    f.sprites.add_skill(testing::skill_entry("Whirlwind", "Whirl Wind", "whirl"));
    f.sprites.add_file("whirl");
    f.effect_display("Burn", "8.000", "2");
    f.local("ApplyEffect_T", {{"statusId", "Beta"}});
    f.local("ApplyEffect_T", {{"statusId", "alpha"}});
    f.local("ApplyEffect_T", {{"statusId", "Whirlwind"}});
    f.local("ApplyEffect_T", {{"statusId", "Rooted_Enemy"}});  // no image, unknown: held, not listed
    // Applied before its image exists. The image is looked up when the rows are built, so adding
    // it afterwards is enough for the status to be listed.
    f.local("ApplyEffect_T", {{"statusId", "Poisoned"}});
    f.sprites.add_file("poisoned");
    // Only the timed status shows time left: 8000 - 1500 = 6500 ms. The untimed rows carry no
    // value.
    f.advance(1500ms);

    const std::vector<AuraInfo> rows = status_list(f.state);
    ASSERT_EQ(rows.size(), 5u);
    // Order ignores case, since plain byte order would put "Beta" ahead of "alpha".
    EXPECT_EQ(rows[0], (AuraInfo{"alpha", "alpha", 1, std::nullopt, "alpha", false, false}));
    EXPECT_EQ(rows[1], (AuraInfo{"Beta", "Beta", 1, std::nullopt, "Beta", false, false}));
    EXPECT_EQ(rows[2], (AuraInfo{"Burn", "Burning", 2, 6500, "fx_burn", true, false}));
    // "Poisoned" is marked a debuff without a catalogue entry, whereas "Burn" gets the mark from
    // its entry. The image matches regardless of case and is reported in the status's own
    // spelling.
    EXPECT_EQ(rows[3], (AuraInfo{"Poisoned", "Poisoned", 1, std::nullopt, "Poisoned", true, false}));
    EXPECT_EQ(rows[4], (AuraInfo{"Whirlwind", "Whirl Wind", 1, std::nullopt, "whirl", false, true}));
    EXPECT_TRUE(f.status("rooted_enemy"));
}

TEST(StatusRows, UnknownIdsEndingInEnemyAreDebuffsAndAPoisonedStoreFindsNothing) {
    StatusFixture f;
    f.sprites.add_file("MarkedENEMY");
    f.local("ApplyEffect_T", {{"statusId", "MarkedENEMY"}});
    ASSERT_EQ(status_list(f.state).size(), 1u);
    EXPECT_TRUE(status_list(f.state)[0].isDebuff);

    // A poisoned store makes the listing empty, but the statuses themselves are still held. Code
    // that needs to know whether any exist must ask holds_statuses, not count rows.
    f.sprites.poisoned = true;
    EXPECT_TRUE(status_list(f.state).empty());
    EXPECT_TRUE(holds_statuses(f.state));
}

// The rows kept between calls answer what a fresh listing answers after
// every kind of change: statuses applied, refreshed with other stacks,
// removed and running out, time passing, the sprite store learning an image
// or a catalog entry, and the store poisoned and back.
TEST(StatusRows, TheKeptRowsNeverGoStale) {
    StatusFixture f;
    // One cache serves the whole test, so each comparison starts from the rows left by the step
    // before and would expose a change the cache failed to notice.
    StatusListCache kept;
    auto same_as_fresh = [&](const char* after) {
        SCOPED_TRACE(after);
        const std::vector<AuraInfo> fresh = status_list(f.state);
        EXPECT_EQ(status_list(f.state, kept), fresh);
    };
    same_as_fresh("nothing held");
    f.effect_display("Burn", "8.000", "2");
    same_as_fresh("a timed status");
    f.local("ApplyEffect_T", {{"statusId", "Regen"}});
    f.local("ApplyEffect_T", {{"statusId", "Unlisted"}});
    same_as_fresh("an untimed one and one without an image");
    f.advance(1500ms);
    same_as_fresh("time passed");
    f.effect_display("Burn", "8.000", "5");
    same_as_fresh("stacks changed");
    // No status changes here, only the store, so a cache that watched the statuses alone would
    // still leave this row out.
    f.sprites.add_file("unlisted");
    same_as_fresh("an image came");
    f.sprites.add_status(testing::status_entry("Regen", "Regeneration", "fx_regen.png", false));
    same_as_fresh("a catalog entry came");
    f.sprites.add_file("fx_regen");
    same_as_fresh("its image came");
    f.sprites.add_skill(testing::skill_entry("Haste", "Quick Step", "haste"));
    f.local("ApplyEffect_T", {{"statusId", "Haste"}});
    same_as_fresh("a skill status");
    f.local("RemoveEffect_T", {{"statusId", "Regen"}});
    same_as_fresh("one removed");
    f.advance(7s);
    same_as_fresh("the timed one ran out");
    f.sprites.poisoned = true;
    same_as_fresh("store poisoned");
    f.sprites.poisoned = false;
    same_as_fresh("store back");
    {
        // The second store lives only inside this block. The comparison within it must not reuse
        // rows built from the first store, and the one after it runs with no store at all.
        testing::FakeSpriteStore other;
        same_as_fresh("another store installed");
    }
    same_as_fresh("no store");
}

}  // namespace test_casts_statuses
}  // namespace lrpm::domain
