#pragma once
// Messages addressed to one component of one network object: the three RPC
// kinds, rpc links and sync batches. These are the branches of
// decode_message for those kinds, with RPC resolution: naming an RPC from the
// schema by behaviour type, kind and hash, and decoding its arguments.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "decode/codecs.hpp"
#include "decode/message.hpp"
#include "decode/record.hpp"
#include "decode/record_decoder.hpp"
#include "decode/semantic_map.hpp"
#include "decode/state.hpp"
#include "decode/wire.hpp"

namespace lrpm::decode {

// "serverRpc", "observersRpc", "targetRpc". `offset` is the first byte of the
// message; `kind_name` is packet_kind_name(packet_id).
// Each writes into `record`, fresh or reset.
MessageEnd decode_rpc_message(DecodedMessage& record, Bytes payload, std::size_t offset, uint32_t tick,
                              uint16_t packet_id, std::string_view kind_name, NetDecoderState& state, bool channeled,
                              const RpcMap& schema);

// "rpcLink" (packet id 22 or more).
MessageEnd decode_rpc_link_message(DecodedMessage& record, Bytes payload, std::size_t offset, uint32_t tick,
                                   uint16_t packet_id, NetDecoderState& state, bool channeled, const RpcMap& schema);

// "syncType".
MessageEnd decode_sync_type_message(DecodedMessage& record, Bytes payload, std::size_t offset, uint32_t tick,
                                    NetDecoderState& state, const RpcMap& schema);

// One schema RPC that fits a message, with the type name of the behaviour
// that declares it and the compiled form of its parameters. Refers into the
// schema, which never changes once loaded.
struct RpcCandidate {
    const RpcDef* def = nullptr;
    std::string_view behaviourType;
    const ParamPlan* plan = nullptr;                  // null when the RPC declares no parameters
    RpcId id = RpcId::uncached;                       // of the method name
    BehaviourId behaviourId = BehaviourId::uncached;  // of behaviourType

    std::string_view methodName() const { return def->methodName; }
    int32_t wireHash() const { return def->wireHash; }
    bool hasParameters() const { return def->parameters && !def->parameters->empty(); }
};

// Every RPC of the matching behaviours (all of them without a type;
// BaseUnitController's too for player and monster controllers) whose kind
// equals `kind` and whose number equals `hash` or the alternative hash.
// Schema order: behaviours first, then RPCs. Answered from the schema's index.
std::vector<RpcCandidate> find_rpc_candidates(const RpcMap& schema, std::optional<std::string_view> behaviour_type,
                                              std::string_view kind, uint32_t hash, bool alternative_valid,
                                              uint32_t alternative_hash);
// The same into `candidates` (emptied first).
void find_rpc_candidates(const RpcMap& schema, std::optional<std::string_view> behaviour_type, std::string_view kind,
                         uint32_t hash, bool alternative_valid, uint32_t alternative_hash,
                         std::vector<RpcCandidate>& candidates);

// The argument block of an RPC body (its hash bytes first) for an RPC of this
// number: two hash bytes from 256 on, else one.
Bytes rpc_arguments(Bytes hashed_body, uint32_t wire_hash);

// Names the record's RPC and decodes its arguments. With `hashed_body` (an
// RPC message: the body with its hash bytes, whose arguments past a one-byte
// hash the record's body holds) the arguments are cut from it by the chosen
// RPC's own number and become the record's body; without it (an
// rpc link, whose body carries no hash) they are the record's body as it is.
// Leaves the record untouched when no RPC fits or the chosen one is refused;
// arguments its parameters do not decode are left to the heuristics step.
void resolve_rpc(DecodedMessage& record, const RpcMap& schema, std::string_view kind, uint32_t hash,
                 bool alternative_valid, uint32_t alternative_hash, std::optional<Bytes> hashed_body = std::nullopt);

}  // namespace lrpm::decode
