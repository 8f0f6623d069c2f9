#include <pcap/pcap.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

#include "capture/adapters.hpp"
#include "capture/capture.hpp"
#include "capture/extract.hpp"
#include "capture/testing/capture_ring.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/thread_name.hpp"

namespace lrpm::capture {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds read_timeout{250};

// How the kernel hands frames over. In libpcap's immediate mode every frame
// wakes the thread, in a ring slot sized for the largest frame. Each wake-up
// costs far more than the system call: the datagram after it runs through
// caches (and, in a virtual machine, page mappings) that the sleep let go
// cold, and a ring of thousands of fixed slots spreads the frames over as
// many pages. Live, a datagram then cost several times what it costs in a
// replay, which reads the same datagrams back to back. So frames are packed
// one after another into blocks that the kernel hands over when one fills or
// this long after its first frame: the thread wakes once for all the frames
// of that time, and a frame waits at most this long. At a few hundred
// datagrams a second, 4 ms still woke the thread for nearly every datagram;
// 16 ms takes three or more at once, and a frame still reaches the
// pipeline within about one display frame of its arrival.
constexpr milliseconds block_timeout{16};

// The ring: libpcap's default (2 MiB, with room in each slot for a 256 KiB
// frame) held 16 datagrams on the loopback device, where every datagram
// passes twice, and a burst that came while the pipeline worked on a
// datagram overflowed it. The game's datagrams fit a 1,500-byte IP packet
// (LiteNetLib sends at most 1,432 bytes of payload); 2,048 bytes leave room
// for IPv6 extension headers and any link layer. 32 MiB of packed frames
// hold some 10,000 full-size datagrams on the loopback device, and many
// more of the usual small ones.
constexpr int capture_snaplen = 2048;
constexpr int capture_buffer_bytes = 32 * 1024 * 1024;
std::atomic<int> buffer_bytes_for_testing{0};
// A lasting overload would otherwise log a line with every status text.
constexpr std::chrono::seconds drop_log_interval{10};

struct PcapCloser {
    void operator()(pcap_t* handle) const { pcap_close(handle); }
};
using PcapHandle = std::unique_ptr<pcap_t, PcapCloser>;

core::Result<PcapHandle> open_capture(const std::string& device_name) {
    std::string last_error;
    for (int promisc = 0; promisc <= 1; ++promisc) {
        char errbuf[PCAP_ERRBUF_SIZE] = {0};
        PcapHandle handle(pcap_create(device_name.c_str(), errbuf));
        if (!handle) {
            last_error = std::string("libpcap error: ") + errbuf;
            continue;
        }
        pcap_set_promisc(handle.get(), promisc);
        // The read time-out of the loop (idle ticks, noticing a stop) is the
        // thread's own wait on the descriptor; libpcap's is the block's.
        pcap_set_timeout(handle.get(), static_cast<int>(block_timeout.count()));
        pcap_set_immediate_mode(handle.get(), 0);
        pcap_set_snaplen(handle.get(), capture_snaplen);
        const int for_testing = buffer_bytes_for_testing.load();
        pcap_set_buffer_size(handle.get(), for_testing > 0 ? for_testing : capture_buffer_bytes);
        const int activated = pcap_activate(handle.get());
        if (activated != 0) {
            last_error = std::string("libpcap error: ") + pcap_geterr(handle.get());
            if (activated == PCAP_ERROR_PERM_DENIED) last_error += ". " + missing_capture_right_text();
            continue;
        }
        // Without a kernel filter capture still works: extraction drops what is not UDP.
        bpf_program program{};
        if (pcap_compile(handle.get(), &program, "udp", 1, 0) == 0) {
            pcap_setfilter(handle.get(), &program);
            pcap_freecode(&program);
        }
        return handle;
    }
    return core::fail(last_error);
}

// libpcap's own read time-out does not end a read on every platform (Linux
// with TPACKET_V3 waits for the first frame), so the handle is made
// non-blocking and the thread waits on its descriptor itself. -1 when the
// handle offers no descriptor to wait on: reads then block as libpcap does.
int make_pollable(pcap_t* pcap) {
    char errbuf[PCAP_ERRBUF_SIZE] = {0};
    const int fd = pcap_get_selectable_fd(pcap);
    if (fd < 0 || pcap_setnonblock(pcap, 1, errbuf) != 0) return -1;
    return fd;
}

// Waits up to `wait` for the descriptor to become readable (a signal ends the
// wait early, as a frame would). An error text when the wait itself fails.
std::optional<std::string> wait_readable(int fd, milliseconds wait, pcap_t* pcap) {
    // Some devices must be read at least this often even without a wake-up.
    if (const timeval* required = pcap_get_required_select_timeout(pcap)) {
        wait = std::min(wait, milliseconds(required->tv_sec * 1000 + required->tv_usec / 1000));
    }
    pollfd entry{fd, POLLIN, 0};
    if (poll(&entry, 1, static_cast<int>(std::max<milliseconds::rep>(wait.count(), 0))) < 0 && errno != EINTR) {
        return std::string("poll: ") + std::strerror(errno);
    }
    return std::nullopt;
}

// Frames the kernel dropped because the capture's ring was full, as
// libpcap's statistics count them since the capture was opened.
class DropCount {
public:
    explicit DropCount(pcap_t* pcap) : pcap_(pcap) {}

    // Reads the statistics again; the total so far.
    uint64_t update() {
        pcap_stat stats{};
        if (pcap_stats(pcap_, &stats) == 0) {
            // libpcap's counter is 32 bits wide and wraps.
            total_ += static_cast<uint32_t>(stats.ps_drop - last_);
            last_ = stats.ps_drop;
        }
        return total_;
    }
    uint64_t total() const { return total_; }

private:
    pcap_t* pcap_;
    u_int last_ = 0;
    uint64_t total_ = 0;
};

// Drops go to the log as they grow, at most every drop_log_interval, and
// whatever is left unlogged when the run ends.
class DropLog {
public:
    DropLog(DropCount& drops, std::string label) : drops_(drops), label_(std::move(label)) {}
    ~DropLog() {
        drops_.update();
        write();
    }
    DropLog(const DropLog&) = delete;
    DropLog& operator=(const DropLog&) = delete;

    void note(core::MonoTime now) {
        if (drops_.total() == logged_ || (last_line_ && now - *last_line_ < drop_log_interval)) return;
        last_line_ = now;
        write();
    }

private:
    void write() {
        const uint64_t total = drops_.total();
        if (total == logged_) return;
        core::log_warn("Capture on " + label_ + " dropped " + std::to_string(total - logged_) +
                       " frames: the capture buffer was full (" + std::to_string(total) + " since capture started)");
        logged_ = total;
    }

    DropCount& drops_;
    std::string label_;
    uint64_t logged_ = 0;
    std::optional<core::MonoTime> last_line_;
};

class CaptureRun {
public:
    CaptureRun(std::shared_ptr<CaptureState> state, uint64_t generation, CaptureSink sink)
        : state_(std::move(state)), generation_(generation), sink_(std::move(sink)) {}

    bool current() const { return state_->running.load() && state_->generation.load() == generation_; }

    void message(std::string text) {
        if (current()) set_capture_message(*state_, std::move(text));
    }

    void fail(const std::string& error) {
        // A run that was stopped or replaced meanwhile ends silently.
        if (state_->generation.load() != generation_) return;
        core::log_error("Capture failed: " + error);
        set_capture_message(*state_, "Capture error: " + error);
        state_->running.exchange(false);
        if (sink_.publish_capture_state) sink_.publish_capture_state(false, "Capture failed: " + error);
    }

    void run(const std::string& requested) {
        auto devices = list_pcap_devices();
        if (!devices) return fail(devices.error());
        auto chosen = choose_capture_device(*devices, requested, default_route_interface_address);
        if (!chosen) return fail(chosen.error());
        const PcapDevice device = *chosen;
        const std::string label = device_label(device);
        if (current()) {
            auto stored = state_->device.lock();
            if (!stored.poisoned()) *stored = label;
        }
        message("Capturing on " + label + " (passive UDP).");

        auto handle = open_capture(device.name);
        if (!handle) return fail(handle.error());
        pcap_t* pcap = handle->get();
        const int link_type = pcap_datalink(pcap);
        const LocalAddresses local(device.addresses.begin(), device.addresses.end());

        const auto& clock = core::clock();
        auto last_focus_poll = clock.monotonic_now() - std::chrono::seconds(1);
        auto last_status = last_focus_poll;
        // The count the last reported text gave: once traffic stops, the
        // next idle tick reports the final count.
        uint64_t reported = 0;
        const int fd = make_pollable(pcap);
        DropCount drops(pcap);
        DropLog drop_log(drops, label);
        uint64_t shown_drops = 0;
        // Returns false when the run is no longer current.
        const auto refresh_status = [&](uint64_t datagrams, core::MonoTime now) {
            last_status = now;
            shown_drops = drops.update();
            drop_log.note(now);
            if (!current()) return false;
            reported = datagrams;
            state_->dropped.store(shown_drops);
            set_counting_message(*state_, label, datagrams);
            if (sink_.publish_capture_state)
                sink_.publish_capture_state(true, counting_message(label, datagrams, shown_drops));
            return true;
        };
        // Start of the current stretch without a frame; an idle tick ends it
        // once a whole read time-out has passed. Waits on the descriptor are
        // real waits, so they are measured on the real clock.
        using Steady = std::chrono::steady_clock;
        auto quiet_since = Steady::now();

        for (;;) {
            if (!current()) return;  // stopped: stop_capture already set the message and reported

            const auto now = clock.monotonic_now();
            if (now - last_focus_poll >= milliseconds(400)) {
                last_focus_poll = now;
                const bool focused = sink_.game_has_focus ? sink_.game_has_focus() : false;
                if (state_->game_focused.exchange(focused) != focused && sink_.publish_game_focus) {
                    sink_.publish_game_focus(focused);
                }
            }

            pcap_pkthdr* header = nullptr;
            const u_char* data = nullptr;
            const int result = pcap_next_ex(pcap, &header, &data);
            if (result == 0) {
                if (fd >= 0) {
                    const auto waited = std::chrono::duration_cast<milliseconds>(Steady::now() - quiet_since);
                    if (auto error = wait_readable(fd, read_timeout - waited, pcap)) return fail(*error);
                }
                // Readable, or libpcap's own wait ended with its block: read again.
                if (Steady::now() - quiet_since < read_timeout) continue;
                quiet_since = Steady::now();
                if (!current()) return;
                // The final count once traffic stops, and drops found after the
                // last datagram, are shown without waiting for the next one.
                const uint64_t datagrams = state_->udp_packets.load();
                if (const auto at = clock.monotonic_now(); datagrams > 0 && at - last_status >= milliseconds(500) &&
                                                           (datagrams != reported || drops.update() != shown_drops)) {
                    if (!refresh_status(datagrams, at)) return;
                }
                if (sink_.idle_tick) sink_.idle_tick();
                continue;
            }
            if (result == -1) return fail(std::string("libpcap error: ") + pcap_geterr(pcap));
            if (result == -2) return fail("no more packets to read from the file");
            if (result != 1 || !header || !data) continue;
            quiet_since = Steady::now();

            const std::span<const uint8_t> frame(data, header->caplen);
            const auto datagram = extract_from_frame(link_type, frame);
            if (!datagram) continue;
            if (!current()) return;

            const uint64_t n = state_->udp_packets.fetch_add(1) + 1;
            if (sink_.ingest_datagram) sink_.ingest_datagram(datagram->payload, direction_of(*datagram, local));

            const auto after = clock.monotonic_now();
            if (n == 1 || after - last_status >= milliseconds(500)) {
                if (!refresh_status(n, after)) return;
            }
        }
    }

private:
    std::shared_ptr<CaptureState> state_;
    uint64_t generation_;
    CaptureSink sink_;
};

}  // namespace

void set_capture_buffer_bytes_for_testing(int bytes) { buffer_bytes_for_testing.store(bytes); }

void capture_thread_main(std::shared_ptr<CaptureState> state, const std::string& requested_device, uint64_t generation,
                         CaptureSink sink) {
    core::name_this_thread("capture");
    CaptureRun(std::move(state), generation, std::move(sink)).run(requested_device);
}

}  // namespace lrpm::capture
