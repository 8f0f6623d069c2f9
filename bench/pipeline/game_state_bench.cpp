// Cost of one datagram through the game state as the session grows. The
// session size is the number of objects the decoder has seen spawned and the
// number of items the local character carries; a typical datagram touches
// neither, so its cost must stay flat while the session grows tenfold.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "datagram_builder.hpp"
#include "domain/commands.hpp"
#include "domain/pipeline.hpp"
#include "domain/snapshot.hpp"
#include "platform/events.hpp"

namespace {

using namespace lrpm;
namespace wire = lrpm::test_support;

// Counts envelopes without keeping them.
class CountingSink final : public platform::EventSink {
public:
    void emit_all(std::string_view, std::string payload_json) override { bytes += payload_json.size(); }
    void emit_all_shared(std::string_view, const core::SharedTextPtr& payload_json) override {
        bytes += payload_json->size();
    }
    void emit_to(std::string_view, std::string_view, std::string) override {}
    std::size_t bytes = 0;
};

// A session of `size` spawned objects and a character carrying `size` items.
// It grows without a page to send to (the growth is not what is measured);
// the sink is attached once it has grown.
std::unique_ptr<domain::GameStateHub> grown_session(int64_t size) {
    auto hub = std::make_unique<domain::GameStateHub>();
    for (int64_t id = 0; id < size; ++id) {
        wire::SpawnSpec spawn;
        spawn.objectId = static_cast<int32_t>(id + 1);
        spawn.position = std::array<float, 3>{1.0f, 2.0f, 3.0f};
        const auto datagram = wire::litenet_unreliable(
            wire::fishnet_payload(static_cast<uint32_t>(id), {wire::msg::object_spawn(spawn)}));
        domain::ingest_datagram(*hub, datagram, core::DatagramDirection::Inbound);
    }
    {
        auto guard = hub->state.lock();
        domain::refresh_derived_state(*guard);
        auto& character = *guard->localCharacter.edit();
        for (int64_t i = 0; i < size; ++i) {
            std::string name = "Item " + std::to_string(i);
            character.bag.push_back({name, name, 1, 0, "bag", {{"weight", 1.5}}});
        }
    }
    domain::store_app_handle(*hub, std::make_shared<CountingSink>());
    return hub;
}

// A datagram of the kind that dominates a session: a movement RPC and a ping.
wire::ByteVec typical_datagram(uint32_t tick) {
    const wire::ByteVec args = {0x01, 0x02, 0x03, 0x04};
    return wire::litenet_unreliable(
        wire::fishnet_payload(tick, {wire::msg::observers_rpc(5, 0, 17, args, false), wire::msg::ping_pong(tick)}));
}

void BM_DatagramInGrownSession(benchmark::State& bench) {
    auto hub = grown_session(bench.range(0));
    uint32_t tick = 1'000'000;
    for ([[maybe_unused]] auto _ : bench) {
        const auto datagram = typical_datagram(++tick);
        domain::ingest_datagram(*hub, datagram, core::DatagramDirection::Inbound);
    }
    bench.SetItemsProcessed(bench.iterations());
    bench.counters["sessionSize"] = static_cast<double>(bench.range(0));
}
BENCHMARK(BM_DatagramInGrownSession)->Arg(100)->Arg(1000)->Arg(10000);

// For contrast: what the datagram would cost if the changed character had
// to be written out again each time (it grows with the session).
void BM_DatagramThatChangesTheCharacter(benchmark::State& bench) {
    auto hub = grown_session(bench.range(0));
    uint32_t tick = 1'000'000;
    for ([[maybe_unused]] auto _ : bench) {
        {
            auto guard = hub->state.lock();
            guard->localCharacter.edit()->stats["hp"] = static_cast<double>(tick);
        }
        const auto datagram = typical_datagram(++tick);
        domain::ingest_datagram(*hub, datagram, core::DatagramDirection::Inbound);
    }
    bench.SetItemsProcessed(bench.iterations());
}
BENCHMARK(BM_DatagramThatChangesTheCharacter)->Arg(100)->Arg(1000)->Arg(10000);

// The snapshot step alone: what the pipeline builds after every datagram.
void BM_SnapshotBuild(benchmark::State& bench) {
    auto hub = grown_session(bench.range(0));
    auto guard = hub->state.lock();
    for ([[maybe_unused]] auto _ : bench) {
        auto snapshot = domain::build_snapshot(*guard);
        benchmark::DoNotOptimize(snapshot);
    }
}
BENCHMARK(BM_SnapshotBuild)->Arg(100)->Arg(1000)->Arg(10000);

// The busy-path answer of the snapshot command: a copy and one text.
void BM_SnapshotAnswer(benchmark::State& bench) {
    auto hub = grown_session(bench.range(0));
    for ([[maybe_unused]] auto _ : bench) {
        auto text = domain::snapshot_json(domain::read_snapshot(*hub));
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_SnapshotAnswer)->Arg(100)->Arg(1000);

}  // namespace
