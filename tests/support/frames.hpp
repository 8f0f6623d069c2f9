#pragma once
// Builds link-layer frames around UDP datagrams, as a capture would see them.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace lrpm::testing {

using Bytes = std::vector<uint8_t>;
using Ipv4 = std::array<uint8_t, 4>;
using Ipv6 = std::array<uint8_t, 16>;

struct UdpOptions {
    uint16_t source_port = 40000;
    uint16_t destination_port = 7777;
    // When set, written into the UDP length field instead of the true length.
    std::optional<uint16_t> length_field;
};

Bytes udp_segment(std::span<const uint8_t> payload, const UdpOptions& options = {});
Bytes ipv4_udp(Ipv4 source, Ipv4 destination, std::span<const uint8_t> payload, const UdpOptions& options = {});

// IPv6 with the given extension headers (next-header values 0, 43, 44, 51, 60),
// each built with a minimal valid length.
Bytes ipv6_udp(Ipv6 source, Ipv6 destination, std::span<const uint8_t> payload,
               std::span<const uint8_t> extension_headers = {}, const UdpOptions& options = {});

// Ethernet II with optional VLAN tags (their TPIDs, outermost first).
Bytes ethernet(uint16_t ether_type, std::span<const uint8_t> ip_packet, std::span<const uint16_t> vlan_tpids = {});
Bytes linux_sll(uint16_t protocol, std::span<const uint8_t> ip_packet);
Bytes linux_sll2(uint16_t protocol, std::span<const uint8_t> ip_packet);
Bytes bsd_loopback(std::span<const uint8_t> ip_packet);

// A pcap savefile (microsecond timestamps).
struct PcapRecord {
    uint64_t timestamp_us = 0;
    Bytes frame;
};
Bytes pcap_savefile(int link_type, std::span<const PcapRecord> records);
bool write_pcap_file(const char* path, int link_type, std::span<const PcapRecord> records);

}  // namespace lrpm::testing
