/*
 * Opens two UDP sockets and connects the sender to a port the kernel picks for the receiver, so
 * parallel runs don't compete for a fixed port. Any failed step leaves ok() false.
 */
#include "loopback_pair.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace lrpm::testing {

LoopbackPair::LoopbackPair() {
    rx_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    tx_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The order matters: bind with port 0 assigns a port, getsockname reads it back into address,
    // and connect then uses it.
    ok_ = rx_ >= 0 && tx_ >= 0 && ::bind(rx_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
          ::getsockname(rx_, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
          ::connect(tx_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

LoopbackPair::~LoopbackPair() {
    if (rx_ >= 0) ::close(rx_);
    if (tx_ >= 0) ::close(tx_);
}

bool LoopbackPair::send(std::span<const uint8_t> datagram) const {
    return ::send(tx_, datagram.data(), datagram.size(), 0) == static_cast<ssize_t>(datagram.size());
}

bool LoopbackPair::send(std::string_view text) const {
    return ::send(tx_, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
}

}  // namespace lrpm::testing
