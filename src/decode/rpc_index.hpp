#pragma once
// The schema's RPCs indexed by (behaviour type, packet kind, hash), built once
// when the schema loads, so that naming an RPC costs a few lookups instead of
// a walk over every RPC of every behaviour.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "decode/names.hpp"

namespace lrpm::decode {

struct BehaviourDef;
struct ParamPlan;

// One RPC by its position in the schema: the behaviour's position in the file
// and the RPC's position within it. Positions survive copies of the schema.
struct RpcRef {
    uint32_t behaviour = 0;
    uint32_t rpc = 0;
    auto operator<=>(const RpcRef&) const = default;
};

class RpcIndex {
public:
    RpcIndex() = default;
    explicit RpcIndex(const std::vector<BehaviourDef>& behaviours);

    // The type and kind of a search, looked up once for all its hashes.
    struct Scope {
        uint32_t type = 0;
        uint32_t kind = 0;
        bool known = false;  // false: no RPC of this type and kind is indexed
    };
    Scope scope(std::optional<std::string_view> type, std::string_view kind) const;

    // The RPCs of the kind whose wire hash equals `hash`, in schema order:
    // of every behaviour whose type name equals `type`, or of every behaviour
    // when no type is given. Empty when nothing fits.
    const std::vector<RpcRef>& find(std::optional<std::string_view> type, std::string_view kind, uint32_t hash) const;
    const std::vector<RpcRef>& find(Scope scope, uint32_t hash) const;

    // The compiled parameters of an indexed RPC (null for one that declares
    // none), made once here so that decoding its arguments never reads the
    // parameter tree again.
    const ParamPlan* plan(RpcRef ref) const;

    // The ids of an indexed RPC's method name and of its behaviour's type,
    // looked up once here (`other` for a name not in the list).
    RpcId rpc_id(RpcRef ref) const;
    BehaviourId behaviour_id(uint32_t behaviour) const;

    // A number no other index built in this process has, kept by copies
    // (whose positions are the same); 0 for an index of nothing. Answers
    // remembered from one index are found again by it.
    uint64_t serial() const { return serial_; }
    // The largest wire hash indexed: no RPC answers to a larger number.
    uint32_t max_hash() const { return max_hash_; }

    // rpc_signature of each behaviour's client RPCs, by behaviour: a spawn's
    // links are matched against these, made once here.
    const std::vector<std::string>& behaviour_signatures() const { return behaviour_signatures_; }

private:
    struct Key {
        uint32_t type;  // a type id, or any_type
        uint32_t kind;
        uint32_t hash;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const noexcept {
            return std::hash<uint64_t>{}((uint64_t{k.type} << 32 | k.kind) * 0x9E3779B97F4A7C15ull ^ k.hash);
        }
    };
    static constexpr uint32_t any_type = 0xFFFFFFFFu;
    std::optional<uint32_t> type_id(std::string_view type) const;
    std::optional<uint32_t> kind_id(std::string_view kind) const;

    // A schema names a few dozen types and three kinds at most: a scan that
    // compares lengths first answers sooner than hashing the text.
    std::vector<std::string> types_;  // by type id
    std::vector<std::string> kinds_;  // by kind id
    std::unordered_map<Key, std::vector<RpcRef>, KeyHash> refs_;
    // Read-only once built, so copies of the schema share them.
    std::vector<std::shared_ptr<const ParamPlan>> plans_;  // by first_plan_[behaviour] + rpc
    std::vector<RpcId> rpc_ids_;                           // likewise
    std::vector<uint32_t> first_plan_;
    std::vector<BehaviourId> behaviour_ids_;         // by behaviour
    std::vector<std::string> behaviour_signatures_;  // by behaviour
    uint64_t serial_ = 0;
    uint32_t max_hash_ = 0;
};

}  // namespace lrpm::decode
