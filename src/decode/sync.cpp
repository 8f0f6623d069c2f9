#include "decode/sync.hpp"

#include <cmath>
#include <span>
#include <string_view>
#include <utility>

#include "decode/field_writer.hpp"
#include "decode/spawn.hpp"

namespace lrpm::decode {

using namespace std::string_view_literals;
namespace {

using json = nlohmann::json;

json float_value(float value) { return std::isfinite(value) ? json(static_cast<double>(value)) : json(nullptr); }

bool names_health_or_mana(std::string_view name) {
    for (std::string_view word : {"health", "Health", "mana", "Mana"}) {
        if (name.find(word) != std::string_view::npos) return true;
    }
    return false;
}

// The alias keys of a named integer variable, in ascending key order (none
// of them is a variable's name).
std::span<const FieldKey* const> sync_alias_keys(std::string_view name) {
    static const struct {
        FieldKey level{"level"}, currentHealth{"currentHealth"}, syncCurrentHealth{"sync.currentHealth"},
            maxHealth{"maxHealth"}, syncMaxHealth{"sync.maxHealth"}, currentMana{"currentMana"},
            syncCurrentMana{"sync.currentMana"}, maxMana{"maxMana"}, syncMaxMana{"sync.maxMana"}, barrier{"barrier"};
    } k;
    static const FieldKey* const level[] = {&k.level};
    static const FieldKey* const health[] = {&k.currentHealth, &k.syncCurrentHealth};
    static const FieldKey* const max_health[] = {&k.maxHealth, &k.syncMaxHealth};
    static const FieldKey* const mana[] = {&k.currentMana, &k.syncCurrentMana};
    static const FieldKey* const max_mana[] = {&k.maxMana, &k.syncMaxMana};
    static const FieldKey* const barrier[] = {&k.barrier};
    if (name == "Level"sv || name == "levelSync"sv) return level;
    if (name == "healthSync"sv) return health;
    if (name == "maxHealthSync"sv) return max_health;
    if (name == "manaSync"sv) return mana;
    if (name == "maxManaSync"sv) return max_mana;
    if (name == "barrierSync"sv) return barrier;
    return {};
}

// An integer variable's value and its aliases into a map that holds
// nothing yet (every health and mana sync): the two or three keys are put
// in order here and each added at the end, with no search.
void put_integer_with_aliases(FieldMap& values, FieldKey key, std::string_view name, int32_t value) {
    const std::span<const FieldKey* const> aliases = sync_alias_keys(name);
    std::size_t before = 0;  // the aliases that sort before the name
    while (before < aliases.size() && key_order(*aliases[before], key) < 0) ++before;
    for (std::size_t i = 0; i < before; ++i) values.insert_at(values.end(), *aliases[i], json(value));
    values.insert_at(values.end(), std::move(key), json(value));
    for (std::size_t i = before; i < aliases.size(); ++i) values.insert_at(values.end(), *aliases[i], json(value));
}

// A composite variable: every field in order (packedInt32 and "value" when
// the field names neither), then the whole map again under the variable's
// own name.
std::optional<std::size_t> decode_fielded(FieldMap& values, Bytes bytes, std::size_t pos,
                                          const SyncTypeDef& sync_type) {
    for (const RpcParameter& field : *sync_type.fields) {
        const std::string_view codec = field.codec ? std::string_view(*field.codec) : "packedInt32";
        const std::string name = field.name ? *field.name : "value";
        if (codec == "packedInt32"sv) {
            auto v = read_varint_i32(bytes, pos);
            if (!v) return std::nullopt;
            values[name] = v->value;
            apply_sync_aliases(values, name, v->value);
            pos = v->next;
        } else if (codec == "float32"sv) {
            auto v = read_f32_le(bytes, pos);
            if (!v) return std::nullopt;
            values[name] = float_value(v->value);
            pos = v->next;
        } else if (codec == "packedInt64"sv) {
            auto v = read_varint_i64(bytes, pos);
            if (!v) return std::nullopt;
            values[name] = std::to_string(v->value);
            pos = v->next;
        } else if (codec == "stringUtf8Packed"sv) {
            Cursor cursor{pos};
            PackedString text = read_packed_string(bytes, cursor);
            if (text.is_malformed()) return std::nullopt;
            if (text.is_text()) {
                if (name == "DisplayName"sv) values["displayName"] = text.text;
                values[name] = std::move(text.text);
            } else {
                values[name] = nullptr;
            }
            pos = cursor.pos;
        } else {
            return std::nullopt;
        }
    }
    json whole(values);
    values[sync_type.name] = std::move(whole);
    return pos;
}

std::optional<std::size_t> decode_single(FieldMap& values, Bytes bytes, std::size_t pos, const SyncTypeDef& sync_type) {
    std::string_view codec = sync_type.codec ? std::string_view(*sync_type.codec) : "packedInt32";
    if (codec != "float32"sv && codec != "packedInt32"sv && codec != "stringUtf8Packed"sv) {
        // Health and mana counters are read as 32-bit integers whatever
        // codec the schema gives them.
        if (!names_health_or_mana(sync_type.name)) return std::nullopt;
        codec = "packedInt32";
    }
    // The value (and its aliases) go into an empty map: their places are known.
    if (codec == "packedInt32"sv) {
        auto v = read_varint_i32(bytes, pos);
        if (!v) return std::nullopt;
        put_integer_with_aliases(values, sync_name_key(sync_type), sync_type.name, v->value);
        return v->next;
    }
    if (codec == "float32"sv) {
        auto v = read_f32_le(bytes, pos);
        if (!v) return std::nullopt;
        values.insert_at(values.begin(), sync_name_key(sync_type), float_value(v->value));
        return v->next;
    }
    Cursor cursor{pos};
    PackedString text = read_packed_string(bytes, cursor);
    if (text.is_malformed()) return std::nullopt;
    values.insert_at(values.begin(), sync_name_key(sync_type),
                     text.is_text() ? json(std::move(text.text)) : json(nullptr));
    return cursor.pos;
}

// decode_sync_value into `values`, which is empty: the position after the
// value, or none (then `values` may hold part of it).
std::optional<std::size_t> decode_sync_value_into(FieldMap& values, Bytes bytes, std::size_t pos,
                                                  const SyncTypeDef& sync_type) {
    if (sync_type.fields && !sync_type.fields->empty()) return decode_fielded(values, bytes, pos, sync_type);
    return decode_single(values, bytes, pos, sync_type);
}

// Entries from `pos` until `count` are read (or the data ends when `count`
// is none). Sets `complete` when the run ended without a failed entry.
// Appends to `entries`.
void read_entries(Bytes data, std::size_t& pos, std::optional<std::string_view> behaviour_type, const RpcMap& schema,
                  std::optional<std::size_t> count, bool& complete, std::vector<SyncEntry>& entries) {
    const std::size_t first = entries.size();
    complete = false;
    while (count ? entries.size() - first < *count : pos < data.size()) {
        auto index = read_u8(data, pos);
        if (!index) return;
        const SyncTypeDef* sync_type = recognise_unit_controller(schema, behaviour_type, index->value);
        if (!sync_type) return;
        // Decoded in place, into the entry's own map.
        SyncEntry& entry = entries.emplace_back();
        const std::optional<std::size_t> next = decode_sync_value_into(entry.values, data, index->next, *sync_type);
        if (!next) {
            entries.pop_back();
            return;
        }
        entry.name = sync_type->name;
        entry.index = index->value;
        pos = *next;
    }
    complete = true;
}

}  // namespace

std::vector<SyncEntry> decode_sync_entries(Bytes data, std::optional<std::string_view> behaviour_type,
                                           const RpcMap& schema) {
    std::vector<SyncEntry> entries;
    decode_sync_entries(data, behaviour_type, schema, entries);
    return entries;
}

void decode_sync_entries(Bytes data, std::optional<std::string_view> behaviour_type, const RpcMap& schema,
                         std::vector<SyncEntry>& entries) {
    entries.clear();
    std::size_t pos = 0;
    bool complete = false;
    read_entries(data, pos, behaviour_type, schema, std::nullopt, complete, entries);
}

std::optional<Positioned<FieldMap>> decode_sync_value(Bytes bytes, std::size_t pos, const SyncTypeDef& sync_type) {
    FieldMap values;
    const std::optional<std::size_t> next = decode_sync_value_into(values, bytes, pos, sync_type);
    if (!next) return std::nullopt;
    return Positioned<FieldMap>{std::move(values), *next};
}

void apply_sync_aliases(FieldMap& values, std::string_view name, int32_t value) {
    SortedFieldWriter w(values);
    for (const FieldKey* key : sync_alias_keys(name)) w.put(*key, json(value));
}

namespace {

// The entries a record takes more than its values from.
bool names_more_fields(const SyncEntry& entry) { return entry.name == "Data"sv || entry.name == "Lock"sv; }

void apply_sync_entry(DecodedMessage& record, const SyncEntry& entry) {
    // An entry's values come in key order: one pass beside the record's.
    {
        SortedFieldWriter w(record.fields);
        for (const auto& [key, value] : entry.values) w.put(key, value);
    }
    if (entry.name == "Data"sv) {
        auto it = entry.values.find("DisplayName"_field);
        if (it != entry.values.end() && it->second.is_string()) record.fields["displayName"] = it->second;
    }
    if (entry.name == "Lock"sv) {
        for (const auto& [key, value] : entry.values) record.fields["lock." + key] = value;
    }
}

}  // namespace

void apply_sync_entries(DecodedMessage& record, const std::vector<SyncEntry>& entries) {
    if (entries.empty()) return;
    record.syncIndex = entries.front().index;
    record.syncName = entries.front().name;
    for (const SyncEntry& entry : entries) apply_sync_entry(record, entry);
}

void apply_sync_entries(DecodedMessage& record, std::vector<SyncEntry>&& entries) {
    if (entries.empty()) return;
    record.syncIndex = entries.front().index;
    record.syncName = entries.front().name;
    for (SyncEntry& entry : entries) {
        if (names_more_fields(entry)) {
            apply_sync_entry(record, entry);  // reads its values again afterwards
            continue;
        }
        if (record.fields.empty()) {
            // Nothing to merge with (a sync message's first entry): the
            // entry's map, in key order already, becomes the record's. The
            // two are swapped, so that the record's emptied room goes back
            // to the thread's spare rooms with the entry, for the next ones.
            std::swap(record.fields, entry.values);
            continue;
        }
        SortedFieldWriter w(record.fields);
        for (auto& [key, value] : entry.values) w.put_taking_key(std::move(key), std::move(value));
    }
}

std::vector<SyncGroup> decode_spawn_sync_groups(Bytes data, const RpcMap& schema, const ComponentMap& components) {
    std::vector<SyncGroup> groups;
    std::size_t pos = 0;
    while (data.size() - pos >= 2) {
        const uint8_t component_index = data[pos];
        const std::size_t count = data[pos + 1];
        pos += 2;
        auto known = components.find(component_index);
        std::optional<std::string_view> type;
        if (known != components.end()) type = known->second;
        bool complete = false;
        std::vector<SyncEntry> entries;
        read_entries(data, pos, type, schema, count, complete, entries);
        if (!complete) break;
        if (type) groups.push_back(SyncGroup{std::string(*type), std::move(entries), component_index});
    }
    return groups;
}

nlohmann::json sync_entry_json(const SyncEntry& entry) { return sync_entry_json(SyncEntry(entry)); }

nlohmann::json sync_entry_json(SyncEntry&& entry) {
    // Put together in key order from moved parts: the values are a spawn's
    // largest part, and nested braces would copy them.
    json::object_t values;
    for (auto& [key, value] : entry.values) values.emplace_hint(values.end(), key.str(), std::move(value));
    json::object_t object;
    object.emplace_hint(object.end(), "fields", std::move(values));
    object.emplace_hint(object.end(), "index", entry.index);
    object.emplace_hint(object.end(), "name", std::move(entry.name));
    return object;
}

}  // namespace lrpm::decode
