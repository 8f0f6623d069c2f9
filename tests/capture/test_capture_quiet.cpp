// A live capture on the loopback device with no traffic of its own: the
// thread must still wake on its read time-out, tick the game state and
// notice a stop, and a stopped run must leave nothing behind.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "capture/capture.hpp"
#include "capture/testing/capture.hpp"
#include "live_loopback.hpp"

namespace lrpm::capture {
namespace {

using Steady = std::chrono::steady_clock;

std::size_t descriptors_now() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

using live_loopback::threads_back_to;
using live_loopback::threads_now;
using live_loopback::wait_for;

// A sink that only counts idle ticks.
struct IdleCounter {
    std::shared_ptr<std::atomic<int>> ticks = std::make_shared<std::atomic<int>>(0);
    CaptureSink sink() const {
        CaptureSink s;
        s.ingest_datagram = [](std::span<const uint8_t>, core::DatagramDirection) {};
        s.idle_tick = [ticks = ticks] { ++*ticks; };
        s.publish_capture_state = [](bool, const std::string&) {};
        s.publish_capture_stopped = [](bool, std::string_view) {};
        s.publish_game_focus = [](bool) {};
        s.game_has_focus = [] { return false; };
        return s;
    }
};

// The threads of a process that runs no capture: the main one, and under
// ThreadSanitizer the runtime's own, which it starts with the first other
// thread (started here, so that it runs before the count is taken).
std::size_t threads_without_capture() {
#if defined(__SANITIZE_THREAD__)
    std::thread([] {}).join();
    return 2;
#else
    return 1;
#endif
}

// Any capture thread left over from an earlier test ends first, so that the
// process's thread count is this test's baseline. The sink is replaced before
// the stop reports to it: an earlier test's sink may be gone.
std::size_t settled_thread_count(const IdleCounter& idle) {
    const std::size_t idle_count = threads_without_capture();
    set_capture_sink(idle.sink());
    stop_capture();
    (void)threads_back_to(idle_count);
    return threads_now();
}

TEST(CaptureQuiet, IdleTicksAndAStopWithoutTraffic) {
    SKIP_UNLESS_LOOPBACK_CAPTURE();
    IdleCounter idle;
    const std::size_t baseline = settled_thread_count(idle);
    auto started = start_capture(std::string("lo"));
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(threads_now(), baseline + 1);

    // Each read time-out without a frame gives one tick.
    EXPECT_TRUE(wait_for([&] { return *idle.ticks >= 3; })) << "idle ticks: " << *idle.ticks;

    stop_capture();
    const auto stopped_at = Steady::now();
    EXPECT_TRUE(threads_back_to(baseline)) << "the capture thread is still running";
    const auto noticed = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - stopped_at);
    RecordProperty("stop_noticed_ms", static_cast<int>(noticed.count()));

    // A run started after the stop ticks; the stopped run's count stays where it was.
    const int ticks_at_end = *idle.ticks;
    IdleCounter next;
    set_capture_sink(next.sink());
    started = start_capture(std::string("lo"));
    ASSERT_TRUE(started) << started.error();
    EXPECT_TRUE(wait_for([&] { return *next.ticks >= 1; })) << "the next run never ticked";
    stop_capture();
    EXPECT_TRUE(threads_back_to(baseline));
    EXPECT_EQ(*idle.ticks, ticks_at_end) << "a stopped run went on ticking";
}

TEST(CaptureQuiet, StartStopCyclesLeaveNoThreadOrDescriptor) {
    SKIP_UNLESS_LOOPBACK_CAPTURE();
    const std::size_t threads_before = settled_thread_count(IdleCounter{});
    const std::size_t descriptors_before = descriptors_now();
    for (int cycle = 0; cycle < 5; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        IdleCounter idle;
        set_capture_sink(idle.sink());
        auto started = start_capture(std::string("lo"));
        ASSERT_TRUE(started) << started.error();
        // A tick shows the capture is open and reading.
        ASSERT_TRUE(wait_for([&] { return *idle.ticks >= 1; }));
        stop_capture();
        ASSERT_TRUE(threads_back_to(threads_before));
    }
    EXPECT_EQ(threads_now(), threads_before);
    EXPECT_EQ(descriptors_now(), descriptors_before);
}

}  // namespace
}  // namespace lrpm::capture
