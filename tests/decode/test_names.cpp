// The ids of message names: every listed text finds its own id and no other
// text finds one; a decoded record stores the id of each name it was given,
// and a record that holds only the texts answers the same ids.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "datagram_builder.hpp"
#include "decode/heuristics.hpp"
#include "decode/message.hpp"
#include "decode/names.hpp"
#include "decode/semantic_map.hpp"

namespace lrpm::decode {
namespace test_names {

using namespace lrpm::test_support;

// Texts that are not listed although they lie close to a listed one.
std::vector<std::string> near_misses(std::string_view name) {
    std::string text(name);
    std::vector<std::string> out = {
        text.substr(0, text.size() - 1),      text + "x", "x" + text, text + '\0', text.substr(1),
        std::string(1, '\0') + text.substr(1)};
    std::string other_case = text;
    other_case[0] = static_cast<char>(other_case[0] ^ 0x20);
    out.push_back(other_case);
    std::string last_changed = text;
    last_changed.back() = static_cast<char>(last_changed.back() + 1);
    out.push_back(last_changed);
    return out;
}

template <class Id, std::size_t Count, class Lookup>
void expect_exact_lookup(const std::array<std::string_view, Count>& texts, Lookup lookup) {
    std::set<std::string_view> listed(texts.begin() + 1, texts.end());
    ASSERT_EQ(listed.size(), Count - 1) << "a name is listed twice";
    for (std::size_t at = 1; at < Count; ++at) {
        const auto id = static_cast<Id>(at);
        EXPECT_EQ(name_of(id), texts[at]);
        EXPECT_EQ(lookup(texts[at]), id) << texts[at];
        for (const std::string& miss : near_misses(texts[at])) {
            if (listed.contains(miss)) continue;
            EXPECT_EQ(lookup(miss), Id::other) << texts[at] << " / " << miss;
        }
    }
    for (std::string_view text : {std::string_view(), std::string_view("\xff\xfe", 2), std::string_view("\0", 1)}) {
        EXPECT_EQ(lookup(text), Id::other);
    }
    EXPECT_EQ(lookup(std::string(100000, 'A')), Id::other);
    EXPECT_EQ(name_of(Id::other), "");
    EXPECT_EQ(name_of(Id::uncached), "");
}

TEST(NameIds, EveryListedTextFindsItsIdAndNoOtherTextDoes) {
    expect_exact_lookup<RpcId>(rpc_names, lookup_rpc_id);
    expect_exact_lookup<BehaviourId>(behaviour_names, lookup_behaviour_id);
    expect_exact_lookup<PacketKind>(packet_kind_names, lookup_packet_kind);
}

// The ids a record answers, and the same record as texts alone, the way
// tests and tools build one.
struct Answers {
    PacketKind kind;
    BehaviourId behaviour;
    RpcId rpc;
    bool operator==(const Answers&) const = default;
};
Answers answers(const DecodedMessage& record) { return {packet_kind(record), behaviour_id(record), rpc_id(record)}; }
DecodedMessage texts_of(const DecodedMessage& record) {
    DecodedMessage texts;
    texts.packetName = record.packetName.text();
    texts.networkBehaviourType = record.networkBehaviourType.text();
    texts.rpcName = record.rpcName.text();
    return texts;
}

// Every id stored beside a name is the id of that name, and only a name the
// decoder did not give is left uncached.
void expect_stored_ids(const DecodedMessage& record, const std::string& context) {
    EXPECT_EQ(record.packetName.stored_id(), lookup_packet_kind(record.packetName)) << context;
    if (record.networkBehaviourType) {
        EXPECT_EQ(record.networkBehaviourType.stored_id(), lookup_behaviour_id(*record.networkBehaviourType))
            << context;
    }
    if (record.rpcName) {
        EXPECT_EQ(record.rpcName.stored_id(), lookup_rpc_id(*record.rpcName)) << context;
    }
    EXPECT_EQ(answers(texts_of(record)), answers(record)) << context;
}

constexpr int32_t object_id = 77;
constexpr uint8_t component = 3;

DecodedMessage decode_first(NetDecoderState& state, const ByteVec& message) {
    auto records = decode_packet_messages(state, fishnet_payload(5, {message}), true, load_rpc_map());
    EXPECT_FALSE(records.empty());
    if (records.empty()) return {};
    infer_local_context(records.front());  // as the pipeline does, which may name it too
    return std::move(records.front());
}

TEST(NameIds, EverySchemaRpcAndBehaviourDecodesWithTheIdsOfItsNames) {
    const RpcMap& schema = load_rpc_map();
    const std::map<std::string_view, uint16_t> kinds = {{"observersRpc", packet_id::observers_rpc},
                                                        {"targetRpc", packet_id::target_rpc},
                                                        {"serverRpc", packet_id::server_rpc}};
    std::set<std::string_view> listed_rpcs(rpc_names.begin() + 1, rpc_names.end());
    std::set<std::string_view> listed_types(behaviour_names.begin() + 1, behaviour_names.end());
    std::set<std::string> rpcs_in_schema, rpcs_named;
    std::set<std::string> types_in_schema, types_named;

    for (const BehaviourDef& behaviour : schema.behaviours) {
        if (listed_types.contains(behaviour.typeName)) types_in_schema.insert(behaviour.typeName);
        for (const RpcDef& rpc : behaviour.rpcs) {
            const auto kind = kinds.find(rpc.packetKind);
            if (kind == kinds.end() || rpc.wireHash < 0 || rpc.wireHash > 0xFFFF) continue;
            if (listed_rpcs.contains(rpc.methodName)) rpcs_in_schema.insert(rpc.methodName);
            NetDecoderState state;
            state.behaviours.set({object_id, component}, behaviour.typeName);
            const DecodedMessage record =
                decode_first(state, msg::rpc(kind->second, object_id, component,
                                             msg::rpc_body(static_cast<uint32_t>(rpc.wireHash), {}), true));
            const std::string context = behaviour.typeName + "." + rpc.methodName;
            ASSERT_TRUE(record.rpcName) << context;
            expect_stored_ids(record, context);
            // A stored id, not one looked up on the way out.
            EXPECT_NE(record.rpcName.stored_id(), RpcId::uncached) << context;
            EXPECT_NE(record.packetName.stored_id(), PacketKind::uncached) << context;
            if (*record.rpcName == rpc.methodName && rpc_id(record) != RpcId::other) rpcs_named.insert(*record.rpcName);
            if (record.networkBehaviourType == behaviour.typeName && behaviour_id(record) != BehaviourId::other) {
                types_named.insert(behaviour.typeName);
            }
        }
        // A sync batch to a component of the type.
        NetDecoderState state;
        state.behaviours.set({object_id, component}, behaviour.typeName);
        const DecodedMessage sync = decode_first(state, msg::sync_type(object_id, component, sync_entry_int(0, 1)));
        ASSERT_EQ(sync.networkBehaviourType, behaviour.typeName);
        expect_stored_ids(sync, behaviour.typeName + " sync");
        EXPECT_NE(sync.networkBehaviourType.stored_id(), BehaviourId::uncached) << behaviour.typeName;
        if (behaviour_id(sync) != BehaviourId::other) types_named.insert(behaviour.typeName);
    }
    // Every listed name the schema has came out of the decoder with its id.
    EXPECT_EQ(rpcs_named, rpcs_in_schema);
    EXPECT_EQ(types_named, types_in_schema);
    EXPECT_GT(rpcs_named.size(), 40u);
    EXPECT_GT(types_named.size(), 8u);
}

TEST(NameIds, EveryPacketKindDecodesWithItsId) {
    for (uint16_t id = 0; id < 40; ++id) {
        NetDecoderState state;
        const DecodedMessage record = decode_first(state, msg::raw(id, {0, 0, 0, 0, 0, 0, 0, 0}));
        const std::string context = "packet id " + std::to_string(id);
        EXPECT_EQ(record.packetName, packet_kind_name(id)) << context;
        EXPECT_NE(record.packetName.stored_id(), PacketKind::uncached) << context;
        expect_stored_ids(record, context);
    }
    EXPECT_EQ(lookup_packet_kind(packet_kind_name(packet_id::sync_type)), PacketKind::syncType);
    EXPECT_EQ(lookup_packet_kind(packet_kind_name(first_rpc_link_id)), PacketKind::rpcLink);
}

// The names that the heuristics give an unnamed record come with their ids.
TEST(NameIds, NamesGivenByTheHeuristicsComeWithTheirIds) {
    struct Case {
        const char* packet;
        uint32_t hash;
        std::optional<std::string> behaviour;
        ByteVec body;
        const char* named;
    };
    const std::vector<Case> cases = {
        {"targetRpc", 4, "PlayerController", WireWriter().varint(12).take(), "TraverseActive"},
        {"observersRpc", 51, "PlayerController", WireWriter().varint(3).take(), "ChannelChange_C"},
        {"rpcLink", 50, "PlayerController", WireWriter().packed_string("Town").take(), "MapChange_C"},
        {"targetRpc", 12, std::nullopt, WireWriter().varint(100).varint(5).varint(20).varint(2).varint(1000).take(),
         "ExpCoinsChanged_T"},
        {"rpcLink", 77, "PlayerController",
         WireWriter()
             .varint(1201)
             .varint(-3)
             .packed_string("flow-1")
             .packed_string("inst-9")
             .packed_string("adm-5")
             .packed_string("slot")
             .packed_string("token")
             .take(),
         "ClientInstancedMapReady"},
    };
    for (const Case& c : cases) {
        DecodedMessage record;
        record.packetName = c.packet;
        record.rpcHash = c.hash;
        record.networkBehaviourType = c.behaviour;
        record.body = c.body;
        infer_local_context(record);
        ASSERT_EQ(record.rpcName, c.named) << c.named;
        EXPECT_EQ(record.rpcName.stored_id(), lookup_rpc_id(c.named)) << c.named;
        EXPECT_NE(rpc_id(record), RpcId::other) << c.named;
        // A type the heuristics gave comes with its id; one that was set as
        // text stays for the lookup.
        if (!c.behaviour) {
            ASSERT_TRUE(record.networkBehaviourType) << c.named;
            EXPECT_EQ(record.networkBehaviourType.stored_id(), lookup_behaviour_id(*record.networkBehaviourType))
                << c.named;
        } else {
            EXPECT_EQ(record.networkBehaviourType.stored_id(), BehaviourId::uncached) << c.named;
        }
        EXPECT_EQ(answers(texts_of(record)), answers(record)) << c.named;
    }
}

// A sync batch to an unknown component named by its index gets the type's id.
TEST(NameIds, TypesGivenByTheSyncGuessComeWithTheirIds) {
    for (const auto& [index, type] :
         {std::pair{uint8_t{2}, "HealthComponent"}, std::pair{uint8_t{4}, "SkillsComponent"}}) {
        NetDecoderState state;
        const DecodedMessage record = decode_first(
            state, msg::sync_type(object_id, index, concat({sync_entry_int(0, 120), sync_entry_int(1, 300)})));
        ASSERT_EQ(record.networkBehaviourType, type);
        EXPECT_EQ(record.networkBehaviourType.stored_id(), lookup_behaviour_id(type));
        expect_stored_ids(record, type);
    }
}

}  // namespace test_names
}  // namespace lrpm::decode
