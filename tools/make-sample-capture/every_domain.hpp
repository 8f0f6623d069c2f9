/*
 * Builds a fixed script of thirty datagrams and hands them out in order to a caller that walks
 * through the fight. after() asks placed_after() whether the next step is due and has step() build
 * it: arguments are written field by field, wrapped as an RPC, a spawn or a despawn, and framed by
 * inbound() or outbound(). Two counters tie the calls together, next_ for the place in the script
 * and sequence_ for the packet numbers. Both only move forward, so one object serves one capture
 * and the indexes passed in should rise. Later steps reuse names and ids from earlier ones, so
 * their order matters.
 */
#pragma once
// The rest of a session around the busy fight, so that the sample capture
// holds traffic for every domain the feed sends: the character's own record,
// chat of every kind, a party and a guild, a trade, the market, a kill of
// the local player with its experience, coins and loot, a boss's
// gravestone, a tower run, an instance, a map change, cooldowns, statuses and
// summons. Each step is one datagram of the sample schema's own RPCs
// (data/rpc-map.json), sent to or by the local player, and the steps are
// spread evenly over the fight.
#include <array>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "datagram_builder.hpp"
#include "fight_script.hpp"

namespace lrpm::sample_capture {

namespace wire = lrpm::test_support;
namespace fight = lrpm::test_support::fight;

class EveryDomain {
public:
    // The first step follows the authentication, before anything is
    // spawned (a map change later would forget what the spawns told); the
    // others are spread over the `fight_datagrams` datagrams of fight after
    // the `opening_datagrams` of the opening.
    EveryDomain(std::size_t opening_datagrams, std::size_t fight_datagrams)
        : opening_(opening_datagrams), fight_(fight_datagrams) {}

    // The steps that belong after the fight's datagram `index`.
    std::vector<fight::Datagram> after(std::size_t index, uint32_t tick) {
        // A loop, because several steps can be due at one index: with a fight of 10 datagrams,
        // steps 3, 4 and 5 all fall at opening_ + 1. It also catches up when the caller skips
        // indexes. The result is empty when nothing is due, and all datagrams of one call carry
        // the same tick.
        std::vector<fight::Datagram> out;
        while (next_ < kSteps && placed_after(next_) <= index) out.push_back(step(next_++, tick));
        return out;
    }

private:
    // The local player of the fight (fight_script.hpp) and its components.
    static constexpr int32_t kMe = 101;
    // A component index decides which of the hash enums below applies, since the same number means
    // different RPCs on different components: hash 0 is kFullHeal on kController but kCastBegin on
    // kSkills. The compiler accepts any pairing, so it has to be kept right by hand.
    static constexpr uint8_t kController = 0, kSkills = 4, kStatus = 5, kSummoning = 6, kSave = 7;
    // An index on the monster's object, not on the local player's, so it goes with kQuarry and
    // never with kMe.
    static constexpr uint8_t kMonsterHealth = 3;
    static constexpr int32_t kMonsterPrefab = 5, kLootPrefab = 0, kGravestonePrefab = 3;
    // Distinct, because the hits and the despawn in steps 9 to 11 find their object by these ids
    // alone.
    static constexpr int32_t kQuarry = 40001, kLoot = 40002, kGravestone = 40003;
    // Must equal the number of cases in step(), the default included. A larger value would repeat
    // the default step, a smaller one would cut off the end of the script, and both change the
    // spacing in placed_after().
    static constexpr std::size_t kSteps = 30;

    // RPC hashes of PlayerController, PlayerSave, SkillsComponent,
    // StatusComponent, SummoningComponent and HealthComponent.
    enum : uint32_t {
        kFullHeal = 0,
        kShowPartyInvite = 8,
        kSendTradeRequest = 10,
        kBeginTrade = 11,
        kUpdateTrade = 12,
        kCompleteTrade = 13,
        kUpdateGuild = 16,
        kGuildInvite = 17,
        kSystemMessage = 20,
        kChatRoomMessage = 21,
        kReceiveChat = 22,
        kAnnouncement = 23,
        kBroadcastChat = 24,
        kSpawnStall = 25,
        kLoadStalls = 27,
        kDespawnStall = 28,
        kCollectResult = 30,
        kVendorSearch = 31,
        kVendorPage = 32,
        kVendingOverview = 33,
        kStallStatus = 34,
        kStallListings = 35,
        kInstanceStatus = 36,
        kTowerEnter = 44,
        kTowerUpdateRun = 45,
        kTowerAdvanceFloor = 46,
        kTowerLeave = 47,
        kUpdateParty = 50,
        kMapChange = 50,  // an observers RPC; UpdateParty_T is the target RPC of that hash
        kChannelChange = 51,
    };
    // From here on the enums restart their numbering per component: this one goes with kSave, then
    // follow kSkills, kStatus, kSummoning and kMonsterHealth.
    enum : uint32_t { kLoadCharacter = 2, kPickupItems = 6, kExpCoinsChanged = 43 };
    enum : uint32_t { kCastBegin = 0, kReduceCooldown = 7 };
    enum : uint32_t { kApplyEffect = 3, kRemoveEffect = 4 };
    enum : uint32_t { kCloneEffect = 0, kSwap = 1, kApplyRecall = 2, kCalibrateSummons = 3 };
    enum : uint32_t { kApplyDamage = 0, kDeath = 2 };

    // Fits only RPCs whose arguments are strings and nothing else. Values are written back to back
    // in the order given, with no count in front, so that order has to be the RPC's parameter
    // order.
    static wire::ByteVec texts(std::initializer_list<std::string_view> values) {
        wire::WireWriter w;
        for (std::string_view value : values) w.packed_string(value);
        return w.take();
    }
    // A target RPC on the local player's object. The choice between this and seen_on_me() is part
    // of the message's identity: hash 50 sent from here is kUpdateParty, while from there it is
    // kMapChange.
    static wire::ByteVec to_me(uint8_t component, uint32_t hash, const wire::ByteVec& args) {
        return wire::msg::target_rpc(kMe, component, hash, args, true);
    }
    static wire::ByteVec seen_on_me(uint8_t component, uint32_t hash, const wire::ByteVec& args) {
        return wire::msg::observers_rpc(kMe, component, hash, args, true);
    }
    // The numbers are new totals, not gains, so each call has to continue from the one before:
    // steps 1, 9 and 12 send 125000, 125900 and 126400 experience. The writer is passed without
    // take() and relies on its conversion to ByteVec.
    static wire::ByteVec exp_coins(int32_t exp, int32_t level, int32_t job_exp, int32_t job_level, int64_t coins) {
        return to_me(kSave, kExpCoinsChanged,
                     wire::WireWriter().varint(exp).varint(level).varint(job_exp).varint(job_level).varint(coins));
    }
    // Serves both the hit and the death message, which take the same argument layout. Fields are
    // positional, so none can be dropped or moved. The first vector repeats the position that
    // spawn() gives its objects; change the two together.
    static wire::ByteVec damage(int32_t attacker, int32_t value) {
        return wire::WireWriter()
            .varint(0)  // Team: a player's hit
            .varint(value)
            .varint(0)
            .varint(1)
            .varint(1)
            .packed_string("cleave")
            .varint(attacker)
            .u8(0)
            .u8(0)
            .varint(0)
            .varint(1)
            .varint(2)
            .vector3(90, 0, 40)
            .vector3(100, 0, 46)
            .take();
    }
    // Puts every object at one position and gives it a single sync entry on a single component.
    // The caller encodes that entry, because its fields differ between a monster, loot and a
    // gravestone.
    static wire::ByteVec spawn(int32_t object_id, int32_t prefab, uint8_t component, const wire::ByteVec& sync) {
        wire::SpawnSpec layout;
        layout.objectId = object_id;
        layout.prefabId = prefab;
        layout.position = std::array<float, 3>{90.0f, 0.0f, 40.0f};
        layout.syncBlock = wire::spawn_sync_group(component, {sync});
        return wire::msg::object_spawn(layout);
    }

    // All messages given share one datagram, one tick and one sequence number, and stay in the
    // order of the list. The trailing false marks the datagram as not sent by the local player.
    fight::Datagram inbound(uint32_t tick, const std::vector<wire::ByteVec>& messages) {
        return {wire::litenet_channeled(sequence_++, 1, wire::fishnet_payload(tick, messages)), false};
    }
    // Draws from the same sequence_ as inbound(), so numbers run on across both directions. Each
    // step builds exactly one datagram, so step 20, the only outbound one, gets number 21.
    fight::Datagram outbound(uint32_t tick, const std::vector<wire::ByteVec>& messages) {
        return {wire::litenet_channeled(sequence_++, 1, wire::fishnet_payload(tick, messages)), true};
    }

    // Has a side effect: building a datagram uses up a sequence number, so a step must be built
    // once and in script order. after() guarantees this by passing next_++.
    fight::Datagram step(std::size_t index, uint32_t tick) {
        switch (index) {
            case 0:  // the character's record, and a first look at its progress
                return inbound(tick, {to_me(kSave, kLoadCharacter,
                                            wire::WireWriter()
                                                .packed_string("Aerinwen")
                                                .varint(8)
                                                .varint(56)
                                                .packed_string("Ashen Wastes")),
                                      seen_on_me(kController, kMapChange, texts({"Ashen Wastes"})),
                                      seen_on_me(kController, kChannelChange, wire::WireWriter().varint(2).take())});
            // The baseline for what follows. Level 56 repeats the level in the character record of
            // step 0, and the totals are what steps 9 and 12 add to.
            case 1: return inbound(tick, {exp_coins(125000, 56, 3400, 21, 48210)});
            case 2: return inbound(tick, {to_me(kController, kReceiveChat, texts({"world", "Kestrel", "well met"}))});
            case 3: return inbound(tick, {to_me(kController, kShowPartyInvite, texts({"Kestrel", "p-12", "7"}))});
            // Accepts the invitation of step 3: party 7 and Kestrel appear in both. ActorId 101 is
            // kMe written out inside the text, so it has to follow if that constant changes. The
            // two raw literals are joined with nothing between them, which is why the first ends
            // in a comma.
            case 4:
                return inbound(
                    tick,
                    {to_me(
                        kController, kUpdateParty,
                        wire::WireWriter()
                            .u8(0)
                            .packed_string(
                                R"({"PartyId":7,"Members":[{"CharacterName":"Aerinwen","ActorId":101,"IsSelf":true},)"
                                R"({"CharacterName":"Kestrel","ActorId":111,"Health":1500,"MaxHealth":2200,"IsLeader":true}]})")
                            .take())});
            case 5:
                return inbound(
                    tick, {to_me(kController, kChatRoomMessage, texts({"party", "Kestrel", "pull at the bridge"}))});
            case 6: return inbound(tick, {to_me(kController, kGuildInvite, texts({"Wardens", "Kestrel"}))});
            // The guild name repeats the invitation of step 6, and the member list now includes
            // the local character under the name from step 0.
            case 7:
                return inbound(
                    tick,
                    {to_me(
                        kController, kUpdateGuild,
                        wire::WireWriter()
                            .u8(0)
                            .varint(12)
                            .packed_string("Wardens")
                            .packed_string(
                                R"([{"Name":"Kestrel","Rank":"Officer","Online":true},{"Name":"Aerinwen","Rank":"Member","Online":true}])")
                            .take())});
            case 8:
                return inbound(tick, {seen_on_me(kController, kBroadcastChat, texts({"Maelis", "selling arrows"}))});
            // The order inside the datagram tells the story: the object must exist before it is
            // hit, and the hit and death come before the reward. Against step 1 the totals rise by
            // 900 experience, 60 job experience and 120 coins. The spawn passes kController merely
            // as component index 0 of the monster.
            case 9:  // a monster of the local player's own, hit and killed, and what it earned
                return inbound(
                    tick,
                    {spawn(
                         kQuarry, kMonsterPrefab, kController,
                         wire::sync_entry(
                             0, wire::WireWriter().varint(17).packed_string("Bog Lurker").varint(40).varint(1).take())),
                     wire::msg::observers_rpc(kQuarry, kMonsterHealth, kApplyDamage, damage(kMe, 640), true),
                     wire::msg::observers_rpc(kQuarry, kMonsterHealth, kDeath, damage(kMe, 640), true),
                     exp_coins(125900, 56, 3460, 21, 48330),
                     to_me(kSave, kPickupItems,
                           wire::WireWriter().varint(1).varint(0).packed_string("lurker_hide").varint(2).take())});
            case 10:  // loot on the ground, and a boss's gravestone
                return inbound(
                    tick, {spawn(kLoot, kLootPrefab, 0,
                                 wire::sync_entry(0, wire::WireWriter().packed_string("iron_ore").varint(3).take())),
                           spawn(kGravestone, kGravestonePrefab, 0,
                                 wire::sync_entry(
                                     0, wire::WireWriter().packed_string("Grave Knight").varint(1718000600).take()))});
            // Only the loot disappears; the gravestone gets no despawn in any later step.
            case 11: return inbound(tick, {wire::msg::object_despawn(kLoot)});
            // Totals rise by 500 and 30 over step 9 while coins stay at 48330, and no death
            // message stands between the two.
            case 12:  // experience that no kill earned
                return inbound(tick, {exp_coins(126400, 56, 3490, 21, 48330)});
            case 13: return inbound(tick, {to_me(kController, kSendTradeRequest, texts({"Kestrel", "p-12"}))});
            case 14: return inbound(tick, {to_me(kController, kBeginTrade, texts({"Kestrel"}))});
            // Offers the same item and count as the loot of step 10, three iron_ore. It has to
            // stay between the begin in step 14 and the completion in step 16, which carries no
            // arguments and so names no partner or items itself.
            case 15:
                return inbound(
                    tick, {to_me(kController, kUpdateTrade,
                                 texts({R"({"PartnerName":"Kestrel","Items":[{"ItemId":"iron_ore","Count":3}]})"}))});
            case 16: return inbound(tick, {to_me(kController, kCompleteTrade, {})});
            case 17:
                return inbound(tick, {to_me(kController, kAnnouncement, texts({"The market closes at midnight."}))});
            case 18:
                return inbound(
                    tick,
                    {seen_on_me(
                        kController, kSpawnStall,
                        texts(
                            {R"({"ShopName":"Kestrel's Wares","CharacterName":"Kestrel","MapId":"town","AccountId":"acc-9"})"}))});
            // Lists the stall of step 18 again next to a new one, so a reader meets acc-9 twice.
            // The second entry names its owner under CharacterDisplayName instead of
            // CharacterName, which exercises both spellings.
            case 19:
                return inbound(
                    tick,
                    {to_me(
                        kController, kLoadStalls,
                        texts(
                            {R"([{"ShopName":"Kestrel's Wares","CharacterName":"Kestrel","MapId":"town","AccountId":"acc-9"},)"
                             R"({"ShopName":"Bread and Ale","CharacterDisplayName":"Maelis","MapId":"town","AccountId":"acc-2"}])"}))});
            // The request that the page in step 21 answers. The second argument is a null string,
            // which is written differently from an empty one.
            case 20:
                return outbound(tick,
                                {wire::msg::server_rpc(
                                    kMe, kController, kVendorSearch,
                                    wire::WireWriter().packed_string("arrow").null_string().varint(20).take(), true)});
            case 21:
                return inbound(
                    tick,
                    {to_me(
                        kController, kVendorPage,
                        texts(
                            {R"({"Success":true,"Message":"ok","NextCursor":"c2","HasMore":true,"Listings":[)"
                             R"({"ListingId":"l1","SellerDisplayName":"Maelis","ItemDisplayName":"Arrow","UnitPrice":12,"AvailableQuantity":200}]})"}))});
            case 22:
                return inbound(
                    tick,
                    {to_me(
                        kController, kStallListings,
                        texts(
                            {R"({"Listings":[{"ListingId":"l7","SellerDisplayName":"Kestrel","ItemDisplayName":"Iron Ore","UnitPrice":40,"AvailableQuantity":12}]})"}))});
            // The overview with 1500 pending coins comes before the result that reports 1500
            // collected. No new coin total follows, so the last one sent stays 48330.
            case 23:
                return inbound(tick,
                               {to_me(kController, kVendingOverview, texts({R"({"PendingCoins":1500})"})),
                                to_me(kController, kStallStatus, wire::WireWriter().u8(1).varint(3).varint(10).take()),
                                to_me(kController, kCollectResult,
                                      wire::WireWriter().u8(1).packed_string("Collected 1500 coins").take())});
            // Names the stall by account id alone, so this text must match the AccountId in steps
            // 18 and 19. The stall of acc-2 remains.
            case 24: return inbound(tick, {seen_on_me(kController, kDespawnStall, texts({"acc-9"}))});
            // The reduction refers to the cast just before it by skill id, so both must say
            // fireball. It takes 2.5 off a cooldown of 8. The haste applied here is removed by
            // name in the next step, not by running out.
            case 25:  // a cooldown, a status that comes and goes, a full heal
                return inbound(
                    tick,
                    {seen_on_me(kSkills, kCastBegin,
                                wire::skill_cast({.skillId = "fireball",
                                                  .level = 3,
                                                  .currentCooldown = 8,
                                                  .cooldown = 8,
                                                  .cost = 5,
                                                  .castTime = 1.5f})),
                     to_me(kSkills, kReduceCooldown, wire::WireWriter().packed_string("fireball").f32(2.5f).take()),
                     to_me(kStatus, kApplyEffect, wire::WireWriter().packed_string("haste").f32(12.0f).take()),
                     seen_on_me(kController, kFullHeal, {})});
            case 26:
                return inbound(
                    tick, {to_me(kStatus, kRemoveEffect, texts({"haste"})),
                           seen_on_me(kSummoning, kCloneEffect, texts({"shadow_clone"})),
                           to_me(kSummoning, kSwap, wire::WireWriter().varint(40010).take()),
                           to_me(kSummoning, kApplyRecall, {}),
                           to_me(kSummoning, kCalibrateSummons, wire::WireWriter().varint(1).varint(40010).take())});
            // Floor 1 here, floor 2 in step 28 and the exit in step 29 form one run, so these
            // steps must stay in this order.
            case 27:  // a tower run
                return inbound(tick, {to_me(kController, kTowerEnter, {}),
                                      to_me(kController, kTowerUpdateRun, wire::WireWriter().varint(1).take())});
            case 28:
                return inbound(tick, {to_me(kController, kTowerAdvanceFloor, wire::WireWriter().varint(2).u8(0).take()),
                                      to_me(kController, kSystemMessage, texts({"Floor 2 reached", "system"}))});
            // Reached only for step 29, because after() stops at kSteps. A new step needs its own
            // case above this one and a higher kSteps.
            default:  // out of the tower, into an instance
                return inbound(tick, {to_me(kController, kTowerLeave, {}), to_me(kController, kInstanceStatus,
                                                                                 wire::WireWriter()
                                                                                     .u8(0)  // present
                                                                                     .varint(3)
                                                                                     .packed_string("Sunken Crypt")
                                                                                     .varint(4)
                                                                                     .varint(5)
                                                                                     .packed_string("open")
                                                                                     .take())});
        }
    }

    // Multiplies before dividing to keep the spacing even: with a fight of 100, step 7 lands at 7
    // * 100 / 30 = 23, where 7 * (100 / 30) would give 21. Step 29 lands at 96, so the script ends
    // before the fight does. Results never fall as the step rises, which the loop in after()
    // needs.
    std::size_t placed_after(std::size_t step) const { return step == 0 ? 0 : opening_ + step * fight_ / kSteps; }

    std::size_t opening_;
    std::size_t fight_;
    // The step to hand out next, and also the count of those already handed out.
    std::size_t next_ = 0;
    uint16_t sequence_ = 1;
};

}  // namespace lrpm::sample_capture
