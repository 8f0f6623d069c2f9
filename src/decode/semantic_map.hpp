#pragma once
// The network schema of one game build: rpc-map.json (behaviours with their
// RPCs and synchronised variables, prefabs, broadcasts) and semantic-map.json
// (recovery styles). Both are compiled in, loaded once and read-only after.
// Lists keep file order; every lookup answers in file order, first match wins.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "decode/field_key.hpp"
#include "decode/rpc_index.hpp"

namespace lrpm::decode {

// One argument of an RPC, one field of a composite value, or one field of a
// synchronised variable.
struct RpcParameter {
    std::optional<std::string> name;
    std::optional<std::string> typeName;
    std::optional<std::string> codec;
    std::optional<std::vector<RpcParameter>> fields;
    bool repeated = false;
    bool nullable = false;
    std::optional<std::string> dictionaryKey;
    bool prefix = false;
};

struct RpcDef {
    int32_t wireHash = 0;
    std::string packetKind;  // "observersRpc", "targetRpc" or "serverRpc"
    std::string methodName;
    std::optional<std::string> behaviourType;             // accepted, never consulted
    std::optional<std::vector<RpcParameter>> parameters;  // none: no declared arguments
};

struct SyncTypeDef {
    int32_t index = 0;
    std::string name;
    std::optional<std::string> typeName;
    std::optional<std::string> codec;
    std::optional<std::vector<RpcParameter>> fields;
    // `name` as the field key its value is stored under, made once by
    // index_rpcs (every sync message stores one): empty in a definition
    // written by hand, whose readers then make the key from the name.
    FieldKey nameKey;
};

// The key a value of `sync_type` is stored under.
inline FieldKey sync_name_key(const SyncTypeDef& sync_type) {
    if (sync_type.nameKey.view() == sync_type.name) return sync_type.nameKey;
    return FieldKey(sync_type.name);
}

struct BehaviourDef {
    std::string typeName;
    std::vector<RpcDef> rpcs;
    std::vector<SyncTypeDef> syncTypes;
};

struct PrefabComponentDef {
    uint8_t index = 0;
    std::string typeName;
};

struct PrefabDef {
    uint16_t collectionId = 0;
    int32_t prefabId = 0;
    std::optional<std::string> prefabName;
    std::vector<PrefabComponentDef> components;
};

struct BroadcastDef {
    int32_t wireHash = 0;
    std::string typeName;
};

struct RpcMap {
    std::string buildFingerprint;
    std::vector<BehaviourDef> behaviours;
    std::vector<PrefabDef> prefabs;
    std::vector<BroadcastDef> broadcasts;
    // Built from `behaviours` by parse_rpc_map; a map put together by hand
    // calls index_rpcs once its behaviours are in place.
    RpcIndex rpcIndex;
};

// (Re)builds the map's RPC index from its behaviours, and the sync types'
// name keys.
void index_rpcs(RpcMap& map);

struct RecoveryStyleDef {
    std::string networkBehaviourType;
    std::string rpcName;
    std::string undecodedPayloadHex;
    std::string style;
};

struct SemanticMapFile {
    std::vector<RecoveryStyleDef> recoveryStyles;
};

// Strict readers of the two files (exact keys, unknown keys skipped,
// duplicate / missing keys, nulls and out-of-range integers fail the whole
// file). The failure text is the reader's description with line and column.
core::Result<RpcMap> parse_rpc_map(std::string_view text);
core::Result<SemanticMapFile> parse_semantic_map(std::string_view text);

// The map kept after rpc-map.json fails to parse: fingerprint "missing",
// every list empty.
RpcMap empty_rpc_map();
// Parses `text`; on failure writes "[Lumenreach] rpc-map.json parse failed: "
// plus the error as one line to standard error and returns empty_rpc_map().
RpcMap rpc_map_or_empty(std::string_view text);

// The process-wide model of the compiled-in rpc-map.json. The first call
// parses; every later call returns the same object. Never fails. Thread-safe.
const RpcMap& load_rpc_map();

// The process-wide model of the compiled-in semantic-map.json. Meant to be
// loaded at start-up through load_network_schema(); once loaded, later calls
// return the same object. Should the compiled-in file ever fail to parse
// here, the failure is logged and an empty model is returned (not kept, so
// the next call parses again): a fatal stop is left to start-up.
const SemanticMapFile& load_semantic_map();

// Start-up: loads both compiled-in files once. Fails only when
// semantic-map.json does not parse, with "semantic-map.json must parse: "
// plus the reader's error; start-up treats that as fatal.
core::Status load_network_schema();

// (wireHash, packetKind) of every RPC whose packetKind is not "serverRpc",
// in file order. The kind views refer to the texts of `rpcs`.
std::vector<std::pair<int32_t, std::string_view>> client_rpc_defs(const std::vector<RpcDef>& rpcs);

// The first recovery style (file order) that applies to a message with this
// behaviour type (or none), RPC name and settingsHex; none when none applies.
std::optional<std::string_view> find_recovery_style(const SemanticMapFile& map,
                                                    const std::optional<std::string>& behaviour_type,
                                                    std::string_view rpc_name, std::string_view settings_hex);

// The first broadcast (file order) whose wireHash equals `hash`.
const BroadcastDef* find_broadcast(const RpcMap& map, uint32_t hash);

}  // namespace lrpm::decode
