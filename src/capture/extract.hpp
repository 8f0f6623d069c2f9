#pragma once
// Link-layer stripping and UDP extraction. Views only: nothing here copies
// the frame, and nothing reads past the captured length.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>

#include "core/datagram_direction.hpp"

namespace lrpm::capture {

// An IPv4 or IPv6 address as raw bytes (4 or 16 of them used).
struct IpAddress {
    uint8_t family = 4;  // 4 or 6
    std::array<uint8_t, 16> bytes{};

    static IpAddress v4(const uint8_t* b);
    static IpAddress v6(const uint8_t* b);
    std::span<const uint8_t> view() const { return {bytes.data(), family == 4 ? 4u : 16u}; }
    bool operator==(const IpAddress& other) const;
    // Dotted decimal without leading zeros for IPv4; RFC 5952-ish text for IPv6.
    std::string to_string() const;
};

struct IpAddressHash {
    size_t operator()(const IpAddress& a) const;
};

struct ExtractedDatagram {
    std::span<const uint8_t> payload;
    IpAddress source;
    IpAddress destination;
    uint16_t source_port = 0;
    uint16_t destination_port = 0;
};

// The addresses of the adapter a capture reads.
using LocalAddresses = std::unordered_set<IpAddress, IpAddressHash>;

// Outbound when the source is local (also between two local addresses),
// else inbound when the destination is, else neither.
core::DatagramDirection direction_of(const ExtractedDatagram& datagram, const LocalAddresses& local);

// Link types we read (libpcap DLT values).
inline constexpr int kLinkNull = 0;
inline constexpr int kLinkEthernet = 1;
inline constexpr int kLinkRaw12 = 12;
inline constexpr int kLinkRaw14 = 14;
inline constexpr int kLinkRaw = 101;
inline constexpr int kLinkLoop = 108;
inline constexpr int kLinkLinuxSll = 113;
inline constexpr int kLinkLinuxSll2 = 276;

// Offset of the IP header inside a frame of the given link type, or nothing.
std::optional<size_t> find_ip_header(int link_type, std::span<const uint8_t> frame);

// The UDP payload of an IPv4 or IPv6 packet starting at the first byte.
std::optional<ExtractedDatagram> extract_udp_datagram(std::span<const uint8_t> packet);

// Whole frame: link layer by type, then UDP; when that yields nothing, the
// whole frame is tried as an IP packet once more.
std::optional<ExtractedDatagram> extract_from_frame(int link_type, std::span<const uint8_t> frame);

}  // namespace lrpm::capture
