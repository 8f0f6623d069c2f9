/*
 * Wraps small UDP datagrams in IP packets and link-layer frames, then checks what the extractor
 * gets back out. The ExtractFrame tests go through extract_from_frame, which needs a link type to
 * find the IP header, while the ExtractUdp tests pass bare IP packets to extract_udp_datagram.
 * Direction is worked out separately, by comparing a datagram's addresses with the adapter's. The
 * extracted payload points into the input buffer, so it may be read only while that buffer lives;
 * tests that pass a temporary frame look at addresses, ports or emptiness afterwards, not at
 * payload bytes.
 */
#include <gtest/gtest.h>

#include <string>

#include "capture/extract.hpp"
#include "frames.hpp"

namespace lrpm::capture {
namespace {

using testing::Bytes;

const testing::Ipv4 kGame{203, 0, 113, 9};
const testing::Ipv4 kLocal{192, 168, 1, 20};
// The bytes all differ, so a payload that starts or ends in the wrong place shows up in a
// comparison.
const Bytes kPayload{0x11, 0x22, 0x33, 0x44, 0x55};

// Gives 2001:db8::1 for 1; the bytes that are not listed stay zero.
testing::Ipv6 v6(uint8_t last) {
    testing::Ipv6 a{0x20, 0x01, 0x0d, 0xb8};
    a[15] = last;
    return a;
}

// The marker keeps a missing datagram apart from one with an empty payload, which gives an empty
// string.
std::string payload_text(const std::optional<ExtractedDatagram>& d) {
    return d ? std::string(d->payload.begin(), d->payload.end()) : std::string("<none>");
}

TEST(ExtractFrame, EveryLinkTypeFindsTheSameDatagram) {
    const Bytes ip4 = testing::ipv4_udp(kGame, kLocal, kPayload);
    const Bytes ip6 = testing::ipv6_udp(v6(1), v6(2), kPayload);
    struct Case {
        const char* name;
        int link_type;
        Bytes frame;
    };
    // 0x8100 is the EtherType of a VLAN tag; in the cases below 0x0800 announces IPv4 and 0x86DD
    // IPv6.
    const uint16_t one_tag[] = {0x8100};
    const Case cases[] = {
        {"ethernet v4", kLinkEthernet, testing::ethernet(0x0800, ip4)},
        {"ethernet v6", kLinkEthernet, testing::ethernet(0x86DD, ip6)},
        {"ethernet vlan", kLinkEthernet, testing::ethernet(0x0800, ip4, one_tag)},
        {"null loopback", kLinkNull, testing::bsd_loopback(ip4)},
        {"openbsd loopback", kLinkLoop, testing::bsd_loopback(ip6)},
        {"raw 12", kLinkRaw12, ip4},
        {"raw 14", kLinkRaw14, ip6},
        {"raw 101", kLinkRaw, ip4},
        {"linux sll", kLinkLinuxSll, testing::linux_sll(0x0800, ip4)},
        {"linux sll2", kLinkLinuxSll2, testing::linux_sll2(0x86DD, ip6)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto d = extract_from_frame(c.link_type, c.frame);
        ASSERT_TRUE(d.has_value());
        EXPECT_EQ(Bytes(d->payload.begin(), d->payload.end()), kPayload);
    }
}

TEST(ExtractFrame, TwoStackedVlanTagsPutTheIpHeaderAt22) {
    const uint16_t tags[] = {0x88A8, 0x8100};
    const Bytes frame = testing::ethernet(0x0800, testing::ipv4_udp(kGame, kLocal, kPayload), tags);
    // The Ethernet header takes 14 bytes and each tag 4 more, so 14 + 2 * 4 = 22. The outer tag,
    // 0x88A8, must be stepped over just like 0x8100.
    EXPECT_EQ(find_ip_header(kLinkEthernet, frame), std::optional<size_t>(22));
    ASSERT_TRUE(extract_from_frame(kLinkEthernet, frame));
}

TEST(ExtractFrame, AddressesAndPortsComeFromTheIpAndUdpHeaders) {
    // Source and destination port differ, so swapping them would be noticed.
    const testing::UdpOptions ports{7777, 50123, std::nullopt};
    const auto d =
        extract_from_frame(kLinkEthernet, testing::ethernet(0x0800, testing::ipv4_udp(kGame, kLocal, kPayload, ports)));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->source.to_string(), "203.0.113.9");
    EXPECT_EQ(d->destination.to_string(), "192.168.1.20");
    EXPECT_EQ(d->source_port, 7777);
    EXPECT_EQ(d->destination_port, 50123);
    // Next-header value 0 is a hop-by-hop header. It sits between the IPv6 and UDP headers, so the
    // ports come out right only if it is stepped over.
    const uint8_t hop_by_hop[] = {0};
    const auto v6_datagram =
        extract_from_frame(kLinkRaw, testing::ipv6_udp(v6(1), v6(2), kPayload, hop_by_hop, {443, 40001, {}}));
    ASSERT_TRUE(v6_datagram);
    EXPECT_EQ(v6_datagram->source_port, 443);
    EXPECT_EQ(v6_datagram->destination_port, 40001);
}

// The source decides first: a datagram between two of the adapter's own
// addresses is outbound.
TEST(DatagramDirection, FollowsWhichAddressIsTheAdapters) {
    const uint8_t local_one[] = {192, 168, 1, 20};
    const uint8_t local_two[] = {10, 0, 0, 5};
    const uint8_t remote_one[] = {203, 0, 113, 9};
    const uint8_t remote_two[] = {198, 51, 100, 7};
    const LocalAddresses local = {IpAddress::v4(local_one), IpAddress::v4(local_two)};
    struct Case {
        const uint8_t* source;
        const uint8_t* destination;
        core::DatagramDirection expected;
    };
    // When neither end belongs to the adapter the answer is Udp, not a guessed direction.
    const Case cases[] = {
        {remote_one, local_one, core::DatagramDirection::Inbound},
        {local_one, remote_one, core::DatagramDirection::Outbound},
        {local_one, local_two, core::DatagramDirection::Outbound},
        {remote_one, remote_two, core::DatagramDirection::Udp},
    };
    for (const Case& c : cases) {
        // Payload and ports are left unset, so the addresses alone decide.
        const ExtractedDatagram datagram{{}, IpAddress::v4(c.source), IpAddress::v4(c.destination)};
        EXPECT_EQ(direction_of(datagram, local), c.expected)
            << datagram.source.to_string() << " -> " << datagram.destination.to_string();
    }
}

TEST(ExtractUdp, LengthFieldRules) {
    // A UDP length below 8 or past the end runs the payload to the end of the input.
    testing::UdpOptions short_length;
    // The length field counts the 8-byte UDP header, so 4 cannot be a real length.
    short_length.length_field = 4;
    EXPECT_EQ(payload_text(extract_udp_datagram(testing::ipv4_udp(kGame, kLocal, kPayload, short_length))),
              std::string(kPayload.begin(), kPayload.end()));
    testing::UdpOptions long_length;
    // The packet really holds 8 + 5 = 13 bytes of UDP, far fewer than 900.
    long_length.length_field = 900;
    EXPECT_EQ(payload_text(extract_udp_datagram(testing::ipv4_udp(kGame, kLocal, kPayload, long_length))),
              std::string(kPayload.begin(), kPayload.end()));
    // A length shorter than the data cuts the payload (trailing padding is dropped).
    testing::UdpOptions two_bytes;
    // 10 less the 8-byte header leaves two payload bytes, 0x11 and 0x22.
    two_bytes.length_field = 10;
    EXPECT_EQ(payload_text(extract_udp_datagram(testing::ipv4_udp(kGame, kLocal, kPayload, two_bytes))),
              std::string("\x11\x22"));
}

TEST(ExtractUdp, EmptyPayloadIsADatagram) {
    const auto d = extract_udp_datagram(testing::ipv4_udp(kGame, kLocal, {}));
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->payload.empty());
}

TEST(ExtractUdp, NotUdpOrNotIpYieldsNothing) {
    Bytes tcp = testing::ipv4_udp(kGame, kLocal, kPayload);
    // Byte 9 of the IPv4 header is the protocol: 6 is TCP, where UDP would be 17.
    tcp[9] = 6;
    EXPECT_FALSE(extract_udp_datagram(tcp));
    Bytes bad_ihl = testing::ipv4_udp(kGame, kLocal, kPayload);
    // Version 4 with a header length of 4 words, or 16 bytes, which is below the IPv4 minimum of 5
    // words, or 20 bytes.
    bad_ihl[0] = 0x44;
    EXPECT_FALSE(extract_udp_datagram(bad_ihl));
    // The high half of the first byte is the IP version, and 5 is neither 4 nor 6.
    EXPECT_FALSE(extract_udp_datagram(Bytes{0x55, 1, 2, 3}));
    EXPECT_FALSE(extract_udp_datagram(Bytes{}));
}

TEST(ExtractUdp, Ipv6ExtensionHeaders) {
    const uint8_t hop_and_fragment[] = {0, 44};
    EXPECT_TRUE(extract_udp_datagram(testing::ipv6_udp(v6(1), v6(2), kPayload, hop_and_fragment)));
    // 51 is the authentication header, which gives its length in 4-byte units, unlike the 8-byte
    // units of destination options (60) and routing (43). Reading it like the others would land in
    // the wrong place.
    const uint8_t auth[] = {51, 60, 43};
    EXPECT_TRUE(extract_udp_datagram(testing::ipv6_udp(v6(1), v6(2), kPayload, auth)));
    // Seven extension headers are still followed to the UDP header, but the eighth below makes the
    // extractor give up. This bounds the walk on hostile or broken packets.
    const uint8_t seven[] = {0, 60, 43, 60, 60, 44, 60};
    EXPECT_TRUE(extract_udp_datagram(testing::ipv6_udp(v6(1), v6(2), kPayload, seven)));
    const uint8_t eight[] = {0, 60, 43, 60, 60, 44, 60, 60};
    EXPECT_FALSE(extract_udp_datagram(testing::ipv6_udp(v6(1), v6(2), kPayload, eight)));
    Bytes unknown_next = testing::ipv6_udp(v6(1), v6(2), kPayload);
    // Byte 6 of the IPv6 header names what follows; 99 is neither UDP nor a header the walk steps
    // over.
    unknown_next[6] = 99;
    EXPECT_FALSE(extract_udp_datagram(unknown_next));
}

TEST(ExtractFrame, TruncatedAtEveryByteNeverReadsPastTheEnd) {
    const uint8_t exts[] = {0, 44};
    const uint16_t tags[] = {0x88A8, 0x8100};
    const std::pair<int, Bytes> frames[] = {
        {kLinkEthernet, testing::ethernet(0x0800, testing::ipv4_udp(kGame, kLocal, kPayload), tags)},
        {kLinkEthernet, testing::ethernet(0x86DD, testing::ipv6_udp(v6(1), v6(2), kPayload, exts))},
        {kLinkLinuxSll, testing::linux_sll(0x0800, testing::ipv4_udp(kGame, kLocal, kPayload))},
        {kLinkLinuxSll2, testing::linux_sll2(0x86DD, testing::ipv6_udp(v6(1), v6(2), kPayload))},
        {kLinkNull, testing::bsd_loopback(testing::ipv4_udp(kGame, kLocal, kPayload))},
    };
    for (const auto& [link, frame] : frames) {
        // Runs from an empty buffer to the whole frame, both included.
        for (size_t cut = 0; cut <= frame.size(); ++cut) {
            // Copy so ASan sees the exact end of the buffer.
            const Bytes part(frame.begin(), frame.begin() + static_cast<long>(cut));
            const auto d = extract_from_frame(link, part);
            // A cut frame may still yield a datagram, since a UDP length past the end runs the
            // payload to the end of the input. What must hold is that the payload lies within the
            // shortened buffer.
            if (d) {
                EXPECT_GE(d->payload.data(), part.data());
                EXPECT_LE(d->payload.data() + d->payload.size(), part.data() + part.size());
            }
        }
    }
}

}  // namespace
}  // namespace lrpm::capture
