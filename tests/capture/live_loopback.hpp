#pragma once
// What the live captures on the loopback device share: whether this process
// may capture there, and a bounded wait.
#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <chrono>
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

inline bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace lrpm::capture::live_loopback

#define SKIP_UNLESS_LOOPBACK_CAPTURE()                                                                            \
    if (const std::string refusal = ::lrpm::capture::live_loopback::loopback_capture_refusal(); !refusal.empty()) \
    GTEST_SKIP() << "live capture on lo needs root or CAP_NET_RAW (" << refusal << ")"
