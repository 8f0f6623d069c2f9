#pragma once
// The decoder's memory between packets: rpc link table, behaviour table,
// split store and duplicate map. It lives inside the game state and is used
// only under the game-state lock, so nothing here locks.
//
// Every table is bounded, so that traffic which never announces a new
// connection ("authenticated" / "disconnect") cannot grow it without end; the
// bounds are far above what one connection of the game ever holds.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/clock.hpp"

namespace lrpm::decode {

// ---------------------------------------------------------------------------
// Behaviour key: one component of one network object.

struct BehaviourKey {
    int32_t objectId = 0;
    uint8_t componentIndex = 0;
    auto operator<=>(const BehaviourKey&) const = default;
};

// Text form: object id in decimal (may carry a minus sign), ':', component
// index in decimal, e.g. "-3:7".
std::string behaviour_key(int32_t object_id, uint8_t component_index);
inline std::string behaviour_key(BehaviourKey key) { return behaviour_key(key.objectId, key.componentIndex); }

// Component index -> behaviour type name, for one object.
using ComponentMap = std::map<uint8_t, std::string>;

// Behaviour key -> behaviour type name. Looked up several times for every
// message, so entries are grouped by object in a hash table; an object has
// a handful of components, kept by component index.
class BehaviourTable {
public:
    // About 75,000 objects of seven components: a raid among 22,000
    // monsters fits with room to spare; past it the table starts over.
    static constexpr std::size_t max_entries = 524288;
    using Components = std::vector<std::pair<uint8_t, std::string>>;  // ascending component index

    const std::string* find(BehaviourKey key) const;
    bool contains(BehaviourKey key) const { return find(key) != nullptr; }
    // Writes the type, replacing an entry with the same key.
    void set(BehaviourKey key, std::string type_name);
    // Writes the type only when the key is absent; true when it was written.
    // The type's text is built only then (this is asked for nearly every RPC).
    bool add_if_absent(BehaviourKey key, std::string_view type_name);
    // Every known component of one object, by component index.
    ComponentMap components_of(int32_t object_id) const;
    // The same without a copy; null when none is known.
    const Components* components(int32_t object_id) const;

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    void clear() {
        objects_.clear();
        size_ = 0;
    }

private:
    void make_room();
    // A new entry for a key that is absent.
    void insert(BehaviourKey key, std::string&& type_name);
    std::unordered_map<int32_t, Components> objects_;
    std::size_t size_ = 0;
};

// ---------------------------------------------------------------------------
// Rpc links announced by spawns.

struct RpcLinkEntry {
    uint16_t linkId = 0;     // the packet id that stands for the RPC (22 or more)
    std::string packetKind;  // "observersRpc", "targetRpc" or "reconcile"
    std::optional<std::string> behaviourType;
    int32_t objectId = 0;
    uint16_t rpcHash = 0;
    uint8_t componentIndex = 0;
};

// Link id -> entry. Bounded by its key: at most 65514 link ids exist.
using RpcLinkTable = std::unordered_map<uint16_t, RpcLinkEntry>;

// ---------------------------------------------------------------------------
// Split store: fragments of split messages, keyed by (tick, fragment count).

struct SplitKey {
    uint32_t tick = 0;
    uint16_t count = 0;
    auto operator<=>(const SplitKey&) const = default;
};

class SplitStore {
public:
    // Bounds for messages that never complete. One crafted datagram cannot
    // push memory past max_total_bytes, and an entry idle for max_idle is
    // dropped.
    static constexpr std::size_t max_entries = 128;
    static constexpr std::size_t max_total_bytes = 8u << 20;
    static constexpr std::chrono::seconds max_idle{30};
    // Accounting overhead of one stored fragment, so that many empty
    // fragments count too.
    static constexpr std::size_t fragment_overhead = 32;

    struct Entry {
        uint16_t count = 0;
        std::map<uint16_t, std::vector<uint8_t>> fragments;  // slot index -> fragment
        std::size_t bytes = 0;                               // accounted bytes
        core::MonoTime last_fragment{};
    };

    // Puts one fragment into its slot (replacing one already there); when the
    // entry is then complete, removes it and returns the fragments joined in
    // slot order. An index that is not less than the count is dropped.
    std::optional<std::vector<uint8_t>> put(uint32_t tick, uint16_t index, uint16_t count,
                                            std::vector<uint8_t> fragment);

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    std::size_t total_bytes() const { return total_bytes_; }
    const Entry* find(SplitKey key) const;
    void clear() {
        entries_.clear();
        total_bytes_ = 0;
    }

private:
    void expire(core::MonoTime now);
    void erase(std::map<SplitKey, Entry>::iterator it);
    void drop_oldest_except(SplitKey keep);

    std::map<SplitKey, Entry> entries_;
    std::size_t total_bytes_ = 0;
};

// ---------------------------------------------------------------------------
// Duplicate map: (channel, sequence) -> (payload hash, time seen).

struct DuplicateKey {
    uint8_t channel = 0;
    uint16_t sequence = 0;
    bool operator==(const DuplicateKey&) const = default;
};

struct DuplicateKeyHash {
    std::size_t operator()(const DuplicateKey& key) const noexcept {
        return std::hash<uint32_t>{}((uint32_t{key.channel} << 16) | key.sequence);
    }
};

struct DuplicateEntry {
    uint64_t payloadHash = 0;
    core::MonoTime timeSeen{};
};

class DuplicateMap {
public:
    const DuplicateEntry* find(DuplicateKey key) const;
    void store(DuplicateKey key, DuplicateEntry entry);
    // Removes every entry whose age in whole seconds is `max_age_seconds` or
    // more. Entries are also kept in time order, so a purge touches only the
    // entries it removes.
    void purge_older_than(core::MonoTime now, int64_t max_age_seconds);
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }

private:
    using Entries = std::unordered_map<DuplicateKey, DuplicateEntry, DuplicateKeyHash>;
    // Purged entries' nodes, taken again by the next stores: a steady stream
    // of packets stores and purges about as many as it meets.
    static constexpr std::size_t kept_spare_nodes = 256;

    // Spares are room, not content: a copy of the map starts without them.
    struct SpareNodes : std::vector<Entries::node_type> {
        SpareNodes() = default;
        SpareNodes(const SpareNodes&) : std::vector<Entries::node_type>() {}
        SpareNodes& operator=(const SpareNodes&) { return *this; }
        SpareNodes(SpareNodes&&) = default;
        SpareNodes& operator=(SpareNodes&&) = default;
    };

    Entries entries_;
    SpareNodes spare_nodes_;
    // Every store, oldest first; a record whose key was stored again later is
    // skipped when it reaches the front.
    std::deque<std::pair<DuplicateKey, core::MonoTime>> stored_in_order_;
};

// Age in whole seconds, the fraction dropped (never negative).
int64_t whole_seconds_between(core::MonoTime earlier, core::MonoTime later);

// ---------------------------------------------------------------------------

struct NetDecoderState {
    RpcLinkTable rpcLinks;
    BehaviourTable behaviours;
    SplitStore splitStore;
    DuplicateMap duplicateMap;

    // Emptied when a connection starts or ends: link table, then behaviour
    // table, then split store. The duplicate map is left alone.
    void clear_connection_tables() {
        rpcLinks.clear();
        behaviours.clear();
        splitStore.clear();
    }
};

}  // namespace lrpm::decode
