#include "decode/rpc.hpp"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "core/spares.hpp"
#include "core/text.hpp"
#include "decode/field_decoder.hpp"
#include "decode/spawn.hpp"
#include "decode/sync.hpp"
#include "decode/transform.hpp"

namespace lrpm::decode {

using namespace std::string_view_literals;
namespace {

// The RPCs that are named even when arguments follow where none are declared.
bool accepts_undeclared_arguments(RpcId id) {
    switch (id) {
        using enum RpcId;
        case Death_C:
        case Attack_C:
        case Recover_C:
        case DrawTitle:
        case FullHeal_C:
        case ApplyDamage_C:
        case PickupItems_T:
        case UpdateParty_T:
        case LoadCharacter_T:
        case InventorySync_T:
        case ExpCoinsChanged_T:
        case CharacterCallback_T:
        case CharacterRecordSync_T: return true;
        default: return false;
    }
}

bool is_transform_rpc(RpcId id) {
    return id == RpcId::ObserversUpdateClientAuthoritativeTransform || id == RpcId::TargetUpdateTransform ||
           id == RpcId::ServerUpdateTransform;
}

// The candidate's method name id (the index's, else its text's).
RpcId id_of(const RpcCandidate& candidate) {
    return candidate.id != RpcId::uncached ? candidate.id : lookup_rpc_id(candidate.methodName());
}

// Each candidate is tested on its own argument block.
template <class ArgumentsOf>
const RpcCandidate& choose_candidate(const std::vector<RpcCandidate>& candidates, const ArgumentsOf& arguments_of) {
    for (const RpcCandidate& candidate : candidates) {
        const RpcId id = id_of(candidate);
        if ((id == RpcId::Death_C || id == RpcId::ApplyDamage_C) && parse_damage_payload(arguments_of(candidate), 0)) {
            return candidate;
        }
    }
    for (const RpcCandidate& candidate : candidates) {
        if (id_of(candidate) == RpcId::ExpCoinsChanged_T && parse_exp_coins_payload(arguments_of(candidate))) {
            return candidate;
        }
    }
    for (const RpcCandidate& candidate : candidates) {
        if (id_of(candidate) == RpcId::ApplyDamage_C) return candidate;
    }
    return candidates.front();
}

std::optional<std::string_view> type_of(const DecodedMessage& record) {
    if (record.networkBehaviourType) return std::string_view(*record.networkBehaviourType);
    return std::nullopt;
}

// The hash, and the alternative hash when it is valid and another number.
struct WireNumbers {
    uint32_t numbers[2];
    std::size_t count;
};
WireNumbers wire_numbers(uint32_t hash, bool alternative_valid, uint32_t alternative_hash) {
    if (alternative_valid && alternative_hash != hash) return {{hash, alternative_hash}, 2};
    return {{hash, 0}, 1};
}

// The one behaviour type whose RPCs fit the kind and hash; two different
// types name nothing.
std::optional<std::string> infer_type_from_schema(const RpcMap& schema, std::string_view kind, uint32_t hash,
                                                  bool alternative_valid, uint32_t alternative_hash) {
    const std::string* proposal = nullptr;
    const WireNumbers numbers = wire_numbers(hash, alternative_valid, alternative_hash);
    const RpcIndex::Scope scope = schema.rpcIndex.scope(std::nullopt, kind);
    for (std::size_t i = 0; i < numbers.count; ++i) {
        for (const RpcRef& ref : schema.rpcIndex.find(scope, numbers.numbers[i])) {
            const std::string& type = schema.behaviours[ref.behaviour].typeName;
            if (!proposal) proposal = &type;
            else if (*proposal != type) return std::nullopt;
        }
    }
    if (!proposal) return std::nullopt;
    return *proposal;
}

// The positions of find_rpc_candidates' answer, in schema order, where
// `type_id` is the id of `behaviour_type`.
void gather_refs(const RpcMap& schema, std::optional<std::string_view> behaviour_type, BehaviourId type_id,
                 std::string_view kind, uint32_t hash, bool alternative_valid, uint32_t alternative_hash,
                 std::vector<RpcRef>& refs) {
    refs.clear();
    std::optional<std::string_view> types[2] = {behaviour_type, std::nullopt};
    std::size_t type_count = 1;
    if (behaviour_type && (type_id == BehaviourId::PlayerController || type_id == BehaviourId::MonsterController)) {
        types[type_count++] = "BaseUnitController"sv;
    }
    const WireNumbers numbers = wire_numbers(hash, alternative_valid, alternative_hash);
    // At most four lists; most messages find one, which is in schema order
    // as it stands.
    const std::vector<RpcRef>* lists[4];
    std::size_t list_count = 0;
    for (std::size_t t = 0; t < type_count; ++t) {
        const RpcIndex::Scope scope = schema.rpcIndex.scope(types[t], kind);
        if (!scope.known) continue;
        for (std::size_t n = 0; n < numbers.count; ++n) {
            const std::vector<RpcRef>& found = schema.rpcIndex.find(scope, numbers.numbers[n]);
            if (!found.empty()) lists[list_count++] = &found;
        }
    }
    for (std::size_t l = 0; l < list_count; ++l) refs.insert(refs.end(), lists[l]->begin(), lists[l]->end());
    // Each list is in schema order; together they are put back into it.
    if (list_count > 1) std::sort(refs.begin(), refs.end());
}

// The candidate at `ref`.
RpcCandidate candidate_at(const RpcMap& schema, const RpcRef& ref) {
    const BehaviourDef& behaviour = schema.behaviours[ref.behaviour];
    return RpcCandidate{&behaviour.rpcs[ref.rpc], behaviour.typeName, schema.rpcIndex.plan(ref),
                        schema.rpcIndex.rpc_id(ref), schema.rpcIndex.behaviour_id(ref.behaviour)};
}

// The candidates at `refs`, into `candidates` (emptied first).
void add_candidates(const RpcMap& schema, const std::vector<RpcRef>& refs, std::vector<RpcCandidate>& candidates) {
    candidates.clear();
    candidates.reserve(refs.size());
    for (const RpcRef& ref : refs) candidates.push_back(candidate_at(schema, ref));
}

// The RPCs that may name a message, by what resolve_rpc asks: its
// behaviour's type (or none), kind and numbers. The same few questions come
// with every message of a fight, and the answer depends on nothing else, so
// each thread remembers its recent answers, as positions (which hold for
// every copy of the schema), in a fixed number of places; a name longer than
// any a schema uses is not remembered.
class RememberedRefs {
public:
    const std::vector<RpcRef>& find(const RpcMap& schema, std::optional<std::string_view> type, BehaviourId type_id,
                                    std::string_view kind, uint32_t hash, bool alternative_valid,
                                    uint32_t alternative_hash) {
        // The second number, or the first again when there is no other one:
        // a message's second number holds an argument byte, and names no RPC
        // unless some RPC has a number that large.
        const bool second_counts = alternative_valid && alternative_hash <= schema.rpcIndex.max_hash();
        const uint32_t second = second_counts ? alternative_hash : hash;
        const uint64_t serial = schema.rpcIndex.serial();
        const std::string_view type_text = type ? *type : std::string_view();
        if (serial == 0 || type_text.size() > max_text || kind.size() > max_text) {
            resolve(schema, type, type_id, kind, hash, alternative_valid, alternative_hash, spare_);
            return spare_;
        }
        // Two places per question, the one asked for less lately taken over.
        const std::size_t bucket = bucket_of(serial, type_text, kind, hash, second);
        auto holds = [&](const Answer& answer) {
            return answer.serial == serial && answer.hash == hash && answer.second == second &&
                   answer.typed == type.has_value() && answer.type == type_text && answer.kind == kind;
        };
        std::size_t at = 2 * bucket;
        if (!holds(answers_[at]) && !holds(answers_[++at])) {
            at = 2 * bucket + (last_used_[bucket] ? 0 : 1);
            Answer& answer = answers_[at];
            answer.serial = serial;
            answer.hash = hash;
            answer.second = second;
            answer.typed = type.has_value();
            answer.type.assign(type_text);
            answer.kind.assign(kind);
            resolve(schema, type, type_id, kind, hash, alternative_valid, alternative_hash, answer.refs);
        }
        last_used_[bucket] = at & 1;
        const Answer& answer = answers_[at];
        return answer.refs;
    }

private:
    static constexpr std::size_t max_text = 128;
    static constexpr std::size_t bucket_count = 64;

    struct Answer {
        uint64_t serial = 0;  // none yet
        uint32_t hash = 0;
        uint32_t second = 0;
        bool typed = false;
        std::string type;
        std::string kind;
        std::vector<RpcRef> refs;
    };

    // The candidates of the behaviour's type, else of any type.
    static void resolve(const RpcMap& schema, std::optional<std::string_view> type, BehaviourId type_id,
                        std::string_view kind, uint32_t hash, bool alternative_valid, uint32_t alternative_hash,
                        std::vector<RpcRef>& refs) {
        gather_refs(schema, type, type_id, kind, hash, alternative_valid, alternative_hash, refs);
        if (refs.empty() && type) {
            gather_refs(schema, std::nullopt, BehaviourId::other, kind, hash, alternative_valid, alternative_hash,
                        refs);
        }
    }

    static std::size_t bucket_of(uint64_t serial, std::string_view type, std::string_view kind, uint32_t hash,
                                 uint32_t second) {
        uint64_t mixed = 0;
        for (const uint64_t part : {serial, FieldKey::head_of(type), uint64_t{type.size()} << 32 | kind.size(),
                                    FieldKey::head_of(kind), uint64_t{hash} << 32 | second}) {
            mixed = (mixed ^ part) * 0x9E3779B97F4A7C15ull;
            mixed ^= mixed >> 29;
        }
        return static_cast<std::size_t>(mixed) & (bucket_count - 1);
    }

    Answer answers_[2 * bucket_count];
    bool last_used_[bucket_count] = {};  // which of a bucket's two places
    std::vector<RpcRef> spare_;
};

// find_rpc_candidates, where `type_id` is the id of `behaviour_type`.
void gather_candidates(const RpcMap& schema, std::optional<std::string_view> behaviour_type, BehaviourId type_id,
                       std::string_view kind, uint32_t hash, bool alternative_valid, uint32_t alternative_hash,
                       std::vector<RpcCandidate>& candidates) {
    core::Spares<std::vector<RpcRef>>::Lease refs;
    gather_refs(schema, behaviour_type, type_id, kind, hash, alternative_valid, alternative_hash, *refs);
    add_candidates(schema, *refs, candidates);
}

}  // namespace

void find_rpc_candidates(const RpcMap& schema, std::optional<std::string_view> behaviour_type, std::string_view kind,
                         uint32_t hash, bool alternative_valid, uint32_t alternative_hash,
                         std::vector<RpcCandidate>& candidates) {
    const BehaviourId type_id = behaviour_type ? lookup_behaviour_id(*behaviour_type) : BehaviourId::other;
    gather_candidates(schema, behaviour_type, type_id, kind, hash, alternative_valid, alternative_hash, candidates);
}

std::vector<RpcCandidate> find_rpc_candidates(const RpcMap& schema, std::optional<std::string_view> behaviour_type,
                                              std::string_view kind, uint32_t hash, bool alternative_valid,
                                              uint32_t alternative_hash) {
    std::vector<RpcCandidate> candidates;
    find_rpc_candidates(schema, behaviour_type, kind, hash, alternative_valid, alternative_hash, candidates);
    return candidates;
}

Bytes rpc_arguments(Bytes hashed_body, uint32_t wire_hash) {
    const std::size_t hash_bytes = wire_hash >= 256 ? 2 : 1;
    return hash_bytes < hashed_body.size() ? hashed_body.subspan(hash_bytes) : Bytes();
}

void resolve_rpc(DecodedMessage& record, const RpcMap& schema, std::string_view kind, uint32_t hash,
                 bool alternative_valid, uint32_t alternative_hash, std::optional<Bytes> hashed_body) {
    thread_local RememberedRefs remembered;
    const std::vector<RpcRef>& refs =
        remembered.find(schema, type_of(record), behaviour_id(record), kind, hash, alternative_valid, alternative_hash);
    if (refs.empty()) return;

    // An RPC message's arguments follow as many hash bytes as the RPC's own
    // number takes; an rpc link's body is all arguments.
    const Bytes unhashed(record.body);
    auto arguments_of = [&](const RpcCandidate& candidate) -> Bytes {
        if (hashed_body) return rpc_arguments(*hashed_body, static_cast<uint32_t>(candidate.wireHash()));
        return unhashed;
    };

    // Most messages have one candidate, taken as it is; only several are
    // listed to choose from.
    const bool verified = refs.size() == 1;
    core::Spares<std::vector<RpcCandidate>>::Lease candidates;
    if (!verified) add_candidates(schema, refs, *candidates);
    const RpcCandidate chosen =
        verified ? candidate_at(schema, refs.front()) : choose_candidate(*candidates, arguments_of);
    const Bytes arguments = arguments_of(chosen);

    const RpcId chosen_id = id_of(chosen);
    if (!chosen.hasParameters() && !arguments.empty() && !accepts_undeclared_arguments(chosen_id)) return;

    // The body holds the arguments past one hash byte already; only an RPC
    // whose number takes two has them cut again (the two cuts are of
    // different sizes unless both are empty).
    assert(!hashed_body || std::ranges::equal(record.body, rpc_arguments(*hashed_body, 0)));
    if (hashed_body && arguments.size() != record.body.size()) record.body.assign(arguments.begin(), arguments.end());
    set_rpc_name(record, chosen.methodName(), chosen_id);
    record.rpcHash = static_cast<uint32_t>(chosen.wireHash());
    record.rpcResolution.emplace(verified ? "verified"sv : "ambiguous"sv);
    if (!record.networkBehaviourType) set_behaviour_type(record, chosen.behaviourType, chosen.behaviourId);

    if (chosen.hasParameters()) {
        // The index compiles every RPC it lists; a plan is made here only for
        // a candidate from elsewhere.
        std::optional<ParamPlan> compiled;
        if (!chosen.plan) compiled = compile_params(*chosen.def->parameters);
        const ParamPlan& plan = chosen.plan ? *chosen.plan : *compiled;
        const Bytes body(record.body);
        std::size_t stop = 0;
        bool decoded = false;
        if (plan.allDecodable) {
            const FieldWalk walk = decode_params_into(record, body, 0, plan, plan.listed);
            stop = walk.pos;
            decoded = walk.ok || (plan.lastIsPrefix && walk.pos > 0);
        }
        if (chosen_id == RpcId::Recover_C) {
            // The recovery styles name the bytes after the heal amount (the
            // settings, which have no codec), so those are what is kept,
            // also when nothing was decoded.
            if (!plan.allDecodable) stop = measure_params(body, 0, plan, plan.leadingDecodable).pos;
            if (stop < body.size()) record.fields["settingsHex"] = to_hex(body.subspan(stop));
        }
        if (decoded) return;
    }
    record.rpcLeftover = RpcLeftover::arguments;
}

namespace {

// Where the parts of a message to one component lie, once its framing has
// been checked.
struct ComponentFrame {
    BehaviourRef ref;
    std::size_t bodyStart = 0;
    std::size_t bodyEnd = 0;
};

std::optional<ComponentFrame> rpc_frame(Bytes payload, std::size_t offset, bool channeled) {
    const std::size_t size = payload.size();
    if (offset + 2 >= size) return std::nullopt;
    auto ref = read_behaviour_ref(payload, offset + 2);
    if (!ref) return std::nullopt;

    std::size_t body_start = ref->next;
    std::size_t body_end = size;
    if (channeled) {
        if (ref->next >= size) return std::nullopt;
        auto length = read_varint_i32(payload, ref->next);
        if (!length || length->value < 1) return std::nullopt;
        body_start = length->next;
        if (static_cast<std::size_t>(length->value) > size - body_start) return std::nullopt;
        body_end = body_start + static_cast<std::size_t>(length->value);
    }
    if (body_start >= size) return std::nullopt;
    return ComponentFrame{*ref, body_start, body_end};
}

// The record of a well-framed RPC message.
MessageEnd decode_framed_rpc(DecodedMessage& record, Bytes payload, std::size_t offset, uint32_t tick,
                             uint16_t packet_id, std::string_view kind_name, NetDecoderState& state, bool channeled,
                             const RpcMap& schema, const ComponentFrame& frame) {
    const std::size_t body_end = frame.bodyEnd;
    const Bytes rpc_body = payload.subspan(frame.bodyStart, body_end - frame.bodyStart);

    // Every RPC number of the game is below 256, so before resolution the
    // hash takes one byte; resolution cuts again for an RPC whose number
    // takes two.
    const uint32_t hash = rpc_body[0];
    const bool alternative_valid = rpc_body.size() >= 2;
    const uint32_t alternative_hash = alternative_valid ? (uint32_t{rpc_body[1]} << 8) | rpc_body[0] : 0;
    start_message_record(record, payload, offset, body_end, tick, packet_id, kind_name, rpc_arguments(rpc_body, hash));
    record.rpcHash = hash;
    const BehaviourKey key{frame.ref.objectId, frame.ref.componentIndex};
    record.objectId = frame.ref.objectId;
    record.componentIndex = frame.ref.componentIndex;
    const std::string* known = state.behaviours.find(key);
    if (known) set_behaviour_type(record, *known);
    // Whether the table holds the component's type (the one the record
    // takes from it, or the one inferred below).
    bool listed = known != nullptr;

    if (!record.networkBehaviourType) {
        if (auto inferred = infer_type_from_schema(schema, kind_name, hash, alternative_valid, alternative_hash)) {
            set_behaviour_type(record, *inferred);
            state.behaviours.set(key, std::move(*inferred));
            listed = true;
            complete_entity_components(state.behaviours, key.objectId);
        }
    }

    resolve_rpc(record, schema, kind_name, hash, alternative_valid, alternative_hash, rpc_body);

    if (is_transform_rpc(rpc_id(record))) {
        if (auto delta = decode_transform_delta(record.body)) {
            record.networkTransform = NetworkTransform{delta->x, delta->y, delta->z, delta->heading};
        }
    }

    if (record.networkBehaviourType) {
        // A type named by resolution alone is new to the table; a listed one
        // is the table's already (resolution keeps a type the record has).
        if (!listed) state.behaviours.add_if_absent(key, *record.networkBehaviourType);
        // An object a spawn listed may still lack components.
        complete_entity_components(state.behaviours, key.objectId);
    }

    if (!record.rpcName) record.rpcLeftover = RpcLeftover::name;
    return MessageEnd{body_end, !channeled};
}

}  // namespace

MessageEnd decode_rpc_message(DecodedMessage& record, Bytes payload, std::size_t offset, uint32_t tick,
                              uint16_t packet_id, std::string_view kind_name, NetDecoderState& state, bool channeled,
                              const RpcMap& schema) {
    const std::optional<ComponentFrame> frame = rpc_frame(payload, offset, channeled);
    if (!frame) return record_of_rest(record, payload, offset, tick, packet_id, kind_name);
    return decode_framed_rpc(record, payload, offset, tick, packet_id, kind_name, state, channeled, schema, *frame);
}

MessageEnd decode_rpc_link_message(DecodedMessage& record, Bytes payload, std::size_t offset, uint32_t tick,
                                   uint16_t packet_id, NetDecoderState& state, bool channeled, const RpcMap& schema) {
    const std::size_t size = payload.size();
    std::size_t body_start = offset + 2;
    std::size_t body_end = size;
    if (channeled) {
        auto length = read_varint_i32(payload, offset + 2);
        if (!length || length->value < 0 || static_cast<std::size_t>(length->value) > size - length->next) {
            const MessageEnd rest = record_of_rest(record, payload, offset, tick, packet_id, "rpcLink");
            record.rpcLinkId = packet_id;
            record.linkFound = false;
            return rest;
        }
        body_start = length->next;
        body_end = body_start + static_cast<std::size_t>(length->value);
    }
    body_start = std::min(body_start, size);

    start_message_record(record, payload, offset, body_end, tick, packet_id, "rpcLink",
                         payload.subspan(body_start, body_end - body_start));
    record.rpcLinkId = packet_id;

    auto link = state.rpcLinks.find(packet_id);
    if (link != state.rpcLinks.end()) {
        const RpcLinkEntry& entry = link->second;
        record.linkFound = true;
        record.objectId = entry.objectId;
        record.componentIndex = entry.componentIndex;
        record.rpcHash = entry.rpcHash;
        if (entry.behaviourType) {
            set_behaviour_type(record, *entry.behaviourType);
        } else if (const std::string* known = state.behaviours.find({entry.objectId, entry.componentIndex})) {
            set_behaviour_type(record, *known);
        }
        resolve_rpc(record, schema, entry.packetKind, entry.rpcHash, false, 0);
    } else {
        record.linkFound = false;
        record.rpcLeftover = RpcLeftover::unlinkedName;
    }
    return MessageEnd{body_end, !channeled};
}

namespace {

std::optional<ComponentFrame> sync_frame(Bytes payload, std::size_t offset) {
    auto ref = read_behaviour_ref(payload, offset + 2);
    if (!ref) return std::nullopt;
    auto length = read_u32_le(payload, ref->next);
    if (!length || length->value > static_cast<uint32_t>(std::numeric_limits<int32_t>::max()) ||
        length->value > payload.size() - length->next) {
        return std::nullopt;
    }
    return ComponentFrame{*ref, length->next, length->next + length->value};
}

// The record of a well-framed sync message.
MessageEnd decode_framed_sync(DecodedMessage& record, Bytes payload, std::size_t offset, uint32_t tick,
                              NetDecoderState& state, const RpcMap& schema, const ComponentFrame& frame) {
    constexpr uint16_t id = static_cast<uint16_t>(PacketId::syncType);
    const std::size_t data_start = frame.bodyStart;
    const std::size_t data_end = frame.bodyEnd;

    const Bytes data = payload.subspan(data_start, data_end - data_start);
    start_message_record(record, payload, offset, data_end, tick, id, "syncType", data);
    const BehaviourKey key{frame.ref.objectId, frame.ref.componentIndex};
    record.objectId = frame.ref.objectId;
    record.componentIndex = frame.ref.componentIndex;

    if (const std::string* known = state.behaviours.find(key)) {
        set_behaviour_type(record, *known);
    } else if (std::optional<std::string> type =
                   guess_behaviour_type(state.behaviours, key.objectId, key.componentIndex)) {
        state.behaviours.set(key, *type);
        complete_entity_components(state.behaviours, key.objectId);
        take_behaviour_type(record, std::move(type));
    }
    const std::optional<std::string>& type_name = record.networkBehaviourType;

    copy_record_bytes(record.syncData.emplace(), data);

    std::optional<std::string_view> type_view;
    if (type_name) type_view = *type_name;
    core::Spares<std::vector<SyncEntry>>::Lease entries;
    decode_sync_entries(data, type_view, schema, *entries);
    // The stats are read before the entries' keys and values move into the record.
    const std::optional<UnitStats> stats = extract_unit_stats(type_view, *entries);
    apply_sync_entries(record, std::move(*entries));
    if (stats) apply_unit_stat_fields(record.fields, *stats);
    return MessageEnd{data_end, false};
}

}  // namespace

MessageEnd decode_sync_type_message(DecodedMessage& record, Bytes payload, std::size_t offset, uint32_t tick,
                                    NetDecoderState& state, const RpcMap& schema) {
    const std::optional<ComponentFrame> frame = sync_frame(payload, offset);
    if (!frame) return record_of_rest(record, payload, offset, tick, static_cast<uint16_t>(PacketId::syncType));
    return decode_framed_sync(record, payload, offset, tick, state, schema, *frame);
}

}  // namespace lrpm::decode
