#include "decode/message.hpp"

#include <array>
#include <string_view>

#include "decode/rpc.hpp"
#include "decode/spawn.hpp"
#include "decode/split.hpp"

namespace lrpm::decode {

using namespace std::string_view_literals;
namespace {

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

MessageDecodeResult record_to(Bytes payload, std::size_t offset, std::size_t end, uint32_t tick, uint16_t id) {
    return MessageDecodeResult{make_message_record(payload, offset, end, tick, id, packet_kind_name(id)), end, false};
}

MessageDecodeResult decode_authenticated(Bytes payload, std::size_t o, uint32_t tick, uint16_t id) {
    auto value = read_varint_i32(payload, o + 2);
    if (!value) return record_of_rest(payload, o, tick, id);
    return record_to(payload, o, value->next, tick, id);
}

MessageDecodeResult decode_split_message(Bytes payload, std::size_t o, uint32_t tick, uint16_t id,
                                         NetDecoderState& state) {
    // A split message always takes the rest of its packet, joined or not.
    if (auto joined = decode_split(payload, o + 2, tick, state)) {
        return MessageDecodeResult{std::move(*joined), payload.size(), false};
    }
    auto result = record_of_rest(payload, o, tick, id);
    result.stop = false;
    return result;
}

MessageDecodeResult decode_object_despawn(Bytes payload, std::size_t o, uint32_t tick, uint16_t id) {
    auto object_id = read_varint_i32(payload, o + 2);
    if (!object_id || object_id->next >= payload.size()) return record_of_rest(payload, o, tick, id);
    auto result = record_to(payload, o, object_id->next + 1, tick, id);
    result.record.objectId = object_id->value;
    return result;
}

MessageDecodeResult decode_predicted_spawn_result(Bytes payload, std::size_t o, uint32_t tick, uint16_t id) {
    if (o + 2 >= payload.size()) return record_of_rest(payload, o, tick, id);
    auto first = read_varint_i32(payload, o + 3);
    if (!first) return record_of_rest(payload, o, tick, id);
    auto second = read_varint_i32(payload, first->next);
    if (!second) return record_of_rest(payload, o, tick, id);
    return record_to(payload, o, second->next, tick, id);
}

MessageDecodeResult decode_ownership_change(Bytes payload, std::size_t o, uint32_t tick, uint16_t id) {
    if (o + 2 >= payload.size()) return record_of_rest(payload, o, tick, id);
    auto object_id = read_varint_i32(payload, o + 2);
    if (!object_id) return record_of_rest(payload, o, tick, id);
    std::size_t p = object_id->next;
    if (object_id->value != -1) {
        if (p >= payload.size() || payload[p] > 1) return record_of_rest(payload, o, tick, id);
        ++p;
    }
    auto owner = read_varint_i32(payload, p);
    if (!owner) return record_of_rest(payload, o, tick, id);
    auto result = record_to(payload, o, owner->next, tick, id);
    result.record.objectId = object_id->value;
    result.record.ownerId = owner->value;
    return result;
}

MessageDecodeResult decode_broadcast(Bytes payload, std::size_t o, uint32_t tick, uint16_t id, const RpcMap& schema) {
    if (payload.size() - o < 4) return record_of_rest(payload, o, tick, id);
    auto length = read_varint_i32(payload, o + 4);
    if (!length || length->value < 0) return record_of_rest(payload, o, tick, id);
    const std::size_t body_start = length->next;
    const auto n = static_cast<std::size_t>(length->value);
    if (payload.size() - body_start < n) return record_of_rest(payload, o, tick, id);
    auto result = record_to(payload, o, body_start + n, tick, id);
    DecodedMessage& record = result.record;
    record.body.assign(payload.begin() + static_cast<std::ptrdiff_t>(body_start),
                       payload.begin() + static_cast<std::ptrdiff_t>(body_start + n));
    if (auto hash = read_u16_le(record.body, 0)) {
        record.rpcHash = hash->value;
        if (const BroadcastDef* def = find_broadcast(schema, hash->value)) {
            record.broadcastName = def->typeName;
            record.rpcResolution = "verified";
        }
    }
    return result;
}

MessageDecodeResult decode_fixed_length(Bytes payload, std::size_t o, uint32_t tick, uint16_t id, std::size_t length) {
    if (payload.size() - o < length) return record_of_rest(payload, o, tick, id);
    return record_to(payload, o, o + length, tick, id);
}

}  // namespace

std::string_view packet_kind_name(uint16_t packet_id) {
    if (packet_id >= first_rpc_link_id) return "rpcLink";
    return kind_names[packet_id];
}

MessageDecodeResult record_of_rest(Bytes payload, std::size_t offset, uint32_t tick, uint16_t packet_id,
                                   std::string_view kind_name) {
    return MessageDecodeResult{make_message_record(payload, offset, payload.size(), tick, packet_id, kind_name),
                               payload.size(), true};
}

MessageDecodeResult record_of_rest(Bytes payload, std::size_t offset, uint32_t tick, uint16_t packet_id) {
    return record_of_rest(payload, offset, tick, packet_id, packet_kind_name(packet_id));
}

bool is_known_packet_id(Bytes payload, std::size_t offset) {
    if (offset >= payload.size()) return offset == payload.size();
    auto id = read_u16_le(payload, offset);
    if (!id) return false;  // exactly one byte left
    return id->value != 6 && id->value != 19;
}

MessageDecodeResult decode_message(Bytes payload, std::size_t offset, uint32_t tick, NetDecoderState& state,
                                   bool channeled, const RpcMap& schema) {
    auto id_read = read_u16_le(payload, offset);
    if (!id_read) return record_of_rest(payload, offset, tick, 0, "unknown");
    const uint16_t id = id_read->value;
    if (id >= first_rpc_link_id) return decode_rpc_link_message(payload, offset, tick, id, state, channeled, schema);

    switch (static_cast<PacketId>(id)) {
        case PacketId::authenticated: return decode_authenticated(payload, offset, tick, id);
        case PacketId::split: return decode_split_message(payload, offset, tick, id, state);
        case PacketId::objectSpawn: return decode_object_spawn_message(payload, offset, tick, state, schema);
        case PacketId::objectDespawn: return decode_object_despawn(payload, offset, tick, id);
        case PacketId::predictedSpawnResult: return decode_predicted_spawn_result(payload, offset, tick, id);
        case PacketId::syncType: return decode_sync_type_message(payload, offset, tick, state, schema);
        case PacketId::serverRpc:
        case PacketId::observersRpc:
        case PacketId::targetRpc:
            return decode_rpc_message(payload, offset, tick, id, packet_kind_name(id), state, channeled, schema);
        case PacketId::ownershipChange: return decode_ownership_change(payload, offset, tick, id);
        case PacketId::broadcast: return decode_broadcast(payload, offset, tick, id, schema);
        case PacketId::pingPong:
        case PacketId::timingUpdate: return decode_fixed_length(payload, offset, tick, id, 6);
        case PacketId::version: return decode_fixed_length(payload, offset, tick, id, 3);
        default:
            // unset, bulkSpawnOrDespawn, replicate, reconcile, disconnect,
            // stateUpdate and the unknown ids: never read, always stop.
            return record_of_rest(payload, offset, tick, id);
    }
}

void decode_packet_messages(NetDecoderState& state, Bytes payload, bool channeled, const RpcMap& schema,
                            std::vector<DecodedMessage>& records) {
    if (payload.size() <= 5) return;
    const uint32_t tick = read_u32_le(payload, 0)->value;
    std::size_t offset = 4;
    while (offset < payload.size() && payload.size() - offset >= 2) {
        auto [record, end, stop] = decode_message(payload, offset, tick, state, channeled, schema);
        if (const PacketKind kind = packet_kind(record);
            kind == PacketKind::authenticated || kind == PacketKind::disconnect) {
            state.clear_connection_tables();
        }
        records.push_back(std::move(record));
        if (end <= offset) break;
        offset = end;
        if (stop) break;
    }
}

std::vector<DecodedMessage> decode_packet_messages(NetDecoderState& state, Bytes payload, bool channeled,
                                                   const RpcMap& schema) {
    std::vector<DecodedMessage> records;
    if (payload.size() <= 5) return records;
    records.reserve(4);  // most packets carry one to four messages
    decode_packet_messages(state, payload, channeled, schema, records);
    return records;
}

std::vector<DecodedMessage> decode_packet_messages(NetDecoderState& state, Bytes payload, bool channeled) {
    return decode_packet_messages(state, payload, channeled, load_rpc_map());
}

}  // namespace lrpm::decode
