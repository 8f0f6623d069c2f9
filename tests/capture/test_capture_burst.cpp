// Live captures on the loopback device that send bursts of their own
// datagrams while the pipeline is busy with one: every datagram of a burst
// the ring can hold must reach the pipeline, and what the kernel drops from a
// ring too small for the burst must show in the status text and the log.
// Other programs may send UDP on `lo` meanwhile: only this test's own
// datagrams (a marker of this process and run) are counted.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "capture/capture.hpp"
#include "capture/testing/capture_ring.hpp"
#include "core/log.hpp"
#include "live_loopback.hpp"
#include "loopback_pair.hpp"

namespace lrpm::capture {
namespace test_capture_burst {

using namespace std::chrono_literals;
using live_loopback::wait_for;

using testing::LoopbackPair;

// This run's datagrams and what the capture thread made of them. A probe
// shows the capture is reading; the first datagram of the burst holds the
// pipeline until the whole burst has been sent, as a slow datagram would.
class OwnTraffic {
public:
    explicit OwnTraffic(std::size_t burst) : seen_(burst, 0) {
        std::random_device random;
        marker_ = "lrpm-burst-" + std::to_string(::getpid()) + "-" + std::to_string(random()) + "-";
    }

    std::string probe() const { return marker_ + "probe"; }
    std::string datagram(std::size_t seq) const { return marker_ + std::to_string(seq); }

    CaptureSink sink() {
        CaptureSink s;
        s.ingest_datagram = [this](std::span<const uint8_t> payload, core::DatagramDirection) { take(payload); };
        s.idle_tick = [] {};
        s.publish_capture_state = [this](bool capturing, std::string status) {
            std::lock_guard lock(mutex_);
            if (capturing) reports_.push_back(std::move(status));
        };
        s.publish_capture_stopped = [](bool, std::string_view) {};
        s.publish_game_focus = [](bool) {};
        s.game_has_focus = [] { return false; };
        return s;
    }

    bool probe_seen() {
        std::lock_guard lock(mutex_);
        return probes_ > 0;
    }
    void burst_sent() {
        std::lock_guard lock(mutex_);
        sent_ = true;
        changed_.notify_all();
    }
    // Burst datagrams that reached the pipeline, and how many came more than once.
    std::pair<std::size_t, std::size_t> counted() {
        std::lock_guard lock(mutex_);
        std::size_t distinct = 0, repeated = 0;
        for (int n : seen_) {
            distinct += n > 0;
            repeated += n > 1;
        }
        return {distinct, repeated};
    }
    std::vector<std::string> reports() {
        std::lock_guard lock(mutex_);
        return reports_;
    }

private:
    void take(std::span<const uint8_t> payload) {
        const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
        if (!text.starts_with(marker_)) return;
        const std::string_view rest = text.substr(marker_.size());
        std::unique_lock lock(mutex_);
        if (rest == "probe") {
            ++probes_;
            return;
        }
        const std::size_t seq = std::stoul(std::string(rest));
        if (seq >= seen_.size()) return;
        if (!held_) {
            held_ = true;
            changed_.wait_for(lock, live_loopback::kPatience, [&] { return sent_; });
        }
        ++seen_[seq];
    }

    std::string marker_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t probes_ = 0;
    bool held_ = false, sent_ = false;
    std::vector<int> seen_;
    std::vector<std::string> reports_;
};

// Starts capture on `lo` into `traffic` and probes until the capture reads.
::testing::AssertionResult start_reading(OwnTraffic& traffic, const LoopbackPair& loopback) {
    set_capture_sink(traffic.sink());
    if (auto started = start_capture(std::string("lo")); !started) {
        return ::testing::AssertionFailure() << "capture did not start: " << started.error();
    }
    const auto deadline = std::chrono::steady_clock::now() + live_loopback::kPatience;
    while (!traffic.probe_seen() && std::chrono::steady_clock::now() < deadline) {
        loopback.send(traffic.probe());
        wait_for([&] { return traffic.probe_seen(); }, 50ms);
    }
    if (!traffic.probe_seen()) return ::testing::AssertionFailure() << "no probe reached the pipeline";
    return ::testing::AssertionSuccess();
}

std::size_t send_burst(OwnTraffic& traffic, const LoopbackPair& loopback, std::size_t count) {
    std::size_t refused = 0;
    for (std::size_t seq = 0; seq < count; ++seq) refused += !loopback.send(traffic.datagram(seq));
    traffic.burst_sent();
    return refused;
}

// The sink the capture thread holds is the test's: the thread ends first.
void stop_and_settle(std::size_t threads_before) {
    stop_capture();
    EXPECT_TRUE(live_loopback::threads_back_to(threads_before)) << "the capture thread is still running";
}

TEST(CaptureBurst, EveryDatagramOfABurstReachesThePipeline) {
    SKIP_UNLESS_LOOPBACK_CAPTURE();
    const std::size_t threads_before = live_loopback::threads_now();
    constexpr std::size_t burst = 2000;
    OwnTraffic traffic(burst);
    LoopbackPair loopback;
    ASSERT_TRUE(loopback.ok());
    ASSERT_TRUE(start_reading(traffic, loopback));

    ASSERT_EQ(send_burst(traffic, loopback, burst), 0u) << "the kernel refused to send some datagrams";
    wait_for([&] { return traffic.counted().first == burst; });
    const auto [distinct, repeated] = traffic.counted();
    EXPECT_EQ(distinct, burst) << (burst - distinct) << " datagrams of the burst never reached the pipeline";
    EXPECT_EQ(repeated, 0u);
    stop_and_settle(threads_before);
}

TEST(CaptureBurst, DropsOfAFullRingShowInTheStatusAndTheLog) {
    SKIP_UNLESS_LOOPBACK_CAPTURE();
    const std::size_t threads_before = live_loopback::threads_now();
    const auto logs = std::filesystem::temp_directory_path() / ("lrpm-capture-drops-" + std::to_string(::getpid()));
    std::filesystem::remove_all(logs);
    core::open_log_file(logs);
    // A ring of a few hundred datagrams: the burst overflows it while the pipeline holds one.
    set_capture_buffer_bytes_for_testing(128 * 1024);
    constexpr std::size_t burst = 2000;
    OwnTraffic traffic(burst);
    LoopbackPair loopback;
    ASSERT_TRUE(loopback.ok());
    const bool reading = start_reading(traffic, loopback);
    set_capture_buffer_bytes_for_testing(0);
    ASSERT_TRUE(reading);

    send_burst(traffic, loopback, burst);
    const auto shows_drops = [](const std::string& text) {
        return text.rfind("Capturing on ", 0) == 0 && text.find(" UDP \u00B7 ") != std::string::npos &&
               text.ends_with(" dropped");
    };
    EXPECT_TRUE(wait_for([&] { return shows_drops(get_capture_status()["message"].get<std::string>()); }))
        << get_capture_status().dump();
    const auto reports = traffic.reports();
    EXPECT_TRUE(std::any_of(reports.begin(), reports.end(), shows_drops)) << "no capture report told of the drops";
    EXPECT_LT(traffic.counted().first, burst);
    stop_and_settle(threads_before);

    core::close_log_file();
    std::ifstream in(logs / "manager.log");
    std::stringstream log;
    log << in.rdbuf();
    const std::string text = log.str();
    const auto line = text.find("[WARN] Capture on ");
    EXPECT_TRUE(line != std::string::npos && text.find(" dropped ", line) != std::string::npos) << text;
    std::filesystem::remove_all(logs);
}

}  // namespace test_capture_burst
}  // namespace lrpm::capture
