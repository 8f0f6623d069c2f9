/*
 * Builds capture frames from the inside out as byte vectors: a UDP segment, an IPv4 or IPv6 packet
 * around it, a link-layer header, and last a pcap savefile holding the finished frames. The
 * builders keep no state, so the result of one is simply passed to the next. Network headers are
 * written high byte first, the savefile's own headers low byte first. The Ethernet and SLL
 * builders write the protocol number they are given without comparing it with the packet.
 */
#include "frames.hpp"

#include <cstdio>

namespace lrpm::testing {
namespace {

void put16(Bytes& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

void put32le(Bytes& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void append(Bytes& out, std::span<const uint8_t> bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

}  // namespace

Bytes udp_segment(std::span<const uint8_t> payload, const UdpOptions& options) {
    Bytes out;
    put16(out, options.source_port);
    put16(out, options.destination_port);
    // Counts the 8 header bytes too, so 4 bytes of payload give 12. An override changes only this
    // field; the IP lengths still follow the real size.
    put16(out, options.length_field.value_or(static_cast<uint16_t>(payload.size() + 8)));
    put16(out, 0);
    append(out, payload);
    return out;
}

Bytes ipv4_udp(Ipv4 source, Ipv4 destination, std::span<const uint8_t> payload, const UdpOptions& options) {
    const Bytes udp = udp_segment(payload, options);
    Bytes out{0x45, 0x00};
    put16(out, static_cast<uint16_t>(20 + udp.size()));
    out.insert(out.end(), {0x00, 0x01, 0x40, 0x00, 64, 17, 0x00, 0x00});
    append(out, source);
    append(out, destination);
    append(out, udp);
    return out;
}

Bytes ipv6_udp(Ipv6 source, Ipv6 destination, std::span<const uint8_t> payload,
               std::span<const uint8_t> extension_headers, const UdpOptions& options) {
    const Bytes udp = udp_segment(payload, options);
    Bytes extensions;
    for (size_t i = 0; i < extension_headers.size(); ++i) {
        // Each header names its successor and the last names UDP (17). For {0, 44} the fixed
        // header says 0, the first extension 44 and the second 17.
        const uint8_t next = i + 1 < extension_headers.size() ? extension_headers[i + 1] : 17;
        if (extension_headers[i] == 44) {
            // Offset 0 without the more-fragments flag: the whole datagram is in this one
            // fragment.
            extensions.insert(extensions.end(), {next, 0, 0, 0, 0, 0, 0, 1});
        } else if (extension_headers[i] == 51) {
            // (1 + 2) * 4 = 12 bytes
            extensions.insert(extensions.end(), {next, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
        } else {
            // The length byte counts 8-byte units beyond the first, so 0 means 8 bytes.
            extensions.insert(extensions.end(), {next, 0, 0, 0, 0, 0, 0, 0});
        }
    }
    Bytes out{0x60, 0, 0, 0};
    put16(out, static_cast<uint16_t>(extensions.size() + udp.size()));
    out.push_back(extension_headers.empty() ? 17 : extension_headers[0]);
    out.push_back(64);
    append(out, source);
    append(out, destination);
    append(out, extensions);
    append(out, udp);
    return out;
}

Bytes ethernet(uint16_t ether_type, std::span<const uint8_t> ip_packet, std::span<const uint16_t> vlan_tpids) {
    Bytes out{0x02, 0, 0, 0, 0, 1, 0x02, 0, 0, 0, 0, 2};
    for (uint16_t tpid : vlan_tpids) {
        put16(out, tpid);
        put16(out, 0x0064);  // VLAN id 100
    }
    put16(out, ether_type);
    append(out, ip_packet);
    return out;
}

Bytes linux_sll(uint16_t protocol, std::span<const uint8_t> ip_packet) {
    Bytes out{0x00, 0x00, 0x00, 0x01, 0x00, 0x06, 0x02, 0, 0, 0, 0, 1, 0, 0};
    put16(out, protocol);
    append(out, ip_packet);
    return out;
}

Bytes linux_sll2(uint16_t protocol, std::span<const uint8_t> ip_packet) {
    Bytes out;
    put16(out, protocol);
    // The protocol leads this 20-byte header, whereas it ends the 16-byte one of linux_sll.
    out.insert(out.end(), {0, 0, 0, 0, 0, 2, 0x00, 0x01, 0x00, 0x06, 0x02, 0, 0, 0, 0, 1, 0, 0});
    append(out, ip_packet);
    return out;
}

Bytes bsd_loopback(std::span<const uint8_t> ip_packet) {
    Bytes out{2, 0, 0, 0};  // AF_INET in host order
    append(out, ip_packet);
    return out;
}

Bytes pcap_savefile(int link_type, std::span<const PcapRecord> records) {
    Bytes out;
    put32le(out, 0xa1b2c3d4);
    out.insert(out.end(), {2, 0, 4, 0});  // version 2.4
    put32le(out, 0);                      // thiszone
    put32le(out, 0);                      // sigfigs
    put32le(out, 262144);                 // snaplen
    put32le(out, static_cast<uint32_t>(link_type));
    for (const auto& r : records) {
        // 1,500,000 us is stored as 1 second and 500,000 microseconds.
        put32le(out, static_cast<uint32_t>(r.timestamp_us / 1'000'000));
        put32le(out, static_cast<uint32_t>(r.timestamp_us % 1'000'000));
        put32le(out, static_cast<uint32_t>(r.frame.size()));
        // Captured and original length are equal, which marks the frame as not truncated.
        put32le(out, static_cast<uint32_t>(r.frame.size()));
        append(out, r.frame);
    }
    return out;
}

bool write_pcap_file(const char* path, int link_type, std::span<const PcapRecord> records) {
    const Bytes bytes = pcap_savefile(link_type, records);
    FILE* f = std::fopen(path, "wb");
    if (!f) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose comes first so that the file is closed even after a short write; it also reports
    // errors from flushing buffered data.
    return std::fclose(f) == 0 && ok;
}

}  // namespace lrpm::testing
