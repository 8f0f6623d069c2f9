// Ground loot: drops from spawns, syncs and despawns of "LootDrop" objects.
#include <gtest/gtest.h>

#include <string>

#include "decode/record.hpp"
#include "domain/trackers/loot.hpp"
#include "domain/trackers/world.hpp"
#include "decoded_message.hpp"

namespace lrpm::domain {
namespace test_loot {

// Builds a message that counts as loot by its behaviour type. Tests that need another way of
// recognition reset or replace that type.
decode::DecodedMessage loot_message(std::string packet_name, std::optional<int32_t> object_id, uint32_t tick = 10) {
    decode::DecodedMessage m = test_support::decoded().packet(std::move(packet_name)).tick(tick).objectId(object_id);
    m.networkBehaviourType = "LootDrop";
    return m;
}

struct LootFixture : ::testing::Test {
    Tracked<LootTable> loot;
    Tracked<EntityPositionTable> positions;

    std::vector<LootEvent> offer(const decode::DecodedMessage& m) {
        // The position table sees the message first, because the loot step reads the drop's
        // position from it. In the other order a spawn would be looked up before its own position
        // was stored.
        track_entity_positions(positions, m);
        return loot_on_record(loot, m, *positions);
    }
};

TEST_F(LootFixture, SpawnTakesFieldsAndThePositionTablesPosition) {
    decode::DecodedMessage spawn = loot_message("objectSpawn", 50);
    // With the behaviour type gone, the prefab name is what identifies this spawn as loot.
    spawn.networkBehaviourType.reset();
    spawn.fields["prefabName"] = "LootDrop";
    spawn.fields["DisplayName"] = "Moon Shard";
    spawn.fields["Rarity"] = 2;
    // The three coordinates are exact in binary, so the text compared below shows them without
    // rounding digits.
    spawn.spawnLocalX = 1.5f;
    spawn.spawnLocalY = 2.0f;
    spawn.spawnLocalZ = -3.0f;
    const std::vector<LootEvent> events = offer(spawn);
    ASSERT_EQ(events.size(), 1u);
    // Fixes the whole text: sorted keys, null for what the spawn did not give, and the display
    // name repeated as itemId because no id was supplied.
    EXPECT_EQ(loot_event_json(events[0]).dump(),
              R"({"drop":{"count":null,"displayName":"Moon Shard","expireAt":null,"itemId":"Moon Shard",)"
              R"("lootType":null,"objectId":50,"partyId":null,"playerId":null,"rarity":2,"spriteId":null,"tick":10,)"
              R"("x":1.5,"y":2.0,"z":-3.0},"kind":"spawn","tick":10})");
    EXPECT_EQ(loot->size(), 1u);
}

TEST(LootDropFields, NameFallbacksOnlyFillAnUnnamedDrop) {
    struct Case {
        std::optional<std::string> display_name_upper;  // "DisplayName"
        std::optional<std::string> dto;
        std::optional<std::string> display_name_lower;  // "displayName"
        std::optional<std::string> expected;
    };
    // The order of preference is DisplayName, then Dto, then displayName. X beats Z in the second
    // case and Z beats Y in the third; with none of them given the drop stays unnamed.
    const Case cases[] = {
        {std::nullopt, std::nullopt, "Y", "Y"},
        {"X", "Z", std::nullopt, "X"},
        {std::nullopt, "Z", "Y", "Z"},
        {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        decode::DecodedMessage m;
        if (c.display_name_upper) m.fields["DisplayName"] = *c.display_name_upper;
        if (c.dto) m.fields["Dto"] = *c.dto;
        if (c.display_name_lower) m.fields["displayName"] = *c.display_name_lower;
        LootDropInfo drop;
        // The return value says whether the message taught the drop anything, so it must be false
        // exactly when no name was expected.
        EXPECT_EQ(loot_drop_from_record(drop, m), c.expected.has_value());
        EXPECT_EQ(drop.displayName, c.expected);
        EXPECT_EQ(drop.itemId, c.expected);
    }

    // A named drop ignores the fallback, and it does not count as learned.
    decode::DecodedMessage m;
    m.fields["Dto"] = "Other";
    LootDropInfo named;
    named.displayName = "Kept";
    EXPECT_FALSE(loot_drop_from_record(named, m));
    EXPECT_EQ(named.displayName, "Kept");
}

TEST_F(LootFixture, ASyncThatTeachesNothingStillListsAnEmptyDrop) {
    // No event is reported, yet the drop enters the table with the default tick of 10 and no name.
    EXPECT_TRUE(offer(loot_message("syncType", 61)).empty());
    ASSERT_EQ(loot->count(61), 1u);
    EXPECT_EQ(loot->at(61).tick, 10u);
    EXPECT_EQ(loot->at(61).displayName, std::nullopt);
}

TEST_F(LootFixture, ASyncChangingAKnownDropIsAnUpdateWithTheNewTick) {
    // Spawned at tick 1 and synced at tick 9, so the checks below can tell which of the two the
    // drop ended up with.
    offer(loot_message("objectSpawn", 70, 1));
    decode::DecodedMessage sync = loot_message("syncType", 70, 9);
    sync.fields["Rarity"] = "4";  // decimal text converts
    sync.networkTransform = {5.0f, 6.0f, 7.0f, std::nullopt};
    const std::vector<LootEvent> events = offer(sync);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, "update");
    EXPECT_EQ(events[0].tick, 9u);
    EXPECT_EQ(events[0].drop.tick, 9u);
    EXPECT_EQ(events[0].drop.rarity, 4);
    EXPECT_EQ(events[0].drop.x, 5.0);
    // The event carries the drop as it stands after the update, equal in every field to the
    // table's entry.
    EXPECT_EQ(loot->at(70), events[0].drop);

    // Non-loot messages for the same id are not loot messages.
    decode::DecodedMessage other = sync;
    // A copy of the sync with the same id and fields. Only the behaviour type differs, and that
    // alone must keep it from updating drop 70.
    other.networkBehaviourType = "Chest";
    EXPECT_TRUE(offer(other).empty());
}

TEST_F(LootFixture, DespawnsResetsAndRespawns) {
    offer(loot_message("objectSpawn", 80));
    decode::DecodedMessage despawn_other;
    despawn_other.packetName = "objectDespawn";
    despawn_other.objectId = 81;
    // Id 81 was never listed, so its despawn yields no event and leaves drop 80 in place.
    EXPECT_TRUE(offer(despawn_other).empty());

    // Two spawns of one id: two events, one drop.
    EXPECT_EQ(offer(loot_message("objectSpawn", 80)).size(), 1u);
    EXPECT_EQ(loot->size(), 1u);

    decode::DecodedMessage despawn = despawn_other;
    despawn.objectId = 80;  // no behaviour type: despawns need none
    const std::vector<LootEvent> removed = offer(despawn);
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0].kind, "removed");
    EXPECT_EQ(removed[0].drop.objectId, 80);
    EXPECT_TRUE(loot->empty());

    // Drop 90 is added once, outside the loop, so the first reset has two drops to clear, one of
    // them not named by the message.
    offer(loot_message("objectSpawn", 90));
    for (const char* kind : {"disconnect", "authenticated"}) {
        offer(loot_message("objectSpawn", 91));
        decode::DecodedMessage reset;
        reset.packetName = kind;
        // The reset carries the id of a listed drop, and still must empty the table without
        // reporting a removal for it.
        reset.objectId = 91;
        EXPECT_TRUE(offer(reset).empty()) << kind;
        EXPECT_TRUE(loot->empty()) << kind;
    }
}

}  // namespace test_loot
}  // namespace lrpm::domain
