// Object spawns from bytes and the behaviour types the decoder learns.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "datagram_builder.hpp"
#include "decode/message.hpp"
#include "decode/spawn.hpp"

namespace lrpm::decode {
namespace test_spawn {

using namespace lrpm::test_support;

// Feeds hand-built spawn messages to decode_message. GoogleTest builds a new fixture for every
// TEST_F, so what one test teaches state is gone in the next, while two decodes within a test
// share it.
class Spawn : public ::testing::Test {
protected:
    const RpcMap& schema = load_rpc_map();
    NetDecoderState state;

    // Puts the message first in a datagram, with the after messages behind it, and decodes that
    // first one alone. The 4 is the offset past the tick, so result.end counts from the start of
    // payload_: a spawn that is read in full ends at 4 + message.size().
    MessageDecodeResult decode(const ByteVec& message, std::initializer_list<ByteView> after = {}) {
        std::vector<ByteVec> messages{message};
        for (ByteView m : after) messages.emplace_back(m.begin(), m.end());
        payload_ = fishnet_payload(3, messages);
        return decode_message(payload_, 4, 3, state, true, schema);
    }
    // A member because tests compare result.end with its size after decode has returned.
    ByteVec payload_;
};

TEST_F(Spawn, RejectedLayoutsGiveTheFallbackRecord) {
    struct Case {
        const char* what;
        SpawnSpec spec;
    };
    SpawnSpec two_placements;
    // 0x06 is 0x02 | 0x04, which claims a scene object and a prefab at once. 0x01 below claims
    // neither, and 0x24 puts 0x20 beside 0x04.
    two_placements.spawnFlags = 0x06;
    SpawnSpec no_placement;
    no_placement.spawnFlags = 0x01;
    SpawnSpec high_flag;
    high_flag.spawnFlags = 0x24;
    SpawnSpec negative_object;
    negative_object.objectId = -1;
    SpawnSpec zero_count;
    zero_count.rawRpcLinkBlock = ByteVec{0, 0, 0};
    SpawnSpec bad_kind;
    bad_kind.rpcLinks = {{0, {{30, 1, 11}}}};
    SpawnSpec low_link;
    // 21 is also the packet id of a version message, so a link with that number could not be told
    // from one.
    low_link.rpcLinks = {{0, {{21, 1, 9}}}};
    SpawnSpec repeated_link;
    // Components 0 and 1 both claim link 30, which would leave its target ambiguous.
    repeated_link.rpcLinks = {{0, {{30, 1, 9}}}, {1, {{30, 2, 9}}}};
    for (const Case& c :
         {Case{"flags 0x06", two_placements}, Case{"flags 0x01", no_placement}, Case{"flags 0x24", high_flag},
          Case{"object -1", negative_object}, Case{"count 0", zero_count}, Case{"kind 11", bad_kind},
          Case{"link 21", low_link}, Case{"link twice", repeated_link}}) {
        SCOPED_TRACE(c.what);
        // The version message behind the spawn shows how much the fallback takes: end is the size
        // of the whole payload, so the follower is swallowed too.
        auto result = decode(msg::object_spawn(c.spec), {msg::version()});
        EXPECT_EQ(result.record.packetName, "objectSpawn");
        EXPECT_TRUE(result.stop);
        EXPECT_EQ(result.end, payload_.size());
        // A rejected spawn must leave nothing learned behind. The cases share state, so a leak in
        // one would also fail those after it.
        EXPECT_TRUE(state.rpcLinks.empty());
        EXPECT_TRUE(state.behaviours.empty());
    }
}

TEST_F(Spawn, TransformFlagsAboveSevenAndAnUnknownNextMessageAreRejected) {
    ByteVec bad_transform = msg::object_spawn(SpawnSpec{});
    // The offset adds up to 8, which holds only while the default object id and owner take one
    // byte each. 0x08 is the first value above seven.
    bad_transform[2 + 1 + 1 + 2 + 1 + 1] = 0x08;  // id, flags, object, collection, discarded, owner
    auto result = decode(bad_transform);
    EXPECT_TRUE(result.stop);
    // The fallback reads the flags byte as the object id.
    EXPECT_EQ(result.record.objectId, 2);

    // This spawn is well formed and fails because of its follower. NestedObjectAndBody has one
    // accepted in front of a version message.
    auto followed_by_6 = decode(msg::object_spawn(SpawnSpec{}), {msg::raw(6, {0})});
    EXPECT_TRUE(followed_by_6.stop);
}

TEST_F(Spawn, RotationCandidates) {
    // Only the 16-byte reading is consistent: its fourth float is the heading.
    SpawnSpec sixteen;
    // The squares of these floats add up to 0.39, so a reading must not be refused for lack of
    // unit length. The heading is the raw fourth float, not an angle worked out from it as in the
    // transform deltas.
    sixteen.rotation = rotation_quaternion(0.1f, 0.2f, 0.3f, 0.5f);
    sixteen.prefabId = 5;
    auto result = decode(msg::object_spawn(sixteen));
    ASSERT_FALSE(result.stop);
    EXPECT_EQ(result.record.spawnHeading, 0.5f);
    EXPECT_EQ(result.record.spawnPrefabId, 5);

    SpawnSpec eight;
    // Eight bytes cannot hold four floats, so the spawn is accepted and its heading stays unset
    // instead of becoming 0.
    eight.rotation = ByteVec(8, 0);
    auto short_rotation = decode(msg::object_spawn(eight));
    ASSERT_FALSE(short_rotation.stop);
    EXPECT_FALSE(short_rotation.record.spawnHeading);
}

TEST_F(Spawn, SceneObjectsHaveNoPrefab) {
    SpawnSpec scene;
    // 0x02 selects the scene id in place of a prefab. Without a prefab there is nothing to look
    // component types up by, so behaviours stays empty.
    scene.spawnFlags = 0x02;
    scene.sceneObjectId = 0x1122334455667788ULL;
    auto result = decode(msg::object_spawn(scene));
    ASSERT_FALSE(result.stop);
    EXPECT_FALSE(result.record.spawnPrefabId);
    EXPECT_FALSE(result.record.fields.contains("prefabName"));
    EXPECT_FALSE(result.record.fields.contains("spawnSyncEntries"));
    EXPECT_TRUE(state.behaviours.empty());
}

TEST_F(Spawn, NestedObjectAndBody) {
    SpawnSpec nested;
    // 0x05 is the prefab placement 0x04 with 0x01 added for the nested parent; 0x01 alone is
    // rejected above.
    nested.spawnFlags = 0x05;
    nested.nestedParentId = 9;
    nested.nestedParentFlag = 1;
    nested.objectId = 12;
    nested.prefabId = 0;
    const ByteVec message = msg::object_spawn(nested);
    auto result = decode(message, {msg::version()});
    ASSERT_FALSE(result.stop);
    EXPECT_EQ(result.record.objectId, 12);
    EXPECT_EQ(result.record.fields.at("prefabName"), "LootDrop");
    // The body leaves out the two-byte packet id and stops where the version message begins,
    // unlike the fallback, which runs to the end of the payload.
    EXPECT_EQ(result.record.body, ByteVec(message.begin() + 2, message.end()));
    EXPECT_EQ(result.end, 4 + message.size());
    EXPECT_EQ(*state.behaviours.find({12, 0}), "LootDrop");
}

TEST(BehaviourTypes, Signature) {
    // Entries are sorted by hash as a number; as text, "12" would come before "3".
    EXPECT_EQ(rpc_signature({{12, "observersRpc"}, {3, "targetRpc"}}), "targetRpc:3|observersRpc:12");
    // Equal hashes are ordered by kind, and a repeated entry is kept, not merged.
    EXPECT_EQ(rpc_signature({{3, "targetRpc"}, {3, "observersRpc"}, {3, "observersRpc"}}),
              "observersRpc:3|observersRpc:3|targetRpc:3");
    EXPECT_EQ(rpc_signature({}), "");
}

RpcDef rpc(int32_t hash, std::string kind) {
    RpcDef def;
    def.wireHash = hash;
    def.packetKind = std::move(kind);
    def.methodName = std::to_string(hash).insert(0, 1, 'M');
    return def;
}

TEST(BehaviourTypes, LinkSignaturesNameOnlyUnambiguousComponents) {
    // Alpha is recognised below although no link mentions its serverRpc, so server calls do not
    // count in the comparison.
    const std::vector<BehaviourDef> behaviours = {
        {"Alpha", {rpc(0, "observersRpc"), rpc(1, "targetRpc"), rpc(2, "serverRpc")}, {}},
        {"Beta", {rpc(5, "observersRpc")}, {}},
        {"Gamma", {rpc(5, "observersRpc")}, {}},
    };
    // The last three values are object, hash and component. Links 30 and 31 therefore describe
    // component 0 of object 4 together, as observersRpc:0|targetRpc:1.
    const std::vector<RpcLinkEntry> links = {
        {30, "targetRpc", std::nullopt, 4, 1, 0},
        {31, "observersRpc", std::nullopt, 4, 0, 0},
        {32, "observersRpc", std::nullopt, 4, 5, 1},  // Beta and Gamma both fit
        {33, "reconcile", std::nullopt, 4, 0, 2},     // schema lists never hold reconcile
    };
    const auto pairs = infer_link_behaviours(links, behaviours);
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(pairs[0].key, (BehaviourKey{4, 0}));
    EXPECT_EQ(pairs[0].typeName, "Alpha");

    // The signatures a schema's index keeps give the same answer, also in a
    // copy of a schema that is gone.
    std::optional<RpcMap> copy;
    {
        // The inner scope destroys this schema before the copy is used, so an index still pointing
        // into it would dangle.
        RpcMap schema;
        schema.behaviours = behaviours;
        index_rpcs(schema);
        copy = schema;
    }
    const auto& signatures = copy->rpcIndex.behaviour_signatures();
    // Beta and Gamma have equal signatures and still count separately: the list has one entry for
    // each behaviour.
    ASSERT_EQ(signatures.size(), behaviours.size());
    const auto indexed = infer_link_behaviours(links, copy->behaviours, signatures);
    ASSERT_EQ(indexed.size(), 1u);
    EXPECT_EQ(indexed[0].key, (BehaviourKey{4, 0}));
    EXPECT_EQ(indexed[0].typeName, "Alpha");
}

TEST(BehaviourTypes, BuiltInPrefabsWhenTheSchemaHasNone) {
    const RpcMap empty;
    const auto monster = prefab_component_types(empty, 0, 5, 8);
    // Eight is the number of components; it matches the object id 8 passed last by chance. That id
    // appears in the keys, as in {8, 0}.
    ASSERT_EQ(monster.size(), 8u);
    EXPECT_EQ(monster[0].key, (BehaviourKey{8, 0}));
    EXPECT_EQ(monster[0].typeName, "MonsterController");
    EXPECT_TRUE(prefab_component_types(empty, 1, 5, 8).empty());
    EXPECT_TRUE(prefab_component_types(empty, 0, 6, 8).empty());
}

TEST(BehaviourTypes, CompletingAnEntityFromOneComponent) {
    BehaviourTable table;
    // HealthComponent at index 2 points to the nine-component layout with PlayerSave at 7. In the
    // MonsterController layout it sits at 3.
    table.set({7, 2}, "HealthComponent");
    table.set({71, 0}, "MonsterController");
    complete_entity_components(table, 7);
    EXPECT_EQ(known_components_of(table, 7).size(), 9u);
    EXPECT_EQ(*table.find({7, 7}), "PlayerSave");
    EXPECT_EQ(known_components_of(table, 71).size(), 1u);  // object 71 is not object 7

    BehaviourTable monster;
    monster.set({7, 0}, "MonsterController");
    EXPECT_EQ(guess_behaviour_type(monster, 7, 3), "HealthComponent");
    // The MonsterController layout has eight components, 0 to 7, so index 9 gives no guess.
    EXPECT_FALSE(guess_behaviour_type(monster, 7, 9));
    BehaviourTable odd;
    odd.set({7, 3}, "HealthComponent");
    EXPECT_EQ(guess_behaviour_type(odd, 7, 3), "HealthComponent");
    odd.set({7, 0}, "LootDrop");
    complete_entity_components(odd, 7);
    EXPECT_EQ(*odd.find({7, 3}), "HealthComponent");  // never replaced

    // One index missing between held ones is the only one added, also when
    // the object holds more than its layout names.
    BehaviourTable gap;
    // The Held names belong to no layout, which leaves HealthComponent at 2 as the clue. Eight
    // fillers and that clue make nine entries, and the added index 5 makes ten.
    for (uint8_t index : {0, 1, 3, 4, 6, 7, 8, 12}) gap.set({5, index}, "Held" + std::to_string(index));
    gap.set({5, 2}, "HealthComponent");
    complete_entity_components(gap, 5);
    EXPECT_EQ(known_components_of(gap, 5).size(), 10u);
    EXPECT_EQ(*gap.find({5, 5}), "StatusComponent");
    EXPECT_EQ(*gap.find({5, 4}), "Held4");
    // A second run finds nothing missing and must change nothing.
    complete_entity_components(gap, 5);
    EXPECT_EQ(known_components_of(gap, 5).size(), 10u);
}

TEST(BehaviourTypes, TableFindsComponentsWrittenInAnyOrderWithGaps) {
    // Layouts with and without gaps, written in and out of order.
    const std::vector<std::vector<uint8_t>> layouts = {{0, 1, 2, 3}, {3, 2, 1, 0}, {1, 2, 3},
                                                       {0, 2, 5},    {5, 0, 2},    {255, 0}};
    for (const std::vector<uint8_t>& layout : layouts) {
        BehaviourTable table;
        for (uint8_t index : layout) table.set({9, index}, "Type" + std::to_string(index));
        // The counter is wider than uint8_t on purpose: an eight-bit one would wrap from 255 to 0
        // and the loop would not end.
        for (unsigned index = 0; index < 256; ++index) {
            const bool written = std::find(layout.begin(), layout.end(), index) != layout.end();
            const std::string* found = table.find({9, static_cast<uint8_t>(index)});
            ASSERT_EQ(found != nullptr, written) << index;
            if (found) {
                EXPECT_EQ(*found, "Type" + std::to_string(index));
            }
        }
        // set replaces, add_if_absent keeps
        table.set({9, layout.front()}, "Replaced");
        EXPECT_FALSE(table.add_if_absent({9, layout.front()}, "Kept?"));
        EXPECT_EQ(*table.find({9, layout.front()}), "Replaced");
        // The size counts components written, not slots spanned: {255, 0} gives 2.
        EXPECT_EQ(table.size(), layout.size());
        EXPECT_FALSE(table.find({10, layout.front()}));
    }
}

TEST(BehaviourTypes, SyncDefinitions) {
    RpcMap map;
    SyncTypeDef shared;
    shared.index = 3;
    shared.name = "sharedSync";
    map.behaviours = {{"BaseUnitController", {}, {shared}}};
    // The result points into map, as the pointer comparison further down relies on, so map has to
    // outlive it unchanged.
    const SyncTypeDef* from_base = recognise_unit_controller(map, "PlayerController", 3);
    ASSERT_TRUE(from_base);
    EXPECT_EQ(from_base->name, "sharedSync");
    // HealthComponent is no controller, so the BaseUnitController variables are not tried for it.
    EXPECT_FALSE(recognise_unit_controller(map, "HealthComponent", 3));
    const SyncTypeDef* barrier = recognise_unit_controller(map, "HealthComponent", 2);
    ASSERT_TRUE(barrier);
    EXPECT_EQ(barrier->name, "barrierSync");
    EXPECT_EQ(barrier->codec, "packedInt32");
    EXPECT_EQ(recognise_unit_controller(map, std::nullopt, 3), from_base);
    EXPECT_FALSE(recognise_unit_controller(map, std::nullopt, 2));  // no built-in without a type
}

}  // namespace test_spawn
}  // namespace lrpm::decode
