// The world and party trackers behind the dispatcher: which envelopes a
// message sends, in which order, and what the snapshot then shows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decode/record.hpp"
#include "domain/commands.hpp"
#include "domain/dispatcher.hpp"
#include "domain_fixture.hpp"

namespace lrpm::domain {
namespace test_world_dispatch {

using testing::DomainFixture;

// Applies messages to a connected hub and checks the world and party envelopes that reach the
// sink, then the snapshot text. Each test clears the sink between steps, so a list of keys covers
// only the latest step while the hub's state carries on. Envelopes and snapshot are checked
// separately because some messages alter the state without sending any world or party envelope.
// The helper's fixed tick of 11 reappears as updatedTick.
decode::DecodedMessage message(std::string packet_name, std::optional<int32_t> object_id = std::nullopt,
                               std::optional<std::string> rpc_name = std::nullopt) {
    decode::DecodedMessage m;
    m.tick = 11;
    m.packetName = std::move(packet_name);
    m.objectId = object_id;
    m.rpcName = std::move(rpc_name);
    return m;
}

// Every test starts on a new hub that is already connected.
struct Dispatch : ::testing::Test {
    DomainFixture f;
    Dispatch() { f.connect(); }

    void apply(const decode::DecodedMessage& m) {
        // The guard holds the state lock for the whole dispatch and releases it on return, before
        // a test reads the snapshot from the same hub.
        auto guard = f.hub.state.lock();
        apply_message(*guard, guard->appHandle, m);
    }
    // The envelopes of the world and party domains, as "domain/event".
    std::vector<std::string> keys() const {
        // Sending order is kept, so comparisons check the sequence too. Envelopes of other domains
        // are dropped: an empty result means no world or party envelope, not that nothing was
        // sent.
        std::vector<std::string> found;
        for (const std::string& text : f.api_texts()) {
            const auto envelope = nlohmann::json::parse(text);
            const std::string domain = envelope["domain"];
            if (domain == "world" || domain == "party")
                found.push_back(domain + "/" + envelope["event"].get<std::string>());
        }
        return found;
    }
    nlohmann::json last(std::string_view domain, std::string_view event) const {
        // Later matches overwrite earlier ones, so the newest payload wins. Without a match the
        // result is null, and the comparison in the test fails.
        nlohmann::json found;
        for (const std::string& text : f.api_texts()) {
            auto envelope = nlohmann::json::parse(text);
            if (envelope["domain"] == domain && envelope["event"] == event) found = envelope["payload"];
        }
        return found;
    }
    nlohmann::json snapshot() { return nlohmann::json::parse(snapshot_json(read_snapshot(f.hub))); }
};

TEST_F(Dispatch, ALootSpawnSendsTheWorldViewThenTheLootEvent) {
    decode::DecodedMessage spawn = message("objectSpawn", 40);
    spawn.networkBehaviourType = "LootDrop";
    spawn.fields["DisplayName"] = "Moon Shard";
    spawn.spawnLocalX = 2.0f;
    apply(spawn);
    // The spawn is also an entity of the world tracker.
    EXPECT_EQ(keys(), (std::vector<std::string>{"world/changed", "world/entity", "world/loot"}));
    // The changed envelope goes out first and already holds the drop that the loot event then
    // announces.
    EXPECT_EQ(last("world", "changed")["loot"][0]["x"], 2.0);
    EXPECT_EQ(last("world", "loot")["kind"], "spawn");
    EXPECT_EQ(snapshot()["world"]["loot"][0]["displayName"], "Moon Shard");

    // A sync that only teaches the drop something: no world change of its own.
    f.sink->clear();
    decode::DecodedMessage sync = message("syncType", 40);
    sync.networkBehaviourType = "LootDrop";
    sync.fields["Rarity"] = 3;
    apply(sync);
    // The spawn's entity envelope is absent here: the sync brings no name, so the world tracker
    // has nothing to update and the loot alone causes both envelopes.
    EXPECT_EQ(keys(), (std::vector<std::string>{"world/changed", "world/loot"}));

    f.sink->clear();
    // A disconnect empties the loot without a world or party envelope; only the snapshot shows it.
    apply(message("disconnect"));
    EXPECT_TRUE(keys().empty());
    EXPECT_TRUE(snapshot()["world"]["loot"].empty());
}

TEST_F(Dispatch, GravestoneTowerAndInstanceEnvelopes) {
    decode::DecodedMessage grave = message("syncType", 70);
    // The prefab name marks the object as a gravestone. It gives no entity envelope, since the
    // sync has no displayName.
    grave.fields["prefabName"] = "BossGravestone";
    grave.fields["BossName"] = "Ogre King";
    apply(grave);
    EXPECT_EQ(keys(), (std::vector<std::string>{"world/changed", "world/gravestone"}));
    EXPECT_EQ(last("world", "changed")["gravestones"][0]["bossName"], "Ogre King");

    f.sink->clear();
    apply(message("targetRpc", std::nullopt, "ETEnter"));
    // Entering the tower sends its own envelope but no world/changed.
    EXPECT_EQ(keys(), (std::vector<std::string>{"world/towerRun"}));
    EXPECT_EQ(last("world", "towerRun")["source"], "ETEnter");

    f.sink->clear();
    decode::DecodedMessage status = message("targetRpc", std::nullopt, "RequestInstanceStatus_T");
    status.fields["mapName"] = "Crypt";
    apply(status);
    EXPECT_EQ(keys(), (std::vector<std::string>{"world/changed", "world/instance"}));
    EXPECT_EQ(last("world", "changed")["instance"]["mapName"], "Crypt");
    // The view sent for the instance also carries the tower run from the message before, which had
    // not sent a view itself.
    EXPECT_EQ(last("world", "changed")["towerRun"]["known"], true);
    EXPECT_EQ(last("world", "instance")["known"], true);

    const nlohmann::json world = snapshot()["world"];
    EXPECT_EQ(world["towerRun"]["source"], "ETEnter");
    EXPECT_EQ(world["instance"]["updatedTick"], 11);
    EXPECT_EQ(world["gravestones"].size(), 1u);
}

TEST_F(Dispatch, PartyChangesInvitesAndVitals) {
    decode::DecodedMessage update = message("targetRpc", std::nullopt, "UpdateParty_T");
    // The members arrive as JSON text inside one field. The first and third share id 11, to show
    // which of them a vitals update reaches.
    update.fields["membersJson"] =
        R"([{"CharacterName":"Ayla","ActorId":11,"Health":5},{"CharacterName":"Brom","ActorId":12},)"
        R"({"CharacterName":"Ayla Two","ActorId":11}])";
    update.fields["partyId"] = 4;
    apply(update);
    EXPECT_EQ(keys(), (std::vector<std::string>{"party/changed"}));
    EXPECT_EQ(last("party", "changed")["inParty"], true);
    EXPECT_EQ(last("party", "changed")["partyId"], 4);

    // Health alone: max health follows it, mana and max mana are 0; only the
    // first member with the id is patched, and nothing is sent for it.
    f.sink->clear();
    decode::DecodedMessage vitals = message("syncType", 11);
    vitals.fields["sync.currentHealth"] = 42.5;
    vitals.fields["currentMana"] = 9;  // read only once health is found
    apply(vitals);
    EXPECT_TRUE(keys().empty());
    nlohmann::json members = snapshot()["party"]["members"];
    EXPECT_EQ(members[0]["health"], 42.5);
    // Each missing maximum takes the current value: 42.5 for health and 9 for mana.
    EXPECT_EQ(members[0]["maxHealth"], 42.5);
    EXPECT_EQ(members[0]["mana"], 9.0);
    EXPECT_EQ(members[0]["maxMana"], 9.0);
    // The third member keeps the 1.0 it had from the party update, which gave it no health.
    EXPECT_EQ(members[2]["health"], 1.0);

    // Without health the message is ignored, mana included.
    decode::DecodedMessage mana_only = message("syncType", 12);
    mana_only.fields["currentMana"] = 3;
    apply(mana_only);
    // Id 99 belongs to no member, so this update has no one to patch.
    decode::DecodedMessage stranger = message("syncType", 99);
    stranger.fields["currentHealth"] = 1;
    apply(stranger);
    decode::DecodedMessage health_only = message("syncType", 12);
    health_only.fields["currentHealth"] = 7;
    apply(health_only);
    members = snapshot()["party"]["members"];
    EXPECT_EQ(members[1]["health"], 7.0);
    EXPECT_EQ(members[1]["maxHealth"], 7.0);
    // The health-only update leaves mana at 0, so the 3 from the mana-only message does not show.
    EXPECT_EQ(members[1]["mana"], 0.0);
    EXPECT_EQ(members[1]["maxMana"], 0.0);

    // An invite changes nothing and sends only itself.
    f.sink->clear();
    decode::DecodedMessage invite = message("targetRpc", std::nullopt, "ShowPartyInvite_T");
    invite.fields["inviterName"] = "Cyr";
    apply(invite);
    // No party/changed accompanies the invite, because the party itself stays as it was.
    EXPECT_EQ(keys(), (std::vector<std::string>{"party/invite"}));
    EXPECT_EQ(last("party", "invite")["inviterName"], "Cyr");
}

}  // namespace test_world_dispatch
}  // namespace lrpm::domain
