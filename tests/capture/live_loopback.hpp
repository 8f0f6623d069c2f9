#pragma once
// What the live captures on the loopback device share: whether this process
// may capture there, a turn of their own on it, a bounded wait and the
// process's thread count (a stopped capture's thread ends on its own time).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace lrpm::capture::live_loopback {

// Empty when this process may capture on `lo`, else why not.
inline std::string loopback_capture_refusal() {
    char errbuf[PCAP_ERRBUF_SIZE] = {0};
    pcap_t* handle = pcap_create("lo", errbuf);
    if (!handle) return errbuf;
    const int status = pcap_activate(handle);
    std::string reason = status == 0 ? "" : pcap_geterr(handle);
    pcap_close(handle);
    return reason;
}

// One live loopback test at a time, across the test processes: one test's
// traffic would end another's quiet spell (which its idle ticks need) or pass
// for its own. ctest runs them one at a time already (their resource lock);
// this turn keeps apart the runs that ctest does not schedule (two trees, a
// test run by hand). Held for the life of the object. A test whose turn never
// came fails rather than run beside another's traffic.
class LoopbackTurn {
public:
    LoopbackTurn() : fd_(::open("/tmp/lrpm-live-loopback.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {
        if (fd_ < 0) return;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(4);
        while (!(held_ = ::flock(fd_, LOCK_EX | LOCK_NB) == 0) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~LoopbackTurn() {
        if (fd_ >= 0) ::close(fd_);
    }
    LoopbackTurn(const LoopbackTurn&) = delete;
    LoopbackTurn& operator=(const LoopbackTurn&) = delete;

    bool held() const { return held_; }

private:
    int fd_;
    bool held_ = false;
};

// How long a live test waits for what proves its outcome: long, since a
// loaded machine takes its time; only a fault waits this long.
inline constexpr std::chrono::seconds kPatience{60};

inline bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds bound = kPatience) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

inline std::size_t threads_now() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// Waits until the process runs `count` threads again: a stopped capture's
// thread sees the stop at its next read time-out and ends.
inline bool threads_back_to(std::size_t count) {
    return wait_for([count] { return threads_now() == count; });
}

}  // namespace lrpm::capture::live_loopback

// Skips the test without the right; else takes the test's turn on lo.
#define SKIP_UNLESS_LOOPBACK_CAPTURE()                                                                            \
    if (const std::string refusal = ::lrpm::capture::live_loopback::loopback_capture_refusal(); !refusal.empty()) \
        GTEST_SKIP() << "live capture on lo needs root or CAP_NET_RAW (" << refusal << ")";                       \
    TAKE_LOOPBACK_TURN()

// Takes the test's turn on lo, or fails it.
#define TAKE_LOOPBACK_TURN()                                               \
    const ::lrpm::capture::live_loopback::LoopbackTurn lrpm_loopback_turn; \
    ASSERT_TRUE(lrpm_loopback_turn.held()) << "another test held the loopback device for four minutes"
