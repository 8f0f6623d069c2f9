// A long synthetic session driven through the game state on a virtual clock:
// many maps, each with players and monsters that spawn, move, fight and (most
// of them) despawn, vending stalls known only by their shop name, chat,
// ground loot, gravestones and pickups. Every few seconds of wall time it
// prints the resident set and the bytes the allocator holds, so a table that
// grows for ever shows as a rising column.
//
//   bench_soak [--seconds N] [--report-every S] [--no-feed] 2>/dev/null
//
// (the game state's INFO lines, one per map, go to standard error)
//
// Spawns, transforms, despawns and scene resets travel as datagrams through
// ingest_datagram; the messages that the trackers read by RPC name are
// applied as decoded records through the dispatcher, the way the pipeline
// hands them over, followed by the refresh and the snapshot it builds.
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "datagram_builder.hpp"
#include "domain/dispatcher.hpp"
#include "domain/game_state.hpp"
#include "domain/pipeline.hpp"
#include "domain/snapshot.hpp"
#include "platform/events.hpp"

namespace {

using namespace lrpm;
using namespace std::chrono_literals;
namespace wire = lrpm::test_support;

// Counts envelopes without keeping them.
class CountingSink final : public platform::EventSink {
public:
    void emit_all(std::string_view, std::string payload_json) override { bytes += payload_json.size(); }
    void emit_to(std::string_view, std::string_view, std::string) override {}
    std::size_t bytes = 0;
};

struct Options {
    double seconds = 20;
    double reportEvery = 2;
    // Without the feed no envelope is rendered: the session runs many times
    // faster, so the tables reach their limits sooner.
    bool feed = true;
};

Options parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--no-feed") options.feed = false;
    }
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view flag = argv[i];
        if (flag == "--no-feed") {
            --i;
            continue;
        }
        const double value = std::strtod(argv[i + 1], nullptr);
        if (flag == "--seconds") options.seconds = value;
        if (flag == "--report-every") options.reportEvery = value;
    }
    return options;
}

std::size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

std::size_t allocated_bytes() { return mallinfo2().uordblks; }

class Session {
public:
    explicit Session(bool feed) {
        if (feed) domain::store_app_handle(hub_, sink_);
        core::set_clock(&clock_);
    }
    ~Session() { core::set_clock(nullptr); }

    // One map: `objects` new object ids, most of them despawned before the
    // next map; a few are left behind, as when a map is left without despawns.
    void play_map() {
        ++map_;
        record(rpc("MapChange_C", {{"mapName", "Map " + std::to_string(map_ % 97)}}));
        const int32_t first = next_object_;
        constexpr int objects = 60;
        for (int k = 0; k < objects; ++k) {
            const int32_t id = next_object_++;
            spawn(id);
            const bool monster = k % 3 != 0;
            decode::DecodedMessage named = packet(monster ? "objectSpawn" : "syncType", id);
            named.networkBehaviourType = monster ? "MonsterController" : "PlayerController";
            named.fields["displayName"] = monster ? "Goblin" : "Hero" + std::to_string(id);
            if (monster) named.fields["prefabName"] = "Monster";
            record(named);
        }
        for (int round = 0; round < 10; ++round) {
            for (int32_t id = first; id < next_object_; id += 4) move(id, round);
            stall();
            chat();
            loot();
            snapshot();
            advance(500ms);
        }
        // Most objects leave with a despawn; one in ten is left behind.
        for (int32_t id = first; id < next_object_; ++id) {
            if (id % 10 != 0) datagram({wire::msg::object_despawn(id)});
        }
        if (map_ % 50 == 0) datagram({wire::msg::authenticated(1)});
    }

    std::size_t envelope_bytes() const { return sink_->bytes; }
    int maps() const { return map_; }
    std::size_t table_entries() {
        auto state = hub_.state.lock();
        return state->registry.names.size() + state->registry.rememberedNames.size() +
               state->registry.classByName.size() + state->world->entities().size() + state->positions->size() +
               state->market.stallsByKey.size() + state->loot->size() + state->gravestones->size() +
               state->rewards.mob_identities.size();
    }

private:
    static decode::DecodedMessage packet(std::string kind, int32_t object_id) {
        decode::DecodedMessage m;
        m.packetName = std::move(kind);
        m.objectId = object_id;
        return m;
    }
    static decode::DecodedMessage rpc(std::string name, decode::FieldMap fields) {
        decode::DecodedMessage m;
        m.packetName = "targetRpc";
        m.rpcName = std::move(name);
        m.fields = std::move(fields);
        return m;
    }

    void datagram(std::initializer_list<wire::ByteView> messages) {
        const auto bytes = wire::litenet_unreliable(wire::fishnet_payload(++tick_, messages));
        domain::ingest_datagram(hub_, bytes, core::DatagramDirection::Inbound);
    }
    // A decoded record applied the way the pipeline applies one.
    void record(decode::DecodedMessage message) {
        message.tick = ++tick_;
        auto state = hub_.state.lock();
        domain::apply_message(*state, state->appHandle, message);
    }
    // What the pipeline does at the end of a datagram.
    void snapshot() {
        auto state = hub_.state.lock();
        domain::refresh_derived_state(*state);
        domain::store_latest_snapshot(hub_.latest, domain::build_snapshot(*state));
    }
    void spawn(int32_t id) {
        wire::SpawnSpec spawned;
        spawned.objectId = id;
        spawned.ownerId = id % 40;
        spawned.position = std::array<float, 3>{1.0f * static_cast<float>(id % 100), 2.0f, 3.0f};
        datagram({wire::msg::object_spawn(spawned)});
    }
    void move(int32_t id, int round) {
        decode::DecodedMessage moved = packet("syncType", id);
        moved.networkTransform = {static_cast<float>(round), 2.0f, 3.0f, 0.5f};
        record(moved);
    }
    void stall() {
        // Shop name only: no despawn will ever name it.
        record(rpc("SpawnVendingStall_T",
                   {{"dataJson", R"({"ShopName":"Shop )" + std::to_string(next_stall_++) + R"(","MapId":"m"})"}}));
    }
    void chat() { record(rpc("ReceiveChat", {{"msg", "hello " + std::to_string(tick_)}, {"sender", "Hero"}})); }
    // A drop and a gravestone; most are picked up or fade (a despawn), some
    // are left lying when the map is left.
    void loot() {
        const int32_t id = next_object_++;
        decode::DecodedMessage drop = packet("objectSpawn", id);
        drop.fields["prefabName"] = "LootDrop";
        drop.fields["DisplayName"] = "Moon Shard";
        record(drop);
        const int32_t stone_id = next_object_++;
        decode::DecodedMessage stone = packet("objectSpawn", stone_id);
        stone.fields["prefabName"] = "BossGravestone";
        stone.fields["BossName"] = "Wyrm";
        record(stone);
        if (id % 5 != 0) {
            record(packet("objectDespawn", id));
            record(packet("objectDespawn", stone_id));
        }
    }
    void advance(std::chrono::milliseconds step) { clock_.advance(step); }

    core::ManualClock clock_;
    std::shared_ptr<CountingSink> sink_ = std::make_shared<CountingSink>();
    domain::GameStateHub hub_;
    uint32_t tick_ = 0;
    int32_t next_object_ = 1000;
    int next_stall_ = 0;
    int map_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse_options(argc, argv);
    Session session(options.feed);
    const auto start = std::chrono::steady_clock::now();
    auto next_report = start;
    std::printf("%8s %8s %12s %14s %12s %14s\n", "wall_s", "maps", "rss_kib", "allocated_kib", "entries",
                "envelope_mib");
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        const double elapsed = std::chrono::duration<double>(now - start).count();
        if (now >= next_report || elapsed >= options.seconds) {
            std::printf("%8.0f %8d %12zu %14zu %12zu %14.1f\n", elapsed, session.maps(), resident_bytes() / 1024,
                        allocated_bytes() / 1024, session.table_entries(),
                        static_cast<double>(session.envelope_bytes()) / (1024.0 * 1024.0));
            std::fflush(stdout);
            next_report = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                    std::chrono::duration<double>(options.reportEvery));
        }
        if (elapsed >= options.seconds) break;
        session.play_map();
    }
    return 0;
}
