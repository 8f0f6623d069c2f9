// World tracking: the entity position table, map and channel, the entity
// table and the world view, from decoded records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "datagram_builder.hpp"
#include "decode/record.hpp"
#include "domain/actor_registry.hpp"
#include "domain/trackers/world.hpp"
#include "decoded_message.hpp"

namespace lrpm::domain {
namespace test_world {

// Feeds hand-built messages to the position table and the world tracker, and checks both what each
// call reports and what it leaves behind. A message passes through the table first and the tracker
// second, because the tracker reads the table it is handed. The fixture's registry, tracker and
// table live for one test, so later messages build on what earlier ones left unless the test
// resets them. The last test bypasses the trackers and renders a hand-filled view in two key
// orders.
decode::DecodedMessage message(std::string packet_name, std::optional<int32_t> object_id = std::nullopt) {
    return test_support::decoded().packet(std::move(packet_name)).tick(5).objectId(object_id);
}

// Sets an RPC name where message() sets a packet name; the tick is 5 in both. The object id can be
// left out, which the sender and spawn tests rely on.
decode::DecodedMessage rpc(std::string name, std::optional<int32_t> object_id = std::nullopt) {
    return test_support::decoded().rpc(std::move(name)).tick(5).objectId(object_id);
}

// A transform block: length, flags, then x as a float and y and z as
// centimetre integers.
std::vector<uint8_t> transform_block(float x, int16_t y_cm, int16_t z_cm) {
    // The segment is built first because its size has to precede it. That size counts the flags
    // byte too: 1 + 4 + 2 + 2 = 9 bytes.
    const test_support::ByteVec segment = test_support::WireWriter().u8(0x02 | 0x04 | 0x10).f32(x).i16(y_cm).i16(z_cm);
    return test_support::WireWriter().varint(static_cast<int64_t>(segment.size())).bytes(segment).take();
}

// gtest builds a new fixture for each test, so no entity, name or position leaks from one test
// into another.
struct WorldFixture : ::testing::Test {
    ActorRegistry registry = actor_registry_new();
    Tracked<WorldTracker> world;
    Tracked<EntityPositionTable> positions;

    // Records the position before the tracker runs, so a spawn that carries coordinates finds them
    // in the table already. With the two calls swapped, the event would show the position from
    // before this message.
    WorldUpdate offer(const decode::DecodedMessage& m) {
        track_entity_positions(positions, m);
        return world_on_message(world, m, registry, *positions);
    }
    // The remaining inputs are empty or default, so only the map, the channel and the entities
    // with their positions can differ between views.
    WorldState view() const { return world_snapshot(*world, *positions, {}, {}, TowerRunInfo{}, InstanceInfo{}); }
};

// ---------------------------------------------------------------------------
// Positions.

TEST_F(WorldFixture, PositionsComeFromSpawnsTransformsAndTransformRpcs) {
    decode::DecodedMessage spawn = message("objectSpawn", 7);
    spawn.spawnLocalX = 1.1f;
    spawn.spawnHeading = 0.5f;
    track_entity_positions(positions, spawn);
    ASSERT_NE(positions->find(7), nullptr);
    // 1.1f widens to 1.100000023841858, so a comparison with the double 1.1 would fail. The axis
    // the spawn lacks stays empty and does not become 0.
    EXPECT_EQ(positions->find(7)->x, static_cast<double>(1.1f));  // widened, not re-rounded
    EXPECT_EQ(positions->find(7)->y, std::nullopt);
    EXPECT_EQ(positions->find(7)->heading, 0.5);

    // A network transform needs all three axes.
    decode::DecodedMessage partial = message("syncType", 7);
    // With z missing, the x and y given here are dropped as well: x stays at the spawn's value.
    // Once z is set below, the same message is taken whole.
    partial.networkTransform.x = 9.0f;
    partial.networkTransform.y = 9.0f;
    track_entity_positions(positions, partial);
    EXPECT_EQ(positions->find(7)->x, static_cast<double>(1.1f));
    partial.networkTransform.z = 3.0f;
    track_entity_positions(positions, partial);
    EXPECT_EQ(positions->find(7)->z, 3.0);
    EXPECT_EQ(positions->find(7)->heading, 0.5);  // kept: the transform had none

    decode::DecodedMessage moved = rpc("ServerUpdateTransform", 7);
    // The centimetre integers come back as metres: 250 gives 2.5 and -100 gives -1.0, while x
    // passes through as the float it was. All three replace the 9, 9 and 3 stored before.
    moved.body = transform_block(12.5f, 250, -100);
    track_entity_positions(positions, moved);
    EXPECT_EQ(positions->find(7)->x, 12.5);
    EXPECT_EQ(positions->find(7)->y, static_cast<double>(2.5f));
    EXPECT_EQ(positions->find(7)->z, static_cast<double>(-1.0f));
}

TEST_F(WorldFixture, AnUndecodableTransformRpcCreatesNoEntryAndASpawnWithoutValuesDoes) {
    decode::DecodedMessage broken = rpc("TargetUpdateTransform", 3);
    // One byte leaves no room for coordinates, so decoding fails and the table must stay without
    // an entry for the id.
    broken.body = {0x00};
    track_entity_positions(positions, broken);
    EXPECT_EQ(positions->find(3), nullptr);

    track_entity_positions(positions, message("objectSpawn", 3));
    ASSERT_NE(positions->find(3), nullptr);
    // The entry exists with every value empty. Finding an id in the table therefore does not mean
    // its coordinates are known; each axis has to be checked.
    EXPECT_EQ(*positions->find(3), EntityPosition{});
}

// ---------------------------------------------------------------------------
// Map and channel.

TEST(WorldMapName, AcceptanceRules) {
    struct Case {
        const char* name;
        bool accepted;
        const char* stored;
    };
    // Names are trimmed first, and a blank rest is refused. "Unknown" is refused in either letter
    // case shown, but "Actor" only with its capital, and as a bare prefix: "Actorium" fails while
    // "actor's rest" passes.
    const Case cases[] = {
        {"  Lumen City \t", true, "Lumen City"},
        {"   ", false, nullptr},
        {" UNKNOWN map ", false, nullptr},
        {"Unknown", false, nullptr},
        {"Actor 12", false, nullptr},
        {"Actorium", false, nullptr},
        {"actor's rest", true, "actor's rest"},
    };
    for (const Case& c : cases) {
        // A new tracker per case starts without a map name, so an empty name afterwards proves
        // that the refused text was not stored.
        Tracked<WorldTracker> world;
        EXPECT_EQ(log_world_map_set(world, c.name), c.accepted) << c.name;
        if (c.stored) EXPECT_EQ(world->mapName, c.stored) << c.name;
        else EXPECT_EQ(world->mapName, std::nullopt) << c.name;
    }
}

TEST_F(WorldFixture, TheSameMapNameAfterTrimmingIsNoChange) {
    decode::DecodedMessage change = rpc("MapChange_C");
    change.fields["mapName"] = "Old Town";
    EXPECT_TRUE(offer(change).changed);
    // The comparison uses the trimmed text: " Old Town " becomes "Old Town", which is stored
    // already, so nothing is reported.
    change.fields["mapName"] = " Old Town ";
    EXPECT_FALSE(offer(change).changed);

    // A numeric map id is no name; a text one is.
    decode::DecodedMessage by_id = rpc("MapChange_C");
    // The number 12 is ignored here, whereas TraverseActive turns a numeric mapId into a name such
    // as "Map #4242".
    by_id.fields["mapId"] = 12;
    EXPECT_FALSE(offer(by_id).changed);
    by_id.fields["mapId"] = "dungeon_03";
    EXPECT_TRUE(offer(by_id).changed);
    EXPECT_EQ(world->mapName, "dungeon_03");
}

TEST_F(WorldFixture, CharacterRecordsCarryTheMapName) {
    struct Case {
        const char* rpc_name;
        bool names_map;
    };
    const Case cases[] = {
        {"CharacterCallback_T", true},
        {"LoadCharacter_T", true},
        {"CharacterRecordSync_T", true},
        // The inventory sync runs the character update but names no map.
        {"InventorySync_T", false},
        {"SomethingElse_T", false},
    };
    int index = 0;
    for (const Case& c : cases) {
        decode::DecodedMessage record = rpc(c.rpc_name);
        // Each record gets a name of its own. With a repeated one, "no change" could mean the same
        // map again and not a record that names no map.
        const std::string map_name = "Harbor " + std::to_string(++index);
        record.fields["mapName"] = map_name;
        const std::optional<std::string> before = world->mapName;
        EXPECT_EQ(offer(record).changed, c.names_map) << c.rpc_name;
        // A record that names no map must leave the earlier name alone: after the third case,
        // "Harbor 3" stays through the last two.
        EXPECT_EQ(world->mapName, c.names_map ? std::optional<std::string>(map_name) : before) << c.rpc_name;
    }
}

TEST_F(WorldFixture, ChannelChangeReportsEveryReadableValue) {
    decode::DecodedMessage change = rpc("ChannelChange_C");
    change.fields["channel"] = 2;
    EXPECT_TRUE(offer(change).changed);
    EXPECT_TRUE(offer(change).changed);  // the same channel again still counts
    EXPECT_EQ(world->channel, 2);

    // A fraction is not rounded or cut to 3; it counts as unreadable, like a missing field, and
    // the stored channel stays 2.
    change.fields["channel"] = 3.5;
    EXPECT_FALSE(offer(change).changed);
    change.fields.erase("channel");
    EXPECT_FALSE(offer(change).changed);
    EXPECT_EQ(world->channel, 2);
}

TEST_F(WorldFixture, TraverseActiveOnlyFromTheLocalPlayer) {
    // Makes object 40 the local player, the id the messages below are measured against.
    registry_set_local_identity(registry, true, 40, std::nullopt, true);
    // The map id is the same in every message, so only the sender's id and behaviour type decide
    // the result.
    auto traverse = [](std::optional<int32_t> object_id, std::optional<std::string> behaviour) {
        decode::DecodedMessage m = rpc("TraverseActive", object_id);
        m.networkBehaviourType = std::move(behaviour);
        m.fields["mapId"] = 4242;
        return m;
    };
    // The refused senders come first, while no map is set, so a false result cannot stem from a
    // repeated name. An object id that is not the local player's outweighs a player behaviour
    // type; a matching id does not rescue a behaviour type that is not a player's.
    EXPECT_FALSE(offer(traverse(41, "PlayerController")).changed);      // someone else
    EXPECT_FALSE(offer(traverse(40, "MonsterController")).changed);     // a monster
    EXPECT_FALSE(offer(traverse(40, "NpcController")).changed);         // not a player
    EXPECT_FALSE(offer(traverse(std::nullopt, std::nullopt)).changed);  // no proof at all
    // The local player's id is enough without a behaviour type.
    EXPECT_TRUE(offer(traverse(40, std::nullopt)).changed);
    EXPECT_EQ(world->mapName, "Map #4242");

    Tracked<WorldTracker> fresh;
    // Clears the map name set above, so the change reported next can only come from this message.
    // Without an object id, the player behaviour type alone is accepted.
    world = fresh;
    EXPECT_TRUE(offer(traverse(std::nullopt, "PlayerController")).changed);
}

// ---------------------------------------------------------------------------
// Entities.

TEST_F(WorldFixture, SpawnsNameAndClassifyEntities) {
    struct Case {
        std::optional<std::string> behaviour;
        std::optional<std::string> display_name;
        const char* kind;
        const char* shown;
        bool known_player;
    };
    // "Monster" is found inside the behaviour type whatever its letter case. A player behaviour
    // type needs a usable name as well: with the one-byte "A" the entity stays a plain "Entity",
    // shows its id as "Actor 30" and does not enter knownPlayers.
    const Case cases[] = {
        {"PlayerController", "Ayla", "Player", "Ayla", true},
        {"BossMONSTERBrain", "Ogre", "Monster", "Ogre", false},
        {"Chest", "Box of Tricks", "Entity", "Box of Tricks", false},
        {"PlayerController", "A", "Entity", "Actor 30", false},  // one byte: no name
        {std::nullopt, std::nullopt, "Entity", "Actor 30", false},
    };
    for (const Case& c : cases) {
        // Each case reuses id 30, so a name or player entry kept from the case before would change
        // the result.
        registry = actor_registry_new();
        world = Tracked<WorldTracker>{};
        decode::DecodedMessage spawn = message("objectSpawn", 30);
        spawn.networkBehaviourType = c.behaviour;
        if (c.display_name) spawn.fields["displayName"] = *c.display_name;
        const WorldUpdate update = offer(spawn);
        EXPECT_TRUE(update.changed);
        ASSERT_TRUE(update.entityEvent);
        EXPECT_EQ(update.entityEvent->json()["operation"], "upsert");
        EXPECT_EQ(update.entityEvent->json()["entity"]["kind"], c.kind);
        EXPECT_EQ(update.entityEvent->json()["entity"]["displayName"], c.shown);
        EXPECT_EQ(registry.knownPlayers.contains(30), c.known_player);
    }
}

TEST(WorldEntityName, DisplayNameThenOnlyTheFirstNameCandidate) {
    decode::DecodedMessage m;
    // "X" is too short, so the lookup moves on to the candidates. It stops at the first, which is
    // empty, and never reaches "Later".
    m.fields["displayName"] = "X";
    m.fields["nameCandidates"] = nlohmann::json::array({"", "Later"});
    EXPECT_EQ(entity_display_name(m), std::nullopt);
    m.fields["nameCandidates"] = nlohmann::json::array({"First", "Later"});
    EXPECT_EQ(entity_display_name(m), "First");
    m.fields["displayName"] = " Yo";
    // The leading space is kept, unlike in map names, which are trimmed before they are stored.
    EXPECT_EQ(entity_display_name(m), " Yo");  // untrimmed
}

TEST_F(WorldFixture, MonsterSpawnRpcNeedsAnObjectId) {
    // Entities are keyed by object id, so a spawn without one has nowhere to go and gives neither
    // a change nor an event.
    EXPECT_FALSE(offer(rpc("MonsterSpawn_C")).changed);
    EXPECT_FALSE(offer(rpc("MonsterSpawn_C")).entityEvent);
    // The entity shows the registry's name, which refuses the word "Monster".
    const WorldUpdate update = offer(rpc("MonsterSpawn_C", 88));
    ASSERT_TRUE(update.entityEvent);
    EXPECT_EQ(update.entityEvent->json()["entity"]["kind"], "Monster");
    EXPECT_EQ(update.entityEvent->json()["entity"]["displayName"], "Actor 88");

    decode::DecodedMessage named = rpc("MonsterSpawn_C", 89);
    named.fields["displayName"] = "Ogre";
    EXPECT_EQ(offer(named).entityEvent->json()["entity"]["displayName"], "Ogre");
    // A named monster must not be counted among the players.
    EXPECT_FALSE(registry.knownPlayers.contains(89));
}

TEST_F(WorldFixture, EverySyncWithANameRebuildsThePlayer) {
    decode::DecodedMessage sync = message("syncType", 12);
    sync.fields["displayName"] = "Ayla";
    // The second round sends the identical message and must still report a change and an event;
    // unlike map names, entity names are not compared with the stored one.
    for (int round = 0; round < 2; ++round) {
        const WorldUpdate update = offer(sync);
        EXPECT_TRUE(update.changed);
        ASSERT_TRUE(update.entityEvent);
    }
    // The sync has no behaviour type: a name in it is enough to make the entity a player.
    EXPECT_EQ(world->entities().at(12).kind, "Player");
    EXPECT_TRUE(registry.knownPlayers.contains(12));
    EXPECT_FALSE(offer(message("syncType", 13)).changed);  // no name: nothing
}

TEST_F(WorldFixture, DespawnRemovesTheEntityButKeepsItsPosition) {
    decode::DecodedMessage spawn = message("objectSpawn", 9);
    spawn.spawnLocalX = 4.0f;
    offer(spawn);
    const WorldUpdate removed = offer(message("objectDespawn", 9));
    EXPECT_TRUE(removed.changed);
    ASSERT_TRUE(removed.entityEvent);
    // The remove event carries the entity as it last stood, including x 4.0 from the spawn, so a
    // receiver gets the full record and not just an id.
    EXPECT_EQ(
        removed.entityEvent->json().dump(),
        R"({"entity":{"actorId":9,"displayName":"Actor 9","heading":null,"kind":"Entity","x":4.0,"y":null,"z":null},)"
        R"("operation":"remove"})");
    EXPECT_TRUE(world->entities().empty());
    // Only the entity table shrinks on a despawn; the position entry stays.
    EXPECT_NE(positions->find(9), nullptr);

    // With the entity gone, a second despawn is silent.
    const WorldUpdate again = offer(message("objectDespawn", 9));
    EXPECT_FALSE(again.changed);
    EXPECT_FALSE(again.entityEvent);
}

TEST_F(WorldFixture, TransformsMergeIntoKnownEntitiesOnly) {
    // A transform before the spawn: the entity starts there.
    decode::DecodedMessage early = message("syncType", 5);
    // The four values are x, y, z and heading. The position is recorded although no entity has
    // this id yet, hence no event.
    early.networkTransform = {1.0f, 2.0f, 3.0f, std::nullopt};
    const WorldUpdate before = offer(early);
    EXPECT_FALSE(before.entityEvent);
    EXPECT_NE(positions->find(5), nullptr);

    // A spawn that carries transform values gives one event, the merged one.
    decode::DecodedMessage spawn = message("objectSpawn", 5);
    // offer() stores 7, 8, 9 before the tracker sees the spawn, so the single event shows 7 and
    // not the earlier 1.
    spawn.networkTransform = {7.0f, 8.0f, 9.0f, 1.5f};
    const WorldUpdate spawned = offer(spawn);
    ASSERT_TRUE(spawned.entityEvent);
    EXPECT_EQ(spawned.entityEvent->json()["entity"]["x"], 7.0);
    EXPECT_EQ(spawned.entityEvent->json()["entity"]["heading"], 1.5);

    // A heading alone merges nothing; a move is an upsert without a change.
    decode::DecodedMessage turn = message("syncType", 5);
    turn.networkTransform.heading = 2.0f;
    EXPECT_FALSE(offer(turn).entityEvent);
    decode::DecodedMessage move = message("syncType", 5);
    move.networkTransform = {10.0f, 11.0f, 12.0f, std::nullopt};
    const WorldUpdate moved = offer(move);
    // A move still yields an event to pass on, but does not set changed, so a caller must look at
    // both.
    EXPECT_FALSE(moved.changed);
    ASSERT_TRUE(moved.entityEvent);
    EXPECT_EQ(moved.entityEvent->json()["entity"]["z"], 12.0);
}

TEST_F(WorldFixture, TheWorldViewShowsPositionsThatArrivedAfterTheLastUpsert) {
    offer(message("objectSpawn", 21));
    decode::DecodedMessage moved = rpc("ObserversUpdateClientAuthoritativeTransform", 21);
    // This RPC feeds the position table only; the tracker's own copy of the entity gets no
    // coordinates from it.
    moved.body = transform_block(3.0f, 100, 200);
    offer(moved);
    EXPECT_EQ(world->entities().at(21).x, std::nullopt);  // the stored entity was not updated
    const WorldState view = this->view();
    ASSERT_EQ(view.entities.size(), 1u);
    // The view takes coordinates from the table: x is 3.0 as sent, and z is 200 cm, or 2.0.
    // Reading world->entities() directly would miss them.
    EXPECT_EQ(view.entities[0].x, 3.0);
    EXPECT_EQ(view.entities[0].z, 2.0);
}

TEST(WorldStateJson, DeclaredOrderForTheSnapshotByteOrderForEvents) {
    WorldState view;
    view.mapName = "Old Town";
    view.entities.push_back(
        EntityInfo{3, "Ayla", "Player", static_cast<double>(1.1f), 2.0, std::nullopt, std::nullopt});
    // ordered_json keeps the order in which the fields are written, so reordering them in the
    // renderer changes this text.
    EXPECT_EQ(world_state_json<nlohmann::ordered_json>(view).dump(),
              R"({"mapName":"Old Town","channel":null,"entities":[{"actorId":3,"displayName":"Ayla","kind":"Player",)"
              R"("x":1.100000023841858,"y":2.0,"z":null,"heading":null}],"loot":[],)"
              R"("towerRun":{"known":false,"inTower":false,"floor":null,"towerName":null,"instanceId":null,)"
              R"("instancedMapId":null,"source":null,"updatedTick":null},"gravestones":[],)"
              R"("instance":{"known":false,"mapName":null,"instanceId":null,"playerCount":null,"maxPlayers":null,)"
              R"("status":null,"updatedTick":null}})");
    // The same template with plain json sorts keys by byte. "instanceId" precedes "instancedMapId"
    // because the capital I (0x49) sorts before d (0x64).
    EXPECT_EQ(world_state_json<nlohmann::json>(view).dump(),
              R"({"channel":null,"entities":[{"actorId":3,"displayName":"Ayla","heading":null,"kind":"Player",)"
              R"("x":1.100000023841858,"y":2.0,"z":null}],"gravestones":[],)"
              R"("instance":{"instanceId":null,"known":false,"mapName":null,"maxPlayers":null,"playerCount":null,)"
              R"("status":null,"updatedTick":null},"loot":[],"mapName":"Old Town",)"
              R"("towerRun":{"floor":null,"inTower":false,"instanceId":null,"instancedMapId":null,"known":false,)"
              R"("source":null,"towerName":null,"updatedTick":null}})");
}

}  // namespace test_world
}  // namespace lrpm::domain
