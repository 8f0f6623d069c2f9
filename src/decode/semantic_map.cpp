/*
 * Turns the two embedded JSON schema files into typed structures and searches them. The
 * json_record functions tell the shared reader how each struct maps to JSON, and read_schema
 * checks the nesting before running that reader. An RPC map is indexed straight after parsing, and
 * a failed parse yields an empty map, whereas load_network_schema reports a failed semantic map as
 * an error. What was loaded is kept for the life of the process and handed out by reference. The
 * search functions at the end walk their lists in order and stop at the first match.
 */
#include "decode/semantic_map.hpp"

#include <cstdio>
#include <memory>
#include <mutex>
#include <string_view>

#include "core/assets.hpp"
#include "core/json_reader.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace lrpm::decode {

using namespace std::string_view_literals;

namespace json = core::json;
using json::Presence;

// Field lists of the schema records (found by argument-dependent lookup).
const json::Record<RpcParameter>& json_record(const RpcParameter*) {
    // The pointer parameter is never read; its type alone selects the overload. The table is a
    // function-local static, so it is built on first use, once even when threads race, and the
    // returned reference stays valid. The other json_record functions work the same way.
    static const json::Record<RpcParameter> record("RpcParameter",
                                                   {
                                                       json::field("name", &RpcParameter::name),
                                                       json::field("typeName", &RpcParameter::typeName),
                                                       json::field("codec", &RpcParameter::codec),
                                                       json::field("fields", &RpcParameter::fields),
                                                       json::field("repeated", &RpcParameter::repeated),
                                                       json::field("nullable", &RpcParameter::nullable),
                                                       json::field("dictionaryKey", &RpcParameter::dictionaryKey),
                                                       json::field("prefix", &RpcParameter::prefix),
                                                   });
    return record;
}

const json::Record<RpcDef>& json_record(const RpcDef*) {
    // wireHash and packetKind form part of the key RpcIndex files an RPC under. An RPC without
    // parameters is accepted there and gets a null plan.
    static const json::Record<RpcDef> record("RpcDef",
                                             {
                                                 json::field("wireHash", &RpcDef::wireHash, Presence::Required),
                                                 json::field("packetKind", &RpcDef::packetKind, Presence::Required),
                                                 json::field("methodName", &RpcDef::methodName, Presence::Required),
                                                 json::field("behaviourType", &RpcDef::behaviourType),
                                                 json::field("parameters", &RpcDef::parameters),
                                             });
    return record;
}

const json::Record<SyncTypeDef>& json_record(const SyncTypeDef*) {
    // nameKey is not listed because it does not come from the JSON: index_rpcs derives it from
    // name after reading.
    static const json::Record<SyncTypeDef> record("SyncTypeDef",
                                                  {
                                                      json::field("index", &SyncTypeDef::index, Presence::Required),
                                                      json::field("name", &SyncTypeDef::name, Presence::Required),
                                                      json::field("typeName", &SyncTypeDef::typeName),
                                                      json::field("codec", &SyncTypeDef::codec),
                                                      json::field("fields", &SyncTypeDef::fields),
                                                  });
    return record;
}

const json::Record<BehaviourDef>& json_record(const BehaviourDef*) {
    static const json::Record<BehaviourDef> record(
        "BehaviourDef", {
                            json::field("typeName", &BehaviourDef::typeName, Presence::Required),
                            json::field("rpcs", &BehaviourDef::rpcs),
                            json::field("syncTypes", &BehaviourDef::syncTypes),
                        });
    return record;
}

const json::Record<PrefabComponentDef>& json_record(const PrefabComponentDef*) {
    static const json::Record<PrefabComponentDef> record(
        "PrefabComponentDef", {
                                  json::field("index", &PrefabComponentDef::index, Presence::Required),
                                  json::field("typeName", &PrefabComponentDef::typeName, Presence::Required),
                              });
    return record;
}

const json::Record<PrefabDef>& json_record(const PrefabDef*) {
    static const json::Record<PrefabDef> record(
        "PrefabDef", {
                         json::field("collectionId", &PrefabDef::collectionId, Presence::Required),
                         json::field("prefabId", &PrefabDef::prefabId, Presence::Required),
                         json::field("prefabName", &PrefabDef::prefabName),
                         json::field("components", &PrefabDef::components, Presence::Required),
                     });
    return record;
}

const json::Record<BroadcastDef>& json_record(const BroadcastDef*) {
    static const json::Record<BroadcastDef> record(
        "BroadcastDef", {
                            json::field("wireHash", &BroadcastDef::wireHash, Presence::Required),
                            json::field("typeName", &BroadcastDef::typeName, Presence::Required),
                        });
    return record;
}

const json::Record<RpcMap>& json_record(const RpcMap*) {
    // rpcIndex is likewise no JSON field; a map read through this table alone cannot answer RPC
    // searches until index_rpcs has run.
    static const json::Record<RpcMap> record("RpcMap",
                                             {
                                                 json::field("buildFingerprint", &RpcMap::buildFingerprint),
                                                 json::field("behaviours", &RpcMap::behaviours, Presence::Required),
                                                 json::field("prefabs", &RpcMap::prefabs),
                                                 json::field("broadcasts", &RpcMap::broadcasts),
                                             });
    return record;
}

const json::Record<RecoveryStyleDef>& json_record(const RecoveryStyleDef*) {
    static const json::Record<RecoveryStyleDef> record(
        "RecoveryStyleDef",
        {
            json::field("networkBehaviourType", &RecoveryStyleDef::networkBehaviourType, Presence::Required),
            json::field("rpcName", &RecoveryStyleDef::rpcName, Presence::Required),
            json::field("undecodedPayloadHex", &RecoveryStyleDef::undecodedPayloadHex, Presence::Required),
            json::field("style", &RecoveryStyleDef::style, Presence::Required),
        });
    return record;
}

const json::Record<SemanticMapFile>& json_record(const SemanticMapFile*) {
    static const json::Record<SemanticMapFile> record(
        "SemanticMapFile", {
                               json::field("recoveryStyles", &SemanticMapFile::recoveryStyles, Presence::Required),
                           });
    return record;
}

namespace {

// An asset that is not found becomes empty text, so it takes the same path through the parser as
// one that is present.
std::string_view embedded(std::string_view path) { return assets::find(path).value_or(std::string_view{}); }

// Guards both the check and the assignment of loaded_semantic_map in try_load_semantic_map.
std::mutex semantic_map_mutex;
std::unique_ptr<const SemanticMapFile> loaded_semantic_map;  // set once, never replaced

// The schema files refuse arrays and objects nested 128 or more levels deep
// (the root counting as the first). The shared reader allows one level more,
// so the schema readers test the nesting first.
std::optional<std::string> nesting_error(std::string_view text) {
    // Text with 127 brackets open passes; the opener that raises the depth to 128 is refused and
    // its position reported.
    constexpr int limit = 128;
    int depth = 0;
    bool in_string = false, escaped = false;
    uint32_t line = 1, column = 0;
    for (char c : text) {
        // The position is advanced before the string test, so line breaks inside strings count
        // too. Columns count bytes from 1: a newline resets the column to 0 and the next character
        // makes it 1.
        ++column;
        if (c == '\n') {
            ++line;
            column = 0;
        }
        if (in_string) {
            // Brackets inside strings must not count as nesting. In "a\"[" the backslash sets
            // escaped, the quote after it only clears that flag, and the bracket is still string
            // text until the last quote ends the string.
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == '[' || c == '{') {
            if (++depth >= limit) {
                return "recursion limit exceeded at line " + std::to_string(line) + " column " + std::to_string(column);
            }
        } else if (c == ']' || c == '}') {
            // Closers are not matched against their openers, and the depth may drop below zero.
            // Excess depth is the only error this scan reports; other syntax is left to the
            // reader.
            --depth;
        }
    }
    return std::nullopt;
}

// Text nested too deeply fails here with its line and column and never reaches the reader.
template <class T>
core::Result<T> read_schema(std::string_view text) {
    if (auto error = nesting_error(text)) return core::fail(*error);
    return json::read_text<T>(text);
}

}  // namespace

// Has to run once behaviours is complete, and again after a change to it: the index stores
// positions into that vector along with its own copies of names and hashes, and none of these
// follow later edits.
void index_rpcs(RpcMap& map) {
    map.rpcIndex = RpcIndex(map.behaviours);
    for (BehaviourDef& behaviour : map.behaviours) {
        for (SyncTypeDef& sync_type : behaviour.syncTypes) sync_type.nameKey = FieldKey(sync_type.name);
    }
}

core::Result<RpcMap> parse_rpc_map(std::string_view text) {
    auto parsed = read_schema<RpcMap>(text);
    // Only a successful parse holds a map to index; an error is passed on as it is.
    if (parsed) index_rpcs(*parsed);
    return parsed;
}

core::Result<SemanticMapFile> parse_semantic_map(std::string_view text) { return read_schema<SemanticMapFile>(text); }

// Needs no index_rpcs call: with no behaviours there is nothing to index, and a default index
// knows no packet kind, so its searches return the empty list.
RpcMap empty_rpc_map() {
    RpcMap map;
    map.buildFingerprint = "missing";
    return map;
}

RpcMap rpc_map_or_empty(std::string_view text) {
    auto parsed = parse_rpc_map(text);
    if (parsed) return std::move(parsed).value();
    // Standard error only: the decoder goes on with an empty schema.
    std::fprintf(stderr, "[Lumenreach] rpc-map.json parse failed: %s\n", parsed.error().c_str());
    return empty_rpc_map();
}

const RpcMap& load_rpc_map() {
    // Parsed on the first call, with concurrent first callers waiting for the result. The outcome
    // is final: after a failed parse, later calls return the same empty map without trying again.
    static const RpcMap map = rpc_map_or_empty(embedded("data/rpc-map.json"));
    return map;
}

namespace {
// Parses semantic-map.json unless already loaded; keeps it on success.
core::Result<const SemanticMapFile*> try_load_semantic_map() {
    // The lock is held through the parse, so two first callers cannot both parse and store. A
    // failure stores nothing, which means the next call parses again.
    std::lock_guard lock(semantic_map_mutex);
    if (loaded_semantic_map) return loaded_semantic_map.get();
    auto parsed = parse_semantic_map(embedded("data/semantic-map.json"));
    if (!parsed) return core::fail("semantic-map.json must parse: " + parsed.error());
    loaded_semantic_map = std::make_unique<const SemanticMapFile>(std::move(parsed).value());
    // The raw pointer may be used after the lock is released because the object it points to is
    // not replaced.
    return loaded_semantic_map.get();
}
}  // namespace

// Gives the caller a usable reference even on failure: the error is logged on each failing call
// and a shared default map is returned.
const SemanticMapFile& load_semantic_map() {
    auto loaded = try_load_semantic_map();
    if (loaded) return **loaded;
    // Start-up loads this file and stops when it does not parse; should that
    // step ever be skipped, a decoder caller must not be brought down here.
    core::log_error(loaded.error());
    static const SemanticMapFile empty;
    return empty;
}

// Loads both schemas up front, so later calls find them ready. Only the semantic map can make this
// fail; an RPC map that does not parse has by then been replaced by the empty one.
core::Status load_network_schema() {
    (void)load_rpc_map();
    auto loaded = try_load_semantic_map();
    if (!loaded) return core::fail(loaded.error());
    return {};
}

// Keeps hash and kind of the RPCs that are not serverRpc, in their given order: serverRpc 0,
// observersRpc 1 and targetRpc 2 give (1, observersRpc) and (2, targetRpc). Negative hashes are
// kept, unlike in RpcIndex. The views point into rpcs, which must outlive the result.
std::vector<std::pair<int32_t, std::string_view>> client_rpc_defs(const std::vector<RpcDef>& rpcs) {
    std::vector<std::pair<int32_t, std::string_view>> defs;
    for (const RpcDef& rpc : rpcs) {
        if (rpc.packetKind != "serverRpc"sv) defs.emplace_back(rpc.wireHash, rpc.packetKind);
    }
    return defs;
}

std::optional<std::string_view> find_recovery_style(const SemanticMapFile& map,
                                                    const std::optional<std::string>& behaviour_type,
                                                    std::string_view rpc_name, std::string_view settings_hex) {
    for (const RecoveryStyleDef& def : map.recoveryStyles) {
        // Without a behaviour type this test is skipped, and the first entry with a fitting name
        // and hex wins whichever behaviour it names.
        if (behaviour_type && def.networkBehaviourType != *behaviour_type) continue;
        if (def.rpcName != rpc_name) continue;
        // Hex digits may differ in case, so 0A1F matches 0a1f; the type and RPC names above must
        // match exactly.
        if (!core::equals_ignore_ascii_case(def.undecodedPayloadHex, settings_hex)) continue;
        return def.style;
    }
    return std::nullopt;
}

// Returns a pointer into map, valid only as long as its broadcasts list is left unchanged, or null
// when no entry has the hash.
const BroadcastDef* find_broadcast(const RpcMap& map, uint32_t hash) {
    for (const BroadcastDef& def : map.broadcasts) {
        // The sign is tested before the cast because -1 would turn into 4294967295 and match a
        // hash of that value.
        if (def.wireHash >= 0 && static_cast<uint32_t>(def.wireHash) == hash) return &def;
    }
    return nullptr;
}

}  // namespace lrpm::decode
