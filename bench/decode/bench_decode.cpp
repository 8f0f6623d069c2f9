// Datagrams per second through split + duplicate filter + decode on a mix of
// typical traffic: spawns, RPCs, rpc links, syncs, pings, merged packets and
// retransmissions. Goal: 500,000 datagrams/s on one core.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <vector>

#include "core/clock.hpp"
#include "datagram_builder.hpp"
#include "decode/litenet.hpp"
#include "decode/message.hpp"
#include "decode/semantic_map.hpp"

namespace {

using namespace lrpm::test_support;
namespace decode = lrpm::decode;

// The order of the chained calls is the order of the bytes. Each round sends this same block
// twice, once in an observers RPC and once behind an rpc link.
ByteVec damage_args() {
    WireWriter w;
    w.varint(1).varint(420).varint(0).varint(1).varint(1).packed_string("Fireball").varint(7);
    w.u8(0).u8(0).varint(3).varint(0).varint(1).vector3(1, 2, 3).vector3(0, 0, 0);
    return w.take();
}

// Announces two rpc links on component 3, numbered from the object id: object 10 gets 110 and 210.
// typical_traffic calls the first with its own 100 + object sum, so the two must change together.
ByteVec spawn(int32_t object_id, int32_t prefab) {
    SpawnSpec layout;
    layout.objectId = object_id;
    layout.ownerId = -1;
    layout.position = std::array<float, 3>{10.f, 0.f, -4.f};
    layout.rotation = rotation_quaternion(0, 0, 0, 90);
    layout.prefabId = prefab;
    layout.rpcLinks = {{3, {{uint16_t(100 + object_id), 0, 9}, {uint16_t(200 + object_id), 1, 9}}}};
    layout.syncBlock = spawn_sync_group(3, {sync_entry_int(0, 120), sync_entry_int(1, 150)});
    return msg::object_spawn(layout);
}

// One "second" of traffic; sequence numbers run on so the filter stores them.
std::vector<ByteVec> typical_traffic() {
    std::vector<ByteVec> datagrams;
    // One counter serves channels 0 and 1. A round takes four numbers, or five when it spawns, so
    // a pass runs from 0 to 263 and stays far from the 16-bit wrap.
    uint16_t seq = 0;
    for (int round = 0; round < 64; ++round) {
        const int32_t object = 10 + round % 20;
        const uint32_t tick = 1000 + round;
        datagrams.push_back(litenet_unreliable(fishnet_payload(tick, {msg::ping_pong(round), msg::timing_update(1)})));
        datagrams.push_back(litenet_channeled(
            seq++, 0, fishnet_payload(tick, {msg::observers_rpc(object, 3, 0, damage_args(), true)})));
        datagrams.push_back(litenet_channeled(
            seq++, 0,
            fishnet_payload(tick, {msg::sync_type(object, 3, concat({sync_entry_int(0, 99 - round % 50)}))})));
        datagrams.push_back(litenet_channeled(
            seq++, 0, fishnet_payload(tick, {msg::rpc_link(uint16_t(100 + object), damage_args(), true)})));
        // Eight of the 64 rounds spawn, for objects 10, 18, 26, 14 and 22, the first three of them
        // twice.
        if (round % 8 == 0) datagrams.push_back(litenet_channeled(seq++, 0, fishnet_payload(tick, {spawn(object, 5)})));
        // The despawned ids run from 110 to 129, outside the 10 to 29 that the other messages use,
        // so no object of this traffic is removed by it.
        datagrams.push_back(litenet_merged({
            litenet_channeled(seq++, 1, fishnet_payload(tick, {msg::object_despawn(object + 100)})),
            litenet_unreliable(fishnet_payload(tick, {msg::broadcast_of(24702, ByteVec{1, 2, 3})})),
        }));
        // Counted back from the merged datagram, this picks the rpc link in rounds that also spawn
        // (0, 8, 16) and the sync in the others (4, 12, 20). Both are channeled and keep their old
        // sequence number, which makes them repeats for the filter. Another datagram in the round
        // would shift the pick.
        if (round % 4 == 0) datagrams.push_back(datagrams[datagrams.size() - 3]);  // a retransmission
    }
    return datagrams;
}

void BM_SplitFilterDecode(benchmark::State& run) {
    (void)decode::load_network_schema();
    const auto traffic = typical_traffic();
    // Each pass is a fresh stretch of traffic: virtual time moves past the
    // duplicate window between passes, so only in-pass repeats are dropped.
    lrpm::core::ManualClock clock;
    // Declared after the clock it installs, so it is destroyed first and never outlasts it.
    lrpm::core::ScopedClock scoped(clock);
    // Kept across passes, so what earlier datagrams taught the decoder still holds in later ones.
    decode::NetDecoderState state;
    std::vector<decode::LiteNetPacket> packets;
    std::size_t records = 0;
    for ([[maybe_unused]] auto _ : run) {
        clock.advance(std::chrono::seconds(3));
        for (const ByteVec& datagram : traffic) {
            packets.clear();
            decode::split_litenet_packets(datagram, 0, packets);
            for (const auto& packet : packets) {
                // Runs per packet, since a merged datagram yields several, and before decoding, so
                // a repeat adds nothing to the record count.
                if (decode::is_duplicate_reliable(state, packet)) continue;
                records += decode::decode_packet_messages(state, packet.payload, packet.channeled).size();
            }
        }
    }
    benchmark::DoNotOptimize(records);
    run.SetItemsProcessed(static_cast<int64_t>(run.iterations() * traffic.size()));
    // A pass holds 344 datagrams: 64 rounds of 5, plus 8 spawns and 16 repeats. Repeats count here
    // although the filter drops them. At the goal rate a pass takes about 0.69 ms.
    run.counters["datagrams/s"] =
        benchmark::Counter(static_cast<double>(run.iterations() * traffic.size()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SplitFilterDecode);

// The same traffic with no schema, state or clock, so the gap to BM_SplitFilterDecode is roughly
// the cost of the filter and the decoding.
void BM_SplitOnly(benchmark::State& run) {
    const auto traffic = typical_traffic();
    std::vector<decode::LiteNetPacket> packets;
    for ([[maybe_unused]] auto _ : run) {
        for (const ByteVec& datagram : traffic) {
            packets.clear();
            decode::split_litenet_packets(datagram, 0, packets);
            benchmark::DoNotOptimize(packets.data());
        }
    }
    run.counters["datagrams/s"] =
        benchmark::Counter(static_cast<double>(run.iterations() * traffic.size()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SplitOnly);

}  // namespace

// Defines main for the whole executable, so no other source linked with this one may define it.
BENCHMARK_MAIN();
