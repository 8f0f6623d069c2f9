// Capture to page latency in the real GTK shell.
//
// A private X session (Xvfb, openbox, xcompmgr, as the GUI tests start it)
// runs the program's own start-up, main window and plugin runtime, with one
// installed HUD plugin whose page notes when each chat line reaches it.
// Datagrams go over UDP on the loopback device at a fixed rate and the live
// capture on `lo` reads them, as it reads the game's. A probe datagram
// carries one chat line holding its sequence number; this program keeps the
// wall-clock time at which it sent each probe, the time at which the capture
// thread handed it to the pipeline and at which the pipeline was done with
// it, and the page the wall-clock time at which its event handler saw the
// line (Date.now(): both ends read CLOCK_REALTIME; the page's time is cut
// down to the millisecond, and performance.now() is no finer in this web
// engine). The page hands its notes back in batches five times a second
// through a command of this program's own.
//
// Two loads, one after the other: a chat line in every datagram; then the
// busy fight of the pipeline benchmarks (240 entities, counted damage) with
// a chat line in every fourth datagram. For each it prints the latencies,
// how many feed events the page received of those the game state sent, and
// the CPU time (and run-queue wait) of each part of the road.
//
// With --idle it sends nothing: capture runs on `lo`, the HUD page listens
// and reports nothing back, and the program's CPU time over N seconds is
// what it costs while the game is quiet (other programs' UDP on `lo` is
// still captured).
//
//   bench_latency [--seconds N] [--rate R]   (N seconds per load, R datagrams/s)
//   bench_latency --idle [--seconds N]
//
// It needs the capture right (root or CAP_NET_RAW) and the X tools; without
// either it says so and ends with 0. The shell runs in a child process; the
// shell's log and the X servers' and web engine's messages go to a file that
// is shown only when no figure could be taken. Nothing it started outlives it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture.hpp"
#include "capture/testing/capture.hpp"
#include "core/page_events.hpp"
#include "core/settings.hpp"
#include "datagram_builder.hpp"
#include "decode/semantic_map.hpp"
#include "domain/envelope.hpp"
#include "domain/game_state.hpp"
#include "fight_script.hpp"
#include "platform/app.hpp"
#include "platform/desktop.hpp"
#include "platform/events.hpp"
#include "shell/app_config.hpp"
#include "shell/lifecycle.hpp"
#include "shell/run.hpp"
#include "x_session.hpp"

namespace {

using namespace lrpm;
using namespace std::chrono_literals;
namespace wire = lrpm::test_support;
using nlohmann::json;
using WallClock = std::chrono::system_clock;  // what Date.now() reads
using Steady = std::chrono::steady_clock;

// Probe lines name this run's process: another run on the same machine (its
// datagrams reach this capture on `lo` as well) has probes of its own.
const std::string& probe_prefix() {
    static const std::string prefix = "latency-probe " + std::to_string(::getpid()) + " ";
    return prefix;
}
constexpr const char* kPluginFolder = "latency-hud";
constexpr const char* kReportCommand = "bench_report";
// The local player of the fight script, whose controller receives the chat.
constexpr int32_t kChatObject = 101;
constexpr uint8_t kControllerComponent = 0;
constexpr uint32_t kReceiveChat = 22;
constexpr uint32_t kTicksPerSecond = 50;
constexpr std::size_t kWarmUpRounds = 20, kWarmUpProbes = 200;  // a round waits a second for the page

// The HUD page. It does nothing per event but note the time: what is
// measured is the road to the page's handler, not the page's own work.
constexpr const char* kHudPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"></head>
<body style="margin:0"><div id="hud" style="width:160px;height:24px;background:#203040;color:#fff;font:12px sans-serif">latency</div>
<script>
  const B = window.__LRPM__;
  const prefix = 'latency-probe ';
  let samples = [];
  let events = 0;
  window.addEventListener('qz-api', e => {
    const now = Date.now();
    events += 1;
    const envelope = e.detail;
    if (!envelope || envelope.domain !== 'chat' || envelope.event !== 'message') return;
    const text = envelope.payload && envelope.payload.text;
    if (typeof text !== 'string' || !text.startsWith(prefix)) return;
    samples.push(Number(text.slice(prefix.length)), now);
  });
  const send = (what, extra) => B.invoke('bench_report', Object.assign({what}, extra || {})).catch(() => {});
  // A plugin page's messages hold at most 64 KiB, and at thousands of lines a
  // second one batch can pass that: the notes go in pieces well below it.
  const piece = 2000;
  setInterval(() => {
    const batch = samples;
    samples = [];
    let at = 0;
    do {
      send('samples', {events, samples: batch.slice(at, at + piece)});
      at += piece;
    } while (at < batch.length);
  }, 200);
  send('ready');
</script></body></html>)HTML";

// The HUD page of --idle: it listens to the feed as a HUD does, says once
// that it is ready, and is quiet after that.
constexpr const char* kIdleHudPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"></head>
<body style="margin:0"><div id="hud" style="width:160px;height:24px;background:#203040;color:#fff;font:12px sans-serif">idle</div>
<script>
  let events = 0;
  window.addEventListener('qz-api', () => { events += 1; });
  window.__LRPM__.invoke('bench_report', {what: 'ready'}).catch(() => {});
</script></body></html>)HTML";

struct Options {
    double seconds = 5;
    double rate = 2000;
    bool idle = false;
};

std::optional<Options> parse_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--idle") {
            options.idle = true;
        } else if ((arg == "--seconds" || arg == "--rate") && i + 1 < argc) {
            const double value = std::atof(argv[++i]);
            if (!(value > 0)) return std::nullopt;
            (arg == "--seconds" ? options.seconds : options.rate) = value;
        } else {
            return std::nullopt;
        }
    }
    return options;
}

int64_t wall_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(WallClock::now().time_since_epoch()).count();
}

// What the game state sent to the pages, counted on its way to the shell.
class CountingSink final : public platform::EventSink {
public:
    explicit CountingSink(platform::EventSink& shell) : shell_(shell) {}
    void emit_all(std::string_view event, std::string payload_json) override {
        count(event);
        shell_.emit_all(event, std::move(payload_json));
    }
    void emit_all_shared(std::string_view event, const core::SharedTextPtr& payload_json) override {
        count(event);
        shell_.emit_all_shared(event, payload_json);
    }
    void emit_to(std::string_view window_label, std::string_view event, std::string payload_json) override {
        shell_.emit_to(window_label, event, std::move(payload_json));
    }
    // Events that a plugin page turns into its own event.
    uint64_t feed_events() const { return feed_.load(); }

private:
    void count(std::string_view event) {
        if (event == core::page_events::kApi || event == core::page_events::kGameState) feed_.fetch_add(1);
    }
    platform::EventSink& shell_;
    std::atomic<uint64_t> feed_{0};
};

// What the HUD page handed back: per probe the first time it saw it and how
// often it saw it (each envelope reaches a plugin page twice).
class PageNotes {
public:
    explicit PageNotes(std::size_t probes) : received_(probes, NAN), seen_(probes, 0) {}

    void add(const json& report) {
        std::lock_guard lock(mutex_);
        const std::string what = report.value("what", "");
        if (what == "ready") ready_ = true;
        if (what == "samples") {
            if (report.contains("events") && report["events"].is_number_unsigned())
                events_.store(report["events"].get<uint64_t>());
            const json& flat = report.contains("samples") ? report["samples"] : json();
            if (flat.is_array()) {
                for (std::size_t i = 0; i + 1 < flat.size(); i += 2) {
                    if (!flat[i].is_number() || !flat[i + 1].is_number()) continue;
                    const double seq = flat[i].get<double>();
                    if (!(seq >= 0) || seq >= static_cast<double>(seen_.size())) continue;
                    const auto n = static_cast<std::size_t>(seq);
                    if (seen_[n]++ == 0) received_[n] = flat[i + 1].get<double>();
                }
            }
            batches_.fetch_add(1);
        }
        changed_.notify_all();
    }

    bool wait(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, done);
    }
    uint64_t events() const { return events_.load(); }
    uint64_t batches() const { return batches_.load(); }
    // Only inside `wait`'s predicate, which holds the lock.
    bool ready() const { return ready_; }
    bool seen(std::size_t seq) const { return seen_[seq] != 0; }

    struct Probe {
        double received_ms = NAN;  // the first time, by Date.now()
        int seen = 0;
    };
    Probe probe(std::size_t seq) {
        std::lock_guard lock(mutex_);
        return {received_[seq], seen_[seq]};
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool ready_ = false;
    std::atomic<uint64_t> events_{0}, batches_{0};
    std::vector<double> received_;
    std::vector<int> seen_;
};

// A UDP socket pair on the loopback device; the receiving end is never read
// (the kernel drops what overflows it), it only keeps the port open so that
// no ICMP error comes back.
class Loopback {
public:
    ~Loopback() {
        if (tx_ >= 0) ::close(tx_);
        if (rx_ >= 0) ::close(rx_);
    }
    bool open(std::string& why) {
        rx_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        tx_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        if (rx_ < 0 || tx_ < 0) return fail(why, "socket");
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(rx_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return fail(why, "bind");
        socklen_t length = sizeof address;
        if (::getsockname(rx_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return fail(why, "getsockname");
        if (::connect(tx_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return fail(why, "connect");
        return true;
    }
    // False when the kernel refused the datagram.
    bool send(const wire::ByteVec& datagram) const {
        return ::send(tx_, datagram.data(), datagram.size(), 0) == static_cast<ssize_t>(datagram.size());
    }

private:
    static bool fail(std::string& why, const char* what) {
        why = std::string(what) + ": " + std::strerror(errno);
        return false;
    }
    int rx_ = -1, tx_ = -1;
};

struct PhaseResult {
    std::string name;
    double rate = 0;      // asked for
    double achieved = 0;  // datagrams over the sending time
    std::size_t datagrams = 0, probes = 0, received = 0, deliveries = 0;
    std::size_t captured = 0;
    std::vector<double> capture_ms, pipeline_ms;  // send to the capture's hand-over, and to the pipeline's end
    std::vector<double> page_ms;
    uint64_t feed_sent = 0, feed_received = 0;
    bool feed_settled = false;
    // Per part of the road: seconds on a CPU and seconds waiting for one,
    // from the start of the load until its last event reached the page.
    std::vector<std::pair<std::string, std::pair<double, double>>> cpu;
    double cpu_window = 0;         // the seconds those were counted over
    uint64_t capture_wakeups = 0;  // times the capture thread went to sleep and was woken
    // Per process of the road (this one and each web engine process), in
    // MiB: resident at the end of the load, and the most resident while it ran.
    std::vector<std::pair<std::string, std::pair<double, double>>> memory;
    // The capture thread's CPU time inside ingest_datagram, over the datagrams it handed over.
    double ingest_cpu_us = 0;
    uint64_t ingested = 0;
};

struct Bench {
    Options options;
    std::unique_ptr<PageNotes> notes;
    std::shared_ptr<CountingSink> sink;
    std::vector<int64_t> sent_us;  // per probe
    // Per probe, written by the capture thread: when it handed the datagram
    // to the pipeline and when the pipeline was done with it (0: never seen).
    std::vector<std::atomic<int64_t>> captured_us, ingested_us;
    std::atomic<pid_t> capture_tid{0};
    // CPU time of the capture thread inside ingest_datagram, and its calls.
    std::atomic<int64_t> ingest_cpu_ns{0};
    std::atomic<uint64_t> ingest_calls{0};
    pid_t sender_tid = 0;
    std::size_t send_failures = 0;
    std::size_t next_probe = 0;
    uint16_t probe_sequence = 30000;
    uint32_t tick = 1000;
    std::vector<PhaseResult> phases;
    std::string error;
    std::string capture_device;
    bool idle_reported = false;

    wire::ByteVec probe_datagram(std::size_t seq) {
        const std::string line = probe_prefix() + std::to_string(seq);
        auto args = wire::WireWriter().packed_string("world").packed_string("Kestrel").packed_string(line).take();
        return wire::litenet_channeled(
            probe_sequence++, 0,
            wire::fishnet_payload(
                tick, {wire::msg::target_rpc(kChatObject, kControllerComponent, kReceiveChat, args, true)}));
    }
};

// The sequence number of the probe line in a datagram's bytes, if any.
std::optional<std::size_t> probe_in(std::span<const uint8_t> payload) {
    const std::string_view bytes(reinterpret_cast<const char*>(payload.data()), payload.size());
    const std::string& prefix = probe_prefix();
    const size_t at = bytes.find(prefix);
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t seq = 0;
    size_t i = at + prefix.size();
    if (i >= bytes.size() || bytes[i] < '0' || bytes[i] > '9') return std::nullopt;
    for (; i < bytes.size() && bytes[i] >= '0' && bytes[i] <= '9'; ++i)
        seq = seq * 10 + static_cast<std::size_t>(bytes[i] - '0');
    return seq;
}

int64_t thread_cpu_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The capture's hand-over to the pipeline, with the probes' times and the
// pipeline's CPU time noted on the way; everything else passes as it is.
void stamp_capture(Bench& bench) {
    capture::CaptureSink sink = capture::capture_sink();
    sink.ingest_datagram = [&bench, ingest = sink.ingest_datagram](std::span<const uint8_t> payload,
                                                                   core::DatagramDirection direction) {
        const int64_t handed = wall_us();
        if (bench.capture_tid.load() == 0) bench.capture_tid.store(::gettid());
        const int64_t cpu_before = thread_cpu_ns();
        ingest(payload, direction);
        bench.ingest_cpu_ns.fetch_add(thread_cpu_ns() - cpu_before);
        bench.ingest_calls.fetch_add(1);
        if (const auto seq = probe_in(payload); seq && *seq < bench.captured_us.size()) {
            bench.ingested_us[*seq].store(wall_us());
            bench.captured_us[*seq].store(handed);
        }
    };
    capture::set_capture_sink(std::move(sink));
}

// Seconds on a CPU and seconds waiting in a run queue of every thread in a
// /proc/<pid>/task folder.
std::pair<double, double> scheduled(const std::filesystem::path& tasks, const std::function<bool(pid_t)>& take) {
    double run = 0, wait = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
        const pid_t tid = std::atoi(task.path().filename().c_str());
        if (!take(tid)) continue;
        std::ifstream in(task.path() / "schedstat");
        double run_ns = 0, wait_ns = 0;
        if (in >> run_ns >> wait_ns) {
            run += run_ns / 1e9;
            wait += wait_ns / 1e9;
        }
    }
    return {run, wait};
}

// How often a thread of this process gave up its CPU to wait (for a frame,
// a lock, a time-out): each is one wake-up later.
uint64_t voluntary_switches(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::strtoull(line.c_str() + 24, nullptr, 10);
    }
    return 0;
}

std::vector<pid_t> children();
std::string command_name(pid_t pid);

// The parts of the road, each with its scheduled time so far: this process's
// main (toolkit) thread, its capture thread, its other threads but the
// sender, and each web engine process.
std::vector<std::pair<std::string, std::pair<double, double>>> cpu_table(pid_t capture_tid, pid_t sender_tid) {
    std::vector<std::pair<std::string, std::pair<double, double>>> out;
    const pid_t self = ::getpid();
    out.push_back({"shell main thread", scheduled("/proc/self/task", [&](pid_t t) { return t == self; })});
    out.push_back({"capture thread", scheduled("/proc/self/task", [&](pid_t t) { return t == capture_tid; })});
    out.push_back({"other shell threads", scheduled("/proc/self/task", [&](pid_t t) {
                       return t != self && t != capture_tid && t != sender_tid;
                   })});
    for (pid_t child : children()) {
        out.push_back({command_name(child) + " " + std::to_string(child),
                       scheduled("/proc/" + std::to_string(child) + "/task", [](pid_t) { return true; })});
    }
    return out;
}

// The resident memory of a process, in MiB (0 when it is gone).
double resident_mib(const std::string& pid) {
    std::ifstream status("/proc/" + pid + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
    }
    return 0;
}

// This process and each web engine process, by name, with their pid.
std::vector<std::pair<std::string, std::string>> memory_parts() {
    std::vector<std::pair<std::string, std::string>> out{{"shell process", "self"}};
    for (pid_t child : children()) {
        out.push_back({command_name(child) + " " + std::to_string(child), std::to_string(child)});
    }
    return out;
}

// Samples the resident memory of every part ten times a second while a load
// runs, and keeps the most of each.
class MemoryWatch {
public:
    MemoryWatch() : thread_([this] { run(); }) {}
    ~MemoryWatch() { stop(); }
    // Resident at the end and the most while it ran, per part.
    std::vector<std::pair<std::string, std::pair<double, double>>> stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
        std::vector<std::pair<std::string, std::pair<double, double>>> out;
        for (const auto& [part, pid] : memory_parts()) {
            const double now = resident_mib(pid);
            double most = now;
            for (const auto& [name, seen] : most_)
                if (name == part) most = std::max(most, seen);
            out.push_back({part, {now, most}});
        }
        return out;
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            lock.unlock();
            for (const auto& [part, pid] : memory_parts()) {
                const double now = resident_mib(pid);
                bool found = false;
                for (auto& [name, seen] : most_) {
                    if (name != part) continue;
                    seen = std::max(seen, now);
                    found = true;
                }
                if (!found) most_.push_back({part, now});
            }
            lock.lock();
            wake_.wait_for(lock, 100ms, [this] { return stopping_; });
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::vector<std::pair<std::string, double>> most_;  // sampler thread only, until joined
    std::thread thread_;
};

// Sends `count` datagrams at `rate` a second on a fixed schedule (a late
// one goes at once and the next keep their own times). `make(i)` answers a
// datagram and whether it is a probe; a probe's sending time is kept.
template <typename Make>
double paced(Bench& bench, const Loopback& loopback, std::size_t count, double rate, Make make) {
    const auto gap = std::chrono::duration<double>(1.0 / rate);
    const auto start = Steady::now();
    for (std::size_t i = 0; i < count; ++i) {
        std::this_thread::sleep_until(start +
                                      std::chrono::duration_cast<Steady::duration>(gap * static_cast<double>(i)));
        bench.tick = 1000 + static_cast<uint32_t>(static_cast<double>(kTicksPerSecond) *
                                                  std::chrono::duration<double>(Steady::now() - start).count());
        std::optional<std::size_t> probe;
        const wire::ByteVec datagram = make(i, probe);
        if (probe) bench.sent_us[*probe] = wall_us();
        if (!loopback.send(datagram)) ++bench.send_failures;
    }
    const double seconds = std::chrono::duration<double>(Steady::now() - start).count();
    return seconds > 0 ? static_cast<double>(count) / seconds : 0;
}

// Waits until the feed is quiet: over two reports of the page in a row the
// game state sent nothing and the page received nothing new (so the counts
// may be compared), or `limit` passes.
bool feed_settles(Bench& bench, std::chrono::milliseconds limit) {
    uint64_t batch = bench.notes->batches(), events = bench.notes->events(), sent = bench.sink->feed_events();
    int quiet = 0;
    return bench.notes->wait(
        [&] {
            if (bench.notes->batches() == batch) return false;
            batch = bench.notes->batches();
            const uint64_t now_events = bench.notes->events(), now_sent = bench.sink->feed_events();
            quiet = now_events == events && now_sent == sent ? quiet + 1 : 0;
            events = now_events;
            sent = now_sent;
            return quiet >= 2;
        },
        limit);
}

void run_phase(Bench& bench, const Loopback& loopback, std::string name, std::size_t probe_every,
               test_support::fight::FightScript* fight) {
    PhaseResult result;
    result.name = std::move(name);
    result.rate = bench.options.rate;
    result.datagrams = static_cast<std::size_t>(bench.options.rate * bench.options.seconds);
    feed_settles(bench, 3s);
    const uint64_t sent_before = bench.sink->feed_events();
    const uint64_t received_before = bench.notes->events();
    const std::size_t first_probe = bench.next_probe;
    const auto cpu_before = cpu_table(bench.capture_tid.load(), bench.sender_tid);
    const uint64_t switches_before = voluntary_switches(bench.capture_tid.load());
    const auto window_start = Steady::now();
    MemoryWatch memory;
    const int64_t ingest_ns_before = bench.ingest_cpu_ns.load();
    const uint64_t ingest_calls_before = bench.ingest_calls.load();

    result.achieved = paced(bench, loopback, result.datagrams, bench.options.rate,
                            [&](std::size_t i, std::optional<std::size_t>& probe) {
                                if (!fight || i % probe_every == probe_every - 1) {
                                    probe = bench.next_probe++;
                                    return bench.probe_datagram(*probe);
                                }
                                return fight->next(bench.tick).payload;
                            });
    const std::size_t last_probe = bench.next_probe;
    // The stragglers, then the page's count of what it received.
    bench.notes->wait(
        [&] {
            for (std::size_t seq = first_probe; seq < last_probe; ++seq)
                if (!bench.notes->seen(seq)) return false;
            return true;
        },
        5s);
    result.feed_settled = feed_settles(bench, 3s);
    result.cpu_window = std::chrono::duration<double>(Steady::now() - window_start).count();
    result.capture_wakeups = voluntary_switches(bench.capture_tid.load()) - switches_before;
    result.memory = memory.stop();
    for (auto& [part, times] : cpu_table(bench.capture_tid.load(), bench.sender_tid)) {
        for (const auto& [earlier, before] : cpu_before) {
            if (earlier != part) continue;
            result.cpu.push_back({part, {times.first - before.first, times.second - before.second}});
        }
    }
    result.feed_sent = bench.sink->feed_events() - sent_before;
    result.feed_received = bench.notes->events() - received_before;
    result.ingested = bench.ingest_calls.load() - ingest_calls_before;
    if (result.ingested > 0) {
        result.ingest_cpu_us = static_cast<double>(bench.ingest_cpu_ns.load() - ingest_ns_before) / 1000.0 /
                               static_cast<double>(result.ingested);
    }

    result.probes = last_probe - first_probe;
    for (std::size_t seq = first_probe; seq < last_probe; ++seq) {
        const double sent_ms = static_cast<double>(bench.sent_us[seq]) / 1000.0;
        if (const int64_t captured = bench.captured_us[seq].load()) {
            ++result.captured;
            result.capture_ms.push_back(static_cast<double>(captured) / 1000.0 - sent_ms);
            result.pipeline_ms.push_back(static_cast<double>(bench.ingested_us[seq].load()) / 1000.0 - sent_ms);
        }
        const auto seen = bench.notes->probe(seq);
        if (!seen.seen) continue;
        ++result.received;
        result.deliveries += static_cast<std::size_t>(seen.seen);
        result.page_ms.push_back(seen.received_ms - sent_ms);
    }
    bench.phases.push_back(std::move(result));
}

// How a scenario ends: capture stopped and the shell asked to exit.
void finish_scenario(platform::Shell& shell) {
    (void)capture::stop_capture();
    (void)shell.request_exit(0);
}

// Waits for the HUD page's first report; false, with the error noted, when it never comes.
bool page_ready(Bench& bench) {
    if (bench.notes->wait([&] { return bench.notes->ready(); }, 60s)) return true;
    bench.error = "the HUD page never reported";
    return false;
}

void scenario(platform::Shell& shell, Bench& bench) {
    bench.sender_tid = ::gettid();
    const auto finish = [&] { finish_scenario(shell); };
    if (!page_ready(bench)) return finish();
    Loopback loopback;
    if (std::string why; !loopback.open(why)) {
        bench.error = "no loopback socket: " + why;
        return finish();
    }
    // The main page starts capture on the preferred device itself; whichever
    // comes first, it is `lo`.
    if (auto started = capture::start_capture(std::string("lo")); !started) {
        bench.error = "capture did not start: " + started.error();
        return finish();
    }

    // Warm-up: the fight's spawns, then probes until one reaches the page.
    test_support::fight::FightScript fight(1, true);
    const auto opening = fight.opening(bench.tick);
    paced(bench, loopback, opening.size(), bench.options.rate,
          [&](std::size_t i, std::optional<std::size_t>&) { return opening[i].payload; });
    const std::size_t first_warm = bench.next_probe;
    bool reached = false;
    for (std::size_t round = 0; !reached && round < kWarmUpRounds; ++round) {
        paced(bench, loopback, kWarmUpProbes, bench.options.rate, [&](std::size_t, std::optional<std::size_t>& probe) {
            probe = bench.next_probe++;
            return bench.probe_datagram(*probe);
        });
        reached = bench.notes->wait(
            [&] {
                for (std::size_t seq = first_warm; seq < bench.next_probe; ++seq)
                    if (bench.notes->seen(seq)) return true;
                return false;
            },
            1s);
    }
    const json status = capture::get_capture_status();
    bench.capture_device = status.value("device", json()).is_string() ? status["device"].get<std::string>() : "?";
    if (!reached) {
        bench.error = "no chat line reached the page; capture status: " + status.dump();
        return finish();
    }
    bench.notes->wait([] { return false; }, 1s);  // the warm-up's tail

    run_phase(bench, loopback, "chat line in every datagram", 1, nullptr);
    run_phase(bench, loopback, "busy fight, chat line every 4th", 4, &fight);
    finish();
}

// Every thread of this process: its name, tid and seconds on a CPU so far.
struct ThreadTime {
    pid_t tid = 0;
    std::string name;
    double seconds = 0;
};
std::vector<ThreadTime> thread_times() {
    std::vector<ThreadTime> out;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        ThreadTime t;
        t.tid = std::atoi(task.path().filename().c_str());
        std::ifstream(task.path() / "comm") >> t.name;
        double run_ns = 0;
        if (std::ifstream(task.path() / "schedstat") >> run_ns) t.seconds = run_ns / 1e9;
        out.push_back(t);
    }
    return out;
}

void idle_scenario(platform::Shell& shell, Bench& bench, std::FILE* out) {
    const auto finish = [&] { finish_scenario(shell); };
    if (!page_ready(bench)) return finish();
    if (auto started = capture::start_capture(std::string("lo")); !started) {
        bench.error = "capture did not start: " + started.error();
        return finish();
    }
    std::this_thread::sleep_for(3s);  // the page's load and the watchers' first passes
    const auto before = thread_times();
    const auto start = Steady::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(bench.options.seconds));
    const double window = std::chrono::duration<double>(Steady::now() - start).count();
    const auto after = thread_times();
    double program = 0;
    std::string parts;
    const pid_t self = ::getpid(), worker = ::gettid();
    for (const ThreadTime& t : after) {
        if (t.tid == worker) continue;  // this scenario's own thread
        double spent = t.seconds;
        for (const ThreadTime& b : before) {
            if (b.tid == t.tid) spent -= b.seconds;
        }
        program += spent;
        if (spent < 0.0005) continue;
        char part[128];
        std::snprintf(part, sizeof part, " %s %d %.4f;", t.tid == self ? "main" : t.name.c_str(), t.tid,
                      spent / window);
        parts += part;
    }
    const json status = capture::get_capture_status();
    std::fprintf(out, "no traffic for %.1f s, one HUD, capture running (%s): the program used %.4f of a core\n", window,
                 status.value("message", json("")).dump().c_str(), program / window);
    std::fprintf(out, "  per thread (fraction of a core):%s\n", parts.c_str());
    std::fprintf(out, "  goal: <= 0.005 of a core\n");
    bench.idle_reported = true;
    finish();
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(values.size())));
    return values[std::min(values.size() - 1, rank == 0 ? 0 : rank - 1)];
}

std::string p50_p99(const std::vector<double>& ms, bool with_max = false) {
    char text[64];
    if (with_max) {
        std::snprintf(text, sizeof text, "%.2f / %.2f / %.2f", percentile(ms, 0.5), percentile(ms, 0.99),
                      percentile(ms, 1.0));
    } else {
        std::snprintf(text, sizeof text, "%.2f / %.2f", percentile(ms, 0.5), percentile(ms, 0.99));
    }
    return text;
}

void print(std::FILE* out, const Bench& bench) {
    std::fprintf(out, "capture -> page latency in the real GTK shell (WebKitGTK under Xvfb), live capture on %s\n",
                 bench.capture_device.c_str());
    std::fprintf(out,
                 "  milliseconds from the loopback send (wall clock) to: the capture thread handing the datagram\n"
                 "  to the pipeline; the pipeline done with it; the HUD page's event handler (Date.now(), which\n"
                 "  drops the fraction of the millisecond: the page times read up to 1 ms short)\n");
    std::fprintf(out, "  %-32s %6s %9s %6s %8s %8s %14s %14s %22s\n", "load", "rate/s", "datagrams", "probes",
                 "captured", "received", "capture 50/99", "pipeline 50/99", "page p50 / p99 / max");
    for (const auto& phase : bench.phases) {
        std::fprintf(out, "  %-32s %6.0f %9zu %6zu %8zu %8zu %14s %14s %22s\n", phase.name.c_str(), phase.achieved,
                     phase.datagrams, phase.probes, phase.captured, phase.received, p50_p99(phase.capture_ms).c_str(),
                     p50_p99(phase.pipeline_ms).c_str(), p50_p99(phase.page_ms, true).c_str());
    }
    for (const auto& phase : bench.phases) {
        std::fprintf(out,
                     "  %s: the page received %llu of the %llu feed events the game state sent%s; %zu deliveries of "
                     "the %zu lines it received (each comes twice)\n",
                     phase.name.c_str(), static_cast<unsigned long long>(phase.feed_received),
                     static_cast<unsigned long long>(phase.feed_sent), phase.feed_settled ? "" : " (still counting)",
                     phase.deliveries, phase.received);
    }
    for (const auto& phase : bench.phases) {
        std::fprintf(out, "  %s, CPU over %.1f s (on a CPU / waiting for one, seconds):", phase.name.c_str(),
                     phase.cpu_window);
        for (const auto& [part, times] : phase.cpu) {
            if (times.first < 0.005 && times.second < 0.005) continue;  // idle (or its threads ended meanwhile)
            std::fprintf(out, " %s %.2f/%.2f;", part.c_str(), times.first, times.second);
        }
        std::fprintf(out, "\n");
    }
    for (const auto& phase : bench.phases) {
        // The same seconds over the same window, as a share of one core.
        const double window = std::max(phase.cpu_window, 1e-9);
        double program = 0, main_thread = 0, capture = 0, other = 0;
        std::string engines;
        for (const auto& [part, times] : phase.cpu) {
            if (part == "shell main thread") main_thread = times.first;
            else if (part == "capture thread") capture = times.first;
            else if (part == "other shell threads") other = times.first;
            else if (part.rfind("WebKitWebProces", 0) == 0) {
                char text[96];
                std::snprintf(text, sizeof text, " %s %.2f;", part.c_str(), times.first / window);
                engines += text;
            }
        }
        program = main_thread + capture + other;
        std::fprintf(out,
                     "  %s, cores (CPU seconds on a CPU per second of that window): program %.2f (main thread %.2f, "
                     "capture thread %.2f, other threads %.2f);%s\n",
                     phase.name.c_str(), program / window, main_thread / window, capture / window, other / window,
                     engines.c_str());
    }
    for (const auto& phase : bench.phases) {
        std::fprintf(out,
                     "  %s, memory (MiB resident at the end of the load / the most while it ran):", phase.name.c_str());
        for (const auto& [part, mib] : phase.memory) {
            if (mib.second <= 0) continue;
            std::fprintf(out, " %s %.0f/%.0f;", part.c_str(), mib.first, mib.second);
        }
        std::fprintf(out, "\n");
    }
    for (const auto& phase : bench.phases) {
        if (phase.ingested == 0) continue;
        double capture_thread = 0;
        for (const auto& [part, times] : phase.cpu)
            if (part == "capture thread") capture_thread = times.first;
        const double per = 1e6 / static_cast<double>(phase.ingested);
        std::fprintf(out,
                     "  %s, per datagram: the capture thread %.1f us of CPU, %.1f of them in ingest_datagram, and %.2f "
                     "wake-ups (%llu datagrams)",
                     phase.name.c_str(), capture_thread * per, phase.ingest_cpu_us,
                     static_cast<double>(phase.capture_wakeups) / static_cast<double>(phase.ingested),
                     static_cast<unsigned long long>(phase.ingested));
        std::fprintf(out, "\n");
    }
    std::fprintf(out, "  datagrams the kernel refused to send: %zu\n", bench.send_failures);
    std::fprintf(out,
                 "  goal (busy fight): at 200 datagrams/s the program <= 0.06 of a core and the HUD's web process <= "
                 "0.08; at 2000/s the\n"
                 "  program <= 0.3, the HUD's web process <= 0.5 and page p99 <= 50 ms; every probe captured, every "
                 "feed event received\n");
}

// This process's children, by pid: the X session's programs and, since this
// process adopts orphans, the web engine's processes left by the shell's.
std::vector<pid_t> children() {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream in(task.path() / "children");
        pid_t pid;
        while (in >> pid) out.push_back(pid);
    }
    return out;
}

std::string command_name(pid_t pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// Waits up to `limit` for the children that `matter` to end by themselves
// (reaping every child that ended), then ends those that remain.
void end_children(std::chrono::milliseconds limit, const std::function<bool(pid_t)>& matter) {
    const auto remaining = [&] {
        std::vector<pid_t> out;
        for (pid_t pid : children())
            if (matter(pid)) out.push_back(pid);
        return out;
    };
    const auto deadline = Steady::now() + limit;
    for (;;) {
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {}
        if (remaining().empty() || Steady::now() >= deadline) break;
        std::this_thread::sleep_for(50ms);
    }
    for (pid_t pid : remaining()) lrpm::testing::stop_process(pid);
}
void end_children() {
    end_children(3s, [](pid_t) { return true; });
}

// The last lines of a text file.
std::string tail(const std::filesystem::path& file, std::size_t lines) {
    std::ifstream in(file);
    std::vector<std::string> all;
    for (std::string line; std::getline(in, line);) all.push_back(line);
    std::string out;
    for (std::size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i) out += all[i] + "\n";
    return out;
}

void write_file(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// An app-data folder holding one installed HUD plugin and settings that
// name `lo` as the capture device.
void prepare_app_data(const std::filesystem::path& app_data, bool idle) {
    ::setenv("LUMENREACH_PM_APPDATA", app_data.c_str(), 1);
    ::setenv("APPDATA", app_data.c_str(), 1);
    write_file(app_data / "library" / (std::string(kPluginFolder) + ".zip"), "PK");
    write_file(app_data / "registry.json",
               json{{"mods", json::array({json{{"id", kPluginFolder},
                                               {"name", "Latency HUD"},
                                               {"zipFile", std::string(kPluginFolder) + ".zip"},
                                               {"installedAt", "2026-01-01T00:00:00Z"},
                                               {"installedPaths", json::array()},
                                               {"installRoot", ""}}})}}
                   .dump());
    const auto plugin = app_data / "plugins" / kPluginFolder;
    write_file(plugin / "manifest.json", R"({"id":"bench.latency","name":"Latency HUD","version":"1.0.0"})");
    std::string page = idle ? kIdleHudPage : kHudPage;
    const std::string_view generic = "'latency-probe '";
    if (const auto at = page.find(generic); at != std::string::npos)
        page.replace(at, generic.size(), "'" + probe_prefix() + "'");
    write_file(plugin / "index.html", page);
    core::Settings settings;
    settings.onboardingComplete = true;
    settings.preferredCaptureDevice = "lo";
    write_file(app_data / "settings.json", core::settings_file_text(settings));
}

// The shell's side, in a process of its own: runs the program's start-up on
// the X session, measures and prints the figures. Answers 0 with figures,
// 3 without.
int run_shell(const Options& options, const std::filesystem::path& home, std::FILE* out) {
    if (auto schema = decode::load_network_schema(); !schema) {
        std::fprintf(out, "bench_latency: no figures: the network schema did not load: %s\n", schema.error().c_str());
        return 3;
    }
    Bench bench;
    bench.options = options;
    // Both loads, and the warm-up's rounds of probes (kWarmUpRounds at most).
    const std::size_t probe_room =
        static_cast<std::size_t>(2 * options.rate * options.seconds) + kWarmUpRounds * kWarmUpProbes + 16;
    bench.notes = std::make_unique<PageNotes>(probe_room);
    bench.sent_us.assign(probe_room, 0);
    bench.captured_us = std::vector<std::atomic<int64_t>>(probe_room);
    bench.ingested_us = std::vector<std::atomic<int64_t>>(probe_room);
    prepare_app_data(home / "app-data", options.idle);

    auto services = shell::default_shell_services();
    services.startup.store_app_handle = [&bench](platform::Shell& shell) {
        bench.sink = std::make_shared<CountingSink>(shell.events());
        domain::store_app_handle(bench.sink);
    };
    auto handlers = shell::make_app_handlers(std::move(services), {"lumenreach-pm"});
    // The bridge asks for a command's rights before it reads the arguments;
    // the bench's own report command is in no permission set.
    const auto policy = handlers.invoke_policy;
    handlers.invoke_policy = [policy](const platform::PageCaller& caller, std::string_view command) -> core::Status {
        if (command == kReportCommand || !policy) return {};
        return policy(caller, command);
    };
    const auto dispatch = handlers.invoke;
    handlers.invoke = [&bench, dispatch](platform::Shell& shell, platform::InvokeRequest request) {
        if (request.command == kReportCommand) {
            if (const auto* args = std::get_if<json>(&request.args)) bench.notes->add(*args);
            request.reply->ok(nullptr);
            return;
        }
        dispatch(shell, std::move(request));
    };
    std::thread worker;
    const auto setup = handlers.setup;
    handlers.setup = [&worker, &bench, setup, out](platform::Shell& shell) -> core::Status {
        if (auto done = setup(shell); !done) return done;
        // Before the main page can start capture, which takes the sink as it is.
        stamp_capture(bench);
        worker = std::thread([&shell, &bench, out] {
            if (bench.options.idle) {
                idle_scenario(shell, bench, out);
            } else {
                scenario(shell, bench);
            }
        });
        return {};
    };

    platform::DesktopPlatform desktop = platform::make_desktop_platform();
    if (desktop.desktop) platform::set_desktop(desktop.desktop.get());
    const auto outcome = desktop.runtime->run(shell::app_config(), std::move(handlers), {"lumenreach-pm"});
    if (worker.joinable()) worker.join();
    (void)capture::stop_capture();

    if (outcome.kind != platform::RunOutcome::Kind::Exited && bench.error.empty())
        bench.error = "the shell did not run: " + outcome.error;
    if (bench.idle_reported && bench.error.empty()) return 0;
    if (!bench.error.empty() || bench.phases.empty()) {
        std::fprintf(out, "bench_latency: no figures: %s\n", bench.error.c_str());
        return 3;
    }
    print(out, bench);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = parse_options(argc, argv);
    if (!options) {
        std::fprintf(stderr,
                     "usage: bench_latency [--seconds N] [--rate DATAGRAMS_PER_SECOND] | --idle [--seconds N]\n");
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // The program's own test of whether a live capture can start.
    if (const auto npcap = capture::npcap_status(); !npcap.winpcap_compatible) {
        std::printf("bench_latency: skipped: no live capture here (it needs root or CAP_NET_RAW): %s\n",
                    npcap.message.c_str());
        return 0;
    }
    // The web engine's processes outlive the shell's process by a moment;
    // adopted here, they are waited for and ended with the rest.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);

    // The X servers' messages, the shell's log lines and the web engine's
    // warnings (on either stream) go to a file, shown only when the run
    // gives no figures; the figures go to a copy of standard output.
    const auto log =
        std::filesystem::temp_directory_path() / ("lrpm-bench-latency-" + std::to_string(::getpid()) + ".log");
    const int saved_stdout = ::dup(1), saved_stderr = ::dup(2);
    if (const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600); fd >= 0) {
        std::fflush(stdout);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::close(fd);
    }
    const auto restore_output = [saved_stdout, saved_stderr] {
        std::fflush(stdout);
        std::fflush(stderr);
        ::dup2(saved_stdout, 1);
        ::dup2(saved_stderr, 2);
    };
    const auto finish = [&](int code, const std::string& why) {
        if (!why.empty()) std::printf("%s", why.c_str());
        std::error_code ec;
        std::filesystem::remove(log, ec);
        return code;
    };

    lrpm::testing::XSession session;
    if (std::string why; !session.start(why)) {
        session.stop();
        end_children();
        restore_output();
        return finish(0, "bench_latency: skipped: no X session: " + why + "\n");
    }

    // The shell in a child process: when it ends (or hangs and is ended),
    // nothing of the toolkit is left to mind the X server going away.
    const pid_t shell_process = ::fork();
    if (shell_process == 0) {
        std::FILE* out = ::fdopen(::dup(saved_stdout), "w");
        if (out) std::setvbuf(out, nullptr, _IOLBF, 0);
        const int code = run_shell(*options, session.home(), out ? out : stdout);
        // Threads of the shell (commands, the focus watcher) are still running.
        shell::end_process(code);
    }
    std::optional<int> code;
    if (shell_process > 0) {
        const auto limit = std::chrono::seconds(90 + static_cast<int>(4 * options->seconds));
        code = lrpm::testing::wait_exit(shell_process, limit);
        if (!code) {
            ::kill(shell_process, SIGKILL);
            ::waitpid(shell_process, nullptr, 0);
        }
    }
    // The web engine's processes first: they write into the session's home
    // folder until they end, and the session removes that folder.
    end_children(5s, [](pid_t pid) { return command_name(pid).rfind("WebKit", 0) == 0; });
    session.stop();
    end_children();
    std::error_code ec;
    std::filesystem::remove_all(session.home(), ec);
    restore_output();
    if (shell_process < 0)
        return finish(0, std::string("bench_latency: no figures: fork: ") + std::strerror(errno) + "\n");
    if (!code)
        return finish(0, "bench_latency: no figures: the run did not end in time; the last lines the shell wrote:\n" +
                             tail(log, 30));
    if (*code == 3) return finish(0, "the last lines the shell wrote:\n" + tail(log, 30));
    if (*code != 0) {
        return finish(0, "bench_latency: no figures: the shell's process ended with " + std::to_string(*code) +
                             "; the last lines it wrote:\n" + tail(log, 30));
    }
    return finish(0, "");
}
