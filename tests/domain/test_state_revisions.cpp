// Revisions that tell the snapshot when to render a key again: they move on
// every real change, whoever writes, and stay put when a message changes
// nothing.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "decode/record.hpp"
#include "domain/actor_registry.hpp"
#include "domain/trackers/chat.hpp"
#include "domain/game_state.hpp"
#include "domain/trackers/guild.hpp"
#include "domain/known_actors.hpp"
#include "domain/trackers/market.hpp"
#include "domain/trackers/trade.hpp"
#include "decoded_message.hpp"

namespace lrpm::domain {
namespace test_state_revisions {

// The default tick is the same for all messages, so a repeated message is identical to the first
// one unless a test passes another tick.
decode::DecodedMessage rpc(std::string name, decode::FieldMap fields = {}, uint32_t tick = 7) {
    return test_support::decoded().rpc(std::move(name)).tick(tick).fields(std::move(fields));
}

// A registry with a local player (object 1, owner 3) and a named player (2).
ActorRegistry populated() {
    // The cases below rely on these values: owner 3 for object 1, and the name Bramble, class 2
    // and level 10 for object 2. Changing one here turns a "same again" case into a real change.
    ActorRegistry r = actor_registry_new();
    registry_set_local_identity(r, true, 1, "Aria", true);
    set_object_owner(r, 1, 3);
    registry_upsert_player(r, 2, "Bramble", true);
    registry_update_player(r, 2, 2, 10, false);
    return r;
}

// Each case makes one write to a freshly populated registry, so the cases do not depend on their
// order. Repeating a stored value must leave the revision alone, while a new value must move it,
// whether it comes through a function or straight into a field.
TEST(RegistryRevision, MovesOnEveryRealChangeAndOnlyThen) {
    struct Case {
        const char* what;
        std::function<void(ActorRegistry&)> write;
        bool moves;
    };
    const Case cases[] = {
        {"a new owner", [](ActorRegistry& r) { set_object_owner(r, 4, 3); }, true},
        {"the same owner again", [](ActorRegistry& r) { set_object_owner(r, 1, 3); }, false},
        {"a new name", [](ActorRegistry& r) { registry_upsert_player(r, 2, "Brambleton", true); }, true},
        {"the same name again", [](ActorRegistry& r) { registry_upsert_player(r, 2, "Bramble", true); }, false},
        {"a new level", [](ActorRegistry& r) { registry_update_player(r, 2, std::nullopt, 11, false); }, true},
        {"the same class again", [](ActorRegistry& r) { registry_update_player(r, 2, 2, 10, false); }, false},
        {"a confirmed local class", [](ActorRegistry& r) { registry_set_local_class(r, "Mage", true, 3, true); }, true},
        {"the same local identity", [](ActorRegistry& r) { registry_set_local_identity(r, true, 1, "Aria", false); },
         false},
        {"a scene change", [](ActorRegistry& r) { registry_reset_scene(r); }, true},
        {"forgetting an object that is not local", [](ActorRegistry& r) { forget_local_object(r, 99); }, false},
        {"seeing an actor already known", [](ActorRegistry& r) { mark_actor_seen(r, 2); }, false},
        {"a despawn of an object without owner",
         [](ActorRegistry& r) {
             // Object 50 was never given an owner or a name, so its despawn has nothing to remove
             // and must not count as a change.
             decode::DecodedMessage m;
             m.packetName = "objectDespawn";
             m.objectId = 50;
             registry_on_message(r, m);
         },
         false},
        // Direct writes to a field move it too: no writer can forget to.
        {"a field written directly", [](ActorRegistry& r) { r.rememberedNames.assign(60, "Cedric"); }, true},
        {"stored players loaded",
         [](ActorRegistry& r) {
             // Loading brings in Cedric, whom the populated registry does not know, so this is a
             // real change.
             known_actors_from_settings(r, {core::CachedActor{5, "Cedric", "Knight", 2}});
         },
         true},
    };
    for (const Case& c : cases) {
        ActorRegistry registry = populated();
        // Read after populated(), whose own writes move the revision as well.
        const uint64_t before = registry.revision();
        c.write(registry);
        // Only the difference matters. One write may touch several tables, so the size of the step
        // is left open.
        EXPECT_EQ(registry.revision() != before, c.moves) << c.what;
    }
}

// The revision of the known actors has to follow a write to one of the registry's tables. If it
// stayed put, a reader that compares revisions would keep showing the old text.
TEST(RegistryRevision, TheKnownActorsKeyFollowsTheRegistry) {
    GameState state;
    state.registry = populated();
    const uint64_t before = known_actors_revision(state);
    const std::string text = known_actors_snapshot_text(state);
    state.registry.classByName.assign("cedric", ActorClass{"Knight", 2, std::nullopt, true});
    EXPECT_NE(known_actors_revision(state), before);
    // Confirms that the write shows in the rendered text, so the moved revision stands for a
    // visible difference.
    EXPECT_NE(known_actors_snapshot_text(state), text);
}

// The same rule for chat, guild, trade and market. Each tracker has its own revision, so a case
// names both the one to watch and the message to offer. What counts as "the same" is decided by
// the messages applied before the baseline is read.
TEST(TrackedRevision, HandledMessagesThatChangeNothingLeaveTheRevision) {
    struct Case {
        const char* what;
        std::function<uint64_t(GameState&)> revision;
        std::function<void(GameState&)> offer;
        bool moves;
    };
    const auto chat = [](GameState& s) { return s.chat.revision(); };
    const auto guild = [](GameState& s) { return s.guild.revision(); };
    const auto trade = [](GameState& s) { return s.trade.revision(); };
    const auto market = [](GameState& s) { return s.market.revision(); };
    const Case cases[] = {
        {"a chat line", chat,
         [](GameState& s) {
             chat_on_message(s.chat, rpc("ReceiveChat", {{"msg", "hello"}}));
         },
         true},
        {"a blank chat line", chat,
         [](GameState& s) {
             // Text made of blanks adds no chat line, so there is nothing new to render.
             chat_on_message(s.chat, rpc("ReceiveChat", {{"msg", "  "}}));
         },
         false},
        {"a guild update", guild,
         [](GameState& s) {
             // The name equals the one already stored; only the tick differs, 8 instead of 7. That
             // alone makes it a new update, while the next case repeats tick 7 and changes
             // nothing.
             guild_on_message(s.guild, rpc("UpdateGuild_T", {{"name", "Owls"}}, 8));
         },
         true},
        {"the same guild update", guild,
         [](GameState& s) {
             guild_on_message(s.guild, rpc("UpdateGuild_T", {{"name", "Owls"}}));
         },
         false},
        {"another trade phase", trade, [](GameState& s) { trade_on_message(s.trade, rpc("CompleteTrade_T")); }, true},
        {"the same trade request", trade,
         [](GameState& s) {
             trade_on_message(s.trade, rpc("SendTradeRequest_T", {{"name", "Bo"}}));
         },
         false},
        {"a new stall", market,
         [](GameState& s) {
             // The shop name differs from "Old", so this adds a second stall. The case after it
             // sends the stored stall again unchanged.
             market_on_message(s.market, rpc("SpawnVendingStall_T", {{"dataJson", R"({"ShopName":"New"})"}}));
         },
         true},
        {"the same stall again", market,
         [](GameState& s) {
             market_on_message(s.market, rpc("SpawnVendingStall_T", {{"dataJson", R"({"ShopName":"Old"})"}}));
         },
         false},
        {"the same search query", market,
         [](GameState& s) {
             market_on_message(s.market, rpc("RequestVendorItemList_S", {{"query", "sword"}}));
         },
         false},
        {"a collect result", market,
         [](GameState& s) {
             // Handled by the tracker, yet a bare success flag changes nothing it stores.
             market_on_message(s.market, rpc("VendingCollectResult_T", {{"success", true}}));
         },
         false},
    };
    for (const Case& c : cases) {
        GameState state;
        // Gives each tracker something to compare with. Without these messages the "same again"
        // cases would be first writes and would move the revision.
        chat_on_message(state.chat, rpc("ReceiveChat", {{"msg", "first"}}));
        guild_on_message(state.guild, rpc("UpdateGuild_T", {{"name", "Owls"}}));
        trade_on_message(state.trade, rpc("SendTradeRequest_T", {{"name", "Bo"}}));
        market_on_message(state.market, rpc("SpawnVendingStall_T", {{"dataJson", R"({"ShopName":"Old"})"}}));
        market_on_message(state.market, rpc("RequestVendorItemList_S", {{"query", "sword"}}));
        // Taken after the preparation, so that only the offered message can make a difference.
        const uint64_t before = c.revision(state);
        c.offer(state);
        EXPECT_EQ(c.revision(state) != before, c.moves) << c.what;
    }
}

}  // namespace test_state_revisions
}  // namespace lrpm::domain
