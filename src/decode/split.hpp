#pragma once
// Split messages: FishNet sends a message too large for one packet as
// "split" messages of one fragment each; the last fragment to arrive yields
// the joined inner message, named and numbered but not decoded further.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "decode/record.hpp"
#include "decode/state.hpp"
#include "decode/wire.hpp"

namespace lrpm::decode {

// `offset` is just after the 2-byte id. The joined message into `record`
// (fresh or reset); false, and `record` untouched, when the header is short
// or the message is not complete yet.
bool decode_split(DecodedMessage& record, Bytes payload, std::size_t offset, uint32_t tick, NetDecoderState& state);

// Stores the fragment; the joined bytes once every slot of (tick, count) is
// filled, else none. An index not less than the count leaves the store alone.
std::optional<std::vector<uint8_t>> reassemble_split(SplitStore& store, uint32_t tick, uint16_t index, uint16_t count,
                                                     std::vector<uint8_t> fragment);

}  // namespace lrpm::decode
