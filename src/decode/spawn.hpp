#pragma once
// Object spawns: the "objectSpawn" branch of decode_message. It decodes the
// spawn, teaches the decoder tables its rpc links and component types, and
// gives the record (or the spawn's own fallback record of the rest).
#include <cstddef>
#include <cstdint>

#include "decode/message.hpp"
#include "decode/semantic_map.hpp"
#include "decode/state.hpp"
#include "decode/wire.hpp"

namespace lrpm::decode {

// `offset` is the first byte of the message (its packet id). On success the
// record runs to the end of the sync block (stop false); otherwise the
// fallback record of the rest (stop true).
MessageDecodeResult decode_object_spawn_message(Bytes payload, std::size_t offset, uint32_t tick,
                                                NetDecoderState& state, const RpcMap& schema);

}  // namespace lrpm::decode
