#pragma once
// FishNet framing: cuts a LiteNetLib packet payload (a 4-byte tick, then
// messages that each start with a 16-bit packet id) into DecodedMessages and
// routes each message kind to its decoder.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "decode/record.hpp"
#include "decode/semantic_map.hpp"
#include "decode/state.hpp"
#include "decode/wire.hpp"

namespace lrpm::decode {

// FishNet packet ids.
enum class PacketId : uint16_t {
    unset = 0,
    authenticated = 1,
    split = 2,
    objectSpawn = 3,
    objectDespawn = 4,
    predictedSpawnResult = 5,
    syncType = 7,
    serverRpc = 8,
    observersRpc = 9,
    targetRpc = 10,
    ownershipChange = 11,
    broadcast = 12,
    bulkSpawnOrDespawn = 13,
    pingPong = 14,
    replicate = 15,
    reconcile = 16,
    disconnect = 17,
    timingUpdate = 18,
    stateUpdate = 20,
    version = 21,
};
// Ids from here up are rpc links.
inline constexpr uint16_t first_rpc_link_id = 22;

// Kind name of a packet id: "unset", "authenticated", ..., "unknown" for 6
// and 19, "rpcLink" for 22 and more.
std::string_view packet_kind_name(uint16_t packet_id);

// Where a decoded message ended in the packet, and whether the rest of the
// packet is to be left undecoded.
struct MessageEnd {
    std::size_t end = 0;
    bool stop = false;
};

// One decoded message and where it ended.
struct MessageDecodeResult {
    DecodedMessage record;
    std::size_t end = 0;
    bool stop = false;
};

// The decoders below write a message into `record`, which is fresh (or
// reset): the caller's list keeps its records' room from one datagram to the
// next.

// A record of the rest: the message from `offset` to the packet end, named by
// `packet_id`'s kind (or `kind_name` when given), end = packet size, stop.
MessageEnd record_of_rest(DecodedMessage& record, Bytes payload, std::size_t offset, uint32_t tick, uint16_t packet_id);
MessageEnd record_of_rest(DecodedMessage& record, Bytes payload, std::size_t offset, uint32_t tick, uint16_t packet_id,
                          std::string_view kind_name);

// Decodes one LiteNetLib packet payload. `channeled` is the packet's flag.
// An empty list for payloads of 5 bytes or fewer. Empties the connection
// tables after each record named "authenticated" or "disconnect". Uses the
// compiled-in schema (load_rpc_map()) unless one is given.
std::vector<DecodedMessage> decode_packet_messages(NetDecoderState& state, Bytes payload, bool channeled);
std::vector<DecodedMessage> decode_packet_messages(NetDecoderState& state, Bytes payload, bool channeled,
                                                   const RpcMap& schema);
// The same, adding the records to `records`: a caller that decodes packet
// after packet keeps one list and its records' room.
void decode_packet_messages(NetDecoderState& state, Bytes payload, bool channeled, const RpcMap& schema,
                            DecodedMessageList& records);

// Decodes the message that starts at `offset`.
MessageDecodeResult decode_message(Bytes payload, std::size_t offset, uint32_t tick, NetDecoderState& state,
                                   bool channeled, const RpcMap& schema);
// The same into `record`.
MessageEnd decode_message(DecodedMessage& record, Bytes payload, std::size_t offset, uint32_t tick,
                          NetDecoderState& state, bool channeled, const RpcMap& schema);

// Whether a message could plausibly start at `offset`: true at the payload
// end, false with exactly one byte left, else true unless the id is 6 or 19.
bool is_known_packet_id(Bytes payload, std::size_t offset);

}  // namespace lrpm::decode
