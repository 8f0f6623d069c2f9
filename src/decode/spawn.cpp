/*
 * Turns one object-spawn message into a record and into entries of the decoder's link and
 * behaviour tables. The rotation carries no length on the wire, so the fixed part before it is
 * read once and the part after it is read again for each candidate size until one reading holds
 * together. Component types are then worked out from the links and the prefab, which has to happen
 * before the sync block is decoded because that step takes them as input. The shared state is
 * written after the whole spawn has decoded, so a failed reading leaves the tables untouched and
 * yields the fallback record.
 */
#include "decode/spawn.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "decode/field_writer.hpp"
#include "decode/sync.hpp"

namespace lrpm::decode {
namespace {

// Block lengths are unsigned 32-bit on the wire, but one above 2147483647 is taken as a sign of a
// misread and ends the reading.
constexpr uint32_t max_block_length = static_cast<uint32_t>(std::numeric_limits<int32_t>::max());

// Everything read before the rotation, which has no length marker.
struct SpawnHead {
    int32_t objectId = 0;
    uint16_t collectionId = 0;
    int32_t ownerId = 0;
    // Bit 0x01 marks a nested object and 0x02 a scene object; read_spawn_head lets exactly one of
    // 0x02, 0x04 and 0x08 through.
    uint8_t spawnFlags = 0;
    // Bit 0x01 says a position follows, 0x02 a rotation and 0x04 a scale, in that order.
    uint8_t transformFlags = 0;
    std::optional<float> x, y, z;
    std::size_t next = 0;  // where the rotation would start
};

// What one rotation size leads to, when it reads consistently to the end.
struct SpawnTail {
    // Set for the 16-byte rotation alone; the shorter sizes are skipped unread.
    std::optional<float> heading;
    std::optional<int32_t> prefabId;
    std::vector<RpcLinkEntry> links;
    // Both sync offsets count from the start of the payload, not of the sync block.
    std::size_t syncStart = 0;
    std::size_t syncEnd = 0;
};

// Compares against the room left instead of adding, so a huge `length` cannot wrap around. With 10
// bytes and `pos` 8, a length of 2 fits and 3 does not.
bool fits(Bytes bytes, std::size_t pos, std::size_t length) {
    return pos <= bytes.size() && length <= bytes.size() - pos;
}

std::optional<SpawnHead> read_spawn_head(Bytes payload, std::size_t pos) {
    SpawnHead head;
    auto flags = read_u8(payload, pos);
    if (!flags || flags->value > 0x1F) return std::nullopt;
    // Masks out the three placement bits, of which exactly one must be set: flags 0x03 give 0x02
    // and pass, while 0x06 and 0x01 fail.
    const uint8_t placement = flags->value & 0x0E;
    if (placement != 0x02 && placement != 0x04 && placement != 0x08) return std::nullopt;
    head.spawnFlags = flags->value;
    pos = flags->next;

    if (head.spawnFlags & 0x01) {  // nested object
        // One byte is stepped over here, and the varint behind it is the parent's id.
        if (!fits(payload, pos, 1)) return std::nullopt;
        auto parent = read_varint_i32(payload, pos + 1);
        if (!parent) return std::nullopt;
        pos = parent->next;
        // A parent id of -1 has no flag byte after it; for other ids that byte must be 0 or 1. The
        // single byte skipped below follows in both cases.
        if (parent->value != -1) {
            auto flag = read_u8(payload, pos);
            if (!flag || flag->value > 1) return std::nullopt;
            pos = flag->next;
        }
        if (!fits(payload, pos, 1)) return std::nullopt;
        pos += 1;
    }

    auto object_id = read_varint_i32(payload, pos);
    if (!object_id || object_id->value < 0) return std::nullopt;
    head.objectId = object_id->value;
    auto collection = read_u16_le(payload, object_id->next);
    if (!collection) return std::nullopt;
    head.collectionId = collection->value;
    // Read for its length alone: a varint has no fixed size, so the owner id cannot be found
    // without decoding this one.
    auto discarded = read_varint_i32(payload, collection->next);
    if (!discarded) return std::nullopt;
    auto owner = read_varint_i32(payload, discarded->next);
    // A negative owner id is accepted, unlike a negative object id.
    if (!owner) return std::nullopt;
    head.ownerId = owner->value;
    auto transform = read_u8(payload, owner->next);
    if (!transform || transform->value > 7) return std::nullopt;
    head.transformFlags = transform->value;
    pos = transform->next;

    if (head.transformFlags & 0x01) {
        Cursor cursor{pos};
        auto position = read_f32_array(payload, cursor, 3);
        if (!position) return std::nullopt;
        head.x = (*position)[0];
        head.y = (*position)[1];
        head.z = (*position)[2];
        pos = cursor.pos;
    }
    head.next = pos;
    return head;
}

// Reads on from the head as if the rotation took `rotation_size` bytes. A wrong size shifts every
// later field, so the range and length checks below are what tells the sizes apart; loosening one
// can let a wrong size win.
std::optional<SpawnTail> read_spawn_tail(Bytes payload, const SpawnHead& head, std::size_t rotation_size) {
    SpawnTail tail;
    std::size_t pos = head.next;
    if (!fits(payload, pos, rotation_size)) return std::nullopt;
    if (rotation_size == 16) {
        Cursor cursor{pos};
        auto rotation = read_f32_array(payload, cursor, 4);
        if (!rotation) return std::nullopt;
        tail.heading = (*rotation)[3];
    }
    pos += rotation_size;

    if (head.transformFlags & 0x04) {  // scale, not kept
        if (!fits(payload, pos, 12)) return std::nullopt;
        pos += 12;
    }
    // The two forms differ in size: a varint prefab id, or a fixed 8 bytes that leave prefabId
    // empty and so switch off the prefab lookups later.
    if (!(head.spawnFlags & 0x02)) {
        auto prefab = read_varint_i32(payload, pos);
        if (!prefab || prefab->value < 0) return std::nullopt;
        tail.prefabId = prefab->value;
        pos = prefab->next;
    } else {  // scene object id, not kept
        if (!fits(payload, pos, 8)) return std::nullopt;
        pos += 8;
    }

    // The first block is stepped over by its length and its content is not kept.
    auto first_length = read_u32_le(payload, pos);
    if (!first_length || first_length->value > max_block_length) return std::nullopt;
    if (!fits(payload, first_length->next, first_length->value)) return std::nullopt;
    pos = first_length->next + first_length->value;

    // This length has 16 bits, whereas the blocks before and after it have 32-bit lengths.
    auto link_length = read_u16_le(payload, pos);
    if (!link_length || !fits(payload, link_length->next, link_length->value)) return std::nullopt;
    const std::size_t link_start = link_length->next;
    const std::size_t link_end = link_start + link_length->value;
    auto links = parse_rpc_links(payload, link_start, link_end, head.objectId);
    if (!links) return std::nullopt;
    tail.links = std::move(*links);

    auto sync_length = read_u32_le(payload, link_end);
    if (!sync_length || sync_length->value > max_block_length) return std::nullopt;
    if (!fits(payload, sync_length->next, sync_length->value)) return std::nullopt;
    tail.syncStart = sync_length->next;
    tail.syncEnd = tail.syncStart + sync_length->value;

    // The last test of a size: even when all lengths happen to fit, the bytes after the sync block
    // must start with a known packet id.
    if (!is_known_packet_id(payload, tail.syncEnd)) return std::nullopt;
    return tail;
}

// The two Rpc names must stay spelled like RpcDef::packetKind, since link sets are matched with
// schema behaviours by comparing these texts. An unlisted kind makes parse_rpc_links reject the
// whole block.
std::optional<std::string_view> link_kind_name(uint16_t kind) {
    switch (kind) {
        case 9: return "observersRpc";
        case 10: return "targetRpc";
        case 16: return "reconcile";
        default: return std::nullopt;
    }
}

}  // namespace

// A group is a component byte, a 16-bit count and six bytes per link, so two links take 3 + 12 =
// 15 bytes. An empty block is valid and gives an empty list, which differs from the none of a
// malformed one.
std::optional<std::vector<RpcLinkEntry>> parse_rpc_links(Bytes payload, std::size_t start, std::size_t end,
                                                         int32_t object_id) {
    if (start > end || end > payload.size()) return std::nullopt;
    const Bytes block = payload.subspan(start, end - start);
    std::vector<RpcLinkEntry> links;
    std::size_t pos = 0;
    while (pos < block.size()) {
        if (block.size() - pos < 3) return std::nullopt;
        const uint8_t component = block[pos];
        const uint16_t count = static_cast<uint16_t>(block[pos + 1] | (block[pos + 2] << 8));
        pos += 3;
        // This check covers the whole group at once, so the reads in the loop below need no bounds
        // checks of their own.
        if (count == 0 || std::size_t{count} * 6 > block.size() - pos) return std::nullopt;
        for (uint16_t i = 0; i < count; ++i, pos += 6) {
            const uint16_t link_id = static_cast<uint16_t>(block[pos] | (block[pos + 1] << 8));
            const uint16_t hash = static_cast<uint16_t>(block[pos + 2] | (block[pos + 3] << 8));
            const uint16_t kind = static_cast<uint16_t>(block[pos + 4] | (block[pos + 5] << 8));
            if (link_id < first_rpc_link_id) return std::nullopt;
            auto kind_name = link_kind_name(kind);
            if (!kind_name) return std::nullopt;
            // The behaviour type stays empty here; decode_object_spawn fills it in once the
            // component types are known.
            links.push_back(RpcLinkEntry{link_id, std::string(*kind_name), std::nullopt, object_id, hash, component});
        }
    }
    // A link id may appear only once within one block.
    std::vector<uint16_t> ids;
    ids.reserve(links.size());
    for (const RpcLinkEntry& link : links) ids.push_back(link.linkId);
    // Sorting a copy puts equal ids side by side for adjacent_find while `links` keeps its wire
    // order.
    std::sort(ids.begin(), ids.end());
    if (std::adjacent_find(ids.begin(), ids.end()) != ids.end()) return std::nullopt;
    return links;
}

std::optional<SpawnInfo> decode_object_spawn(Bytes payload, std::size_t pos, const RpcMap& schema) {
    auto head = read_spawn_head(payload, pos);
    if (!head) return std::nullopt;

    // The order matters because the first size that reads consistently wins, even if a later one
    // would too.
    static constexpr std::array<std::size_t, 3> rotation_sizes{8, 4, 16};
    std::optional<SpawnTail> tail;
    if (head->transformFlags & 0x02) {
        for (std::size_t size : rotation_sizes) {
            tail = read_spawn_tail(payload, *head, size);
            if (tail) break;
        }
    } else {
        // Without the rotation bit there is nothing to guess, and a single reading with size 0
        // decides.
        tail = read_spawn_tail(payload, *head, 0);
    }
    if (!tail) return std::nullopt;

    SpawnInfo info;
    info.objectId = head->objectId;
    info.ownerId = head->ownerId;
    info.collectionId = head->collectionId;
    info.x = head->x;
    info.y = head->y;
    info.z = head->z;
    info.heading = tail->heading;
    info.prefabId = tail->prefabId;
    info.end = tail->syncEnd;

    // The index keeps each behaviour's signature; a map whose index was not
    // built for its behaviours has them made here.
    const std::vector<std::string>& signatures = schema.rpcIndex.behaviour_signatures();
    // Only the sizes are compared, so behaviours edited in place, without a change in their
    // number, need index_rpcs to run again.
    info.behaviourPairs = signatures.size() == schema.behaviours.size()
                              ? infer_link_behaviours(tail->links, schema.behaviours, signatures)
                              : infer_link_behaviours(tail->links, schema.behaviours);
    if (info.prefabId) {
        // The prefab's layout fills the gaps: a type inferred from the links stays when both name
        // the same component. The test runs against the growing list, so of two prefab components
        // with one index the first is kept.
        for (BehaviourPair& pair : prefab_component_types(schema, info.collectionId, *info.prefabId, info.objectId)) {
            const bool known = std::any_of(info.behaviourPairs.begin(), info.behaviourPairs.end(),
                                           [&](const BehaviourPair& p) { return p.key == pair.key; });
            if (!known) info.behaviourPairs.push_back(std::move(pair));
        }
    }

    ComponentMap components;
    // The component index is enough as a key, because every pair here belongs to the spawned
    // object.
    for (const BehaviourPair& pair : info.behaviourPairs) components[pair.key.componentIndex] = pair.typeName;

    if (tail->syncEnd > tail->syncStart) {
        const Bytes sync_block = payload.subspan(tail->syncStart, tail->syncEnd - tail->syncStart);
        // The groups' values go twice into the record: merged into its
        // fields and, as they were read, into `spawnSyncEntries`. The objects
        // are put together in key order from moved parts (the library's
        // nested braces would copy every inner value once more).
        for (SyncGroup& group : decode_spawn_sync_groups(sync_block, schema, components)) {
            nlohmann::json::array_t variables;
            variables.reserve(group.entries.size());
            for (SyncEntry& entry : group.entries) {
                SortedFieldWriter w(info.fields);
                for (const auto& [key, value] : entry.values) w.put(key, value);
                // Moves out of `entry`, so it must come after its values were copied into the
                // fields.
                variables.push_back(sync_entry_json(std::move(entry)));
            }
            nlohmann::json::object_t object;
            // The hint at the end is right only while keys are added in alphabetical order; a new
            // key belongs in its sorted place.
            object.emplace_hint(object.end(), "componentIndex", group.componentIndex);
            object.emplace_hint(object.end(), "fields", std::move(variables));
            object.emplace_hint(object.end(), "networkBehaviourType", std::move(group.behaviourType));
            info.spawnSyncEntries.emplace_back(std::move(object));
        }
    }

    info.rpcLinks = std::move(tail->links);
    // A link whose component has no known type keeps an empty behaviour type.
    for (RpcLinkEntry& link : info.rpcLinks) {
        for (const BehaviourPair& pair : info.behaviourPairs) {
            if (pair.key == BehaviourKey{link.objectId, link.componentIndex}) {
                link.behaviourType = pair.typeName;
                break;
            }
        }
    }
    return info;
}

std::optional<std::string> find_prefab_name(const RpcMap& schema, uint16_t collection_id, int32_t prefab_id) {
    for (const PrefabDef& prefab : schema.prefabs) {
        // The first prefab with both ids ends the search even when it has no name.
        if (prefab.collectionId == collection_id && prefab.prefabId == prefab_id) return prefab.prefabName;
    }
    return std::nullopt;
}

MessageEnd spawn_fallback_record(DecodedMessage& record, Bytes payload, std::size_t offset, uint32_t tick) {
    const auto id = read_u16_le(payload, offset);
    // The id is taken from the payload, with objectSpawn standing in when it cannot be read.
    const MessageEnd end = record_of_rest(record, payload, offset, tick,
                                          id ? id->value : static_cast<uint16_t>(PacketId::objectSpawn), "objectSpawn");
    if (auto object_id = read_varint_i32(payload, offset + 2)) record.objectId = object_id->value;
    return end;
}

MessageEnd decode_object_spawn_message(DecodedMessage& record, Bytes payload, std::size_t offset, uint32_t tick,
                                       NetDecoderState& state, const RpcMap& schema) {
    auto spawn = decode_object_spawn(payload, offset + 2, schema);
    if (!spawn) return spawn_fallback_record(record, payload, offset, tick);

    // A link id that an earlier spawn registered now leads to this spawn's link.
    for (const RpcLinkEntry& link : spawn->rpcLinks) state.rpcLinks.insert_or_assign(link.linkId, link);
    // The type names are moved away here; the links already hold their own copies.
    for (BehaviourPair& pair : spawn->behaviourPairs) state.behaviours.set(pair.key, std::move(pair.typeName));

    start_message_record(record, payload, offset, spawn->end, tick, static_cast<uint16_t>(PacketId::objectSpawn),
                         "objectSpawn");
    record.objectId = spawn->objectId;
    record.ownerId = spawn->ownerId;
    record.spawnPrefabId = spawn->prefabId;
    record.spawnCollectionId = spawn->collectionId;
    record.spawnLocalX = spawn->x;
    record.spawnLocalY = spawn->y;
    record.spawnLocalZ = spawn->z;
    record.spawnHeading = spawn->heading;
    // The record starts with no fields: the spawn's, in key order already,
    // become its own (swapped, so that the record's emptied room goes back to
    // the thread's spare rooms with the spawn's map).
    std::swap(record.fields, spawn->fields);
    // Added after the swap, which would otherwise carry the entry off with the record's old map.
    // It also replaces a sync variable's field of the same name.
    if (!spawn->spawnSyncEntries.empty()) {
        record.fields.insert_or_assign("spawnSyncEntries"_field, nlohmann::json(std::move(spawn->spawnSyncEntries)));
    }
    if (spawn->prefabId) {
        if (auto name = find_prefab_name(schema, spawn->collectionId, *spawn->prefabId))
            record.fields["prefabName"] = *name;
    }
    return MessageEnd{spawn->end, false};
}

}  // namespace lrpm::decode
