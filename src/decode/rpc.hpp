#pragma once
// Messages addressed to one component of one network object: the three RPC
// kinds, rpc links and sync batches. These are the branches of
// decode_message for those kinds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "decode/message.hpp"
#include "decode/semantic_map.hpp"
#include "decode/state.hpp"
#include "decode/wire.hpp"

namespace lrpm::decode {

// "serverRpc", "observersRpc", "targetRpc". `offset` is the first byte of the
// message; `kind_name` is packet_kind_name(packet_id).
MessageDecodeResult decode_rpc_message(Bytes payload, std::size_t offset, uint32_t tick, uint16_t packet_id,
                                       std::string_view kind_name, NetDecoderState& state, bool channeled,
                                       const RpcMap& schema);

// "rpcLink" (packet id 22 or more).
MessageDecodeResult decode_rpc_link_message(Bytes payload, std::size_t offset, uint32_t tick, uint16_t packet_id,
                                            NetDecoderState& state, bool channeled, const RpcMap& schema);

// "syncType".
MessageDecodeResult decode_sync_type_message(Bytes payload, std::size_t offset, uint32_t tick,
                                             NetDecoderState& state, const RpcMap& schema);

}  // namespace lrpm::decode
