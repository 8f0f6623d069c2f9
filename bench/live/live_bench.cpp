// The capture thread's own cost per datagram, live and in replay.
//
// The busy fight of the pipeline benchmarks (240 entities, counted damage)
// goes over UDP on a loopback device at a fixed rate, and the program's live
// capture thread reads it into a game state whose envelopes go to a sink
// that only sizes them, as the replay's do: what is measured is the capture
// thread (its wake-ups, libpcap, extraction, ingest_datagram), not the shell's
// page-event road (bench_latency measures that). The same datagrams are then
// ingested back to back into a fresh game state whose clock moves at the same
// rate, as the replay tool feeds them: the replay cost on this machine, now.
//
// The bench runs in a network namespace of its own (we are root), so that
// other programs' traffic on the host's `lo` neither adds to the capture nor
// fills its ring; without one it says so and uses the host's `lo`.
//
//   bench_live [--seconds N] [--rates 200,2000,8000]
//
// It needs the capture right (root or CAP_NET_RAW); without it, it says so
// and ends with 0.
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture.hpp"
#include "core/clock.hpp"
#include "decode/semantic_map.hpp"
#include "domain/feed.hpp"
#include "domain/game_state.hpp"
#include "domain/pipeline.hpp"
#include "fight_script.hpp"
#include "loopback_pair.hpp"
#include "platform/events.hpp"

namespace {

using namespace lrpm;
using namespace std::chrono_literals;
namespace fight = lrpm::test_support::fight;
using Steady = std::chrono::steady_clock;

constexpr uint32_t kTicksPerSecond = 50;

struct Options {
    double seconds = 5;
    std::vector<double> rates = {200, 2000, 8000};
};

std::optional<Options> parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--seconds" && i + 1 < argc) {
            options.seconds = std::atof(argv[++i]);
            if (!(options.seconds > 0)) return std::nullopt;
        } else if (arg == "--rates" && i + 1 < argc) {
            options.rates.clear();
            for (std::string_view rest = argv[++i]; !rest.empty();) {
                const auto comma = rest.find(',');
                const double rate = std::atof(std::string(rest.substr(0, comma)).c_str());
                if (!(rate > 0)) return std::nullopt;
                options.rates.push_back(rate);
                rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            }
        } else {
            return std::nullopt;
        }
    }
    return options;
}

int64_t thread_cpu_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// Seconds on a CPU of one thread of this process so far.
double thread_run_seconds(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
    double run_ns = 0;
    in >> run_ns;
    return run_ns / 1e9;
}

// How often a thread of this process gave up its CPU to wait, so far.
uint64_t thread_waits(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::strtoull(line.c_str() + 24, nullptr, 10);
    }
    return 0;
}

// Counts the envelopes' bytes, as the replay's sink does.
class SizeSink final : public platform::EventSink {
public:
    void emit_all(std::string_view, std::string payload_json) override { bytes += payload_json.size(); }
    void emit_all_shared(std::string_view, const core::SharedTextPtr& payload_json) override {
        bytes += payload_json->size();
    }
    void emit_to(std::string_view, std::string_view, std::string payload_json) override {
        bytes += payload_json.size();
    }
    std::atomic<uint64_t> bytes{0};
};

// A private network namespace with its loopback device up; false (and why)
// when there is none to be had. Only this thread and those it starts move.
bool private_loopback(std::string& why) {
    if (::unshare(CLONE_NEWNET) != 0) {
        why = std::string("unshare: ") + std::strerror(errno);
        return false;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    const bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                    (request.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &request) == 0);
    if (!up) why = std::string("lo up: ") + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return up;
}

// One rate's run: a game state of its own, fed by the live capture.
struct LiveRun {
    domain::GameStateHub hub;
    std::shared_ptr<SizeSink> sink = std::make_shared<SizeSink>();
    std::atomic<pid_t> capture_tid{0};
    std::atomic<uint64_t> ingested{0};
    std::atomic<int64_t> ingest_ns{0};

    LiveRun() { domain::store_app_handle(hub, sink); }

    capture::CaptureSink capture_sink() {
        capture::CaptureSink s;
        s.ingest_datagram = [this](std::span<const uint8_t> payload, core::DatagramDirection direction) {
            if (capture_tid.load() == 0) capture_tid.store(::gettid());
            const int64_t before = thread_cpu_ns();
            domain::ingest_datagram(hub, payload, direction);
            ingest_ns.fetch_add(thread_cpu_ns() - before);
            ingested.fetch_add(1);
        };
        s.idle_tick = [this] { domain::idle_tick(hub); };
        s.publish_capture_state = [this](bool capturing, std::string status) {
            domain::publish_capture_state(hub, capturing, std::move(status));
        };
        s.publish_capture_stopped = [this](bool capturing, std::string_view status) {
            domain::publish_capture_stopped(hub, capturing, status);
        };
        s.publish_game_focus = [this](bool focused) { domain::publish_game_focus(hub, focused); };
        s.game_has_focus = [] { return false; };
        return s;
    }
};

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds bound) {
    const auto deadline = Steady::now() + bound;
    while (!done()) {
        if (Steady::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

struct RateFigures {
    double rate = 0, achieved = 0;
    std::size_t sent = 0;
    uint64_t ingested = 0;
    double capture_us = 0;  // the capture thread's CPU time per datagram, everything it did
    double ingest_us = 0;   // of which inside ingest_datagram
    double wakes = 0;       // the capture thread's waits (and so wake-ups) per datagram
    double replay_us = 0;   // the same datagrams replayed back to back
    std::string status;
    std::string error;
};

// The fight's datagrams for `seconds` at `rate`, after its opening spawns.
std::vector<fight::Datagram> fight_datagrams(fight::FightScript& script, std::size_t count, double rate,
                                             uint32_t first_tick) {
    std::vector<fight::Datagram> out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const auto tick = first_tick + static_cast<uint32_t>(static_cast<double>(i) * kTicksPerSecond / rate);
        out.push_back(script.next(tick));
    }
    return out;
}

RateFigures run_rate(double rate, double seconds) {
    RateFigures figures;
    figures.rate = rate;
    figures.sent = static_cast<std::size_t>(rate * seconds);
    fight::FightScript script(1, true);
    const auto opening = script.opening(1000);
    const auto datagrams = fight_datagrams(script, figures.sent, rate, 1001);

    auto run = std::make_unique<LiveRun>();
    capture::set_capture_sink(run->capture_sink());
    const testing::LoopbackPair loopback;
    if (!loopback.ok()) {
        figures.error = "no loopback socket";
        return figures;
    }
    if (auto started = capture::start_capture(std::string("lo")); !started) {
        figures.error = "capture did not start: " + started.error();
        return figures;
    }
    // The opening spawns, sent until the capture reads them.
    for (int round = 0; round < 50 && run->ingested.load() == 0; ++round) {
        loopback.send(opening.front().payload);
        wait_until([&] { return run->ingested.load() > 0; }, 100ms);
    }
    for (std::size_t i = 1; i < opening.size(); ++i) {
        loopback.send(opening[i].payload);
        if (i % 50 == 0) std::this_thread::sleep_for(2ms);
    }
    wait_until([&] { return run->ingested.load() >= opening.size(); }, 3s);
    std::this_thread::sleep_for(500ms);

    const pid_t tid = run->capture_tid.load();
    const uint64_t ingested_before = run->ingested.load();
    const int64_t ingest_ns_before = run->ingest_ns.load();
    const double cpu_before = thread_run_seconds(tid);
    const uint64_t waits_before = thread_waits(tid);
    const auto gap = std::chrono::duration<double>(1.0 / rate);
    const auto start = Steady::now();
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
        std::this_thread::sleep_until(start +
                                      std::chrono::duration_cast<Steady::duration>(gap * static_cast<double>(i)));
        loopback.send(datagrams[i].payload);
    }
    figures.achieved =
        static_cast<double>(datagrams.size()) / std::chrono::duration<double>(Steady::now() - start).count();
    wait_until([&] { return run->ingested.load() - ingested_before >= datagrams.size(); }, 3s);
    // The run's end, before the first idle tick could be counted.
    figures.ingested = run->ingested.load() - ingested_before;
    const double cpu = thread_run_seconds(tid) - cpu_before;
    const uint64_t waits = thread_waits(tid) - waits_before;
    const double ingest = static_cast<double>(run->ingest_ns.load() - ingest_ns_before) / 1e9;
    figures.status = capture::get_capture_status().value("message", std::string());
    (void)capture::stop_capture();
    std::this_thread::sleep_for(300ms);  // the thread notices the stop at its next read time-out
    if (figures.ingested > 0) {
        figures.capture_us = cpu * 1e6 / static_cast<double>(figures.ingested);
        figures.ingest_us = ingest * 1e6 / static_cast<double>(figures.ingested);
        figures.wakes = static_cast<double>(waits) / static_cast<double>(figures.ingested);
    }

    // The replay of the same datagrams: back to back, the clock at the same rate.
    {
        core::ManualClock clock;
        core::ScopedClock scoped(clock);
        auto hub = std::make_unique<domain::GameStateHub>();
        domain::store_app_handle(*hub, std::make_shared<SizeSink>());
        for (const auto& d : opening) {
            clock.advance(300us);
            domain::ingest_datagram(*hub, d.payload, d.direction());
        }
        clock.advance(500ms);
        const auto step = std::chrono::duration_cast<std::chrono::nanoseconds>(gap);
        const int64_t before = thread_cpu_ns();
        for (const auto& d : datagrams) {
            clock.advance(step);
            domain::ingest_datagram(*hub, d.payload, d.direction());
        }
        figures.replay_us =
            static_cast<double>(thread_cpu_ns() - before) / 1000.0 / static_cast<double>(datagrams.size());
    }
    return figures;
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = parse_options(argc, argv);
    if (!options) {
        std::fprintf(stderr, "usage: bench_live [--seconds N] [--rates R1,R2,...]\n");
        return 2;
    }
    if (auto schema = decode::load_network_schema(); !schema) {
        std::printf("bench_live: no figures: the network schema did not load: %s\n", schema.error().c_str());
        return 0;
    }
    std::vector<RateFigures> all;
    std::string isolation;
    // The namespace is taken by a thread of its own: the capture threads it
    // starts are in it, and nothing else of the process moves.
    std::thread worker([&] {
        std::string why;
        isolation = private_loopback(why) ? "a network namespace of its own"
                                          : "the host's lo, shared with other programs (" + why + ")";
        if (const auto npcap = capture::npcap_status(); !npcap.winpcap_compatible) {
            isolation.clear();
            std::printf("bench_live: skipped: no live capture here (it needs root or CAP_NET_RAW): %s\n",
                        npcap.message.c_str());
            return;
        }
        for (double rate : options->rates) all.push_back(run_rate(rate, options->seconds));
    });
    worker.join();
    if (isolation.empty()) return 0;

    std::printf("capture thread's own cost per datagram, live capture on lo in %s: the busy fight at a fixed rate\n",
                isolation.c_str());
    std::printf(
        "into a game state whose envelopes are sized, not sent; per datagram: the capture thread's wake-ups and\n"
        "its CPU microseconds, all and inside ingest_datagram, beside a replay of the same datagrams\n");
    std::printf("  %8s %8s %9s %8s %9s %10s %14s %11s\n", "rate/s", "sent", "captured", "wakes", "capture", "in ingest",
                "replay (same)", "live/replay");
    for (const auto& f : all) {
        if (!f.error.empty()) {
            std::printf("  %8.0f: no figures: %s\n", f.rate, f.error.c_str());
            continue;
        }
        std::printf("  %8.0f %8zu %9llu %8.2f %9.1f %10.1f %14.1f %10.1fx\n", f.achieved, f.sent,
                    static_cast<unsigned long long>(f.ingested), f.wakes, f.capture_us, f.ingest_us, f.replay_us,
                    f.replay_us > 0 ? f.ingest_us / f.replay_us : 0.0);
    }
    for (const auto& f : all) {
        if (f.error.empty()) std::printf("  %.0f/s: last status \"%s\"\n", f.rate, f.status.c_str());
    }
    std::printf("  goal: ingest_datagram live within 2x of its replay\n");
    return 0;
}
