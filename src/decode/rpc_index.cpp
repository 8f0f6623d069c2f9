#include "decode/rpc_index.hpp"

#include "decode/semantic_map.hpp"

namespace lrpm::decode {

RpcIndex::RpcIndex(const std::vector<BehaviourDef>& behaviours) {
    for (uint32_t b = 0; b < behaviours.size(); ++b) {
        const BehaviourDef& behaviour = behaviours[b];
        const uint32_t type = type_ids_.try_emplace(behaviour.typeName, static_cast<uint32_t>(type_ids_.size())).first->second;
        for (uint32_t r = 0; r < behaviour.rpcs.size(); ++r) {
            const RpcDef& rpc = behaviour.rpcs[r];
            // A negative number never matches a hash read from the wire.
            if (rpc.wireHash < 0) continue;
            std::optional<uint32_t> kind = kind_id(rpc.packetKind);
            if (!kind) {
                kind = static_cast<uint32_t>(kinds_.size());
                kinds_.push_back(rpc.packetKind);
            }
            const auto hash = static_cast<uint32_t>(rpc.wireHash);
            // Walking in file order keeps every list in schema order.
            refs_[Key{type, *kind, hash}].push_back(RpcRef{b, r});
            refs_[Key{any_type, *kind, hash}].push_back(RpcRef{b, r});
        }
    }
}

std::optional<uint32_t> RpcIndex::kind_id(std::string_view kind) const {
    for (uint32_t i = 0; i < kinds_.size(); ++i) {
        if (kinds_[i] == kind) return i;
    }
    return std::nullopt;
}

const std::vector<RpcRef>& RpcIndex::find(std::optional<std::string_view> type, std::string_view kind,
                                          uint32_t hash) const {
    static const std::vector<RpcRef> none;
    const std::optional<uint32_t> kind_number = kind_id(kind);
    if (!kind_number) return none;
    uint32_t type_number = any_type;
    if (type) {
        const auto found = type_ids_.find(*type);
        if (found == type_ids_.end()) return none;
        type_number = found->second;
    }
    const auto found = refs_.find(Key{type_number, *kind_number, hash});
    return found == refs_.end() ? none : found->second;
}

}  // namespace lrpm::decode
