// Feeds a sequence of datagrams through one decoder state, the way capture
// does: LiteNetLib split, duplicate filter, FishNet framing and decoding.
//
// Input: records of [clock step byte][u16 LE length][datagram bytes]; the
// clock step moves virtual time by step * 50 ms before the datagram, so the
// duplicate window and the split store's idle bound are reached too. A last
// record shorter than its length takes the bytes that are left.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/clock.hpp"
#include "decode/heuristics.hpp"
#include "decode/litenet.hpp"
#include "decode/message.hpp"
#include "decode/semantic_map.hpp"
#include "decode/state.hpp"
#include "support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace lrpm;
    static const bool schema_loaded = decode::load_network_schema().ok();
    (void)schema_loaded;

    core::ManualClock clock;
    core::ScopedClock scoped(clock);
    decode::NetDecoderState state;
    std::vector<decode::LiteNetPacket> packets;

    fuzz::for_each_datagram(data, size, [&](uint8_t step, const std::vector<uint8_t>& datagram) {
        clock.advance(std::chrono::milliseconds(50) * step);
        if (datagram.empty()) return;
        packets.clear();
        decode::split_litenet_packets(datagram, 0, packets);
        for (const auto& packet : packets) {
            if (decode::is_duplicate_reliable(state, packet)) continue;
            auto records = decode::decode_packet_messages(state, packet.payload, packet.channeled);
            for (auto& record : records) {
                decode::infer_local_context(record);
                // Touch what consumers read.
                (void)decode::record_get_int(record, {"objectId", "value"});
                (void)record.rawBytes.size();
            }
        }
    });
    return 0;
}
