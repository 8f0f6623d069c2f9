/*
 * Builds lookup tables over the schema's RPCs in one pass and answers searches from them. The
 * constructor gives type names and packet kinds small numbers, files each RPC with a non-negative
 * hash under type, kind and hash, and keeps compiled parameters and name ids in flat lists. A
 * search turns its texts into a scope and probes the map with a hash; the positions it gets back
 * are what plan, rpc_id and behaviour_id resolve.
 */
#include "decode/rpc_index.hpp"

#include <algorithm>
#include <atomic>

#include "decode/field_decoder.hpp"
#include "decode/semantic_map.hpp"
#include "decode/spawn.hpp"

namespace lrpm::decode {

RpcIndex::RpcIndex(const std::vector<BehaviourDef>& behaviours) {
    static std::atomic<uint64_t> next_serial{1};
    // Relaxed order is enough because the counter only has to hand out distinct numbers. Counting
    // from 1 leaves 0 to default-constructed indexes.
    serial_ = next_serial.fetch_add(1, std::memory_order_relaxed);
    first_plan_.reserve(behaviours.size());
    behaviour_ids_.reserve(behaviours.size());
    for (uint32_t b = 0; b < behaviours.size(); ++b) {
        const BehaviourDef& behaviour = behaviours[b];
        std::optional<uint32_t> known_type = type_id(behaviour.typeName);
        if (!known_type) {
            known_type = static_cast<uint32_t>(types_.size());
            types_.push_back(behaviour.typeName);
        }
        const uint32_t type = *known_type;
        // Start of this behaviour's run in the flat lists. With behaviours of 2 and 3 RPCs the
        // starts are 0 and 2, so the RPC at position 2 of behaviour 1 sits at 2 + 2 = 4.
        first_plan_.push_back(static_cast<uint32_t>(plans_.size()));
        behaviour_ids_.push_back(lookup_behaviour_id(behaviour.typeName));
        behaviour_signatures_.push_back(behaviour_rpc_signature(behaviour));
        for (uint32_t r = 0; r < behaviour.rpcs.size(); ++r) {
            const RpcDef& rpc = behaviour.rpcs[r];
            std::shared_ptr<const ParamPlan> plan;
            // A negative number never matches a hash read from the wire.
            if (rpc.wireHash >= 0 && rpc.parameters && !rpc.parameters->empty()) {
                plan = std::make_shared<const ParamPlan>(compile_params(*rpc.parameters));
            }
            plans_.push_back(std::move(plan));
            rpc_ids_.push_back(lookup_rpc_id(rpc.methodName));
            // This skip must stay below the two pushes above: plans_ and rpc_ids_ need one entry
            // per RPC, or the positions of all later RPCs would shift.
            if (rpc.wireHash < 0) continue;
            std::optional<uint32_t> kind = kind_id(rpc.packetKind);
            if (!kind) {
                kind = static_cast<uint32_t>(kinds_.size());
                kinds_.push_back(rpc.packetKind);
            }
            const auto hash = static_cast<uint32_t>(rpc.wireHash);
            max_hash_ = std::max(max_hash_, hash);
            // Walking in file order keeps every list in schema order.
            refs_[Key{type, *kind, hash}].push_back(RpcRef{b, r});
            // The second entry, under any_type, serves searches that give no type.
            refs_[Key{any_type, *kind, hash}].push_back(RpcRef{b, r});
        }
    }
}

namespace {

std::optional<uint32_t> position_of(const std::vector<std::string>& texts, std::string_view text) {
    for (uint32_t i = 0; i < texts.size(); ++i) {
        if (texts[i].size() == text.size() && std::string_view(texts[i]) == text) return i;
    }
    return std::nullopt;
}

}  // namespace

std::optional<uint32_t> RpcIndex::type_id(std::string_view type) const { return position_of(types_, type); }

std::optional<uint32_t> RpcIndex::kind_id(std::string_view kind) const { return position_of(kinds_, kind); }

RpcIndex::Scope RpcIndex::scope(std::optional<std::string_view> type, std::string_view kind) const {
    const std::optional<uint32_t> kind_number = kind_id(kind);
    if (!kind_number) return {};
    uint32_t type_number = any_type;
    if (type) {
        const std::optional<uint32_t> found = type_id(*type);
        // An unknown type has to end the search here; going on with any_type would return RPCs of
        // other behaviours.
        if (!found) return {};
        type_number = *found;
    }
    return {type_number, *kind_number, true};
}

const std::vector<RpcRef>& RpcIndex::find(Scope scope, uint32_t hash) const {
    // Static, so that the reference returned for an empty result outlives the call.
    static const std::vector<RpcRef> none;
    if (!scope.known) return none;
    const auto found = refs_.find(Key{scope.type, scope.kind, hash});
    return found == refs_.end() ? none : found->second;
}

const std::vector<RpcRef>& RpcIndex::find(std::optional<std::string_view> type, std::string_view kind,
                                          uint32_t hash) const {
    return find(scope(type, kind), hash);
}

// Adds the RPC's position to its behaviour's start. The raw pointer stays valid while this index
// or a copy sharing the plan exists.
const ParamPlan* RpcIndex::plan(RpcRef ref) const {
    if (ref.behaviour >= first_plan_.size()) return nullptr;
    const std::size_t at = std::size_t{first_plan_[ref.behaviour]} + ref.rpc;
    return at < plans_.size() ? plans_[at].get() : nullptr;
}

RpcId RpcIndex::rpc_id(RpcRef ref) const {
    if (ref.behaviour >= first_plan_.size()) return RpcId::uncached;
    const std::size_t at = std::size_t{first_plan_[ref.behaviour]} + ref.rpc;
    return at < rpc_ids_.size() ? rpc_ids_[at] : RpcId::uncached;
}

BehaviourId RpcIndex::behaviour_id(uint32_t behaviour) const {
    return behaviour < behaviour_ids_.size() ? behaviour_ids_[behaviour] : BehaviourId::uncached;
}

}  // namespace lrpm::decode
