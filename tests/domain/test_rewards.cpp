// Rewards and kill attribution: progress samples, the coin and level rules,
// the 30-tick kill window, pickups and the reset on a new session.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "decode/record.hpp"
#include "domain/trackers/combat.hpp"
#include "domain/dispatcher.hpp"
#include "domain/trackers/rewards.hpp"
#include "domain/snapshot.hpp"
#include "domain_fixture.hpp"
#include "decoded_message.hpp"

namespace lrpm::domain {
namespace test_rewards {

// Writes a signed number as a zigzag varint, seven bits to a byte with the lowest first. The high
// bit marks that more bytes follow. For 100 the zigzag value is 200, which gives the bytes C8 01.
void put_varint(std::vector<uint8_t>& out, int64_t value) {
    // Zigzag moves the sign into the lowest bit, so small negative numbers stay short: 0, -1, 1
    // and -3 become 0, 1, 2 and 5. The cast to unsigned comes before the shift to keep the sign
    // bit out of signed arithmetic.
    uint64_t zigzag = (static_cast<uint64_t>(value) << 1) ^ static_cast<uint64_t>(value >> 63);
    while (zigzag >= 0x80) {
        out.push_back(static_cast<uint8_t>(zigzag | 0x80));
        zigzag >>= 7;
    }
    out.push_back(static_cast<uint8_t>(zigzag));
}

// The length goes first, in bytes and not in characters, and as a signed varint like the other
// numbers: a text of five bytes starts with the byte 10.
void put_text(std::vector<uint8_t>& out, std::string_view text) {
    put_varint(out, static_cast<int64_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
}

// Leaves the body and the fields for the caller to fill. Without an object id the message belongs
// to no object, as with samples and pickups.
decode::DecodedMessage rpc(std::string name, uint32_t tick, std::optional<int32_t> object_id = std::nullopt) {
    return test_support::decoded().rpc(std::move(name)).tick(tick).objectId(object_id);
}

// The tests fill this by position, as in {100, 5, 20, 2, 300}, so the order of the members
// matters. The defaults describe a new character: level 1 in both and nothing earned.
struct Progress {
    int32_t exp = 0;
    int32_t level = 1;
    int32_t jobExp = 0;
    int32_t jobLevel = 1;
    int64_t coins = 0;
};

// Puts the sample in the body alone and leaves the fields empty, so the tracker has to read it
// from the bytes.
decode::DecodedMessage exp_coins(const Progress& p, uint32_t tick) {
    decode::DecodedMessage message = rpc("ExpCoinsChanged_T", tick);
    // This is the order in which the tracker reads the five numbers; a swap would turn experience
    // into levels.
    for (int64_t value : {int64_t{p.exp}, int64_t{p.level}, int64_t{p.jobExp}, int64_t{p.jobLevel}, p.coins}) {
        put_varint(message.body, value);
    }
    return message;
}

using Entry = std::pair<std::string, int32_t>;
// By default the count at the front is the true number of entries. A value of 0 or more for
// announced replaces it, which lets a test send a count that does not match the bytes.
decode::DecodedMessage pickup(const std::vector<Entry>& entries, uint32_t tick, int64_t announced = -1) {
    decode::DecodedMessage message = rpc("PickupItems_T", tick);
    put_varint(message.body, announced >= 0 ? announced : static_cast<int64_t>(entries.size()));
    for (const auto& [item, count] : entries) {
        // Each entry opens with a number ahead of the item; no test finds it again in the pickups.
        put_varint(message.body, 7);
        put_text(message.body, item);
        put_varint(message.body, count);
    }
    return message;
}

// GoogleTest builds this anew for each test, so the kill numbers start again at kill-0. The
// encounter is handed over with each record because its engaged targets also count as credit for a
// kill.
class Rewards : public ::testing::Test {
protected:
    RewardsTracker tracker;
    EncounterState encounter;

    RewardsOutput offer(const decode::DecodedMessage& message) {
        return rewards_on_record(tracker, message, encounter);
    }

    // Makes the id known to the tracker as a monster with a name, a mob id and level 12. A death
    // without such a spawn still opens a kill, but that kill is not reported.
    void spawn_monster(int32_t id, std::string name = "Slime") {
        decode::DecodedMessage message;
        message.packetName = "objectSpawn";
        message.objectId = id;
        message.fields["prefabName"] = "Monster";
        message.fields["displayName"] = std::move(name);
        message.fields["MobId"] = "mob-" + std::to_string(id);
        message.fields["level"] = 12;
        offer(message);
    }
    // With the defaults this is damage by the player's own team, which credits the later kill. It
    // carries tick 0, so a hit in the middle of a test does not bring kills of later ticks due.
    void hit(int32_t id, int32_t team = 0, int32_t value = 10) {
        decode::DecodedMessage message = rpc("ApplyDamage_C", 0, id);
        message.fields["dmg.Team"] = team;
        message.fields["dmg.Value"] = value;
        offer(message);
    }
    // Opens a pending kill. The report comes later, from the message that finds the window closed.
    RewardsOutput death(int32_t id, uint32_t tick) { return offer(rpc("Death_C", tick, id)); }
    // A tick-only message that lets expiry run.
    RewardsOutput tick_at(uint32_t tick) { return offer(rpc("Nothing", tick)); }
};

TEST_F(Rewards, FirstSampleIsABaseline) {
    // There is nothing to compare the first sample with, so the 300 coins become the balance and
    // not a gain, and no reward goes unmatched.
    const RewardsOutput out = offer(exp_coins({100, 5, 20, 2, 300}, 7));
    ASSERT_EQ(out.samples.size(), 1u);
    EXPECT_EQ(out.samples[0].experience, 100);
    EXPECT_EQ(out.samples[0].level, 5);
    ASSERT_EQ(out.coins.size(), 1u);
    EXPECT_EQ(out.coins[0].balance, 300);
    EXPECT_EQ(out.coins[0].gained, 0);
    EXPECT_TRUE(out.unmatched.empty());
    const RewardsState state = rewards_state(tracker);
    EXPECT_EQ(state.balance, 300);
    EXPECT_EQ(state.jobLevel, 2);
}

TEST_F(Rewards, CoinAndLevelRules) {
    // before is sent as the baseline and after as the sample under test. The gains matter for
    // accepted rows alone.
    struct Case {
        const char* label;
        Progress before;
        Progress after;
        bool accepted;
        int64_t coins_gain;
        int64_t exp_gain;
        int64_t job_gain;
    };
    // A fall from 5000 to 400 or from 1001 to 99 leaves less than a tenth and is taken for a
    // misread, while 900 to 10 passes because the balance was small. Going up two levels at once
    // sets a new baseline: the 850 experience is no gain, nor are the 50 coins of the job level
    // row. A single level up keeps the coins (60) and the job experience (8 - 5 = 3) but counts no
    // experience, since 30 after 900 is a restart.
    const Case cases[] = {
        {"coins collapse from a large balance: misread", {0, 10, 0, 1, 5000}, {0, 10, 0, 1, 400}, false, 0, 0, 0},
        {"spending", {0, 10, 0, 1, 5000}, {0, 10, 0, 1, 4000}, true, 0, 0, 0},
        {"small balance may fall far", {0, 10, 0, 1, 900}, {0, 10, 0, 1, 10}, true, 0, 0, 0},
        {"1001 is already large", {0, 10, 0, 1, 1001}, {0, 10, 0, 1, 99}, false, 0, 0, 0},
        {"level jump: new baseline", {50, 10, 0, 1, 100}, {900, 12, 0, 1, 100}, true, 0, 0, 0},
        {"level jump with coins falling", {50, 10, 0, 1, 100}, {900, 12, 0, 1, 99}, false, 0, 0, 0},
        {"job level jump", {50, 10, 0, 1, 100}, {60, 10, 0, 3, 150}, true, 0, 0, 0},
        {"level up resets experience", {900, 10, 5, 1, 100}, {30, 11, 8, 1, 160}, true, 60, 0, 3},
        {"plain gains", {10, 10, 5, 1, 100}, {25, 10, 9, 1, 130}, true, 30, 15, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A tracker for each row, or the last row's sample would serve as the baseline of the
        // next.
        RewardsTracker fresh;
        rewards_on_record(fresh, exp_coins(c.before, 1), encounter);
        const RewardsOutput out = rewards_on_record(fresh, exp_coins(c.after, 2), encounter);
        if (!c.accepted) {
            // A rejected sample leaves no trace: it sends nothing, and the balance stays what it
            // was, so the next sample is compared with the old one.
            EXPECT_TRUE(out.samples.empty() && out.coins.empty() && out.unmatched.empty());
            EXPECT_EQ(rewards_state(fresh).balance, c.before.coins);
            continue;
        }
        ASSERT_EQ(out.coins.size(), 1u);
        EXPECT_EQ(out.coins[0].gained, c.coins_gain);
        EXPECT_EQ(rewards_state(fresh).balance, c.after.coins);
        // An accepted sample that gains nothing has no reward to place. Any gain makes one
        // unmatched reward that carries all three numbers, with the reason "expired" because no
        // kill is pending.
        if (c.coins_gain == 0 && c.exp_gain == 0 && c.job_gain == 0) {
            EXPECT_TRUE(out.unmatched.empty());
        } else {
            ASSERT_EQ(out.unmatched.size(), 1u);
            EXPECT_EQ(out.unmatched[0].reason, "expired");
            EXPECT_EQ(out.unmatched[0].experience, c.exp_gain);
            EXPECT_EQ(out.unmatched[0].jobExperience, c.job_gain);
            EXPECT_EQ(out.unmatched[0].coins, c.coins_gain);
        }
    }
}

TEST_F(Rewards, SampleFromFieldsAndOutOfRangeValues) {
    // The body stays empty here, so the values must come from the fields.
    decode::DecodedMessage from_fields = rpc("ExpCoinsChanged_T", 1);
    from_fields.fields = {{"exp", 5}, {"level", 2}, {"jobExp", 1}, {"jobLevel", 1}, {"coins", 70}};
    EXPECT_EQ(offer(from_fields).coins.size(), 1u);

    decode::DecodedMessage text_coins = from_fields;
    // Coins given as text make the whole sample unusable, unlike damage values, which may be
    // texts.
    text_coins.fields["coins"] = "80";
    EXPECT_TRUE(offer(text_coins).coins.empty());

    decode::DecodedMessage high_level = from_fields;
    high_level.fields["level"] = 1000;
    EXPECT_TRUE(offer(high_level).coins.empty());
    // The balance of 70 from the first sample shows that neither the 80 coins nor the level of
    // 1000 got through.
    EXPECT_EQ(rewards_state(tracker).balance, 70);
}

TEST_F(Rewards, GainInsideTheWindowGoesToTheKill) {
    // The baseline has to come first; otherwise the sample at tick 105 would be the baseline
    // itself and gain nothing.
    offer(exp_coins({0, 10, 0, 1, 100}, 1));
    spawn_monster(42);
    hit(42);
    EXPECT_TRUE(death(42, 100).kills.empty());
    // Tick 105 lies in the window of the death at 100, so the 50 coins, 40 experience and 3 job
    // experience go to that kill and none is left unmatched.
    const RewardsOutput gain = offer(exp_coins({40, 10, 3, 1, 150}, 105));
    EXPECT_TRUE(gain.unmatched.empty());

    // 129 - 100 is 29, one tick short of the window's 30; tick 130 closes it.
    EXPECT_TRUE(tick_at(129).kills.empty());
    const RewardsOutput expired = tick_at(130);
    ASSERT_EQ(expired.kills.size(), 1u);
    const KillRecord& kill = expired.kills[0];
    EXPECT_EQ(kill.id, "kill-0");
    EXPECT_TRUE(kill.attributed);
    EXPECT_EQ(kill.coins, 50);
    EXPECT_EQ(kill.experience, 40);
    EXPECT_EQ(kill.jobExperience, 3);
    EXPECT_EQ(kill.mob.displayName, "Slime");
    EXPECT_EQ(kill.mob.mobId, "mob-42");
    EXPECT_EQ(kill.mob.level, 12);
    // The tick in the event is that of the death, 100, and not that of the message at 130 which
    // set off the report. The keys come out in alphabetical order, as nlohmann::json sorts them.
    EXPECT_EQ(kill_event_json(kill).dump(),
              R"({"attributed":true,"coins":50,"drops":[],"experience":40,"id":"kill-0","jobExperience":3,)"
              R"("mob":{"displayName":"Slime","level":12,"mobId":"mob-42","objectId":42},"tick":100})");
}

TEST_F(Rewards, WindowCountDecidesAttribution) {
    offer(exp_coins({0, 10, 0, 1, 100}, 1));
    // No kill pending: expired.
    RewardsOutput out = offer(exp_coins({0, 10, 0, 1, 110}, 2));
    ASSERT_EQ(out.unmatched.size(), 1u);
    EXPECT_EQ(
        unmatched_event_json(out.unmatched[0]).dump(),
        R"({"coins":10,"drops":[],"experience":0,"jobExperience":0,"reason":"expired","reward":"experience","tick":2})");

    spawn_monster(1);
    spawn_monster(2);
    hit(1);
    hit(2);
    death(1, 50);
    death(2, 52);
    // Tick 60 lies in both windows, the one opened at 50 and the one opened at 52. The tracker
    // does not choose, so neither kill gets the 10 coins.
    out = offer(exp_coins({0, 10, 0, 1, 120}, 60));
    ASSERT_EQ(out.unmatched.size(), 1u);
    EXPECT_EQ(out.unmatched[0].reason, "ambiguous");

    // Tick 81 expires the first kill; the second alone takes the gain.
    out = offer(exp_coins({0, 10, 0, 1, 125}, 81));
    EXPECT_TRUE(out.unmatched.empty());
    ASSERT_EQ(out.kills.size(), 1u);
    EXPECT_EQ(out.kills[0].id, "kill-0");
    // The first kill earned nothing but was hit by the player, so it is still reported.
    EXPECT_FALSE(out.kills[0].attributed);
    out = tick_at(82);
    ASSERT_EQ(out.kills.size(), 1u);
    EXPECT_EQ(out.kills[0].id, "kill-1");
    EXPECT_EQ(out.kills[0].coins, 5);
}

TEST_F(Rewards, GainThirtyTicksAfterDeathIsTooLate) {
    offer(exp_coins({0, 10, 0, 1, 100}, 1));
    spawn_monster(9);
    hit(9);
    death(9, 200);
    // 230 - 200 is exactly 30, so this message first closes the window and then finds no kill for
    // its 30 coins. The kill is reported without them.
    const RewardsOutput out = offer(exp_coins({0, 10, 0, 1, 130}, 230));
    ASSERT_EQ(out.kills.size(), 1u);
    EXPECT_FALSE(out.kills[0].attributed);
    EXPECT_EQ(out.kills[0].coins, 0);
    ASSERT_EQ(out.unmatched.size(), 1u);
    EXPECT_EQ(out.unmatched[0].reason, "expired");
}

TEST_F(Rewards, WhichDeathsAreReported) {
    // Never spawned as a monster: absorbs the reward, never reported.
    hit(5);
    death(5, 10);
    offer(exp_coins({0, 10, 0, 1, 100}, 11));
    // The 100 coins are taken by the pending kill of object 5, so nothing is unmatched, and with
    // that kill unreported they show up nowhere.
    EXPECT_TRUE(offer(exp_coins({0, 10, 0, 1, 200}, 12)).unmatched.empty());
    EXPECT_TRUE(tick_at(40).kills.empty());

    // Spawned, never hit, nothing earned: discarded. Spawned and engaged in
    // the encounter: reported with nothing.
    spawn_monster(6);
    spawn_monster(7);
    // Being engaged in the encounter gives credit in place of a hit, which is all that tells
    // object 7 from object 6.
    encounter.engaged_targets.insert(7);
    death(6, 100);
    death(7, 100);
    const RewardsOutput out = tick_at(130);
    ASSERT_EQ(out.kills.size(), 1u);
    EXPECT_EQ(out.kills[0].mob.objectId, 7);
    EXPECT_FALSE(out.kills[0].attributed);

    // The death message itself may carry the player's damage; another team's does not count.
    spawn_monster(8);
    decode::DecodedMessage own = rpc("Death_C", 200, 8);
    // No hit came before this death; the damage on the message itself gives the credit, and with
    // no team named it counts as the player's.
    own.fields["damage"] = 30;
    offer(own);
    spawn_monster(10);
    decode::DecodedMessage other = rpc("Death_C", 200, 10);
    other.fields["dmg.Team"] = 1;
    other.fields["dmg.Value"] = 30;
    offer(other);
    const RewardsOutput later = tick_at(230);
    ASSERT_EQ(later.kills.size(), 1u);
    EXPECT_EQ(later.kills[0].mob.objectId, 8);
}

TEST_F(Rewards, HitsByOtherTeamsOrForNothingDoNotCredit) {
    spawn_monster(3);
    spawn_monster(4);
    // Each of the two hits fails one condition: the first has damage but the wrong team, the
    // second the right team but no damage.
    hit(3, /*team=*/1);
    hit(4, 0, /*value=*/0);
    death(3, 10);
    death(4, 10);
    EXPECT_TRUE(tick_at(40).kills.empty());
}

// Damage values may reach the tracker as decimal texts; they count like numbers.
TEST_F(Rewards, DamageFieldsGivenAsTextCount) {
    struct Case {
        const char* label;
        nlohmann::json hit_team;  // null: no hit before the death
        nlohmann::json hit_value;
        nlohmann::json death_team;  // null: not on the death
        bool reported;
    };
    const Case cases[] = {
        {"hit with texts", "0", "25", nullptr, true},
        {"hit of another team as text", "1", "25", nullptr, false},
        {"hit for nothing as text", "0", "0", nullptr, false},
        {"death of another team as text, with its own damage", nullptr, nullptr, "2", false},
        {"death of the player's team as text, with its own damage", nullptr, nullptr, "0", true},
    };
    // The cases share one tracker, which remembers damaged ids, so each case takes a new one.
    int32_t id = 500;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ++id;
        spawn_monster(id);
        if (!c.hit_team.is_null()) {
            decode::DecodedMessage message = rpc("ApplyDamage_C", 0, id);
            message.fields["dmg.Team"] = c.hit_team;
            message.fields["dmg.Value"] = c.hit_value;
            offer(message);
        }
        // All the cases die at tick 1000 and are probed at 1030. The probe empties the pending
        // kills, so the next case can go back to the same ticks.
        decode::DecodedMessage dying = rpc("Death_C", 1000, id);
        if (!c.death_team.is_null()) {
            dying.fields["dmg.Team"] = c.death_team;
            // The death carries damage of its own, so the team alone decides whether the kill is
            // credited.
            dying.fields["dmg.Value"] = "40";
        }
        offer(dying);
        EXPECT_EQ(tick_at(1030).kills.size(), c.reported ? 1u : 0u);
    }
}

TEST_F(Rewards, PickupsMergeOnTheKillOrGoUnmatched) {
    spawn_monster(11);
    hit(11);
    death(11, 100);
    RewardsOutput out = offer(pickup({{"A", 1}, {"A", 2}, {"B", 1}}, 101));
    // The entries are announced one by one as they came, also the two of the same item; merging
    // them is left to the kill.
    ASSERT_EQ(out.pickups.size(), 3u);
    EXPECT_EQ(pickup_event_json(out.pickups[1]).dump(), R"({"category":null,"count":2,"itemId":"A","tick":101})");
    EXPECT_TRUE(out.unmatched.empty());
    out = tick_at(130);
    ASSERT_EQ(out.kills.size(), 1u);
    // Drops are enough to make a kill attributed; no coins or experience came in here.
    EXPECT_TRUE(out.kills[0].attributed);
    // The counts 1 and 2 of "A" are added up to 3.
    EXPECT_EQ(out.kills[0].drops, (std::vector<DropItem>{{"A", std::nullopt, 3}, {"B", std::nullopt, 1}}));

    // No kill is pending at tick 300. An unmatched pickup keeps its entries apart, and its coins
    // and experience are null and not 0, because a pickup says nothing about them.
    out = offer(pickup({{"A", 1}, {"A", 2}}, 300));
    ASSERT_EQ(out.unmatched.size(), 1u);
    EXPECT_EQ(
        unmatched_event_json(out.unmatched[0]).dump(),
        R"({"coins":null,"drops":[{"category":null,"count":1,"itemId":"A"},{"category":null,"count":2,"itemId":"A"}],)"
        R"("experience":null,"jobExperience":null,"reason":"expired","reward":"pickup","tick":300})");
}

TEST_F(Rewards, BrokenPickupIsIgnoredWhole) {
    // Three entries are announced and two are there. The two good ones are dropped as well, so a
    // broken message cannot give half a pickup.
    const RewardsOutput short_by_one = offer(pickup({{"A", 1}, {"B", 1}}, 5, /*announced=*/3));
    EXPECT_TRUE(short_by_one.pickups.empty() && short_by_one.unmatched.empty());
    EXPECT_TRUE(offer(pickup({}, 5, 0)).pickups.empty());

    decode::DecodedMessage cut = pickup({{"Sword", 1}}, 5);
    // The body ends with the five letters of "Sword" and one byte for the count. Taking off three
    // bytes leaves "Swo" behind a length that promises five.
    cut.body.resize(cut.body.size() - 3);  // inside the item id
    EXPECT_TRUE(offer(cut).pickups.empty());

    // Bytes after the announced entries are not read.
    decode::DecodedMessage trailing = pickup({{"A", 1}, {"B", 1}}, 5, 1);
    EXPECT_EQ(offer(trailing).pickups.size(), 1u);
}

TEST_F(Rewards, AtMost64EntriesPerPickup) {
    std::vector<Entry> entries;
    entries.reserve(70);
    // The announced count of 70 is true, so the message is sound and the limit alone cuts it to
    // 64. Unlike a broken pickup it is not thrown away.
    for (int i = 0; i < 70; ++i) entries.push_back({"item" + std::to_string(i), 1});
    EXPECT_EQ(offer(pickup(entries, 5)).pickups.size(), 64u);
}

TEST_F(Rewards, ExpiryThresholdAtLowTicks) {
    spawn_monster(1);
    hit(1);
    death(1, 0);
    // Tick 10 gives threshold 0: the kill at tick 0 goes.
    EXPECT_EQ(tick_at(10).kills.size(), 1u);
}

// A kill is due on the first message at least the window's length after it,
// not one tick sooner, also when a younger kill is still pending.
TEST_F(Rewards, KillIsDueWhenItsWindowCloses) {
    struct Case {
        uint32_t death_tick;
        uint32_t probe_tick;
        std::size_t due;
    };
    // A kill is due once its tick is no later than the probe less 30. For a death at 31, a probe
    // at 60 gives 30 and the kill waits, while 61 gives 31 and it is due. The rows with a death at
    // tick 1 cover the low end, where probe 30 gives a threshold of 0.
    const Case cases[] = {{100, 129, 0}, {100, 130, 1}, {1, 30, 0}, {1, 31, 1}, {31, 60, 0}, {31, 61, 1}};
    int32_t id = 700;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.death_tick) + " probed at " + std::to_string(c.probe_tick));
        // Drops what the last case left pending; the younger kill is still open after each probe.
        tracker = RewardsTracker{};
        spawn_monster(++id);
        hit(id);
        death(id, c.death_tick);
        spawn_monster(++id);
        hit(id);
        death(id, c.death_tick + 1);  // younger: not due at the probe
        const RewardsOutput out = tick_at(c.probe_tick);
        ASSERT_EQ(out.kills.size(), c.due);
        if (c.due) {
            // id now names the younger monster, so the older and due one is id - 1.
            EXPECT_EQ(out.kills[0].mob.objectId, id - 1);
        }
        EXPECT_EQ(tracker.pending_kills.size(), 2 - c.due);
    }
}

TEST_F(Rewards, NewSessionReportsPendingKillsAndEmptiesTheTracker) {
    offer(exp_coins({0, 10, 0, 1, 100}, 1));
    spawn_monster(1);
    spawn_monster(2);
    hit(1);
    death(1, 10);
    death(2, 10);
    decode::DecodedMessage login;
    // This packet marks the new session. At tick 11 the windows of both kills are still open, so
    // it is the session and not the time that ends them.
    login.packetName = "authenticated";
    login.tick = 11;
    const RewardsOutput out = offer(login);
    // The rule for reporting still applies: object 1 was hit and is reported, object 2 was not and
    // is discarded.
    ASSERT_EQ(out.kills.size(), 1u);
    EXPECT_EQ(out.kills[0].id, "kill-0");
    EXPECT_FALSE(out.kills[0].attributed);
    EXPECT_FALSE(rewards_state(tracker).balance.has_value());
    EXPECT_TRUE(tracker.mob_identities.empty());

    // The counter continues; the spawned identity is gone.
    death(1, 20);
    ASSERT_EQ(tracker.pending_kills.size(), 1u);
    // The discarded kill had used up a number too, so the next one is kill-2. It has no credit,
    // which shows that the hit on object 1 was forgotten along with its identity.
    EXPECT_EQ(tracker.pending_kills.begin()->second.id, "kill-2");
    EXPECT_FALSE(tracker.pending_kills.begin()->second.mob.has_value());
    EXPECT_FALSE(tracker.pending_kills.begin()->second.credited);
}

// Kills are found by tick but reported in the order they were opened, also
// when the ticks of the deaths went backwards; a reward sees only the kills
// whose window holds its tick.
TEST_F(Rewards, DueKillsComeInTheOrderTheyWereOpened) {
    for (const int32_t id : {1, 2, 3, 4}) {
        spawn_monster(id);
        hit(id);
    }
    death(1, 200);
    death(2, 150);  // an older tick, opened later
    // 179 - 150 is 29, so not even the kill with the older tick is due.
    EXPECT_TRUE(tick_at(179).kills.empty());
    const RewardsOutput due = tick_at(231);  // both are due
    // Ordered by tick, the death at 150 would come first; the order of opening puts the one at 200
    // first.
    ASSERT_EQ(due.kills.size(), 2u);
    EXPECT_EQ(due.kills[0].id, "kill-0");
    EXPECT_EQ(due.kills[1].id, "kill-1");
    EXPECT_TRUE(tracker.pending_kills.empty());
    death(3, 400);
    offer(exp_coins({100, 5, 20, 2, 300}, 401));  // baseline
    offer(exp_coins({160, 5, 20, 2, 300}, 405));  // only kill-2's window holds 405
    ASSERT_EQ(tracker.pending_kills.size(), 1u);
    EXPECT_EQ(tracker.pending_kills.begin()->second.id, "kill-2");
    // 160 - 100 is the 60 experience, given to the one kill whose window is open.
    EXPECT_EQ(tracker.pending_kills.begin()->second.experience, 60);
    death(4, 420);
    // Tick 425 lies in the windows of 400 and of 420. The 10 experience goes to neither, so kill-2
    // still has its 60 when it is reported below.
    const RewardsOutput both = offer(exp_coins({170, 5, 20, 2, 300}, 425));  // two windows: ambiguous
    ASSERT_EQ(both.unmatched.size(), 1u);
    const RewardsOutput rest = tick_at(451);
    ASSERT_EQ(rest.kills.size(), 2u);
    EXPECT_EQ(rest.kills[0].id, "kill-2");
    EXPECT_EQ(rest.kills[0].experience, 60);
    EXPECT_EQ(rest.kills[1].id, "kill-3");
    EXPECT_TRUE(tracker.pending_kills.empty());
    // pending_by_tick is the lookup by tick that goes with pending_kills. Both must be emptied
    // together, or it would refer to kills that no longer exist.
    EXPECT_TRUE(tracker.pending_by_tick.empty());
}

TEST_F(Rewards, RemembersOnlyTheNewestDamagedTargets) {
    // More hits than the tracker remembers. The checks below fit a limit of 4096, which leaves the
    // ids 905 to 5000 after this loop.
    for (int32_t id = 1; id <= 5000; ++id) hit(id);
    hit(904);  // moves to the newest end, so 905 is now the oldest remembered
    EXPECT_EQ(tracker.damage_order.size(), damaged_targets_limit);
    EXPECT_EQ(tracker.damaged_targets.size(), damaged_targets_limit);
    // With 904 at the newest end, 905 has dropped out to keep the size at the limit, and 906 is
    // now at the front.
    EXPECT_EQ(tracker.damage_order.front(), 906);
    EXPECT_FALSE(tracker.damaged_targets.contains(905));
    EXPECT_TRUE(tracker.damaged_targets.contains(904));
    death(904, 1);
    // The kills are held in the order they were opened, so rbegin() is the one from the death just
    // sent.
    EXPECT_TRUE(tracker.pending_kills.rbegin()->second.credited);
    death(905, 1);
    EXPECT_FALSE(tracker.pending_kills.rbegin()->second.credited);
}

TEST_F(Rewards, DespawnForgetsTheMonster) {
    spawn_monster(3);
    decode::DecodedMessage gone;
    gone.packetName = "objectDespawn";
    gone.objectId = 3;
    // The despawn comes before the hit and the death, so the kill opens without a mob, just as for
    // an object that never spawned as a monster.
    offer(gone);
    hit(3);
    death(3, 5);
    EXPECT_FALSE(tracker.pending_kills.rbegin()->second.mob.has_value());
}

TEST(RewardsFeed, EnvelopesAndSnapshot) {
    testing::DomainFixture f;
    f.connect();
    auto guard = f.hub.state.lock();
    // Goes to the dispatcher directly, with the state lock held by the test, so no datagram has to
    // be built.
    apply_message(*guard, f.sink, exp_coins({10, 3, 0, 1, 500}, 4));
    std::vector<std::string> rewards;
    for (const std::string& text : f.api_texts()) {
        const auto envelope = nlohmann::json::parse(text);
        // api_texts() holds the envelopes of all domains, so the rewards are picked out before
        // they are compared.
        if (envelope["domain"] == "rewards")
            rewards.push_back(envelope["event"].get<std::string>() + " " + envelope["payload"].dump());
    }
    EXPECT_EQ(rewards,
              (std::vector<std::string>{
                  R"(coins {"balance":500,"gained":0,"tick":4})",
                  R"(experience {"balance":500,"experience":10,"jobExperience":0,"jobLevel":1,"level":3,"tick":4})",
              }));
    // Built from the guarded state and not read through the hub, since the test itself holds the
    // lock.
    const std::string snapshot = snapshot_json(build_snapshot(*guard));
    EXPECT_NE(snapshot.find(R"("rewards":{"balance":500,"experience":10,"level":3,"jobExperience":0,"jobLevel":1})"),
              std::string::npos);

    // Each message sends its own events only: none of the message before.
    const std::size_t sent = f.api_texts().size();
    apply_message(*guard, f.sink, rpc("Nothing", 5));
    // The same values as before gain nothing, yet the sample sends its two events again. "Nothing"
    // adds none, so exactly two are expected.
    apply_message(*guard, f.sink, exp_coins({10, 3, 0, 1, 500}, 6));
    std::vector<std::string> later;
    const std::vector<std::string> texts = f.api_texts();
    for (std::size_t i = sent; i < texts.size(); ++i) {
        const auto envelope = nlohmann::json::parse(texts[i]);
        if (envelope["domain"] == "rewards") later.push_back(envelope["event"].get<std::string>());
    }
    EXPECT_EQ(later, (std::vector<std::string>{"coins", "experience"}));
}

// Through the dispatcher, as the feed runs: a kill falls due on whatever
// message comes next, and an unnamed target RPC's payload is a sample.
TEST(RewardsFeed, DueKillsAndUnnamedSamplesOnMessagesOfAnyKind) {
    testing::DomainFixture f;
    f.connect();
    auto guard = f.hub.state.lock();
    std::size_t seen = 0;
    // Returns the reward events sent since the last call and moves seen past them, so each check
    // below covers just the messages applied in between.
    auto rewards_sent = [&] {
        std::vector<std::string> events;
        const std::vector<std::string> texts = f.api_texts();
        for (; seen < texts.size(); ++seen) {
            const auto envelope = nlohmann::json::parse(texts[seen]);
            if (envelope["domain"] == "rewards") events.push_back(envelope["event"].get<std::string>());
        }
        return events;
    };
    decode::DecodedMessage spawn = test_support::decoded().packet("objectSpawn").objectId(900).tick(90);
    spawn.fields["prefabName"] = "Monster";
    spawn.fields["displayName"] = "Slime";
    apply_message(*guard, f.sink, spawn);
    decode::DecodedMessage hit = rpc("ApplyDamage_C", 95, 900);
    hit.packetName = "observersRpc";
    hit.fields["dmg.Team"] = 0;
    hit.fields["dmg.Value"] = 10;
    apply_message(*guard, f.sink, hit);
    apply_message(*guard, f.sink, rpc("Death_C", 100, 900));
    EXPECT_TRUE(rewards_sent().empty());

    // A sync of no RPC, one tick before the window closes and at its close.
    apply_message(*guard, f.sink, test_support::decoded().packet("syncType").objectId(5).tick(129));
    EXPECT_TRUE(rewards_sent().empty());
    apply_message(*guard, f.sink, test_support::decoded().packet("syncType").objectId(5).tick(130));
    EXPECT_EQ(rewards_sent(), (std::vector<std::string>{"kill"}));

    decode::DecodedMessage unnamed = exp_coins({10, 3, 0, 1, 500}, 140);
    // Without a name the tracker can go by the payload alone: five numbers that make a valid
    // sample.
    unnamed.rpcName.reset();
    apply_message(*guard, f.sink, unnamed);
    EXPECT_EQ(rewards_sent(), (std::vector<std::string>{"coins", "experience"}));
    // The same payload under a name other than the sample's is not one.
    decode::DecodedMessage named = exp_coins({20, 3, 0, 1, 600}, 141);
    // The new values would count as a gain of 100 coins if this message were read as a sample, so
    // a wrong reading would show as events.
    named.rpcName = "Nothing";
    apply_message(*guard, f.sink, named);
    EXPECT_TRUE(rewards_sent().empty());
}

// Each event's text is the compact dump of its value, with every optional
// present or absent, drops or none, and texts that need escaping.
TEST(RewardsPayloads, TextIsTheDumpOfTheValue) {
    // The -1 asks for compact text. Characters outside ASCII are kept as they are, and invalid
    // UTF-8 is replaced where dump() would otherwise throw; the direct text writers have to match
    // both.
    const auto dump = [](const nlohmann::json& value) {
        return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    // The quote needs an escape, and the byte FF is not valid UTF-8, so this name takes the path
    // for replacement.
    const MobIdentity named{"Sl\"ime\xff", "mob-42", 12, 42};
    const MobIdentity bare{"Monster", std::nullopt, std::nullopt, 7};
    const std::vector<DropItem> drops = {{"gem", std::nullopt, 3}, {"co\nin", "loot", -1}};
    // The second kill leaves out each optional, has no drops, has a tab in its id and a tick above
    // the range of a signed 32-bit number, which would turn negative if written as one.
    const std::vector<KillRecord> kills = {
        {"kill-0", named, drops, 40, 3, 50, 100, true},
        {"kill-\t1", bare, {}, 0, 0, 0, 4'000'000'000u, false},
    };
    for (const KillRecord& kill : kills) EXPECT_EQ(kill_event_text(kill), dump(kill_event_json(kill)));
    // One reward has its numbers and no drops, the other has drops and null for each number.
    const std::vector<UnmatchedReward> unmatched = {
        {40, 3, 50, "ambiguous", "experience", {}, 9},
        {std::nullopt, std::nullopt, std::nullopt, "expired", "pickup", drops, 0},
    };
    for (const UnmatchedReward& reward : unmatched) {
        EXPECT_EQ(unmatched_event_text(reward), dump(unmatched_event_json(reward)));
    }
    // Covers a negative balance and the largest 32-bit tick.
    for (const CoinsChange& change : {CoinsChange{2'000'000'000, 0, 1}, CoinsChange{-5, 7, 4'294'967'295u}}) {
        EXPECT_EQ(coins_event_text(change), dump(coins_event_json(change)));
    }
    // The experience does not fit in 32 bits, so a narrower conversion in the text writer would
    // show.
    const ProgressSample sample{9'000'000'000, 12, 300, 77, 99, 10};
    EXPECT_EQ(progress_event_text(sample), dump(progress_event_json(sample)));
    for (const PickupRecord& pickup : {PickupRecord{"gem", std::nullopt, 5, 2}, PickupRecord{"\u00e9", "ore", 0, -3}}) {
        EXPECT_EQ(pickup_event_text(pickup), dump(pickup_event_json(pickup)));
    }
}

}  // namespace test_rewards
}  // namespace lrpm::domain
