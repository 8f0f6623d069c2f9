// The tables of the game state that a long session keeps filling: each one
// keeps at most its limit, drops what was written longest ago, and keeps
// what the current map and encounter still show.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "decode/record.hpp"
#include "domain/actor_registry.hpp"
#include "domain/trackers/combat.hpp"
#include "domain/dispatcher.hpp"
#include "domain/game_state.hpp"
#include "domain/trackers/gravestones.hpp"
#include "domain/known_actors.hpp"
#include "domain/trackers/loot.hpp"
#include "domain/trackers/market.hpp"
#include "domain/trackers/rewards.hpp"
#include "domain/trackers/world.hpp"
#include "domain/pipeline.hpp"
#include "decode/semantic_map.hpp"
#include "domain_fixture.hpp"
#include "fight_script.hpp"
#include "decoded_message.hpp"

namespace lrpm::domain {
namespace test_table_limits {

decode::DecodedMessage packet(std::string kind, int32_t object_id, uint32_t tick = 1) {
    return test_support::decoded().packet(std::move(kind)).tick(tick).objectId(object_id);
}

decode::DecodedMessage rpc(std::string name, decode::FieldMap fields, uint32_t tick = 1) {
    return test_support::decoded().rpc(std::move(name)).tick(tick).fields(std::move(fields));
}

std::string nth_name(int i) {
    // Plausible player names, distinct for every i.
    std::string name = "Pl";
    // Writes i in base 26 with the lowest digit first, padded with "a" to two letters: 0 gives
    // "Plaa", 1 gives "Plba", 26 gives "Plab" and 676 gives "Plaab". Names that are padded or
    // longer cannot collide, because a third letter appears only from 676 on and the last one is
    // then not "a".
    for (int n = i; n > 0 || name.size() < 4; n /= 26) name.push_back(static_cast<char>('a' + n % 26));
    return name;
}

// What a table holds after `count` writes of distinct keys, the first key
// written first.
struct Filled {
    // The first key shows whether the oldest entry went, the last key whether the newest one
    // stayed.
    std::size_t size = 0;
    bool holdsFirst = false;
    bool holdsLast = false;
};

// A table under test. The fill function starts from an empty table on each call and must write its
// keys in rising order, since the test takes the first as the oldest.
struct Case {
    const char* table;
    std::size_t limit;
    std::function<Filled(int count)> fill;
};

Filled fill_stalls(int count) {
    MarketTracker tracker;
    for (int i = 0; i < count; ++i) {
        // Shop name only: a despawn never names it.
        market_on_message(
            tracker, rpc("SpawnVendingStall_T", {{"dataJson", R"({"ShopName":"Shop )" + std::to_string(i) + R"("})"}}));
    }
    // A stall without an account is stored under its shop name, so these are the keys as written.
    // The last key needs a count of at least 1.
    return {tracker.stallsByKey.size(), tracker.stallsByKey.contains("Shop 0"),
            tracker.stallsByKey.contains("Shop " + std::to_string(count - 1))};
}

// Fills the names that outlive a scene. Regular scene resets keep the scene's own table at a
// hundred entries or fewer, so its limit plays no part here.
Filled fill_remembered_names(int count) {
    ActorRegistry registry = actor_registry_new();
    for (int i = 0; i < count; ++i) {
        registry_upsert_player(registry, i + 1, nth_name(i), false);
        // Every hundred objects a new scene: remembered names outlive it.
        if (i % 100 == 99) registry_reset_scene(registry);
    }
    return {registry.rememberedNames.size(), registry.rememberedNames.contains(1),
            registry.rememberedNames.contains(count)};
}

// Loads one stored player per call, so the write order is the loop order. Without an object id
// only the name can serve as a key, and the table holds it in lower case: "Plaa" is looked up as
// "plaa".
Filled fill_class_by_name(int count) {
    ActorRegistry registry = actor_registry_new();
    for (int i = 0; i < count; ++i)
        known_actors_from_settings(registry, {core::CachedActor{std::nullopt, nth_name(i), "Knight", 2}});
    return {registry.classByName.size(), registry.classByName.contains(core::to_ascii_lower(nth_name(0))),
            registry.classByName.contains(core::to_ascii_lower(nth_name(count - 1)))};
}

// Stays within one scene, so this time it is the scene's own limit that has to drop names.
Filled fill_scene_names(int count) {
    ActorRegistry registry = actor_registry_new();
    for (int i = 0; i < count; ++i) registry_upsert_player(registry, i + 1, nth_name(i), true);
    return {registry.names.size(), registry.names.contains(1), registry.names.contains(count)};
}

Filled fill_entities(int count) {
    Tracked<WorldTracker> world;
    ActorRegistry registry = actor_registry_new();
    EntityPositionTable positions;
    for (int i = 0; i < count; ++i) world_on_message(world, packet("objectSpawn", i + 1), registry, positions);
    return {world->entities().size(), world->entities().contains(1), world->entities().contains(count)};
}

// No entity is listed in the world here, so no position has a claim to stay and age alone decides.
Filled fill_positions(int count) {
    GameState state;
    MessageReport report;
    for (int i = 0; i < count; ++i) {
        decode::DecodedMessage moved = packet("syncType", i + 1);
        // A position needs the three coordinates; the fourth value may be absent. They are equal
        // for all objects, so the entries differ by id only.
        moved.networkTransform = {1.0f, 2.0f, 3.0f, std::nullopt};
        positions_offer(state, moved, report);
    }
    const auto& entries = *state.positions;
    return {entries.size(), entries.contains(1), entries.contains(count)};
}

Filled fill_loot(int count) {
    Tracked<LootTable> loot;
    EntityPositionTable positions;
    for (int i = 0; i < count; ++i) {
        // The tick rises with the id, so the order by tick and the order of writing agree.
        decode::DecodedMessage spawn = packet("objectSpawn", i + 1, static_cast<uint32_t>(i + 1));
        spawn.fields["prefabName"] = "LootDrop";
        loot_on_record(loot, spawn, positions);
    }
    return {loot->size(), loot->contains(1), loot->contains(count)};
}

Filled fill_gravestones(int count) {
    Tracked<GravestoneTable> table;
    for (int i = 0; i < count; ++i) {
        decode::DecodedMessage stone = packet("objectSpawn", i + 1, static_cast<uint32_t>(i + 1));
        stone.fields["prefabName"] = "BossGravestone";
        gravestones_on_message(table, stone);
    }
    return {table->size(), table->contains(1), table->contains(count)};
}

// The encounter stays empty, so no identity is held back by a running fight.
Filled fill_mob_identities(int count) {
    RewardsTracker tracker;
    EncounterState encounter;
    for (int i = 0; i < count; ++i) {
        decode::DecodedMessage spawn = packet("objectSpawn", i + 1);
        spawn.fields["prefabName"] = "Monster";
        rewards_on_record(tracker, spawn, encounter);
    }
    return {tracker.mob_identities.size(), tracker.mob_identities.contains(1), tracker.mob_identities.contains(count)};
}

// Each table is filled twice from scratch: to exactly its limit, where the first entry must still
// be there, and then to 300 beyond it, where the first must be gone and the last one kept.
TEST(TableLimits, EachTableKeepsItsNewestEntriesUpToItsLimit) {
    const Case cases[] = {
        {"market stallsByKey", market_stall_limit, fill_stalls},
        {"registry rememberedNames", remembered_name_limit, fill_remembered_names},
        {"registry classByName", class_by_name_limit, fill_class_by_name},
        {"registry scene names", scene_actor_limit, fill_scene_names},
        {"world entities", world_entity_limit, fill_entities},
        {"entity positions", position_entry_limit, fill_positions},
        {"ground loot", loot_drop_limit, fill_loot},
        {"gravestones", gravestone_limit, fill_gravestones},
        {"monster identities", mob_identity_limit, fill_mob_identities},
    };
    for (const Case& c : cases) {
        // Under the limit nothing goes.
        const Filled under = c.fill(static_cast<int>(c.limit));
        EXPECT_EQ(under.size, c.limit) << c.table;
        EXPECT_TRUE(under.holdsFirst) << c.table;

        const Filled over = c.fill(static_cast<int>(c.limit) + 300);
        // An upper bound and not an exact size, because a table may drop several entries at once
        // when it overflows.
        EXPECT_LE(over.size, c.limit) << c.table;
        EXPECT_FALSE(over.holdsFirst) << c.table;
        EXPECT_TRUE(over.holdsLast) << c.table;
    }
}

// The scene drops the object written longest ago: a write of the object
// written last is a write too, and so is the first write after the scene was
// emptied, of whatever object was written before.
TEST(TableLimits, SceneWriteOrderCountsEveryWrite) {
    // The writes before the fill set the age of objects 2 and 3. The fill then overflows the scene
    // by one, and the name that disappears shows which of the two counted as older.
    const int limit = static_cast<int>(scene_actor_limit);
    auto fill_from = [&](ActorRegistry& registry, int first, int count) {
        for (int i = 0; i < count; ++i) registry_upsert_player(registry, first + i, nth_name(first + i), true);
    };
    struct Case {
        const char* label;
        std::vector<int> writes;  // ids written before the fill, in order
        bool reset_after_first;   // the scene is emptied after the first write
        std::vector<int> kept;
        std::vector<int> dropped;
    };
    // In the first two cases object 2 is written last, so 3 goes, however often either was
    // repeated. In the third the reset forgets the first write; 2 is then written before 3, so 2
    // is the older one and goes.
    const Case cases[] = {
        {"written again after another", {2, 3, 2}, false, {2}, {3}},
        {"written twice in a row", {2, 3, 3, 2, 2}, false, {2}, {3}},
        {"written again after the scene was emptied", {2, 2, 3}, true, {3}, {2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ActorRegistry registry = actor_registry_new();
        for (std::size_t i = 0; i < c.writes.size(); ++i) {
            registry_upsert_player(registry, c.writes[i], nth_name(c.writes[i]), true);
            if (i == 0 && c.reset_after_first) registry_reset_scene(registry);
        }
        // One new object more than the scene has room for beside them.
        fill_from(registry, 100, limit - static_cast<int>(registry.names.size()) + 1);
        // With two names held, the fill adds limit - 2 + 1 names, which makes limit + 1 in all, so
        // exactly one is dropped. The new ids start at 100 and cannot rewrite objects 2 and 3.
        EXPECT_EQ(registry.names.size(), scene_actor_limit);
        for (int id : c.kept) EXPECT_TRUE(registry.names.contains(id)) << id;
        for (int id : c.dropped) EXPECT_FALSE(registry.names.contains(id)) << id;
    }
}

// More monsters than the scene holds: the monsters written longest ago make
// room, never the raid's players, so every attacker keeps its row (and the
// decoder still knows every object's components).
TEST(TableLimits, ARaidAmongMoreMonstersThanTheSceneHoldsCountsEveryPlayer) {
    // Without the schema the datagrams below could not be decoded, so the test stops here if it
    // fails to load.
    ASSERT_TRUE(decode::load_network_schema().ok());
    namespace fight = test_support::fight;
    constexpr int kAttackers = 12;
    // 5600 monsters beyond the scene's limit, so even without counting the players the scene has
    // to drop names.
    fight::FightScript script(kAttackers, static_cast<int>(scene_actor_limit) + 5600, true);
    testing::DomainFixture f;
    uint32_t tick = 1000;
    for (const fight::Datagram& d : script.opening(tick))
        ingest_datagram(f.hub, d.payload, core::DatagramDirection::Inbound);
    // Plays 1500 mixed datagrams at 0.9 ms each, about 1.35 s of virtual time, in the direction
    // each one carries.
    for (int i = 0; i < 1500; ++i) {
        f.clock.advance(std::chrono::microseconds(900));
        const fight::Datagram d = script.next(++tick);
        ingest_datagram(f.hub, d.payload, d.direction());
    }
    // After the flood every attacker hits twice, 24 hits in 12 ms. A player whose entry had been
    // dropped by then would be missing from the rows counted below.
    for (int round = 0; round < 2; ++round) {
        for (int attacker = 0; attacker < kAttackers; ++attacker) {
            f.clock.advance(std::chrono::microseconds(500));
            ingest_datagram(f.hub, script.raid_hit(attacker, ++tick).payload, core::DatagramDirection::Inbound);
        }
    }
    auto state = f.hub.state.lock();
    EXPECT_LE(state->registry.names.size(), scene_actor_limit);
    EXPECT_EQ(state->encounter.leaderboard.size(), static_cast<std::size_t>(kAttackers));
    // The script's attackers have the ids 101 to 112. Each must still be known as a player, not
    // merely have a row left from earlier.
    for (int id = 101; id < 101 + kAttackers; ++id) EXPECT_TRUE(is_known_player(state->registry, id)) << id;
}

// The size is exact here: the market drops only as many stalls as it has to.
TEST(TableLimits, TwentyThousandShopNameStallsStayBounded) { EXPECT_EQ(fill_stalls(20000).size, market_stall_limit); }

// Oldest and S1 up to S(limit - 1) fill the table exactly. Seeing Oldest again adds nothing but
// makes it the newest, so Extra pushes out S1 instead.
TEST(TableLimits, ARewrittenStallCountsAsNewAndADespawnedOneFreesItsPlace) {
    MarketTracker tracker;
    const auto spawn = [&](const std::string& body) {
        market_on_message(tracker, rpc("SpawnVendingStall_T", {{"dataJson", body}}));
    };
    // With an account id the stall is stored under "account:a0" and not under its shop name, which
    // is also how the despawn below finds it.
    spawn(R"({"ShopName":"Oldest","AccountId":"a0"})");
    for (std::size_t i = 1; i < market_stall_limit; ++i) spawn(R"({"ShopName":"S)" + std::to_string(i) + R"("})");
    spawn(R"({"ShopName":"Oldest","AccountId":"a0"})");  // seen again: newest now
    spawn(R"({"ShopName":"Extra"})");
    EXPECT_TRUE(tracker.stallsByKey.contains("account:a0"));
    EXPECT_FALSE(tracker.stallsByKey.contains("S1"));

    // Leaves limit - 1 stalls, so Another fits without a drop. S2, by now the oldest, must
    // therefore still be there.
    market_on_message(tracker, rpc("DespawnVendingStall_T", {{"accountId", "a0"}}));
    spawn(R"({"ShopName":"Another"})");
    EXPECT_EQ(tracker.stallsByKey.size(), market_stall_limit);
    EXPECT_TRUE(tracker.stallsByKey.contains("S2"));
}

// Being old is not enough to be dropped: the local player's name and the positions of entities the
// world lists are kept, although each was written first.
TEST(TableLimits, TheLocalPlayerAndTheCurrentEntitiesKeepTheirEntries) {
    // The local actor was written first, yet the scene keeps it.
    ActorRegistry registry = actor_registry_new();
    registry_set_local_identity(registry, true, 1, "Aria", true);
    for (int i = 0; i < static_cast<int>(scene_actor_limit) + 10; ++i)
        registry_upsert_player(registry, i + 2, nth_name(i), true);
    EXPECT_EQ(registry.names.at(1), "Aria");
    EXPECT_TRUE(registry.localObjects.contains(1));
    EXPECT_EQ(actor_name_lookup(registry, 1), "Aria");

    // Positions of listed entities survive the drop of the others; so does
    // the position of an object whose spawn is the next message.
    GameState state;
    MessageReport report;
    // Object 5 is the only listed entity. Its position is also the first one offered, so by age
    // alone it would be the first to go.
    state.world.edit().upsert(EntityInfo{5, "Pla", "Player", {}, {}, {}, {}});
    // Runs one past the limit, which forces exactly one overflow, on the last object. That object
    // is not listed either, but as the newest it has to stay.
    for (int i = 0; i <= static_cast<int>(position_entry_limit); ++i) {
        decode::DecodedMessage moved = packet("syncType", 5 + i);
        moved.networkTransform = {1.0f, 2.0f, 3.0f, std::nullopt};
        positions_offer(state, moved, report);
    }
    const auto& entries = *state.positions;
    EXPECT_TRUE(entries.contains(5));
    EXPECT_TRUE(entries.contains(5 + static_cast<int>(position_entry_limit)));
    // The overflow clears out all unlisted positions at once, leaving the listed object and the
    // newest one.
    EXPECT_LE(entries.size(), 2u);
}

// Object 1 comes and goes before the table is filled to its limit with objects 2 to limit + 1. If
// the despawn left it in the write order, the table would count as full one entry too early and
// object 2 could be dropped.
TEST(TableLimits, ADespawnedEntityLeavesTheWriteOrder) {
    Tracked<WorldTracker> world;
    ActorRegistry registry = actor_registry_new();
    EntityPositionTable positions;
    world_on_message(world, packet("objectSpawn", 1), registry, positions);
    world_on_message(world, packet("objectDespawn", 1), registry, positions);
    for (int i = 0; i < static_cast<int>(world_entity_limit); ++i) {
        world_on_message(world, packet("objectSpawn", i + 2), registry, positions);
    }
    // The despawned entity took no place: all the later ones are kept.
    EXPECT_EQ(world->entities().size(), world_entity_limit);
    EXPECT_TRUE(world->entities().contains(2));
}

}  // namespace test_table_limits
}  // namespace lrpm::domain
