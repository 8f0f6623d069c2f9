// PLACEHOLDER bodies, to be replaced by the real spawn, RPC, rpc-link and
// sync decoders (this file is deleted when they land). Each one gives the
// record of the rest of the packet, so framing works end to end meanwhile.
#include "decode/rpc.hpp"
#include "decode/spawn.hpp"

namespace lrpm::decode {

MessageDecodeResult decode_object_spawn_message(Bytes payload, std::size_t offset, uint32_t tick,
                                                NetDecoderState&, const RpcMap&) {
    return record_of_rest(payload, offset, tick, static_cast<uint16_t>(PacketId::objectSpawn));
}

MessageDecodeResult decode_rpc_message(Bytes payload, std::size_t offset, uint32_t tick, uint16_t packet_id,
                                       std::string_view kind_name, NetDecoderState&, bool, const RpcMap&) {
    return record_of_rest(payload, offset, tick, packet_id, kind_name);
}

MessageDecodeResult decode_rpc_link_message(Bytes payload, std::size_t offset, uint32_t tick, uint16_t packet_id,
                                            NetDecoderState&, bool, const RpcMap&) {
    auto result = record_of_rest(payload, offset, tick, packet_id);
    result.record.rpcLinkId = packet_id;
    result.record.linkFound = false;
    return result;
}

MessageDecodeResult decode_sync_type_message(Bytes payload, std::size_t offset, uint32_t tick, NetDecoderState&,
                                             const RpcMap&) {
    return record_of_rest(payload, offset, tick, static_cast<uint16_t>(PacketId::syncType));
}

}  // namespace lrpm::decode
