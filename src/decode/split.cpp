/*
 * Takes the index and count that follow a split message's id, hands the rest of the payload to the
 * split store, and starts a record for the inner message once the store returns it joined.
 */
#include "decode/split.hpp"

#include "decode/message.hpp"

namespace lrpm::decode {

std::optional<std::vector<uint8_t>> reassemble_split(SplitStore& store, uint32_t tick, uint16_t index, uint16_t count,
                                                     std::vector<uint8_t> fragment) {
    return store.put(tick, index, count, std::move(fragment));
}

bool decode_split(DecodedMessage& record, Bytes payload, std::size_t offset, uint32_t tick, NetDecoderState& state) {
    auto index = read_u16_le(payload, offset);
    if (!index) return false;
    auto count = read_u16_le(payload, index->next);
    if (!count) return false;
    // Copied, because the store keeps a fragment across packets.
    std::vector<uint8_t> fragment(payload.begin() + static_cast<std::ptrdiff_t>(count->next), payload.end());
    auto joined = reassemble_split(state.splitStore, tick, index->value, count->value, std::move(fragment));
    if (!joined) return false;

    // A joined message under two bytes long keeps id 0 and is still recorded.
    uint16_t inner_id = 0;
    if (auto id = read_u16_le(*joined, 0)) inner_id = id->value;
    start_message_record(record, *joined, 0, joined->size(), tick, inner_id, packet_kind_name(inner_id));
    return true;
}

}  // namespace lrpm::decode
