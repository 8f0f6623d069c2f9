#pragma once
// Synchronised variables: runs of [index byte][value] in "syncType" messages
// and in the sync groups of a spawn, decoded with the schema's sync types and
// the built-in health, mana and level variables, plus the fixed aliases the
// trackers read (currentHealth, sync.currentHealth, level ...).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "decode/record.hpp"
#include "decode/semantic_map.hpp"
#include "decode/state.hpp"
#include "decode/wire.hpp"

namespace lrpm::decode {

struct SyncEntry {
    std::string name;  // the sync type's name
    FieldMap values;   // the decoded value and its aliases
    uint8_t index = 0;
};

struct SyncGroup {
    std::string behaviourType;
    std::vector<SyncEntry> entries;
    uint8_t componentIndex = 0;
};

// Entries from position 0 until the data ends, an index has no sync type, or
// a value does not decode; the entries before the stop are the result.
std::vector<SyncEntry> decode_sync_entries(Bytes data, std::optional<std::string_view> behaviour_type,
                                           const RpcMap& schema);
// The same into `entries` (emptied first), for a caller that keeps the list's room.
void decode_sync_entries(Bytes data, std::optional<std::string_view> behaviour_type, const RpcMap& schema,
                         std::vector<SyncEntry>& entries);

// One value of `sync_type` at `pos`: its fields, or its single value.
std::optional<Positioned<FieldMap>> decode_sync_value(Bytes bytes, std::size_t pos, const SyncTypeDef& sync_type);

// The alias keys of a named integer variable (healthSync -> currentHealth ...).
void apply_sync_aliases(FieldMap& values, std::string_view name, int32_t value);

// syncIndex / syncName from the first entry, then every entry's values.
void apply_sync_entries(DecodedMessage& record, const std::vector<SyncEntry>& entries);
// The same, moving the keys and values out of the entries (left used up).
void apply_sync_entries(DecodedMessage& record, std::vector<SyncEntry>&& entries);

// The sync block of a spawn: groups of [component index][count][entries].
// Only complete groups of components with a known type are kept.
std::vector<SyncGroup> decode_spawn_sync_groups(Bytes data, const RpcMap& schema, const ComponentMap& components);

// {"index", "name", "fields"} of one entry, as spawn sync entries carry it.
nlohmann::json sync_entry_json(const SyncEntry& entry);
// The same, moving the entry's name and values out (left used up).
nlohmann::json sync_entry_json(SyncEntry&& entry);

}  // namespace lrpm::decode
