/*
 * Cuts a packet payload into records by walking it message by message. decode_messages takes the
 * tick from the front, then has decode_message read each 16-bit id and hand the bytes to the
 * decoder for that kind. A decoder's main task is to find where its message ends, since nothing in
 * the framing here gives a common length. When it can, the walk goes on from that end; when it
 * cannot, record_of_rest puts the remaining bytes into one record and the walk stops. The
 * NetDecoderState passed along outlives the packet, so what one message leaves there is seen by
 * later ones.
 */
#include "decode/message.hpp"

#include <array>
#include <string_view>

#include "decode/rpc.hpp"
#include "decode/spawn.hpp"
#include "decode/split.hpp"

namespace lrpm::decode {

using namespace std::string_view_literals;
namespace {

// Indexed directly by packet id, so the order is the protocol's numbering and the two "unknown"
// entries hold places 6 and 19. An initialiser too few would still compile and leave an empty name
// at the end.
constexpr std::array<std::string_view, first_rpc_link_id> kind_names = {
    "unset",         "authenticated",
    "split",         "objectSpawn",
    "objectDespawn", "predictedSpawnResult",
    "unknown",       "syncType",
    "serverRpc",     "observersRpc",
    "targetRpc",     "ownershipChange",
    "broadcast",     "bulkSpawnOrDespawn",
    "pingPong",      "replicate",
    "reconcile",     "disconnect",
    "timingUpdate",  "unknown",
    "stateUpdate",   "version",
};

// The counterpart of record_of_rest for a message whose end is known: stop is false, so the walk
// goes on at `end`.
MessageEnd record_to(DecodedMessage& record, Bytes payload, std::size_t offset, std::size_t end, uint32_t tick,
                     uint16_t id) {
    start_message_record(record, payload, offset, end, tick, id, packet_kind_name(id));
    return MessageEnd{end, false};
}

MessageEnd decode_authenticated(DecodedMessage& record, Bytes payload, std::size_t o, uint32_t tick, uint16_t id) {
    // Every decoder here gets `o` at the packet id, so o + 2 is the first byte after it. With an
    // id at 4 and a varint of one byte, the message ends at 7.
    auto value = read_varint_i32(payload, o + 2);
    if (!value) return record_of_rest(record, payload, o, tick, id);
    return record_to(record, payload, o, value->next, tick, id);
}

MessageEnd decode_split_message(DecodedMessage& record, Bytes payload, std::size_t o, uint32_t tick, uint16_t id,
                                NetDecoderState& state) {
    // A split message always takes the rest of its packet, joined or not.
    if (decode_split(record, payload, o + 2, tick, state)) return MessageEnd{payload.size(), false};
    // The record is that of the rest, but its returned stop flag is dropped in favour of the one a
    // joined split gives. The walk ends either way, because the end is the packet size.
    record_of_rest(record, payload, o, tick, id);
    return MessageEnd{payload.size(), false};
}

MessageEnd decode_object_despawn(DecodedMessage& record, Bytes payload, std::size_t o, uint32_t tick, uint16_t id) {
    auto object_id = read_varint_i32(payload, o + 2);
    // One more byte must follow the object id. It is counted into the message without being looked
    // at: with o = 4 and a one-byte varint, next is 7, the end is 8, and a payload of 7 bytes goes
    // to the rest.
    if (!object_id || object_id->next >= payload.size()) return record_of_rest(record, payload, o, tick, id);
    const MessageEnd end = record_to(record, payload, o, object_id->next + 1, tick, id);
    // Set only once the whole message has been measured, so a record of the rest carries no object
    // id.
    record.objectId = object_id->value;
    return end;
}

MessageEnd decode_predicted_spawn_result(DecodedMessage& record, Bytes payload, std::size_t o, uint32_t tick,
                                         uint16_t id) {
    // The byte at o + 2 has to exist but its value is not used; the two varints that fix the
    // message's length begin at o + 3.
    if (o + 2 >= payload.size()) return record_of_rest(record, payload, o, tick, id);
    auto first = read_varint_i32(payload, o + 3);
    if (!first) return record_of_rest(record, payload, o, tick, id);
    auto second = read_varint_i32(payload, first->next);
    if (!second) return record_of_rest(record, payload, o, tick, id);
    return record_to(record, payload, o, second->next, tick, id);
}

MessageEnd decode_ownership_change(DecodedMessage& record, Bytes payload, std::size_t o, uint32_t tick, uint16_t id) {
    if (o + 2 >= payload.size()) return record_of_rest(record, payload, o, tick, id);
    auto object_id = read_varint_i32(payload, o + 2);
    if (!object_id) return record_of_rest(record, payload, o, tick, id);
    std::size_t p = object_id->next;
    // An object id of -1 is followed directly by the owner. Any other id has a byte of 0 or 1 in
    // between, and another value there means the layout does not fit, so the message is not split
    // off.
    if (object_id->value != -1) {
        if (p >= payload.size() || payload[p] > 1) return record_of_rest(record, payload, o, tick, id);
        ++p;
    }
    auto owner = read_varint_i32(payload, p);
    if (!owner) return record_of_rest(record, payload, o, tick, id);
    const MessageEnd end = record_to(record, payload, o, owner->next, tick, id);
    record.objectId = object_id->value;
    record.ownerId = owner->value;
    return end;
}

MessageEnd decode_broadcast(DecodedMessage& record, Bytes payload, std::size_t o, uint32_t tick, uint16_t id,
                            const RpcMap& schema) {
    // Two bytes after the id are stepped over, which puts the length varint at o + 4. The id has
    // been read at `o`, so the subtraction cannot wrap.
    if (payload.size() - o < 4) return record_of_rest(record, payload, o, tick, id);
    auto length = read_varint_i32(payload, o + 4);
    if (!length || length->value < 0) return record_of_rest(record, payload, o, tick, id);
    const std::size_t body_start = length->next;
    const auto n = static_cast<std::size_t>(length->value);
    // Compared by subtraction, so that a huge length from the network cannot overflow body_start +
    // n.
    if (payload.size() - body_start < n) return record_of_rest(record, payload, o, tick, id);
    const MessageEnd end = record_to(record, payload, o, body_start + n, tick, id);
    // record_to has filled the body with everything after the packet id; this replaces it with the
    // n counted bytes, so it has to come second. With o = 4, a one-byte length at 8 and n = 5, the
    // body is bytes 9 to 13 and the message ends at 14.
    record.body.assign(payload.begin() + static_cast<std::ptrdiff_t>(body_start),
                       payload.begin() + static_cast<std::ptrdiff_t>(body_start + n));
    // A body shorter than two bytes has no hash but is still a complete broadcast. A hash the
    // schema does not list stays on the record without a name or a resolution.
    if (auto hash = read_u16_le(record.body, 0)) {
        record.rpcHash = hash->value;
        if (const BroadcastDef* def = find_broadcast(schema, hash->value)) {
            record.broadcastName = def->typeName;
            record.rpcResolution = "verified";
        }
    }
    return end;
}

// `length` counts the two bytes of the packet id as well.
MessageEnd decode_fixed_length(DecodedMessage& record, Bytes payload, std::size_t o, uint32_t tick, uint16_t id,
                               std::size_t length) {
    if (payload.size() - o < length) return record_of_rest(record, payload, o, tick, id);
    return record_to(record, payload, o, o + length, tick, id);
}

// The loop of decode_packet_messages, where `next_record` hands out the
// fresh record of each message.
template <class NextRecord>
void decode_messages(NetDecoderState& state, Bytes payload, bool channeled, const RpcMap& schema,
                     NextRecord next_record) {
    // Four bytes of tick and two of id make 6 the smallest payload with a message, and this check
    // is also what lets the tick be dereferenced unchecked below.
    if (payload.size() <= 5) return;
    const uint32_t tick = read_u32_le(payload, 0)->value;
    std::size_t offset = 4;
    // The first test keeps the subtraction from wrapping. A single byte left over at the end is
    // dropped without a record.
    while (offset < payload.size() && payload.size() - offset >= 2) {
        DecodedMessage& record = next_record();
        const auto [end, stop] = decode_message(record, payload, offset, tick, state, channeled, schema);
        // Goes by the record's kind, so a message of these kinds that could not be read clears the
        // tables too. It happens before the next message is decoded, which therefore starts with
        // empty tables.
        if (const PacketKind kind = packet_kind(record);
            kind == PacketKind::authenticated || kind == PacketKind::disconnect) {
            state.clear_connection_tables();
        }
        // An end that does not move forward would repeat the same message forever. The record
        // already handed out stays in the list.
        if (end <= offset) break;
        offset = end;
        if (stop) break;
    }
}

}  // namespace

std::string_view packet_kind_name(uint16_t packet_id) {
    // Must come before the lookup: the array ends just below the first link id.
    if (packet_id >= first_rpc_link_id) return "rpcLink";
    return kind_names[packet_id];
}

MessageEnd record_of_rest(DecodedMessage& record, Bytes payload, std::size_t offset, uint32_t tick, uint16_t packet_id,
                          std::string_view kind_name) {
    start_message_record(record, payload, offset, payload.size(), tick, packet_id, kind_name);
    return MessageEnd{payload.size(), true};
}

MessageEnd record_of_rest(DecodedMessage& record, Bytes payload, std::size_t offset, uint32_t tick,
                          uint16_t packet_id) {
    return record_of_rest(record, payload, offset, tick, packet_id, packet_kind_name(packet_id));
}

bool is_known_packet_id(Bytes payload, std::size_t offset) {
    // Exactly at the end is a fitting place for a message to have stopped; beyond it is not.
    if (offset >= payload.size()) return offset == payload.size();
    auto id = read_u16_le(payload, offset);
    if (!id) return false;  // exactly one byte left
    return id->value != 6 && id->value != 19;
}

MessageEnd decode_message(DecodedMessage& record, Bytes payload, std::size_t offset, uint32_t tick,
                          NetDecoderState& state, bool channeled, const RpcMap& schema) {
    auto id_read = read_u16_le(payload, offset);
    // Reached only by callers that pass an offset with fewer than two bytes left, as
    // decode_messages checks this first. The id is then stored as 0, but the name is "unknown" and
    // not "unset".
    if (!id_read) return record_of_rest(record, payload, offset, tick, 0, "unknown");
    const uint16_t id = id_read->value;
    if (id >= first_rpc_link_id) {
        return decode_rpc_link_message(record, payload, offset, tick, id, state, channeled, schema);
    }

    switch (static_cast<PacketId>(id)) {
        case PacketId::authenticated: return decode_authenticated(record, payload, offset, tick, id);
        case PacketId::split: return decode_split_message(record, payload, offset, tick, id, state);
        case PacketId::objectSpawn: return decode_object_spawn_message(record, payload, offset, tick, state, schema);
        case PacketId::objectDespawn: return decode_object_despawn(record, payload, offset, tick, id);
        case PacketId::predictedSpawnResult: return decode_predicted_spawn_result(record, payload, offset, tick, id);
        case PacketId::syncType: return decode_sync_type_message(record, payload, offset, tick, state, schema);
        case PacketId::serverRpc:
        case PacketId::observersRpc:
        case PacketId::targetRpc:
            return decode_rpc_message(record, payload, offset, tick, id, packet_kind_name(id), state, channeled,
                                      schema);
        case PacketId::ownershipChange: return decode_ownership_change(record, payload, offset, tick, id);
        case PacketId::broadcast: return decode_broadcast(record, payload, offset, tick, id, schema);
        case PacketId::pingPong:
        // Six bytes in all: the id and four more.
        case PacketId::timingUpdate: return decode_fixed_length(record, payload, offset, tick, id, 6);
        case PacketId::version: return decode_fixed_length(record, payload, offset, tick, id, 3);
        default:
            // unset, bulkSpawnOrDespawn, replicate, reconcile, disconnect,
            // stateUpdate and the unknown ids: never read, always stop.
            return record_of_rest(record, payload, offset, tick, id);
    }
}

MessageDecodeResult decode_message(Bytes payload, std::size_t offset, uint32_t tick, NetDecoderState& state,
                                   bool channeled, const RpcMap& schema) {
    MessageDecodeResult result;
    const MessageEnd end = decode_message(result.record, payload, offset, tick, state, channeled, schema);
    result.end = end.end;
    result.stop = end.stop;
    return result;
}

void decode_packet_messages(NetDecoderState& state, Bytes payload, bool channeled, const RpcMap& schema,
                            DecodedMessageList& records) {
    // The reference is used for one message only, and the next message asks for another.
    decode_messages(state, payload, channeled, schema, [&records]() -> DecodedMessage& { return records.add(); });
}

std::vector<DecodedMessage> decode_packet_messages(NetDecoderState& state, Bytes payload, bool channeled,
                                                   const RpcMap& schema) {
    std::vector<DecodedMessage> records;
    // Repeats the check in decode_messages so that a payload without messages does not cost the
    // reservation below.
    if (payload.size() <= 5) return records;
    records.reserve(4);  // most packets carry one to four messages
    // A fifth record may move the earlier ones, which is harmless because the walk keeps no
    // reference to a record past its own message.
    decode_messages(state, payload, channeled, schema,
                    [&records]() -> DecodedMessage& { return records.emplace_back(); });
    return records;
}

std::vector<DecodedMessage> decode_packet_messages(NetDecoderState& state, Bytes payload, bool channeled) {
    return decode_packet_messages(state, payload, channeled, load_rpc_map());
}

}  // namespace lrpm::decode
