/*
 * Checks the two schema files the decoder is built on, the RPC map and the semantic map, from JSON
 * text to the model that lookups read. Some tests load the shipped data and pin counts, order and
 * chosen numbers, so a regenerated data file can fail them without any code change. Others feed
 * small inline texts to the parsers to fix what may be left out, what is refused and how the
 * failure is worded. The loaded maps are shared by reference for the whole test program, so the
 * tests read them and don't alter them.
 */
#include <gtest/gtest.h>

#include <set>

#include "decode/semantic_map.hpp"

namespace lrpm::decode {
namespace test_semantic_map {

core::Result<RpcMap> parse(std::string_view text) { return parse_rpc_map(text); }

// Pins the loaded map to one set of shipped data. The order of behaviours matters as well as their
// number, because lookups without a known type give candidates in schema order and the first one
// can win.
TEST(RpcMapFile, ShippedFileFollowsTheBuild) {
    const RpcMap& map = load_rpc_map();
    EXPECT_EQ(&map, &load_rpc_map());  // loaded once
    // Must stop the test on a mismatch: the loop below indexes the map with the 15 positions of
    // the expected list.
    ASSERT_EQ(map.behaviours.size(), 15u);
    // The length alone is checked, so another fingerprint of 64 characters passes.
    EXPECT_EQ(map.buildFingerprint.size(), 64u);
    const std::vector<std::string> order = {"HealthComponent",
                                            "CombatComponent",
                                            "SkillsComponent",
                                            "StatusComponent",
                                            "PlayerController",
                                            "BaseUnitController",
                                            "MonsterController",
                                            "PlayerSave",
                                            "SummoningComponent",
                                            "LootDrop",
                                            "BossGraveStone",
                                            "MoveComponent",
                                            "FishNet.Component.Transforming.NetworkTransform",
                                            "FishNet.Component.Animating.NetworkAnimator",
                                            "FishNet.Component.Ownership.PredictedOwner"};
    for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(map.behaviours[i].typeName, order[i]);
    EXPECT_EQ(map.prefabs.size(), 6u);
    ASSERT_EQ(map.broadcasts.size(), 6u);
    EXPECT_EQ(map.broadcasts[0].wireHash, 40743);

    // Matches both names exactly and gives a pointer into the shared map, or null when no
    // behaviour declares the method. The type must match because TraverseActive, for one, is
    // declared by two behaviours.
    auto find = [&](std::string_view behaviour, std::string_view method) -> const RpcDef* {
        for (const auto& b : map.behaviours) {
            if (b.typeName != behaviour) continue;
            for (const auto& r : b.rpcs)
                if (r.methodName == method) return &r;
        }
        return nullptr;
    };
    const RpcDef* damage = find("HealthComponent", "ApplyDamage_C");
    // Guards the dereferences below: a method can be absent, and a present one can have no
    // parameter list.
    ASSERT_TRUE(damage && damage->parameters);
    EXPECT_EQ(damage->wireHash, 0);
    EXPECT_EQ((*damage->parameters)[0].fields->size(), 12u);
    EXPECT_EQ(find("HealthComponent", "Recover_C")->wireHash, 1);
    EXPECT_EQ(find("PlayerSave", "ExpCoinsChanged_T")->wireHash, 43);
    // UpdateParty_T and MapChange_C both have number 50 within one behaviour, so a number
    // identifies an RPC only together with its packet kind.
    EXPECT_EQ(find("PlayerController", "UpdateParty_T")->wireHash, 50);
    EXPECT_EQ(find("PlayerController", "MapChange_C")->wireHash, 50);
    EXPECT_EQ(find("PlayerController", "ChannelChange_C")->wireHash, 51);
    EXPECT_EQ(find("PlayerController", "TraverseActive")->wireHash, 4);
    EXPECT_EQ(find("MonsterController", "TraverseActive")->wireHash, 4);

    // Numbers run from 0 without gaps in every behaviour.
    for (const auto& b : map.behaviours) {
        // A set, because RPCs of one behaviour may share a number and that is no gap.
        std::set<int32_t> hashes;
        for (const auto& r : b.rpcs) hashes.insert(r.wireHash);
        if (!hashes.empty()) {
            // The largest number plus one must equal the count of distinct numbers: 0, 1, 2 gives
            // 3 and 3, while 0, 2 gives 3 against 2 and fails. The check for an empty set keeps
            // rbegin from being dereferenced for a behaviour without RPCs.
            EXPECT_EQ(*hashes.rbegin() + 1, static_cast<int32_t>(hashes.size())) << b.typeName;
        }
    }
}

TEST(RpcMapFile, ClientRpcDefs) {
    const RpcMap& map = load_rpc_map();
    // The returned pairs hold views, not strings. They stay valid after the lambda returns because
    // it walks the shared map by reference; a local copy of the map would leave them dangling.
    auto of = [&](std::string_view name) {
        for (const auto& b : map.behaviours) {
            if (b.typeName == name) return client_rpc_defs(b.rpcs);
        }
        return std::vector<std::pair<int32_t, std::string_view>>{};
    };
    auto player = of("PlayerController");
    EXPECT_EQ(player.size(), 67u);
    // Server RPCs must be filtered out, while the other kinds keep their number and kind.
    for (const auto& [hash, kind] : player) EXPECT_NE(kind, "serverRpc");
    EXPECT_EQ(of("HealthComponent").size(), 3u);
    EXPECT_TRUE(of("FishNet.Component.Ownership.PredictedOwner").empty());
    // The views refer to the model's own texts.
    EXPECT_EQ(of("HealthComponent")[0].second.data(), map.behaviours[0].rpcs[0].packetKind.data());
}

TEST(RpcMapFile, OptionalKeysAndTheirDefaults) {
    auto minimal = parse(R"({"behaviours": []})");
    ASSERT_TRUE(minimal) << minimal.error();
    EXPECT_EQ(minimal->buildFingerprint, "");
    EXPECT_TRUE(minimal->prefabs.empty());

    // Collects what the parser must tolerate: unknown keys at several depths, a packet kind it has
    // no name for, null where a value is optional, and a parameter with no keys.
    auto loaded = parse(R"({"behaviours": [
        {"typeName": "A", "rpcs": [
            {"wireHash": 0, "packetKind": "observersRpc", "methodName": "M", "typeName": "A", "parameters": null},
            {"wireHash": 70000, "packetKind": "weird", "methodName": "N", "behaviourType": null,
             "parameters": [{}, {"name": "x", "fields": null, "repeated": true, "extra": {"deep": [1, 2]}}]}]},
        {"typeName": "B"}],
        "unknownRoot": [1, {"a": null}]})");
    ASSERT_TRUE(loaded) << loaded.error();
    const auto& a = loaded->behaviours[0];
    // A null parameter list reads as no list, which differs from an empty one.
    EXPECT_FALSE(a.rpcs[0].parameters);
    // 70000 doesn't fit 16 bits; a narrowing read would give 70000 - 65536 = 4464.
    EXPECT_EQ(a.rpcs[1].wireHash, 70000);
    ASSERT_EQ(a.rpcs[1].parameters->size(), 2u);
    EXPECT_FALSE((*a.rpcs[1].parameters)[0].name);
    EXPECT_TRUE((*a.rpcs[1].parameters)[1].repeated);
    // A list left out becomes empty, whereas the same key set to null is refused in the next test.
    EXPECT_TRUE(loaded->behaviours[1].rpcs.empty());
    EXPECT_TRUE(loaded->behaviours[1].syncTypes.empty());
}

TEST(RpcMapFile, EveryLoadFailure) {
    // Each text breaks one rule, so an entry that starts to parse points at the rule that was
    // lost. The numeric bounds are probed just outside: 65536 and -1 for a collection id, 256 for
    // a component index.
    const std::vector<std::string> bad = {
        R"({})",                                                 // no behaviours
        R"({"behaviours": [{"rpcs": []}]})",                     // no typeName
        R"({"behaviours": [{"typeName": "A", "rpcs": null}]})",  // null list
        R"({"behaviours": [{"typeName": "A", "rpcs": [{"packetKind": "x", "methodName": "m"}]}]})",
        R"({"behaviours": [{"typeName": "A", "rpcs": [{"wireHash": 1, "methodName": "m"}]}]})",
        R"({"behaviours": [{"typeName": "A", "rpcs": [{"wireHash": 1, "packetKind": "x"}]}]})",
        R"({"behaviours": [{"typeName": "A", "rpcs": [{"wireHash": 1.5, "packetKind": "x", "methodName": "m"}]}]})",
        R"({"behaviours": [{"typeName": "A", "syncTypes": [{"name": "s"}]}]})",
        R"({"behaviours": [{"typeName": "A", "syncTypes": [{"index": 0}]}]})",
        R"({"behaviours": [{"typeName": "A", "rpcs": [{"wireHash": 1, "packetKind": "x", "methodName": "m",
            "parameters": [{"repeated": 1}]}]}]})",
        R"({"behaviours": [{"typeName": "A", "rpcs": [{"wireHash": 1, "packetKind": "x", "methodName": "m",
            "parameters": [{"nullable": null}]}]}]})",
        R"({"behaviours": [], "prefabs": [{"prefabId": 0, "components": []}]})",
        R"({"behaviours": [], "prefabs": [{"collectionId": -1, "prefabId": 0, "components": []}]})",
        R"({"behaviours": [], "prefabs": [{"collectionId": 65536, "prefabId": 0, "components": []}]})",
        R"({"behaviours": [], "prefabs": [{"collectionId": 0, "components": []}]})",
        R"({"behaviours": [], "prefabs": [{"collectionId": 0, "prefabId": 0}]})",
        R"({"behaviours": [], "prefabs": [{"collectionId": 0, "prefabId": 0, "components": [{"index": 256, "typeName": "A"}]}]})",
        R"({"behaviours": [], "prefabs": [{"collectionId": 0, "prefabId": 0, "components": [{"typeName": "A"}]}]})",
        R"({"behaviours": [], "prefabs": [{"collectionId": 0, "prefabId": 0, "components": [{"index": 0}]}]})",
        R"({"behaviours": [], "broadcasts": [{"typeName": "A"}]})",
        R"({"behaviours": [], "broadcasts": [{"wireHash": 1}]})",
        R"({"behaviours": [], "behaviours": []})",  // repeated key, equal values
        R"({"behaviours": [{"typeName": "A", "typeName": "A"}]})",
        R"({"behaviours": []} x)",  // text after the root
        R"({"behaviours": [], "buildFingerprint": null})",
        R"([[]])",
        R"({"behaviours": "no"})",
        "",
    };
    for (const auto& text : bad) EXPECT_FALSE(parse(text)) << text;

    // The nesting limit also holds inside a key the model ignores. The root object counts as one
    // level, so 127 arrays make 128 and fail, while 126 make 127 and pass. The brackets are
    // balanced, which leaves depth as the sole reason to fail.
    std::string deep = R"({"behaviours": [], "x": )";
    for (int i = 0; i < 127; ++i) deep += "[";
    for (int i = 0; i < 127; ++i) deep += "]";
    EXPECT_FALSE(parse(deep + "}")) << "128 levels";
    std::string shallower = R"({"behaviours": [], "x": )";
    for (int i = 0; i < 126; ++i) shallower += "[";
    for (int i = 0; i < 126; ++i) shallower += "]";
    EXPECT_TRUE(parse(shallower + "}")) << "127 levels";
}

TEST(RpcMapFile, FailureTextsNameTheRecordAndPlace) {
    auto missing = parse("{\n  \"behaviours\": [{\"rpcs\": []}]\n}");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("missing field `typeName`"), std::string::npos) << missing.error();
    EXPECT_NE(missing.error().find("line 2"), std::string::npos) << missing.error();
    auto duplicate = parse(R"({"behaviours": [], "behaviours": []})");
    EXPECT_NE(duplicate.error().find("duplicate field `behaviours`"), std::string::npos) << duplicate.error();
    auto wrong = parse(R"({"behaviours": [5]})");
    // A number where a record belongs must be reported with the name of the expected struct.
    EXPECT_NE(wrong.error().find("struct BehaviourDef"), std::string::npos) << wrong.error();
}

TEST(RpcMapFile, FailedParseWritesOneLineAndGivesTheEmptyMap) {
    ::testing::internal::CaptureStderr();
    // Has to run between starting and ending the capture, or its message would go to the real
    // error stream and the checks below would see nothing.
    RpcMap map = rpc_map_or_empty("{");
    const std::string err = ::testing::internal::GetCapturedStderr();
    // This marker tells a failed parse from a valid file without a fingerprint, which gives an
    // empty text.
    EXPECT_EQ(map.buildFingerprint, "missing");
    EXPECT_TRUE(map.behaviours.empty());
    // A result of 0 from rfind means the output starts with this prefix; the parser's own text may
    // follow it.
    EXPECT_EQ(err.rfind("[Lumenreach] rpc-map.json parse failed: ", 0), 0u) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

TEST(SemanticMapFile, ShippedFileAndRecoveryStyles) {
    EXPECT_TRUE(load_network_schema().ok());
    const SemanticMapFile& map = load_semantic_map();
    EXPECT_EQ(&map, &load_semantic_map());
    ASSERT_EQ(map.recoveryStyles.size(), 3u);
    const std::optional<std::string> health = "HealthComponent";
    // The payload hex is compared without regard to case: this one is upper case, while the
    // decoder test looks up the same bytes in lower case.
    EXPECT_EQ(find_recovery_style(map, health, "Recover_C", "0000AC0200000000"), "standard");
    // An unknown behaviour type doesn't rule a style out, but a known type that differs does, as
    // the PlayerController case below shows.
    EXPECT_EQ(find_recovery_style(map, std::nullopt, "Recover_C", "00010000000000"), "passive-regeneration");
    EXPECT_EQ(find_recovery_style(map, health, "Recover_C", "0001ab020000403f"), "drain");
    EXPECT_FALSE(find_recovery_style(map, health, "Recover_C", "0000ac020000000000"));  // only begins with it
    EXPECT_FALSE(
        find_recovery_style(map, std::optional<std::string>("PlayerController"), "Recover_C", "00010000000000"));
    // Unlike the hex, the RPC name is case-sensitive.
    EXPECT_FALSE(find_recovery_style(map, health, "recover_c", "00010000000000"));
}

TEST(SemanticMapFile, LoadFailures) {
    // An empty style list is valid, so the refusals below come from the list being absent or null,
    // or from a faulty record in it.
    EXPECT_TRUE(parse_semantic_map(R"({"recoveryStyles": [], "buildFingerprint": "ab"})"));
    for (
        const std::string text : {
            R"({})",
            R"({"recoveryStyles": null})",
            R"({"recoveryStyles": [{"rpcName": "a", "undecodedPayloadHex": "b", "style": "c"}]})",
            R"({"recoveryStyles": [{"networkBehaviourType": "h", "undecodedPayloadHex": "b", "style": "c"}]})",
            R"({"recoveryStyles": [{"networkBehaviourType": "h", "rpcName": "a", "style": "c"}]})",
            R"({"recoveryStyles": [{"networkBehaviourType": "h", "rpcName": "a", "undecodedPayloadHex": "b"}]})",
            R"({"recoveryStyles": [{"networkBehaviourType": null, "rpcName": "a", "undecodedPayloadHex": "b", "style": "c"}]})",
        }) {
        // Every record key is required, and the behaviour type may not be null here even though a
        // lookup may pass none.
        EXPECT_FALSE(parse_semantic_map(text)) << text;
    }
}

}  // namespace test_semantic_map
}  // namespace lrpm::decode
