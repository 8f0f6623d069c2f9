#pragma once
// Object spawns: the "objectSpawn" branch of decode_message. It decodes the
// spawn, teaches the decoder tables its rpc links and component types, and
// gives the record (or the spawn's own fallback record of the rest).
//
// Also here: how the decoder learns the behaviour type of a component, which
// the wire never sends (rpc-link signatures, prefab layouts, entity kinds
// recognised from one known component), and the lookup of a sync variable's
// definition.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "decode/message.hpp"
#include "decode/record.hpp"
#include "decode/semantic_map.hpp"
#include "decode/state.hpp"
#include "decode/wire.hpp"

namespace lrpm::decode {

// (behaviour key, behaviour type name), as the behaviour table stores it.
struct BehaviourPair {
    BehaviourKey key;
    std::string typeName;
};

struct SpawnInfo {
    std::vector<RpcLinkEntry> rpcLinks;
    std::vector<BehaviourPair> behaviourPairs;
    std::vector<nlohmann::json> spawnSyncEntries;
    std::optional<int32_t> prefabId;
    std::optional<float> x;
    std::optional<float> y;
    std::optional<float> z;
    std::optional<float> heading;
    FieldMap fields;  // every spawn sync variable's fields, later ones winning
    std::size_t end = 0;
    int32_t objectId = 0;
    int32_t ownerId = 0;
    uint16_t collectionId = 0;
};

// `offset` is the first byte of the message (its packet id). On success the
// record runs to the end of the sync block (stop false); otherwise the
// fallback record of the rest (stop true).
MessageEnd decode_object_spawn_message(DecodedMessage& record, Bytes payload, std::size_t offset, uint32_t tick,
                                       NetDecoderState& state, const RpcMap& schema);

// The spawn that starts at `pos` (just after the packet id), or none when no
// rotation size gives a reading consistent up to a plausible next message.
std::optional<SpawnInfo> decode_object_spawn(Bytes payload, std::size_t pos, const RpcMap& schema);

// The rpc-link block [start, end): groups that must fill it exactly.
std::optional<std::vector<RpcLinkEntry>> parse_rpc_links(Bytes payload, std::size_t start, std::size_t end,
                                                         int32_t object_id);

// The name of the first schema prefab with both ids, when it has one.
std::optional<std::string> find_prefab_name(const RpcMap& schema, uint16_t collection_id, int32_t prefab_id);

// The record of the rest used when a spawn does not decode.
MessageEnd spawn_fallback_record(DecodedMessage& record, Bytes payload, std::size_t offset, uint32_t tick);

// ---------------------------------------------------------------------------
// Behaviour types.

// "kind:hash" of each pair sorted by hash then kind, joined with '|'.
std::string rpc_signature(std::vector<std::pair<int64_t, std::string_view>> pairs);

// Components of a spawn whose link set matches exactly one schema
// behaviour's client RPCs (two different matching types name nothing).
std::vector<BehaviourPair> infer_link_behaviours(const std::vector<RpcLinkEntry>& links,
                                                 const std::vector<BehaviourDef>& behaviours);
// The same, with each behaviour's behaviour_rpc_signature given (by
// behaviour, as the schema's index keeps them).
std::vector<BehaviourPair> infer_link_behaviours(const std::vector<RpcLinkEntry>& links,
                                                 const std::vector<BehaviourDef>& behaviours,
                                                 const std::vector<std::string>& signatures);

// rpc_signature of a behaviour's client RPCs (its RPCs other than serverRpc).
std::string behaviour_rpc_signature(const BehaviourDef& behaviour);

// The components of a prefab: from the schema, else the built-in layouts of
// collection 0, prefabs 0 to 5.
std::vector<BehaviourPair> prefab_component_types(const RpcMap& schema, uint16_t collection_id, int32_t prefab_id,
                                                  int32_t object_id);

ComponentMap known_components_of(const BehaviourTable& table, int32_t object_id);

// One entity kind's full layout: component index -> behaviour type.
using EntityLayout = std::vector<std::pair<uint8_t, std::string_view>>;

// The layout of the first known component that decides an entity kind.
const EntityLayout* classify_entity_kind(const ComponentMap& components);

// Adds the missing components of the object's recognised kind (never
// replacing an entry).
void complete_entity_components(BehaviourTable& table, int32_t object_id);

// The known type, else the type the object's recognised kind gives the index.
std::optional<std::string> guess_behaviour_type(const BehaviourTable& table, int32_t object_id,
                                                uint8_t component_index);

// The definition of sync variable `index` of a behaviour type (or of the
// first behaviour that has one, without a type), falling back to the built-in
// health, mana and level variables. Points into the schema or static data.
const SyncTypeDef* recognise_unit_controller(const RpcMap& schema, std::optional<std::string_view> behaviour_type,
                                             uint8_t index);

}  // namespace lrpm::decode
