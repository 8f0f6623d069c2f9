#pragma once
// A UDP socket pair on the loopback device, for live captures that send
// their own traffic. The receiving end is never read: it only keeps the port
// open, so that no ICMP error answers what is sent.
#include <cstdint>
#include <span>
#include <string_view>

namespace lrpm::testing {

class LoopbackPair {
public:
    LoopbackPair();
    ~LoopbackPair();
    LoopbackPair(const LoopbackPair&) = delete;
    LoopbackPair& operator=(const LoopbackPair&) = delete;

    bool ok() const { return ok_; }
    // False when the kernel refused the datagram.
    bool send(std::span<const uint8_t> datagram) const;
    bool send(std::string_view text) const;

private:
    int rx_ = -1, tx_ = -1;
    bool ok_ = false;
};

}  // namespace lrpm::testing
