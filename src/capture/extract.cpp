/*
 * Finds the UDP payload in a captured frame and tells which way it travelled. A frame goes first
 * through the link-layer step, which yields the offset of the IP header, then through the IPv4 or
 * IPv6 parse, and both versions end in the same UDP step. Lengths are checked before bytes are
 * read, and headers that do not fit give an empty result. The payload is a view into the caller's
 * frame, so it must be used before that buffer is reused.
 */
#include "capture/extract.hpp"

#include <algorithm>
#include <cstring>
#include <functional>

namespace lrpm::capture {
namespace {

// Checks no bounds: the caller must have made sure that at + 1 lies inside the span.
uint16_t be16(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>((b[at] << 8) | b[at + 1]); }

// The mask ignores bit 0x20, the only one in which the version nibbles 4 and 6 differ: 0x45 and
// 0x60 both give 0x40.
bool looks_like_ip(uint8_t first) { return (first & 0xD0) == 0x40; }

bool is_ip_ethertype(uint16_t type) { return type == 0x0800 || type == 0x86DD; }

bool is_ipv6_extension(uint8_t next) { return next == 0 || next == 43 || next == 44 || next == 51 || next == 60; }

std::optional<ExtractedDatagram> udp_at(std::span<const uint8_t> packet, size_t h, const IpAddress& src,
                                        const IpAddress& dst) {
    if (h + 8 > packet.size()) return std::nullopt;
    const size_t udp_length = be16(packet, h + 4);
    size_t end = h + udp_length;
    // The UDP length cuts off link-layer padding: with h = 20 and a length of 12, end is 32 and
    // the payload is 4 bytes. A length under 8, or one reaching past the captured bytes, is not
    // used, and the payload then runs to the end of the packet.
    if (udp_length < 8 || end > packet.size()) end = packet.size();
    return ExtractedDatagram{packet.subspan(h + 8, end - (h + 8)), src, dst, be16(packet, h), be16(packet, h + 2)};
}

}  // namespace

IpAddress IpAddress::v4(const uint8_t* b) {
    IpAddress a;
    a.family = 4;
    std::memcpy(a.bytes.data(), b, 4);
    return a;
}

IpAddress IpAddress::v6(const uint8_t* b) {
    IpAddress a;
    a.family = 6;
    std::memcpy(a.bytes.data(), b, 16);
    return a;
}

bool IpAddress::operator==(const IpAddress& other) const {
    return family == other.family && std::equal(view().begin(), view().end(), other.view().begin());
}

std::string IpAddress::to_string() const {
    std::string out;
    if (family == 4) {
        for (int i = 0; i < 4; ++i) {
            if (i) out += '.';
            out += std::to_string(bytes[i]);
        }
        return out;
    }
    static const char* hex = "0123456789abcdef";
    for (int i = 0; i < 8; ++i) {
        if (i) out += ':';
        const unsigned group = (bytes[2 * i] << 8) | bytes[2 * i + 1];
        bool leading = true;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned nibble = (group >> shift) & 0xF;
            // Leading zeros are skipped, but never the last digit (shift 0): 0x0db8 gives db8 and
            // a zero group gives 0. Runs of zero groups are not shortened to a double colon.
            if (nibble == 0 && leading && shift) continue;
            leading = false;
            out += hex[nibble];
        }
    }
    return out;
}

size_t IpAddressHash::operator()(const IpAddress& a) const {
    size_t h = a.family;
    for (uint8_t b : a.view()) h = h * 131 + b;
    return h;
}

std::optional<size_t> find_ip_header(int link_type, std::span<const uint8_t> frame) {
    switch (link_type) {
        case kLinkNull:
        case kLinkLoop:
            // The four bytes before the IP header are not read; the version nibble right after
            // them decides.
            if (frame.size() >= 5 && looks_like_ip(frame[4])) return 4;
            return std::nullopt;
        case kLinkRaw12:
        case kLinkRaw14:
        case kLinkRaw:
            if (!frame.empty() && looks_like_ip(frame[0])) return 0;
            return std::nullopt;
        case kLinkLinuxSll:
            if (frame.size() >= 16 && is_ip_ethertype(be16(frame, 14))) return 16;
            return std::nullopt;
        case kLinkLinuxSll2:
            // SLL2: protocol type first, then a 20-byte header in all.
            if (frame.size() >= 20 && is_ip_ethertype(be16(frame, 0))) return 20;
            return std::nullopt;
        default: {
            if (frame.size() < 14) return std::nullopt;
            size_t type_at = 12;
            uint16_t type = be16(frame, type_at);
            // VLAN tags: skip each one while the tag and the type after it fit.
            while ((type == 0x8100 || type == 0x88A8 || type == 0x9100) && type_at + 6 <= frame.size()) {
                // One tag moves the type from offset 12 to 16, so the IP header starts at 18.
                type_at += 4;
                type = be16(frame, type_at);
            }
            if (is_ip_ethertype(type)) return type_at + 2;
            return std::nullopt;
        }
    }
}

std::optional<ExtractedDatagram> extract_udp_datagram(std::span<const uint8_t> packet) {
    if (packet.empty()) return std::nullopt;
    const uint8_t version = packet[0] >> 4;
    if (version == 4) {
        if (packet.size() < 20) return std::nullopt;
        const size_t header_length = static_cast<size_t>(packet[0] & 0x0F) * 4;
        if (header_length < 20 || header_length + 8 > packet.size()) return std::nullopt;
        if (packet[9] != 17) return std::nullopt;
        return udp_at(packet, header_length, IpAddress::v4(packet.data() + 12), IpAddress::v4(packet.data() + 16));
    }
    if (version == 6) {
        if (packet.size() < 40) return std::nullopt;
        uint8_t next = packet[6];
        size_t offset = 40;
        int walked = 0;
        while (is_ipv6_extension(next)) {
            // Gives up at an eighth extension header, which bounds the walk.
            if (walked == 7) return std::nullopt;
            if (offset + 2 > packet.size()) return std::nullopt;
            size_t length;
            if (next == 44) {
                length = 8;
            } else if (next == 51) {
                // Counted in 4-byte units less two, unlike the 8-byte units less one below: a
                // length byte of 4 means 24 bytes here and 40 there.
                length = (static_cast<size_t>(packet[offset + 1]) + 2) * 4;
            } else {
                length = (static_cast<size_t>(packet[offset + 1]) + 1) * 8;
            }
            next = packet[offset];
            offset += length;
            if (offset > packet.size()) return std::nullopt;
            ++walked;
        }
        if (next != 17) return std::nullopt;
        return udp_at(packet, offset, IpAddress::v6(packet.data() + 8), IpAddress::v6(packet.data() + 24));
    }
    return std::nullopt;
}

std::optional<ExtractedDatagram> extract_from_frame(int link_type, std::span<const uint8_t> frame) {
    if (auto ip = find_ip_header(link_type, frame)) {
        if (auto datagram = extract_udp_datagram(frame.subspan(*ip))) return datagram;
    }
    return extract_udp_datagram(frame);
}

core::DatagramDirection direction_of(const ExtractedDatagram& datagram, const LocalAddresses& local) {
    // Ports play no part, and an empty address set always gives Udp.
    if (local.count(datagram.source)) return core::DatagramDirection::Outbound;
    if (local.count(datagram.destination)) return core::DatagramDirection::Inbound;
    return core::DatagramDirection::Udp;
}

}  // namespace lrpm::capture
