// Datagrams per second on the RPC and sync paths alone: RPCs resolved by
// hash and by link (damage, heals, experience, skills, transforms), unnamed
// RPCs that fall to the recognisers, and sync batches of health and mana.
// Goal: 500,000 datagrams/s on one core, like the whole decode path.
#include <benchmark/benchmark.h>

#include <array>
#include <vector>

#include "datagram_builder.hpp"
#include "decode/litenet.hpp"
#include "decode/message.hpp"
#include "decode/semantic_map.hpp"

namespace {

using namespace lrpm::test_support;
namespace decode = lrpm::decode;

// Spawned ids are 100 to 119. Both traffic builders pick objects modulo this count, so their RPC
// links and syncs refer to spawned players.
constexpr int players = 20;

// The value becomes the second varint: 100 to 163 for calls by hash, 200 to 263 for calls by link,
// and 55 inside the unnamed RPC.
ByteVec damage_args(int32_t value) {
    WireWriter w;
    w.varint(0).varint(value).varint(0).varint(1).varint(1).packed_string("Fireball").varint(7);
    w.u8(0).u8(0).varint(3).varint(0).varint(1).vector3(1, 2, 3).vector3(0, 0, 0);
    return w.take();
}

ByteVec player_spawn(int32_t object_id) {
    SpawnSpec layout;
    layout.objectId = object_id;
    layout.position = std::array<float, 3>{10.f, 0.f, -4.f};
    layout.prefabId = 4;
    // Must stay the same formula as link_of, or the traffic would call links that no spawn
    // announced. Each object has room for eight ids: object 100 owns 1800 to 1807 and uses 1800 to
    // 1803. The cast to 16 bits keeps ids distinct only up to object 8066.
    const auto link = [&](int n) { return static_cast<uint16_t>(1000 + object_id * 8 + n); };
    layout.rpcLinks = {{2, {{link(0), 0, 9}, {link(1), 1, 9}, {link(2), 2, 9}}}, {7, {{link(3), 43, 10}}}};
    return msg::object_spawn(layout);
}

uint16_t link_of(int32_t object_id, int n) { return static_cast<uint16_t>(1000 + object_id * 8 + n); }

std::vector<ByteVec> spawns() {
    std::vector<ByteVec> datagrams;
    datagrams.reserve(players);
    for (int p = 0; p < players; ++p)
        datagrams.push_back(litenet_channeled(uint16_t(p), 0, fishnet_payload(1, {player_spawn(100 + p)})));
    return datagrams;
}

std::vector<ByteVec> rpc_and_sync_traffic() {
    const ByteVec heal = concat({WireWriter().varint(45).take(), ByteVec{0, 0, 0xAC, 2, 0, 0, 0, 0}});
    const ByteVec exp = WireWriter().varint(1500).varint(12).varint(300).varint(4).varint(98765).take();
    const ByteVec transform_block = WireWriter().u8(0x15).i16(-150).i16(300).i16(25).take();
    // The block is built first so that its length can go in front: one flag byte and three 16-bit
    // values make 7 bytes.
    const ByteVec transform =
        concat({WireWriter().varint(static_cast<int64_t>(transform_block.size())).take(), transform_block});
    const ByteVec unnamed = concat({ByteVec{7, 0, 0xD4, 0x1E, 0x22, 0x11}, damage_args(55)});
    std::vector<ByteVec> datagrams;
    // Starts above the 0 to 19 used by the spawns and ends at 611 after 64 rounds of eight
    // datagrams.
    uint16_t seq = 100;
    for (int round = 0; round < 64; ++round) {
        const int32_t object = 100 + round % players;
        const uint32_t tick = 1000 + round;
        // The messages are temporaries that live until the calling statement ends; by then the
        // datagram has been built from them and stored.
        auto channeled = [&](std::initializer_list<ByteView> messages) {
            datagrams.push_back(litenet_channeled(seq++, 0, fishnet_payload(tick, messages)));
        };
        channeled({msg::observers_rpc(object, 2, 0, damage_args(100 + round), true)});
        // Link 0 stands for component 2, hash 0, the same RPC as the line above calls directly, so
        // both ways of resolving it are measured side by side.
        channeled({msg::rpc_link(link_of(object, 0), damage_args(200 + round), true)});
        channeled({msg::observers_rpc(object, 2, 1, heal, true)});
        // Link 3 was announced for component 7, hash 43, and this traffic calls that RPC by link
        // only.
        channeled({msg::rpc_link(link_of(object, 3), exp, true)});
        channeled({msg::observers_rpc(object, 8, 0, transform, true)});
        // Objects 600 to 663 are never spawned here, so no spawn tells the decoder anything about
        // them.
        channeled({msg::observers_rpc(600 + round, 1, 200, unnamed, true)});
        channeled({msg::sync_type(object, 2, concat({sync_entry_int(0, 99 - round % 50), sync_entry_int(1, 150)}))});
        // Two messages share this datagram, so a round has eight datagrams but nine messages.
        channeled({msg::sync_type(object, 4, concat({sync_entry_int(0, 30), sync_entry_int(1, 60)})),
                   msg::sync_type(object, 5, sync_entry_int(0, 12))});
    }
    return datagrams;
}

void run_traffic(benchmark::State& run, const std::vector<ByteVec>& traffic) {
    (void)decode::load_network_schema();
    decode::NetDecoderState state;
    std::vector<decode::LiteNetPacket> packets;
    // The spawns are decoded once, before timing starts, into the state that all passes share.
    // Without them the rpc links in the traffic would have no announcement to resolve against.
    for (const ByteVec& datagram : spawns()) {
        packets.clear();
        decode::split_litenet_packets(datagram, 0, packets);
        for (const auto& packet : packets)
            (void)decode::decode_packet_messages(state, packet.payload, packet.channeled);
    }
    std::size_t records = 0;
    for ([[maybe_unused]] auto _ : run) {
        for (const ByteVec& datagram : traffic) {
            packets.clear();
            decode::split_litenet_packets(datagram, 0, packets);
            for (const auto& packet : packets) {
                // Sequence numbers repeat every pass: decode without the
                // duplicate filter, which the whole-path bench covers.
                records += decode::decode_packet_messages(state, packet.payload, packet.channeled).size();
            }
        }
    }
    benchmark::DoNotOptimize(records);
    run.SetItemsProcessed(static_cast<int64_t>(run.iterations() * traffic.size()));
    // Counts datagrams, not messages or records. The mixed traffic has 512 a pass, so the goal
    // allows about 1.02 ms for each pass.
    run.counters["datagrams/s"] =
        benchmark::Counter(static_cast<double>(run.iterations() * traffic.size()), benchmark::Counter::kIsRate);
}

// The traffic is built before run_traffic is entered, so its cost stays out of the timing.
void BM_RpcAndSyncDecode(benchmark::State& run) { run_traffic(run, rpc_and_sync_traffic()); }
BENCHMARK(BM_RpcAndSyncDecode);

void BM_SyncOnlyDecode(benchmark::State& run) {
    std::vector<ByteVec> traffic;
    traffic.reserve(64);
    for (int i = 0; i < 64; ++i) {
        // Sequence numbers 0 to 19 also occur in the spawns, which does no harm because
        // run_traffic skips the duplicate filter. The first value changes with every datagram
        // while the second stays at 150.
        traffic.push_back(litenet_channeled(
            uint16_t(i), 0,
            fishnet_payload(
                7, {msg::sync_type(100 + i % players, 2, concat({sync_entry_int(0, i), sync_entry_int(1, 150)}))})));
    }
    run_traffic(run, traffic);
}
BENCHMARK(BM_SyncOnlyDecode);

}  // namespace
