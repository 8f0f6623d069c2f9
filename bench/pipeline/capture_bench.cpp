// The whole road of a captured datagram, measured end to end: a synthetic
// capture of a busy fight is written to a temporary pcap savefile, then read
// back the way the replay tool reads one (libpcap savefile, link-layer
// extraction, ingest_datagram, the clock driven by the capture's own
// timestamps), with every envelope serialised into a sink that keeps only
// its size. For scale, the same file is then handed to tshark.
//
//     bench_capture [--datagrams=N] [--keep-capture=FILE] [google benchmark flags]
//
// --keep-capture writes the capture to FILE and leaves it there (to feed it
// to the replay tool or a profiler).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pcap/pcap.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "capture/extract.hpp"
#include "capture/replay_clock.hpp"
#include "core/clock.hpp"
#include "datagram_builder.hpp"
#include "decode/semantic_map.hpp"
#include "domain/commands.hpp"
#include "domain/feed.hpp"
#include "domain/game_state.hpp"
#include "domain/pipeline.hpp"
#include "frames.hpp"
#include "platform/events.hpp"

extern char** environ;

namespace {

using namespace lrpm;
namespace wire = lrpm::test_support;
namespace frames = lrpm::testing;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// The fight.

constexpr uint32_t kSeed = 0x5EED2024;
constexpr std::size_t kDefaultDatagrams = 1'000'000;
constexpr double kPlaySeconds = 180.0;        // three minutes of play
constexpr int64_t kCaptureStartSeconds = 1718000000;
constexpr int kPlayers = 20;
constexpr int kMonsters = 220;
constexpr int32_t kLocalClientId = 7;
constexpr uint32_t kTicksPerSecond = 50;

constexpr frames::Ipv4 kLocalAddress{192, 168, 1, 20};
constexpr frames::Ipv4 kServerAddress{203, 0, 113, 7};
constexpr uint16_t kLocalPort = 50123;
constexpr uint16_t kServerPort = 7777;

// Component indices of the two prefabs that fight (data/rpc-map.json).
struct Components {
    uint8_t controller, move, health, combat, skills, status, transform;
};
constexpr Components kPlayerComponents{0, 1, 2, 3, 4, 5, 8};   // prefab 4 "Player"
constexpr Components kMonsterComponents{0, 2, 3, 4, 5, 6, 1};  // prefab 5 "Monster"
constexpr int32_t kPlayerPrefab = 4;
constexpr int32_t kMonsterPrefab = 5;
constexpr int32_t kSkillInstancePrefab = 2;
constexpr uint8_t kSkillInstanceTransform = 1;

// RPC hashes (wire hashes within their behaviour).
constexpr uint32_t kApplyDamage = 0, kRecover = 1, kDeath = 2;       // HealthComponent
constexpr uint32_t kCastBegin = 0;                                   // SkillsComponent
constexpr uint32_t kApplySkillDisplay = 0;                           // StatusComponent
constexpr uint32_t kMoveTo = 0;                                      // MoveComponent
constexpr uint32_t kObserversTransform = 0, kServerTransform = 2;   // NetworkTransform
constexpr uint32_t kFullHeal = 0;                                    // MonsterController

constexpr std::array<std::string_view, kPlayers> kPlayerNames = {
    "Aerinwen", "Brakkus", "Calyndra", "Dorwin", "Elsbeth", "Faramund", "Gwyndolin", "Halvard",
    "Isolde", "Jorund", "Kestrel", "Lioren", "Maelis", "Norrick", "Ottilie", "Perrin",
    "Quenna", "Roderic", "Sylvaine", "Torvald"};
constexpr std::array<std::string_view, 6> kSkillIds = {"fireball", "frost_nova", "cleave",
                                                       "holy_light", "arrow_rain", "shield_bash"};
constexpr std::array<std::string_view, 4> kMonsterNames = {"Cave Troll", "Ash Wraith", "Bog Lurker",
                                                           "Grave Knight"};

struct Entity {
    int32_t id = 0;
    bool player = false;
    Components components{};
    uint16_t damageLink = 0;  // rpc links of its ApplyDamage_C, Recover_C and Death_C
    uint16_t recoverLink = 0;
    uint16_t deathLink = 0;
    int32_t health = 0, maxHealth = 0, mana = 0, maxMana = 0;
    float x = 0, y = 0, z = 0;
};

struct Datagram {
    wire::ByteVec payload;
    bool outbound = false;
};

// Writes one datagram after another, as the game would have sent them. The
// same seed always gives the same capture.
class FightScript {
public:
    FightScript() : rng_(kSeed) {
        uint16_t link = 22;
        for (int i = 0; i < kPlayers; ++i) {
            Entity e;
            e.id = 101 + i;
            e.player = true;
            e.components = kPlayerComponents;
            e.damageLink = link++;
            e.recoverLink = link++;
            e.deathLink = link++;
            e.maxHealth = e.health = 1800 + 40 * i;
            e.maxMana = e.mana = 600 + 10 * i;
            e.x = 100.0f + i;
            e.z = 50.0f - i;
            entities_.push_back(e);
        }
        for (int i = 0; i < kMonsters; ++i) {
            Entity e;
            e.id = 1001 + i;
            e.components = kMonsterComponents;
            e.damageLink = link++;
            e.recoverLink = link++;
            e.deathLink = link++;
            e.maxHealth = e.health = 5000 + 25 * (i % 40);
            e.maxMana = e.mana = 200;
            e.x = 80.0f + static_cast<float>(i % 20) * 2.0f;
            e.z = 30.0f + static_cast<float>(i / 20) * 2.0f;
            entities_.push_back(e);
        }
    }

    // The spawns, a few per reliable packet, after the authentication.
    std::vector<Datagram> opening(uint32_t tick) {
        std::vector<Datagram> out;
        out.push_back({channeled(wire::fishnet_payload(tick, {wire::msg::authenticated(kLocalClientId)}))});
        std::vector<wire::ByteVec> spawns;
        for (const Entity& e : entities_) {
            spawns.push_back(spawn_message(e));
            if (spawns.size() == 4) {
                out.push_back({channeled(wire::fishnet_payload(tick, spawns))});
                spawns.clear();
            }
        }
        if (!spawns.empty()) out.push_back({channeled(wire::fishnet_payload(tick, spawns))});
        return out;
    }

    Datagram next(uint32_t tick) {
        tick_ = tick;
        if (++sinceSkillInstance_ >= 4000) {
            sinceSkillInstance_ = 0;
            return skill_instance_turn();
        }
        const int roll = pick(0, 99);
        if (roll < 28) return {wire::litenet_unreliable(unreliable_transform())};
        if (roll < 46) return {remember(channeled(combat_payload()))};
        if (roll < 52) return {remember(channeled(heal_payload()))};
        if (roll < 60) return {remember(channeled(vitals_sync_payload()))};
        if (roll < 75) return {merged()};
        if (roll < 80) return {remember(channeled(linked_damage_payload()))};
        if (roll < 84) return {remember(channeled(cast_payload()))};
        if (roll < 92) return outbound();
        if (roll < 95 && !recentReliable_.empty()) {
            // A retransmission: the same reliable packet again, shortly after.
            return {recentReliable_[static_cast<std::size_t>(pick(0, static_cast<int>(recentReliable_.size()) - 1))]};
        }
        return {wire::litenet_unreliable(
            wire::fishnet_payload(tick_, {roll % 2 ? wire::msg::ping_pong(tick_) : wire::msg::timing_update(tick_)}))};
    }

private:
    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }
    Entity& any_player() { return entities_[static_cast<std::size_t>(pick(0, kPlayers - 1))]; }
    Entity& any_monster() { return entities_[static_cast<std::size_t>(pick(kPlayers, kPlayers + kMonsters - 1))]; }
    Entity& any_entity() { return entities_[static_cast<std::size_t>(pick(0, kPlayers + kMonsters - 1))]; }
    Entity& local_player() { return entities_[0]; }

    wire::ByteVec channeled(const wire::ByteVec& payload) {
        return wire::litenet_channeled(sequence_++, 0, payload);
    }
    wire::ByteVec remember(wire::ByteVec datagram) {
        recentReliable_.push_back(datagram);
        if (recentReliable_.size() > 32) recentReliable_.pop_front();
        return datagram;
    }

    wire::ByteVec spawn_message(const Entity& e) {
        wire::SpawnSpec layout;
        layout.objectId = e.id;
        layout.ownerId = e.player ? (e.id == 101 ? kLocalClientId : kLocalClientId + e.id - 100) : -1;
        layout.position = std::array<float, 3>{e.x, e.y, e.z};
        layout.rotation = wire::rotation_quaternion(0.0f, 0.38268f, 0.0f, 0.92388f);
        layout.prefabId = e.player ? kPlayerPrefab : kMonsterPrefab;
        // The game links every client RPC of the health component.
        layout.rpcLinks = {{e.components.health,
                          {{e.damageLink, static_cast<uint16_t>(kApplyDamage), 9},
                           {e.recoverLink, static_cast<uint16_t>(kRecover), 9},
                           {e.deathLink, static_cast<uint16_t>(kDeath), 9}}}};
        std::vector<wire::ByteVec> groups = {
            wire::spawn_sync_group(e.components.health,
                                   {wire::sync_entry_int(0, e.health), wire::sync_entry_int(1, e.maxHealth)}),
            wire::spawn_sync_group(e.components.skills,
                                   {wire::sync_entry_int(0, e.mana), wire::sync_entry_int(1, e.maxMana)}),
        };
        if (e.player) {
            const std::string_view name = kPlayerNames[static_cast<std::size_t>(e.id - 101)];
            groups.push_back(wire::spawn_sync_group(
                e.components.controller, {wire::sync_entry(2, wire::WireWriter().packed_string(name).take()),
                                          wire::sync_entry_int(4, 1 + (e.id % 6))}));
        } else {
            const auto name = kMonsterNames[static_cast<std::size_t>(e.id % 4)];
            groups.push_back(wire::spawn_sync_group(
                e.components.controller,
                {wire::sync_entry(0, wire::WireWriter().varint(e.id % 40).packed_string(name).varint(35).varint(e.id % 3).take())}));
        }
        for (const auto& group : groups) layout.syncBlock.insert(layout.syncBlock.end(), group.begin(), group.end());
        return wire::msg::object_spawn(layout);
    }

    // The compact transform block: full x and z, y in hundredths, sometimes a rotation.
    wire::ByteVec transform_args(Entity& e) {
        e.x += static_cast<float>(pick(-20, 20)) / 50.0f;
        e.z += static_cast<float>(pick(-20, 20)) / 50.0f;
        wire::WireWriter block;
        const bool rotation = pick(0, 3) == 0;
        block.u8(static_cast<uint8_t>(0x02 | 0x04 | 0x20 | (rotation ? 0x40 : 0)));
        block.f32(e.x).i16(static_cast<int16_t>(e.y * 100.0f)).f32(e.z);
        if (rotation) block.f32(0.0f).f32(0.2588f).f32(0.0f).f32(0.9659f);
        const wire::ByteVec bytes = block.take();
        return wire::WireWriter().varint(static_cast<int64_t>(bytes.size())).bytes(bytes).take();
    }

    wire::ByteVec damage_args(const Entity& attacker, const Entity& target, int32_t value) {
        wire::WireWriter w;
        w.varint(attacker.player ? 1 : 2)              // Team
            .varint(value)                              // Value
            .varint(pick(0, 3))                         // Type
            .varint(1)                                  // Hit
            .varint(pick(1, 3))                         // Hits
            .packed_string(kSkillIds[static_cast<std::size_t>(pick(0, 5))])  // DamageSourceId
            .varint(attacker.id)                        // AttackerId
            .u8(0)                                      // IsClone
            .u8(0)                                      // IsSummon
            .varint(pick(0, 6))                         // Element
            .varint(pick(0, 4))                         // WeaponType
            .varint(pick(1, 12));                       // Range
        w.vector3(target.x, target.y, target.z).vector3(attacker.x, attacker.y, attacker.z);
        return w.take();
    }

    // Most damage goes from players to monsters; some comes back.
    std::pair<Entity*, Entity*> fighters() {
        if (pick(0, 4) == 0) return {&any_monster(), &any_player()};
        return {&any_player(), &any_monster()};
    }

    std::vector<wire::ByteVec> hit(Entity& attacker, Entity& target, bool by_link) {
        const int32_t value = pick(40, 900);
        std::vector<wire::ByteVec> messages;
        const wire::ByteVec args = damage_args(attacker, target, value);
        if (by_link) {
            messages.push_back(wire::msg::rpc_link(target.damageLink, args, true));
        } else {
            messages.push_back(wire::msg::observers_rpc(target.id, target.components.health, kApplyDamage, args, true));
        }
        target.health -= value;
        if (target.health <= 0) {
            messages.push_back(wire::msg::observers_rpc(target.id, target.components.health, kDeath, args, true));
            target.health = target.maxHealth;  // back in the fight at once
            if (!target.player) {
                messages.push_back(wire::msg::observers_rpc(target.id, target.components.controller, kFullHeal, {}, true));
            }
        }
        messages.push_back(wire::msg::sync_type(target.id, target.components.health, wire::sync_entry_int(0, target.health)));
        return messages;
    }

    wire::ByteVec combat_payload() {
        std::vector<wire::ByteVec> messages;
        const int hits = pick(1, 3);
        for (int i = 0; i < hits; ++i) {
            auto [attacker, target] = fighters();
            for (auto& m : hit(*attacker, *target, false)) messages.push_back(std::move(m));
        }
        return wire::fishnet_payload(tick_, messages);
    }

    wire::ByteVec linked_damage_payload() {
        auto [attacker, target] = fighters();
        return wire::fishnet_payload(tick_, hit(*attacker, *target, true));
    }

    wire::ByteVec heal_payload() {
        Entity& target = any_player();
        const int32_t amount = pick(100, 600);
        target.health = std::min(target.maxHealth, target.health + amount);
        return wire::fishnet_payload(
            tick_, {wire::msg::observers_rpc(target.id, target.components.health, kRecover,
                                             wire::WireWriter().varint(amount).take(), true),
                    wire::msg::sync_type(target.id, target.components.health, wire::sync_entry_int(0, target.health))});
    }

    wire::ByteVec vitals_sync_payload() {
        Entity& e = pick(0, 1) ? any_player() : any_entity();
        e.mana = std::clamp(e.mana + pick(-60, 40), 0, e.maxMana);
        if (pick(0, 2) == 0) {
            return wire::fishnet_payload(
                tick_, {wire::msg::sync_type(e.id, e.components.skills, wire::sync_entry_int(0, e.mana)),
                        wire::msg::sync_type(e.id, e.components.health,
                                             wire::concat({wire::sync_entry_int(0, e.health),
                                                           wire::sync_entry_int(1, e.maxHealth)}))});
        }
        return wire::fishnet_payload(tick_, {wire::msg::sync_type(e.id, e.components.skills, wire::sync_entry_int(0, e.mana))});
    }

    wire::ByteVec cast_payload() {
        Entity& caster = any_player();
        const std::string_view skill = kSkillIds[static_cast<std::size_t>(pick(0, 5))];
        const int level = pick(1, 10);
        return wire::fishnet_payload(
            tick_, {wire::msg::observers_rpc(caster.id, caster.components.skills, kCastBegin,
                                             wire::WireWriter().packed_string(skill).varint(level).f32(0.8f).take(), true),
                    wire::msg::observers_rpc(caster.id, caster.components.status, kApplySkillDisplay,
                                             wire::WireWriter().packed_string(skill).varint(level).f32(6.0f).take(), true)});
    }

    wire::ByteVec unreliable_transform() {
        Entity& e = any_entity();
        if (pick(0, 5) == 0) {
            return wire::fishnet_payload(
                tick_, {wire::msg::observers_rpc(e.id, e.components.move, kMoveTo,
                                                 wire::WireWriter().varint(static_cast<int64_t>(e.x)).varint(0)
                                                     .varint(static_cast<int64_t>(e.z)).take(), false)});
        }
        return wire::fishnet_payload(
            tick_, {wire::msg::observers_rpc(e.id, e.components.transform, kObserversTransform, transform_args(e), false)});
    }

    // Several packets of one send: transforms and reliable combat together.
    wire::ByteVec merged() {
        std::vector<wire::ByteVec> packets;
        const int count = pick(2, 6);
        for (int i = 0; i < count; ++i) {
            if (pick(0, 2) == 0) {
                packets.push_back(channeled(combat_payload()));
            } else {
                packets.push_back(wire::litenet_unreliable(unreliable_transform()));
            }
        }
        return wire::litenet_merged(packets);
    }

    // What the local client sends: its own transform and pings.
    Datagram outbound() {
        Entity& me = local_player();
        if (pick(0, 3) == 0) {
            return {wire::litenet_unreliable(wire::fishnet_payload(tick_, {wire::msg::ping_pong(tick_)})), true};
        }
        return {wire::litenet_unreliable(wire::fishnet_payload(
                    tick_, {wire::msg::server_rpc(me.id, me.components.transform, kServerTransform, transform_args(me), false)})),
                true};
    }

    // A skill effect appears, and the previous one goes.
    Datagram skill_instance_turn() {
        std::vector<wire::ByteVec> messages;
        if (liveSkillInstance_) messages.push_back(wire::msg::object_despawn(*liveSkillInstance_));
        wire::SpawnSpec layout;
        layout.objectId = nextSkillInstance_++;
        layout.position = std::array<float, 3>{local_player().x, 0.0f, local_player().z};
        layout.prefabId = kSkillInstancePrefab;
        messages.push_back(wire::msg::object_spawn(layout));
        messages.push_back(wire::msg::observers_rpc(layout.objectId, kSkillInstanceTransform, kObserversTransform,
                                                    transform_args(local_player()), true));
        liveSkillInstance_ = layout.objectId;
        return {channeled(wire::fishnet_payload(tick_, messages))};
    }

    std::mt19937 rng_;
    std::vector<Entity> entities_;
    std::deque<wire::ByteVec> recentReliable_;
    uint16_t sequence_ = 0;
    uint32_t tick_ = 0;
    int sinceSkillInstance_ = 0;
    int32_t nextSkillInstance_ = 20001;
    std::optional<int32_t> liveSkillInstance_;
};

// pcap_dumper_t and pcap_t, closed on every path.
struct PcapCloser {
    void operator()(pcap_t* p) const { pcap_close(p); }
};
struct DumperCloser {
    void operator()(pcap_dumper_t* d) const { pcap_dump_close(d); }
};

struct CaptureFile {
    std::size_t datagrams = 0;
    uint64_t bytes = 0;
    double playSeconds = 0;
};

// Streams the capture to disk (the generator never holds it in memory, so
// the peak memory measured later belongs to the pipeline).
std::optional<CaptureFile> write_fight_capture(const std::string& path, std::size_t datagrams) {
    std::unique_ptr<pcap_t, PcapCloser> dead(pcap_open_dead(DLT_EN10MB, 65535));
    if (!dead) return std::nullopt;
    std::unique_ptr<pcap_dumper_t, DumperCloser> dumper(pcap_dump_open(dead.get(), path.c_str()));
    if (!dumper) {
        std::fprintf(stderr, "bench_capture: cannot write %s: %s\n", path.c_str(), pcap_geterr(dead.get()));
        return std::nullopt;
    }

    FightScript script;
    std::mt19937 timing(kSeed ^ 0x9E3779B9u);
    // Mean gap so that the datagrams fill the play time; three lulls of
    // about a second let the idle ticks run as they would live.
    const double mean_gap_us = kPlaySeconds * 1e6 / static_cast<double>(datagrams);
    std::exponential_distribution<double> gap(1.0 / mean_gap_us);
    const std::size_t lull_every = datagrams / 4 + 1;

    CaptureFile file;
    double now_us = 0;
    auto write = [&](const Datagram& d) {
        const frames::UdpOptions ports = d.outbound ? frames::UdpOptions{kLocalPort, kServerPort, std::nullopt}
                                                    : frames::UdpOptions{kServerPort, kLocalPort, std::nullopt};
        const frames::Bytes frame = frames::ethernet(
            0x0800, d.outbound ? frames::ipv4_udp(kLocalAddress, kServerAddress, d.payload, ports)
                               : frames::ipv4_udp(kServerAddress, kLocalAddress, d.payload, ports));
        const auto stamp = static_cast<int64_t>(now_us);
        pcap_pkthdr header{};
        header.ts.tv_sec = kCaptureStartSeconds + stamp / 1'000'000;
        header.ts.tv_usec = static_cast<suseconds_t>(stamp % 1'000'000);
        header.caplen = header.len = static_cast<bpf_u_int32>(frame.size());
        pcap_dump(reinterpret_cast<u_char*>(dumper.get()), &header, frame.data());
        ++file.datagrams;
        file.bytes += frame.size();
    };
    auto tick_now = [&] { return static_cast<uint32_t>(now_us * kTicksPerSecond / 1e6) + 1000; };

    for (const Datagram& d : script.opening(tick_now())) {
        write(d);
        now_us += 300;
    }
    while (file.datagrams < datagrams) {
        now_us += gap(timing);
        if (file.datagrams % lull_every == 0) now_us += 1.1e6;
        write(script.next(tick_now()));
    }
    file.playSeconds = now_us / 1e6;
    if (pcap_dump_flush(dumper.get()) != 0) return std::nullopt;
    return file;
}

// ---------------------------------------------------------------------------
// The replay.

// Keeps only the size of every serialised envelope.
class SizeSink final : public platform::EventSink {
public:
    void emit_all(std::string_view event, std::string payload_json) override {
        bytes += payload_json.size();
        if (event == "qz://api") ++envelopes;
    }
    void emit_to(std::string_view, std::string_view, std::string payload_json) override { bytes += payload_json.size(); }
    std::size_t envelopes = 0;
    uint64_t bytes = 0;
};

struct ReplayFigures {
    std::size_t frames = 0;
    std::size_t datagrams = 0;
    double seconds = 0;          // whole replay, savefile open to last datagram
    double ingestSeconds = 0;    // the part spent inside ingest_datagram
    uint64_t ingestP50Ns = 0, ingestP99Ns = 0, ingestP999Ns = 0, ingestMaxNs = 0;
    std::size_t envelopes = 0;
    uint64_t envelopeBytes = 0;
    long peakRssKb = 0;
    long rssBeforeKb = 0;
};

long peak_rss_kb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

uint64_t percentile(std::vector<uint32_t>& samples, double fraction) {
    if (samples.empty()) return 0;
    auto index = static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1));
    std::nth_element(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(index), samples.end());
    return samples[index];
}

std::optional<ReplayFigures> replay_capture(const std::string& path, std::size_t expected) {
    ReplayFigures figures;
    figures.rssBeforeKb = peak_rss_kb();
    std::vector<uint32_t> ingest_ns;
    ingest_ns.reserve(expected);

    capture::ReplayClock replay_clock;

    domain::game_state_init();
    auto sink = std::make_shared<SizeSink>();
    domain::store_app_handle(sink);

    const auto start = Clock::now();
    char errbuf[PCAP_ERRBUF_SIZE] = {0};
    std::unique_ptr<pcap_t, PcapCloser> pcap(pcap_open_offline(path.c_str(), errbuf));
    if (!pcap) {
        std::fprintf(stderr, "bench_capture: libpcap error: %s\n", errbuf);
        return std::nullopt;
    }
    const int link_type = pcap_datalink(pcap.get());
    Clock::duration in_ingest{0};
    pcap_pkthdr* header = nullptr;
    const u_char* data = nullptr;
    int result;
    while ((result = pcap_next_ex(pcap.get(), &header, &data)) == 1) {
        ++figures.frames;
        replay_clock.advance_to(
            std::chrono::seconds(header->ts.tv_sec) + std::chrono::microseconds(header->ts.tv_usec),
            [] { domain::idle_tick(); });

        const auto datagram = capture::extract_from_frame(link_type, {data, header->caplen});
        if (!datagram) continue;
        ++figures.datagrams;
        // Datagrams from this machine's address are outbound, all others inbound.
        const auto source = datagram->source.view();
        const bool from_local = source.size() == kLocalAddress.size() &&
                                std::equal(source.begin(), source.end(), kLocalAddress.begin());
        const uint8_t direction = from_local ? 2 : 1;
        const auto before = Clock::now();
        domain::ingest_datagram(datagram->payload, direction);
        const auto spent = Clock::now() - before;
        in_ingest += spent;
        ingest_ns.push_back(static_cast<uint32_t>(
            std::min<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(spent).count(), UINT32_MAX)));
    }
    if (result == -1) {
        std::fprintf(stderr, "bench_capture: libpcap error: %s\n", pcap_geterr(pcap.get()));
        return std::nullopt;
    }
    figures.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    figures.ingestSeconds = std::chrono::duration<double>(in_ingest).count();
    figures.peakRssKb = peak_rss_kb();
    figures.envelopes = sink->envelopes;
    figures.envelopeBytes = sink->bytes;
    figures.ingestP50Ns = percentile(ingest_ns, 0.50);
    figures.ingestP99Ns = percentile(ingest_ns, 0.99);
    figures.ingestP999Ns = percentile(ingest_ns, 0.999);
    figures.ingestMaxNs = ingest_ns.empty() ? 0 : *std::max_element(ingest_ns.begin(), ingest_ns.end());
    return figures;
}

// ---------------------------------------------------------------------------
// tshark on the same file.

struct TsharkFigures {
    bool installed = false;
    bool ok = false;
    double seconds = 0;
    std::size_t lines = 0;
    std::string failure;
};

bool on_path(const char* program) {
    const char* path = std::getenv("PATH");
    if (!path) return false;
    std::string_view rest(path);
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        const std::string_view dir = rest.substr(0, colon);
        if (!dir.empty() && access((std::string(dir) + "/" + program).c_str(), X_OK) == 0) return true;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return false;
}

// Reads and dissects the file down to UDP, one line (the UDP length) per
// datagram; the lines are counted so that both sides are known to have seen
// the same datagrams. Started with an argument vector, never through a shell.
TsharkFigures time_tshark(const std::string& path) {
    TsharkFigures figures;
    figures.installed = on_path("tshark");
    if (!figures.installed) return figures;

    int out[2];
    if (pipe(out) != 0) {
        figures.failure = "pipe failed";
        return figures;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::string file = path;
    std::array<char*, 12> argv = {const_cast<char*>("tshark"), const_cast<char*>("-n"),  const_cast<char*>("-r"),
                                  file.data(),                  const_cast<char*>("-Y"),  const_cast<char*>("udp"),
                                  const_cast<char*>("-T"),      const_cast<char*>("fields"), const_cast<char*>("-e"),
                                  const_cast<char*>("udp.length"), nullptr};
    const auto start = Clock::now();
    pid_t child = 0;
    const int spawned = posix_spawnp(&child, "tshark", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (spawned != 0) {
        close(out[0]);
        figures.failure = std::string("cannot start tshark: ") + std::strerror(spawned);
        return figures;
    }
    char buffer[1 << 16];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) != 0) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        figures.lines += static_cast<std::size_t>(std::count(buffer, buffer + n, '\n'));
    }
    close(out[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    figures.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    figures.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!figures.ok) figures.failure = "tshark exited with status " + std::to_string(WEXITSTATUS(status));
    return figures;
}

// ---------------------------------------------------------------------------

std::string g_capture_path;
CaptureFile g_capture;
std::optional<ReplayFigures> g_replay;

void BM_WholePipelineReplay(benchmark::State& bench) {
    for (auto _ : bench) {
        g_replay = replay_capture(g_capture_path, g_capture.datagrams);
        if (!g_replay) {
            bench.SkipWithError("replay failed");
            return;
        }
        bench.SetIterationTime(g_replay->seconds);
    }
    const ReplayFigures& r = *g_replay;
    bench.SetItemsProcessed(static_cast<int64_t>(r.datagrams));
    bench.counters["datagrams"] = static_cast<double>(r.datagrams);
    bench.counters["ingestP99us"] = static_cast<double>(r.ingestP99Ns) / 1000.0;
    bench.counters["peakRssMiB"] = static_cast<double>(r.peakRssKb) / 1024.0;
}
// One pass: the game state is process-wide and would not start empty again.
BENCHMARK(BM_WholePipelineReplay)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void print_report(const ReplayFigures& r, const TsharkFigures& t) {
    const double rate = static_cast<double>(r.datagrams) / r.seconds;
    std::printf("\n== Whole pipeline: busy-fight capture replayed (pcap savefile -> extraction -> ingest_datagram -> envelopes)\n");
    std::printf("capture                 %zu datagrams (%zu frames, %.1f MiB), %.0f s of play, %d players, %d monsters, seed 0x%X\n",
                g_capture.datagrams, r.frames, static_cast<double>(g_capture.bytes) / (1024.0 * 1024.0),
                g_capture.playSeconds, kPlayers, kMonsters, kSeed);
    std::printf("replay                  %zu datagrams in %.3f s (%.3f s inside ingest_datagram)\n", r.datagrams,
                r.seconds, r.ingestSeconds);
    std::printf("envelopes               %zu, %.2f per datagram (%.1f MiB serialised, each sent twice)\n", r.envelopes,
                static_cast<double>(r.envelopes) / static_cast<double>(std::max<std::size_t>(r.datagrams, 1)),
                static_cast<double>(r.envelopeBytes) / (1024.0 * 1024.0));
    std::printf("datagrams per second    %.0f   goal >= 100000: %s\n", rate, rate >= 100000 ? "met" : "NOT MET");
    std::printf("ingest_datagram p99     %.2f us   (p50 %.2f us, p99.9 %.2f us, max %.1f us)\n",
                static_cast<double>(r.ingestP99Ns) / 1000.0, static_cast<double>(r.ingestP50Ns) / 1000.0,
                static_cast<double>(r.ingestP999Ns) / 1000.0, static_cast<double>(r.ingestMaxNs) / 1000.0);
    std::printf("                        (the whole call per datagram: an upper bound of the game-state lock hold time,\n"
                "                         which also leaves out the snapshot store and the settings throttle)\n");
    std::printf("peak memory (maxrss)    %.1f MiB   (%.1f MiB before the replay; includes %.1f MiB of timing samples)\n",
                static_cast<double>(r.peakRssKb) / 1024.0, static_cast<double>(r.rssBeforeKb) / 1024.0,
                static_cast<double>(g_capture.datagrams * sizeof(uint32_t)) / (1024.0 * 1024.0));
    if (!t.installed) {
        std::printf("tshark                  not installed: comparison skipped\n");
        return;
    }
    if (!t.ok) {
        std::printf("tshark                  %s: comparison skipped\n", t.failure.c_str());
        return;
    }
    const double ratio = t.seconds / r.seconds;
    std::printf("tshark -n -r FILE -Y udp -T fields -e udp.length\n");
    std::printf("                        %.3f s for %zu UDP datagrams (%.0f datagrams/s)%s\n", t.seconds, t.lines,
                static_cast<double>(t.lines) / t.seconds,
                t.lines == r.datagrams ? "" : "   (count differs from the pipeline's)");
    std::printf("speed-up over tshark    %.1fx   goal >= 10x: %s\n", ratio, ratio >= 10.0 ? "met" : "NOT MET");
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t datagrams = kDefaultDatagrams;
    std::string kept_capture;
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--keep-capture=", 15) == 0) {
            kept_capture = argv[i] + 15;
            continue;
        }
        if (std::strncmp(argv[i], "--datagrams=", 12) == 0) {
            const long long n = std::atoll(argv[i] + 12);
            if (n <= 0) {
                std::fprintf(stderr, "bench_capture: --datagrams wants a positive number\n");
                return 2;
            }
            datagrams = static_cast<std::size_t>(n);
        } else {
            rest.push_back(argv[i]);
        }
    }
    int rest_count = static_cast<int>(rest.size());
    rest.push_back(nullptr);
    benchmark::Initialize(&rest_count, rest.data());

    // Settings the pipeline may save go to a folder of their own.
    char appdata[] = "/tmp/lrpm-bench-appdata-XXXXXX";
    if (!mkdtemp(appdata)) {
        std::perror("bench_capture: mkdtemp");
        return 1;
    }
    setenv("LUMENREACH_PM_APPDATA", appdata, 1);
    g_capture_path = kept_capture.empty() ? std::string(appdata) + "/busy-fight.pcap" : kept_capture;

    if (auto schema = decode::load_network_schema(); !schema) {
        std::fprintf(stderr, "bench_capture: %s\n", schema.error().c_str());
        return 1;
    }
    const auto written = write_fight_capture(g_capture_path, datagrams);
    int code = 0;
    if (!written) {
        std::fprintf(stderr, "bench_capture: could not write the capture\n");
        code = 1;
    } else {
        g_capture = *written;
        benchmark::RunSpecifiedBenchmarks();
        if (g_replay) {
            std::fflush(stdout);
            print_report(*g_replay, time_tshark(g_capture_path));
        } else {
            code = 1;
        }
    }
    benchmark::Shutdown();
    std::error_code ignored;
    std::filesystem::remove_all(appdata, ignored);
    return code;
}
