// The snapshot's world key and the world envelope are built from caches that
// re-render only the entities that changed. Whatever the traffic, they must
// give the same text as rendering the whole world view anew.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "decode/record.hpp"
#include "domain/envelope_text.hpp"
#include "domain/game_state.hpp"
#include "domain/trackers/world.hpp"
#include "decoded_message.hpp"

namespace lrpm::domain {
namespace test_world_snapshot {

decode::DecodedMessage message(std::string packet_name, int32_t object_id) {
    return test_support::decoded().packet(std::move(packet_name)).tick(5).objectId(object_id);
}

struct WorldTraffic {
    GameState state;
    WorldRenderCache cache;
    WorldRenderCache envelope_cache;
    std::mt19937 random{20261216};

    void offer(const decode::DecodedMessage& m) {
        track_entity_positions(state.positions, m);
        world_on_message(state.world, m, state.registry, *state.positions);
    }

    int32_t any_id(int32_t upto) { return std::uniform_int_distribution<int32_t>(1, upto)(random); }
    float any_coordinate() { return std::uniform_real_distribution<float>(-500.0f, 500.0f)(random); }

    // One message of a busy area: mostly moves, some spawns, despawns, names and map changes.
    void one_message(int32_t ids) {
        const int kind = std::uniform_int_distribution<int>(0, 99)(random);
        const int32_t id = any_id(ids);
        if (kind < 60) {
            decode::DecodedMessage move = message("syncType", id);
            move.networkTransform = {any_coordinate(), any_coordinate(), any_coordinate(), 0.5f};
            offer(move);
        } else if (kind < 75) {
            decode::DecodedMessage spawn = message("objectSpawn", id);
            spawn.networkBehaviourType = kind % 2 ? "MonsterBrain" : "PlayerController";
            spawn.fields["displayName"] = "Name \"" + std::to_string(id) + "\"";
            spawn.spawnLocalX = any_coordinate();
            offer(spawn);
        } else if (kind < 88) {
            offer(message("objectDespawn", id));
        } else if (kind < 95) {
            decode::DecodedMessage sync = message("syncType", id);
            sync.fields["displayName"] = "Renamed " + std::to_string(id % 7);
            offer(sync);
        } else if (kind < 98) {
            decode::DecodedMessage change = message("targetRpc", id);
            change.rpcName = "MapChange_C";
            change.fields["mapName"] = "Map " + std::to_string(id % 3);
            offer(change);
        } else {
            decode::DecodedMessage change = message("targetRpc", id);
            change.rpcName = "ChannelChange_C";
            change.fields["channel"] = id % 4;
            offer(change);
        }
    }

    void expect_same_text(const char* when) {
        ASSERT_EQ(world_snapshot_section(state, cache)->joined(), world_snapshot_text(state)) << when;
        ASSERT_EQ(world_changed_envelope_text(state, envelope_cache), envelope_text(world_changed_envelope(state)))
            << when;
    }
};

TEST(WorldSnapshotCache, FollowsEveryKindOfChangeExactly) {
    WorldTraffic traffic;
    traffic.expect_same_text("empty world");
    // Few ids (dense churn in few runs) and many (runs that split and empty).
    for (const int32_t ids : {12, 400}) {
        for (int step = 0; step < 3000; ++step) {
            traffic.one_message(ids);
            traffic.expect_same_text("after one message");
        }
        // Several messages between snapshots, and more notes than the journal keeps.
        for (const int burst : {5, 40, 700}) {
            for (int step = 0; step < burst; ++step) traffic.one_message(ids);
            traffic.expect_same_text("after a burst");
        }
    }
}

TEST(WorldSnapshotCache, UnchangedPiecesAreSharedAndTheOtherRecordsFollow) {
    WorldTraffic traffic;
    for (int32_t id = 1; id <= 200; ++id) {
        decode::DecodedMessage spawn = message("objectSpawn", id);
        spawn.fields["displayName"] = "Monster " + std::to_string(id);
        traffic.offer(spawn);
    }
    const SnapshotText before = world_snapshot_section(traffic.state, traffic.cache);
    decode::DecodedMessage move = message("syncType", 150);
    move.networkTransform = {1.0f, 2.0f, 3.0f, std::nullopt};
    traffic.offer(move);
    const SnapshotText after = world_snapshot_section(traffic.state, traffic.cache);
    ASSERT_EQ(before->pieces.size(), after->pieces.size());
    std::size_t redone = 0;
    for (std::size_t i = 0; i < before->pieces.size(); ++i) redone += before->pieces[i] != after->pieces[i];
    EXPECT_EQ(redone, 1u);  // only the run that holds entity 150
    EXPECT_NE(before->joined(), after->joined());
    // Nothing changed since: the same text, for the envelope as well.
    EXPECT_EQ(world_snapshot_section(traffic.state, traffic.cache), after);
    const core::SharedTextPtr envelope = world_changed_envelope_shared(traffic.state, traffic.envelope_cache);
    EXPECT_EQ(world_changed_envelope_shared(traffic.state, traffic.envelope_cache), envelope);

    // A copy of a filled cache outlives the cache it was made from and
    // follows the next change as well (its runs must not read the other's texts).
    auto original = std::make_unique<WorldRenderCache>(traffic.cache);
    WorldRenderCache copy = *original;
    original.reset();
    move.networkTransform = {4.0f, 5.0f, 6.0f, std::nullopt};
    traffic.offer(move);
    EXPECT_EQ(world_snapshot_section(traffic.state, copy)->joined(), world_snapshot_text(traffic.state));

    // The records the world view gathers beside the entities.
    traffic.state.instance.edit().known = true;
    traffic.expect_same_text("instance changed");
    // A write the journals do not know of (a whole table replaced) is caught too.
    traffic.state.world.edit() = WorldTracker{};
    traffic.expect_same_text("world replaced");
}

// The cache writes a run's next text into one no snapshot or envelope
// holds any more; a text still held (a stored snapshot, an envelope on its
// way to a page) keeps its bytes however the world moves on.
TEST(WorldSnapshotCache, ATextStillHeldKeepsItsBytesWhileTheWorldMovesOn) {
    WorldTraffic traffic;
    for (int step = 0; step < 200; ++step) traffic.one_message(60);
    std::vector<std::pair<core::SharedTextPtr, std::string>> held;
    for (int step = 0; step < 900; ++step) {
        traffic.one_message(60);
        const SnapshotText section = world_snapshot_section(traffic.state, traffic.cache);
        const core::SharedTextPtr envelope = world_changed_envelope_shared(traffic.state, traffic.envelope_cache);
        // Some are let go at once, others kept for a while or to the end.
        if (step % 3 == 0) held.emplace_back(section, section->joined());
        if (step % 5 == 0) held.emplace_back(envelope, envelope->joined());
        if (step % 7 == 0 && !held.empty()) held.erase(held.begin() + static_cast<std::ptrdiff_t>(step % held.size()));
    }
    ASSERT_FALSE(held.empty());
    for (const auto& [text, bytes] : held) ASSERT_EQ(text->joined(), bytes);
    traffic.expect_same_text("after texts were kept and let go");
}

}  // namespace test_world_snapshot
}  // namespace lrpm::domain
