#pragma once
// Which way a captured datagram went, as seen from the capture adapter.
#include <cstdint>

namespace lrpm::core {

enum class DatagramDirection : uint8_t {
    Udp = 0,       // neither address is the adapter's
    Inbound = 1,   // the destination address is the adapter's
    Outbound = 2,  // the source address is the adapter's
};

}  // namespace lrpm::core
