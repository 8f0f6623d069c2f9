#pragma once
// The busy fight of fight_script.hpp written as a pcap savefile, the way a
// capture on the player's machine would hold it: Ethernet frames between the
// local address and the game server, stamped over three minutes of play with
// three lulls of about a second. The same arguments always give the same file.
// Used by the capture benchmark and by the sample-capture tool; the includer
// links libpcap.
#include <pcap/pcap.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "fight_script.hpp"
#include "frames.hpp"

namespace lrpm::test_support::fight {

inline constexpr double kPlaySeconds = 180.0;  // three minutes of play
inline constexpr int64_t kCaptureStartSeconds = 1718000000;
inline constexpr uint32_t kTicksPerSecond = 50;

// Where the fight is captured: the replay tool's --local address is kLocalAddress.
inline constexpr testing::Ipv4 kLocalAddress{192, 168, 1, 20};
inline constexpr testing::Ipv4 kServerAddress{203, 0, 113, 7};
inline constexpr uint16_t kLocalPort = 50123;
inline constexpr uint16_t kServerPort = 7777;

struct CaptureFile {
    int scale = 1;
    std::size_t datagrams = 0;
    std::size_t openingDatagrams = 0;  // the spawn burst after the authentication
    uint64_t bytes = 0;
    double playSeconds = 0;
};

// Datagrams of other traffic woven into the fight: asked after each of the
// fight's datagrams, `index` counting them from 0 (the authentication that
// begins the opening), with the tick of that moment; what it answers is
// written right after, 300 us apart.
using Between = std::function<std::vector<Datagram>(std::size_t index, uint32_t tick)>;

// Streams the capture to disk (the generator never holds it in memory, so a
// benchmark's peak memory measured later belongs to the pipeline): the
// opening, then `datagrams` datagrams of the fight at `scale`, with what
// `between` adds. `program` names the caller in its error line.
inline std::optional<CaptureFile> write_fight_capture(const std::string& path, std::size_t datagrams, int scale,
                                                      const char* program, const Between& between = {}) {
    struct PcapCloser {
        void operator()(pcap_t* p) const { pcap_close(p); }
    };
    struct DumperCloser {
        void operator()(pcap_dumper_t* d) const { pcap_dump_close(d); }
    };
    std::unique_ptr<pcap_t, PcapCloser> dead(pcap_open_dead(DLT_EN10MB, 65535));
    if (!dead) return std::nullopt;
    std::unique_ptr<pcap_dumper_t, DumperCloser> dumper(pcap_dump_open(dead.get(), path.c_str()));
    if (!dumper) {
        std::fprintf(stderr, "%s: cannot write %s: %s\n", program, path.c_str(), pcap_geterr(dead.get()));
        return std::nullopt;
    }

    // With the local client's own requests, which is how the game state
    // learns which player is local (and so starts counting its encounter).
    FightScript script(scale, true);
    std::mt19937 timing(kSeed ^ 0x9E3779B9u);
    // Mean gap so that the datagrams fill the play time; three lulls of
    // about a second let the idle ticks run as they would live.
    const double mean_gap_us = kPlaySeconds * 1e6 / static_cast<double>(datagrams);
    std::exponential_distribution<double> gap(1.0 / mean_gap_us);
    const std::size_t lull_every = datagrams / 4 + 1;

    CaptureFile file;
    file.scale = scale;
    double now_us = 0;
    auto write = [&](const Datagram& d) {
        const testing::UdpOptions ports = d.outbound ? testing::UdpOptions{kLocalPort, kServerPort, std::nullopt}
                                                     : testing::UdpOptions{kServerPort, kLocalPort, std::nullopt};
        const testing::Bytes frame =
            testing::ethernet(0x0800, d.outbound ? testing::ipv4_udp(kLocalAddress, kServerAddress, d.payload, ports)
                                                 : testing::ipv4_udp(kServerAddress, kLocalAddress, d.payload, ports));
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

    std::size_t fight_index = 0;
    auto write_between = [&] {
        if (!between) return;
        for (const Datagram& d : between(fight_index, tick_now())) {
            now_us += 300;
            write(d);
        }
    };
    for (const Datagram& d : script.opening(tick_now())) {
        write(d);
        write_between();
        ++fight_index;
        now_us += 300;
    }
    file.openingDatagrams = fight_index;
    while (fight_index < file.openingDatagrams + datagrams) {
        now_us += gap(timing);
        if (fight_index % lull_every == 0) now_us += 1.1e6;
        write(script.next(tick_now()));
        write_between();
        ++fight_index;
    }
    file.playSeconds = now_us / 1e6;
    if (pcap_dump_flush(dumper.get()) != 0) return std::nullopt;
    return file;
}

}  // namespace lrpm::test_support::fight
