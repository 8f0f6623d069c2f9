// RPC, rpc-link and sync messages decoded from bytes against the sample
// schema: a player is spawned, then addressed by link and by hash.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <set>

#include "datagram_builder.hpp"
#include "decode/field_decoder.hpp"
#include "decode/message.hpp"
#include "decode/heuristics.hpp"
#include "decode/rpc.hpp"
#include "decode/semantic_map.hpp"
#include "decode/transform.hpp"

namespace lrpm::decode {
namespace test_rpc_decode {

using namespace lrpm::test_support;
using json = nlohmann::json;

constexpr int32_t player_id = 42;
constexpr uint8_t health_component = 2;
constexpr uint8_t player_save_component = 7;
constexpr uint8_t transform_component = 8;

// Link ids announced by the player's spawn.
constexpr uint16_t link_apply_damage = 30, link_recover = 31, link_death = 32, link_exp_coins = 40;

ByteVec damage_args(int32_t team, int32_t value, int32_t hit, std::optional<std::string_view> source,
                    int32_t attacker) {
    WireWriter w;
    w.varint(team).varint(value).varint(1).varint(hit).varint(1);
    if (source) w.packed_string(*source);
    else w.null_string();
    w.varint(attacker).u8(0).u8(0).varint(3).varint(2).varint(5);
    return w.take();
}

ByteVec exp_coins_args(int32_t exp, int32_t level, int32_t job_exp, int32_t job_level, int64_t coins) {
    return WireWriter().varint(exp).varint(level).varint(job_exp).varint(job_level).varint(coins).take();
}

ByteVec hex_bytes(std::string_view hex) {
    ByteVec out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

class RpcDecode : public ::testing::Test {
protected:
    const RpcMap& schema = load_rpc_map();
    NetDecoderState state;

    std::vector<DecodedMessage> decode(std::initializer_list<ByteView> messages, bool channeled = true) {
        return decode_packet_messages(state, fishnet_payload(100, messages), channeled, schema);
    }
    DecodedMessage decode_one(ByteView message, bool channeled = true) {
        auto records = decode({message}, channeled);
        EXPECT_EQ(records.size(), 1u);
        return records.empty() ? DecodedMessage{} : records.front();
    }
    // The record as the game state gets it: decoded, then the heuristics
    // step, which names what the schema could not.
    DecodedMessage decode_and_infer_one(ByteView message) {
        DecodedMessage record = decode_one(message);
        infer_local_context(record);
        return record;
    }

    // The local player as the game spawns it: prefab 4, links for the
    // health component's three client RPCs and the experience RPC, and the
    // first health and mana values.
    DecodedMessage spawn_player() {
        SpawnSpec layout;
        layout.objectId = player_id;
        layout.ownerId = 7;
        layout.position = std::array<float, 3>{10.5f, 0.0f, -4.25f};
        layout.prefabId = 4;
        layout.rpcLinks = {
            {health_component, {{link_apply_damage, 0, 9}, {link_recover, 1, 9}, {link_death, 2, 9}}},
            {player_save_component, {{link_exp_coins, 43, 10}}},
        };
        layout.syncBlock = concat({
            spawn_sync_group(health_component, {sync_entry_int(0, 250), sync_entry_int(1, 300)}),
            spawn_sync_group(4, {sync_entry_int(0, 40)}),
        });
        return decode_one(msg::object_spawn(layout));
    }
};

TEST_F(RpcDecode, SpawnedPlayerFillsTheTablesAndTheRecord) {
    const DecodedMessage spawn = spawn_player();
    EXPECT_EQ(spawn.packetName, "objectSpawn");
    EXPECT_EQ(spawn.objectId, player_id);
    EXPECT_EQ(spawn.ownerId, 7);
    EXPECT_EQ(spawn.spawnPrefabId, 4);
    EXPECT_EQ(spawn.spawnCollectionId, 0);
    EXPECT_EQ(spawn.spawnLocalX, 10.5f);
    EXPECT_EQ(spawn.spawnLocalZ, -4.25f);
    EXPECT_FALSE(spawn.spawnHeading);
    EXPECT_EQ(spawn.fields.at("prefabName"), "Player");
    EXPECT_EQ(spawn.fields.at("currentHealth"), 250);
    EXPECT_EQ(spawn.fields.at("sync.maxHealth"), 300);
    EXPECT_EQ(spawn.fields.at("currentMana"), 40);

    const json& entries = spawn.fields.at("spawnSyncEntries");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0]["componentIndex"], health_component);
    EXPECT_EQ(entries[0]["networkBehaviourType"], "HealthComponent");
    EXPECT_EQ(entries[0]["fields"][1]["name"], "maxHealthSync");
    EXPECT_EQ(entries[0]["fields"][1]["fields"]["maxHealth"], 300);
    EXPECT_EQ(entries[1]["networkBehaviourType"], "SkillsComponent");

    // Every component of the prefab is known, and each link carries the type
    // its signature (or the prefab) gives its component.
    EXPECT_EQ(state.behaviours.size(), 9u);
    EXPECT_EQ(*state.behaviours.find({player_id, 0}), "PlayerController");
    EXPECT_EQ(*state.behaviours.find({player_id, transform_component}),
              "FishNet.Component.Transforming.NetworkTransform");
    ASSERT_TRUE(state.rpcLinks.contains(link_recover));
    EXPECT_EQ(state.rpcLinks.at(link_recover).behaviourType, "HealthComponent");
    EXPECT_EQ(state.rpcLinks.at(link_exp_coins).behaviourType, "PlayerSave");
    EXPECT_EQ(state.rpcLinks.at(link_exp_coins).packetKind, "targetRpc");
}

TEST_F(RpcDecode, RpcByLinkResolvesThroughTheLinkTable) {
    spawn_player();
    const ByteVec args = damage_args(1, 120, 1, "Fireball", 9);
    const DecodedMessage hit = decode_one(msg::rpc_link(link_apply_damage, args, true));
    EXPECT_EQ(hit.packetName, "rpcLink");
    EXPECT_EQ(hit.rpcLinkId, link_apply_damage);
    EXPECT_EQ(hit.linkFound, true);
    EXPECT_EQ(hit.objectId, player_id);
    EXPECT_EQ(hit.componentIndex, health_component);
    EXPECT_EQ(hit.networkBehaviourType, "HealthComponent");
    EXPECT_EQ(hit.rpcName, "ApplyDamage_C");
    EXPECT_EQ(hit.rpcResolution, "verified");
    EXPECT_EQ(hit.rpcHash, 0u);
    // A link body has no hash bytes: the whole argument block decodes.
    EXPECT_EQ(hit.body, args);
    EXPECT_EQ(hit.fields.at("dmg.Team"), 1);
    EXPECT_EQ(hit.fields.at("dmg.Value"), 120);
    EXPECT_EQ(hit.fields.at("dmg.DamageSourceId"), "Fireball");
    EXPECT_EQ(hit.fields.at("dmg.Range"), 5);
}

TEST_F(RpcDecode, ExperienceAndCoinsByLinkDecodeFromTheSchema) {
    spawn_player();
    const DecodedMessage reward =
        decode_one(msg::rpc_link(link_exp_coins, exp_coins_args(1500, 12, 300, 4, 98765), true));
    EXPECT_EQ(reward.rpcName, "ExpCoinsChanged_T");
    EXPECT_EQ(reward.networkBehaviourType, "PlayerSave");
    EXPECT_EQ(reward.fields.at("exp"), 1500);
    EXPECT_EQ(reward.fields.at("level"), 12);
    EXPECT_EQ(reward.fields.at("jobLevel"), 4);
    EXPECT_EQ(reward.fields.at("coins"), "98765");  // a 64-bit integer travels as text
}

TEST_F(RpcDecode, ExperienceAndCoinsByHash) {
    spawn_player();
    // The first argument byte (exp 0) is zero, so the hash takes one byte.
    const DecodedMessage reward =
        decode_one(msg::target_rpc(player_id, player_save_component, 43, exp_coins_args(0, 7, 55, 2, 1200), true));
    EXPECT_EQ(reward.rpcName, "ExpCoinsChanged_T");
    EXPECT_EQ(reward.rpcResolution, "verified");
    EXPECT_EQ(reward.fields.at("exp"), 0);
    EXPECT_EQ(reward.fields.at("jobExp"), 55);
    EXPECT_EQ(reward.fields.at("coins"), "1200");
}

TEST_F(RpcDecode, DamageHitByHash) {
    spawn_player();
    // Team 0: the second body byte is zero and the arguments start after one
    // hash byte.
    const ByteVec args =
        concat({damage_args(0, 340, 1, std::nullopt, 17), WireWriter().vector3(1, 2, 3).vector3(4, 5, 6).take()});
    const DecodedMessage hit = decode_one(msg::observers_rpc(player_id, health_component, 0, args, true));
    EXPECT_EQ(hit.rpcName, "ApplyDamage_C");
    EXPECT_EQ(hit.rpcResolution, "verified");
    EXPECT_EQ(hit.body, args);
    EXPECT_EQ(hit.fields.at("dmg.Value"), 340);
    EXPECT_EQ(hit.fields.at("dmg.AttackerId"), 17);
    EXPECT_TRUE(hit.fields.at("dmg.DamageSourceId").is_null());
    EXPECT_EQ(hit.fields.at("position"), json({1.0, 2.0, 3.0}));
    EXPECT_EQ(hit.fields.at("origin"), json({4.0, 5.0, 6.0}));
    // The schema decode covered everything: the recogniser's keys are absent.
    EXPECT_FALSE(hit.fields.contains("damage"));
    EXPECT_FALSE(hit.fields.contains("critical"));
}

TEST_F(RpcDecode, HealCarriesEachRecoveryStyle) {
    spawn_player();
    const SemanticMapFile& styles = load_semantic_map();
    struct Case {
        std::string_view settings_hex;
        std::string_view style;
    };
    // The settings (no codec) are what the styles name: the bytes after the
    // amount, however many bytes the amount takes (45: one, 150: two).
    for (int32_t amount : {45, 150, 0}) {
        for (const Case& c : {Case{"0000ac0200000000", "standard"}, Case{"00010000000000", "passive-regeneration"},
                              Case{"0001ab020000403f", "drain"}}) {
            SCOPED_TRACE(std::string(c.style) + " amount " + std::to_string(amount));
            const ByteVec args = concat({WireWriter().varint(amount).take(), hex_bytes(c.settings_hex)});
            const DecodedMessage heal = decode_one(msg::observers_rpc(player_id, health_component, 1, args, true));
            EXPECT_EQ(heal.rpcName, "Recover_C");
            EXPECT_EQ(heal.rpcHash, 1u);
            EXPECT_EQ(heal.fields.at("settingsHex"), c.settings_hex);
            EXPECT_EQ(heal.body, args);
            // A parameter without codec leaves the schema decode empty.
            EXPECT_FALSE(heal.fields.contains("amount"));
            auto style = find_recovery_style(styles, heal.networkBehaviourType, *heal.rpcName,
                                             heal.fields.at("settingsHex").get<std::string>());
            ASSERT_TRUE(style);
            EXPECT_EQ(*style, c.style);
        }
    }
}

TEST_F(RpcDecode, ArgumentsFollowTheOneByteHashWhateverTheirFirstByte) {
    spawn_player();
    // Team 1 puts a non-zero byte right after the hash byte.
    const ByteVec args =
        concat({damage_args(1, 340, 0, "Fireball", 17), WireWriter().vector3(1, 2, 3).vector3(4, 5, 6).take()});
    const DecodedMessage hit = decode_one(msg::observers_rpc(player_id, health_component, 0, args, true));
    EXPECT_EQ(hit.rpcName, "ApplyDamage_C");
    EXPECT_EQ(hit.body, args);
    const FieldMap expected_damage = {
        {"dmg.Team", 1},        {"dmg.Value", 340},     {"dmg.Type", 1},
        {"dmg.Hit", 0},         {"dmg.Hits", 1},        {"dmg.DamageSourceId", "Fireball"},
        {"dmg.AttackerId", 17}, {"dmg.IsClone", false}, {"dmg.IsSummon", false},
        {"dmg.Element", 3},     {"dmg.WeaponType", 2},  {"dmg.Range", 5}};
    for (const auto& [key, value] : expected_damage) EXPECT_EQ(hit.fields.at(key), value) << key;
    EXPECT_EQ(hit.fields.at("position"), json({1.0, 2.0, 3.0}));
    EXPECT_EQ(hit.fields.at("origin"), json({4.0, 5.0, 6.0}));

    // A text argument: its length byte is never zero.
    const ByteVec chat =
        WireWriter().packed_string("world").packed_string("Kestrel").packed_string("hello there").take();
    const DecodedMessage line = decode_one(msg::target_rpc(player_id, 0, 22, chat, true));
    EXPECT_EQ(line.rpcName, "ReceiveChat");
    const FieldMap expected_chat = {{"channel", "world"}, {"sender", "Kestrel"}, {"msg", "hello there"}};
    EXPECT_EQ(line.fields, expected_chat);
    EXPECT_EQ(line.body, chat);
}

// A schema of its own with an RPC number that takes two bytes.
RpcMap two_byte_schema(std::initializer_list<int32_t> hashes) {
    RpcMap map;
    BehaviourDef probe{"Probe", {}, {}};
    for (int32_t hash : hashes) {
        RpcParameter value;
        value.name = "value";
        value.codec = "packedInt32";
        probe.rpcs.push_back(
            RpcDef{hash, "observersRpc", "Rpc" + std::to_string(hash), std::nullopt, std::vector<RpcParameter>{value}});
    }
    map.behaviours.push_back(probe);
    index_rpcs(map);
    return map;
}

TEST(RpcArgumentCut, FollowsTheNumberOfTheChosenRpc) {
    // Body 07 01 0A: hash byte 7, alternative hash 263.
    const ByteVec body = {0x07, 0x01, 0x0A};
    struct Case {
        std::initializer_list<int32_t> schema_hashes;
        std::string_view name;
        uint32_t hash;
        ByteVec arguments;
        int32_t value;
    };
    for (const Case& c : {Case{{263}, "Rpc263", 263, {0x0A}, 5}, Case{{7}, "Rpc7", 7, {0x01, 0x0A}, -1},
                          // both fit: the first in schema order wins, with its own cut
                          Case{{7, 263}, "Rpc7", 7, {0x01, 0x0A}, -1}, Case{{263, 7}, "Rpc263", 263, {0x0A}, 5}}) {
        SCOPED_TRACE(std::string(c.name));
        const RpcMap schema = two_byte_schema(c.schema_hashes);
        NetDecoderState state;
        auto records = decode_packet_messages(
            state, fishnet_payload(1, {msg::rpc(packet_id::observers_rpc, 600, 1, body, true)}), true, schema);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].rpcName, c.name);
        EXPECT_EQ(records[0].rpcHash, c.hash);
        EXPECT_EQ(records[0].body, c.arguments);
        EXPECT_EQ(records[0].fields.at("value"), c.value);
    }
}

// The index keeps the compiled arguments; a copy of the schema must go on
// decoding them after the map it was copied from is gone.
TEST(RpcArgumentCut, ACopiedSchemaDecodesOnItsOwn) {
    auto original = std::make_unique<RpcMap>(two_byte_schema({263}));
    const RpcMap copy = *original;
    original.reset();
    NetDecoderState state;
    const ByteVec body = {0x07, 0x01, 0x0A};
    auto records = decode_packet_messages(
        state, fishnet_payload(1, {msg::rpc(packet_id::observers_rpc, 600, 1, body, true)}), true, copy);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].rpcName, "Rpc263");
    EXPECT_EQ(records[0].fields.at("value"), 5);
}

// The decoder remembers which RPCs answer a behaviour, kind and number; a
// schema indexed again (here at the same place, with the same question)
// must be asked afresh, and so must each of two schemas asked in turn.
TEST(RpcArgumentCut, AnswersAreTheSchemasOwnAfterItIsIndexedAgain) {
    const ByteVec body = {0x07, 0x0A};
    auto name_in = [&](const RpcMap& schema) {
        NetDecoderState state;
        auto records = decode_packet_messages(
            state, fishnet_payload(1, {msg::rpc(packet_id::observers_rpc, 600, 1, body, true)}), true, schema);
        return records.size() == 1 && records[0].rpcName ? *records[0].rpcName : std::string("(none)");
    };
    RpcMap schema = two_byte_schema({7});
    const RpcMap other = two_byte_schema({8, 7});
    EXPECT_EQ(name_in(schema), "Rpc7");
    EXPECT_EQ(name_in(other), "Rpc7");
    schema.behaviours[0].rpcs[0].methodName = "Renamed";
    index_rpcs(schema);
    EXPECT_EQ(name_in(schema), "Renamed");
    schema.behaviours[0].rpcs[0].wireHash = 9;
    index_rpcs(schema);
    EXPECT_EQ(name_in(schema), "(none)");
    EXPECT_EQ(name_in(other), "Rpc7");
}

// The plain walk over every behaviour and RPC that the index stands in for.
std::vector<std::pair<std::string, std::string>> scanned_candidates(const RpcMap& schema,
                                                                    std::optional<std::string_view> type,
                                                                    std::string_view kind, uint32_t hash,
                                                                    bool alternative_valid, uint32_t alternative) {
    std::vector<std::pair<std::string, std::string>> out;
    const bool unit = type && (*type == "PlayerController" || *type == "MonsterController");
    for (const BehaviourDef& behaviour : schema.behaviours) {
        if (type && behaviour.typeName != *type && !(unit && behaviour.typeName == "BaseUnitController")) continue;
        for (const RpcDef& rpc : behaviour.rpcs) {
            if (rpc.packetKind != kind || rpc.wireHash < 0) continue;
            const auto number = static_cast<uint32_t>(rpc.wireHash);
            if (number == hash || (alternative_valid && number == alternative))
                out.emplace_back(behaviour.typeName, rpc.methodName);
        }
    }
    return out;
}

TEST(RpcIndexLookup, AnswersLikeAWalkOverTheSchema) {
    const RpcMap& schema = load_rpc_map();
    std::vector<std::optional<std::string_view>> types = {std::nullopt, "NoSuchBehaviour"};
    std::set<uint32_t> hashes = {255, 256, 263, 1000};
    for (const BehaviourDef& behaviour : schema.behaviours) {
        types.emplace_back(behaviour.typeName);
        for (const RpcDef& rpc : behaviour.rpcs) hashes.insert(static_cast<uint32_t>(rpc.wireHash));
    }
    std::size_t found = 0;
    for (const auto& type : types) {
        for (std::string_view kind : {"observersRpc", "targetRpc", "serverRpc", "reconcile"}) {
            for (uint32_t hash : hashes) {
                // without an alternative, with an equal one, with another one
                for (const auto& [valid, alternative] :
                     {std::pair{false, 0u}, std::pair{true, hash}, std::pair{true, (hash + 7) % 300}}) {
                    std::vector<std::pair<std::string, std::string>> indexed;
                    for (const RpcCandidate& c : find_rpc_candidates(schema, type, kind, hash, valid, alternative)) {
                        indexed.emplace_back(std::string(c.behaviourType), std::string(c.methodName()));
                        // Every candidate with arguments comes with their compiled form.
                        ASSERT_EQ(c.plan != nullptr, c.hasParameters()) << c.methodName();
                        if (c.plan) {
                            EXPECT_EQ(c.plan->listed, c.def->parameters->size());
                        }
                    }
                    ASSERT_EQ(indexed, scanned_candidates(schema, type, kind, hash, valid, alternative))
                        << type.value_or("(none)") << " " << kind << " " << hash << " alt " << alternative;
                    found += indexed.size();
                }
            }
        }
    }
    EXPECT_GT(found, 0u);
}

TEST_F(RpcDecode, SyncOfHealthAndMana) {
    spawn_player();
    const auto records = decode({
        msg::sync_type(player_id, health_component, concat({sync_entry_int(0, 180), sync_entry_int(1, 320)})),
        msg::sync_type(player_id, 4, concat({sync_entry_int(0, 25), sync_entry_int(1, 90)})),
    });
    ASSERT_EQ(records.size(), 2u);
    const DecodedMessage& health = records[0];
    EXPECT_EQ(health.packetName, "syncType");
    EXPECT_EQ(health.networkBehaviourType, "HealthComponent");
    EXPECT_EQ(health.syncName, "healthSync");
    EXPECT_EQ(health.syncIndex, 0u);
    EXPECT_EQ(health.syncData, health.body);
    for (const char* key : {"healthSync", "currentHealth", "sync.currentHealth"})
        EXPECT_EQ(health.fields.at(key), 180) << key;
    EXPECT_EQ(health.fields.at("maxHealth"), 320);
    const DecodedMessage& mana = records[1];
    EXPECT_EQ(mana.networkBehaviourType, "SkillsComponent");
    EXPECT_EQ(mana.syncName, "manaSync");
    EXPECT_EQ(mana.fields.at("currentMana"), 25);
    EXPECT_EQ(mana.fields.at("sync.maxMana"), 90);
}

TEST_F(RpcDecode, SyncOfAnUnknownMonsterComponentIsGuessedFromItsKind) {
    // Only the monster controller of object 77 is known: its health
    // component (index 3) is guessed from the monster layout and kept.
    state.behaviours.set({77, 0}, "MonsterController");
    const DecodedMessage health = decode_one(msg::sync_type(77, 3, sync_entry_int(0, 999)));
    EXPECT_EQ(health.networkBehaviourType, "HealthComponent");
    EXPECT_EQ(health.fields.at("currentHealth"), 999);
    EXPECT_EQ(*state.behaviours.find({77, 3}), "HealthComponent");
    EXPECT_EQ(state.behaviours.components_of(77).size(), 8u);
}

TEST_F(RpcDecode, TransformDeltaTravelsInTheFinalBody) {
    spawn_player();
    // Block: flags 0x01 | 0x04 | 0x20 (x and y in hundredths, z as float).
    const ByteVec block = WireWriter().u8(0x25).i16(-150).i16(300).f32(7.5f).take();
    const ByteVec args = concat({WireWriter().varint(static_cast<int64_t>(block.size())).take(), block});
    const DecodedMessage moved = decode_one(msg::observers_rpc(player_id, transform_component, 0, args, true));
    EXPECT_EQ(moved.rpcName, "ObserversUpdateClientAuthoritativeTransform");
    EXPECT_EQ(moved.rpcResolution, "verified");
    EXPECT_EQ(moved.body, args);
    auto delta = decode_transform_delta(moved.body);
    ASSERT_TRUE(delta);
    EXPECT_FLOAT_EQ(*delta->x, -1.5f);
    EXPECT_FLOAT_EQ(*delta->y, 3.0f);
    EXPECT_FLOAT_EQ(*delta->z, 7.5f);
    // The record's own transform is read from the same arguments.
    EXPECT_EQ(moved.networkTransform, (NetworkTransform{-1.5f, 3.0f, 7.5f, std::nullopt}));
}

TEST_F(RpcDecode, AmbiguousHashIsSettledByTheDamageTest) {
    // Object 500 is unknown; observersRpc 0 exists in many behaviours.
    const ByteVec args = damage_args(0, 77, 0, "Slash", 3);
    const DecodedMessage hit = decode_one(msg::observers_rpc(500, 0, 0, args, true));
    EXPECT_EQ(hit.rpcName, "ApplyDamage_C");
    EXPECT_EQ(hit.rpcResolution, "ambiguous");
    EXPECT_EQ(hit.networkBehaviourType, "HealthComponent");
    EXPECT_EQ(hit.fields.at("dmg.Value"), 77);
    // What resolution chose is remembered for the component.
    EXPECT_EQ(*state.behaviours.find({500, 0}), "HealthComponent");
}

TEST_F(RpcDecode, AmbiguousHashWithoutDamageFallsToTheFirstCandidate) {
    // One byte that is no damage block: ApplyDamage_C is still preferred.
    const DecodedMessage rpc = decode_one(msg::observers_rpc(501, 0, 0, ByteVec{0x00}, true));
    EXPECT_EQ(rpc.rpcResolution, "ambiguous");
    EXPECT_EQ(rpc.rpcName, "ApplyDamage_C");
}

TEST_F(RpcDecode, UnresolvedRpcIsLabelledFromAMarkedDamageBlock) {
    const ByteVec block = damage_args(0, 55, 1, std::nullopt, 8);
    const ByteVec args = concat({ByteVec{0x07, 0x00, 0xD4, 0x1E, 0x22, 0x11}, block});
    // observersRpc 200 is declared by no behaviour.
    const DecodedMessage hit = decode_and_infer_one(msg::observers_rpc(600, 1, 200, args, true));
    EXPECT_FALSE(hit.rpcResolution);
    EXPECT_EQ(hit.rpcName, "ApplyDamage_C");
    EXPECT_EQ(hit.networkBehaviourType, "HealthComponent");
    EXPECT_EQ(hit.body, block);  // cut at the block
    EXPECT_EQ(hit.fields.at("damage"), 55);
    EXPECT_EQ(hit.fields.at("critical"), true);
    EXPECT_EQ(hit.fields.at("attackerId"), 8);
}

TEST_F(RpcDecode, UnresolvedRpcWithoutRecognisablePayloadStaysUnnamed) {
    const DecodedMessage rpc = decode_and_infer_one(msg::observers_rpc(600, 1, 200, ByteVec{0x05, 0x06}, true));
    EXPECT_EQ(rpc.packetName, "observersRpc");
    EXPECT_EQ(rpc.rpcHash, 200u);
    EXPECT_FALSE(rpc.rpcName);
    EXPECT_FALSE(rpc.networkBehaviourType);
    EXPECT_TRUE(rpc.fields.empty());
}

TEST_F(RpcDecode, UnknownLinkIsMarkedNotFound) {
    const DecodedMessage rpc = decode_and_infer_one(msg::rpc_link(90, ByteVec{1, 2, 3}, true));
    EXPECT_EQ(rpc.packetName, "rpcLink");
    EXPECT_EQ(rpc.linkFound, false);
    EXPECT_FALSE(rpc.objectId);
    EXPECT_FALSE(rpc.rpcName);
    EXPECT_EQ(rpc.body, (ByteVec{1, 2, 3}));
}

TEST_F(RpcDecode, UnknownLinkWithAPlausibleDamageBlockIsLabelled) {
    const DecodedMessage hit = decode_and_infer_one(msg::rpc_link(91, damage_args(2, 4000, 0, "Arrow", 12), true));
    EXPECT_EQ(hit.linkFound, false);
    EXPECT_EQ(hit.rpcName, "ApplyDamage_C");
    EXPECT_EQ(hit.fields.at("amount"), 4000);
    EXPECT_EQ(hit.fields.at("dmg.DamageSourceId"), "Arrow");
}

TEST_F(RpcDecode, HashCutTable) {
    // (first body bytes, argument bytes left after the final cut)
    struct Case {
        ByteVec body;
        std::size_t final_body;
    };
    // observersRpc 200 resolves to nothing: only the cuts act.
    for (const Case& c : {Case{{0xC8, 0x00, 0xAA}, 2}, Case{{0xC8, 0x01, 0xAA}, 2}, Case{{0xC8}, 0}}) {
        NetDecoderState fresh;
        const ByteVec message = msg::rpc(packet_id::observers_rpc, 600, 1, c.body, true);
        auto records = decode_packet_messages(fresh, fishnet_payload(1, {message}), true, schema);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].rpcHash, 0xC8u);
        EXPECT_EQ(records[0].body.size(), c.final_body);
    }
}

TEST_F(RpcDecode, MalformedFramesGiveARecordOfTheRest) {
    const std::vector<ByteVec> broken = {
        msg::raw(packet_id::observers_rpc),                                          // nothing after the id
        msg::raw(packet_id::observers_rpc, {0x01, 0x01, 0x02}),                      // object id -1
        msg::raw(packet_id::observers_rpc, {0x02, 0x00, 0x02}),                      // flag byte 0
        msg::raw(packet_id::observers_rpc, {0x02, 0x01, 0x02, 0x00}),                // channeled length 0
        msg::raw(packet_id::observers_rpc, {0x02, 0x01, 0x02, 0x0A, 0x01}),          // length past the end
        msg::raw(packet_id::sync_type, {0x02, 0x01, 0x02, 0x09, 0x00, 0x00, 0x00}),  // data past the end
    };
    for (const ByteVec& m : broken) {
        NetDecoderState fresh;
        auto records = decode_packet_messages(fresh, fishnet_payload(1, {m, msg::version()}), true, schema);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_TRUE(records[0].fields.empty());
        // The record covers the rest of the packet, the next message included.
        EXPECT_EQ(records[0].rawBytes, concat({m, msg::version()}));
    }
}

TEST_F(RpcDecode, UnchanneledRpcTakesTheRestAndStops) {
    const auto records = decode({msg::observers_rpc(600, 1, 200, ByteVec{9, 9}, false), msg::version()}, false);
    ASSERT_EQ(records.size(), 1u);
    // Without a length the body runs to the packet end, the version included.
    EXPECT_EQ(records[0].body.size(), 2u + 3u);
}

}  // namespace test_rpc_decode
}  // namespace lrpm::decode
