// Decoding alone on the busy fight (tests/support/fight_script.hpp, the
// datagrams bench_capture writes to its capture): LiteNetLib split, the
// duplicate filter, FishNet decoding and the local-context heuristics, as
// the pipeline runs them per datagram, without the game state. Then the
// `protocol`/`packet` envelope text of every record the fight decodes to.
//
// Both report items per second on one core and heap allocations per item
// (every operator new of this executable is counted).
//
// Goal for the decode: 1,200,000 datagrams/s.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "decode/heuristics.hpp"
#include "decode/litenet.hpp"
#include "decode/message.hpp"
#include "decode/semantic_map.hpp"
#include "domain/envelope_text.hpp"
#include "domain/packet_text.hpp"
#include "fight_script.hpp"

namespace {

std::atomic<uint64_t> allocations{0};

}  // namespace

// These replace the global allocation functions: malloc and free belong
// together here, which the compiler cannot see through the replacement.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, std::align_val_t align) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    const auto a = static_cast<std::size_t>(align);
    if (void* p = std::aligned_alloc(a, (size + a - 1) / a * a)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t align) { return ::operator new(size, align); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { ::operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete(void* p, std::align_val_t) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::align_val_t) noexcept { ::operator delete(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { ::operator delete(p); }
#pragma GCC diagnostic pop

namespace {

namespace decode = lrpm::decode;
namespace fight = lrpm::test_support::fight;

constexpr std::size_t kFightDatagrams = 20'000;
constexpr uint32_t kTicksPerDatagram = 1;

// The opening spawns, then the fight, as the capture bench writes them.
std::vector<fight::Datagram> fight_datagrams() {
    fight::FightScript script(1, true);
    uint32_t tick = 1000;
    std::vector<fight::Datagram> out = script.opening(tick);
    out.reserve(out.size() + kFightDatagrams);
    for (std::size_t i = 0; i < kFightDatagrams; ++i) {
        tick += kTicksPerDatagram;
        out.push_back(script.next(tick));
    }
    return out;
}

// The fight and a decoder for it, on a clock of its own.
struct FightDecoder {
    std::vector<fight::Datagram> datagrams = fight_datagrams();
    lrpm::core::ManualClock clock;
    lrpm::core::ScopedClock scoped{clock};
    decode::NetDecoderState state;
    std::vector<decode::LiteNetPacket> packets;

    FightDecoder() { (void)decode::load_network_schema(); }

    // Every datagram as the pipeline decodes it, each record handed to
    // `each`; returns how many records there were.
    template <class Each>
    std::size_t decode_all(Each&& each) {
        // Past the duplicate window: each pass drops only its own repeats.
        clock.advance(std::chrono::seconds(3));
        std::size_t records = 0;
        for (const fight::Datagram& d : datagrams) {
            packets.clear();
            decode::split_litenet_packets(d.payload, 0, packets);
            for (const decode::LiteNetPacket& packet : packets) {
                if (decode::is_duplicate_reliable(state, packet)) continue;
                for (decode::DecodedMessage& message :
                     decode::decode_packet_messages(state, packet.payload, packet.channeled)) {
                    decode::infer_local_context(message);
                    each(message);
                    ++records;
                }
            }
        }
        return records;
    }
};

void BM_FightDecode(benchmark::State& run) {
    FightDecoder fight;
    std::size_t records = 0;
    uint64_t allocated = 0;
    for ([[maybe_unused]] auto _ : run) {
        const uint64_t before = allocations.load(std::memory_order_relaxed);
        records += fight.decode_all([](decode::DecodedMessage& m) { benchmark::DoNotOptimize(m); });
        allocated += allocations.load(std::memory_order_relaxed) - before;
    }
    const auto items = static_cast<double>(run.iterations() * fight.datagrams.size());
    run.SetItemsProcessed(static_cast<int64_t>(items));
    run.counters["datagrams/s"] = benchmark::Counter(items, benchmark::Counter::kIsRate);
    run.counters["records/datagram"] = static_cast<double>(records) / items;
    run.counters["allocs/datagram"] = static_cast<double>(allocated) / items;
}
BENCHMARK(BM_FightDecode)->Unit(benchmark::kMillisecond);

void BM_FightPacketText(benchmark::State& run) {
    FightDecoder fight;
    std::vector<decode::DecodedMessage> records;
    fight.decode_all([&](decode::DecodedMessage& m) { records.push_back(std::move(m)); });
    std::size_t bytes = 0;
    uint64_t allocated = 0;
    for ([[maybe_unused]] auto _ : run) {
        const uint64_t before = allocations.load(std::memory_order_relaxed);
        for (const decode::DecodedMessage& record : records) bytes += lrpm::domain::packet_envelope_text(record).size();
        allocated += allocations.load(std::memory_order_relaxed) - before;
    }
    const auto items = static_cast<double>(run.iterations() * records.size());
    run.SetItemsProcessed(static_cast<int64_t>(items));
    run.counters["records/s"] = benchmark::Counter(items, benchmark::Counter::kIsRate);
    run.counters["bytes/record"] = static_cast<double>(bytes) / items;
    run.counters["allocs/record"] = static_cast<double>(allocated) / items;
}
BENCHMARK(BM_FightPacketText)->Unit(benchmark::kMillisecond);

}  // namespace
