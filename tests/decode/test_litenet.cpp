/*
 * Datagrams are split into packets, payloads are hashed with SipHash, and repeated reliable
 * packets are recognised within a time window. The split tests build wire bytes and look at the
 * resulting LiteNetPacket records; the filter tests mostly fill such records directly. The filter
 * keeps its memory in a NetDecoderState that the caller passes to each call, and a manual clock
 * makes time pass only where a test advances it.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "core/clock.hpp"
#include "core/siphash.hpp"
#include "datagram_builder.hpp"
#include "decode/litenet.hpp"

namespace lrpm::decode {
namespace test_litenet {

using namespace lrpm::test_support;
using namespace std::chrono_literals;

std::vector<LiteNetPacket> split(const ByteVec& datagram) {
    std::vector<LiteNetPacket> out;
    split_litenet_packets(datagram, 0, out);
    return out;
}

TEST(SipHash, MatchesReferenceVectors) {
    // SipHash-2-4 reference vectors (key 00..0f).
    const uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
    EXPECT_EQ(core::siphash24({}, k0, k1), 0x726fdb47dd0e0e31ULL);
    // One zero byte must not hash like empty input, although padding is zero too: SipHash puts the
    // input length into its last block.
    const uint8_t zero = 0;
    EXPECT_EQ(core::siphash24(std::span<const uint8_t>(&zero, 1), k0, k1), 0x74f839c593dc67fdULL);
    // SipHash-1-3 with the zero key.
    const std::string abc = "abc";
    EXPECT_EQ(core::siphash13({reinterpret_cast<const uint8_t*>(abc.data()), abc.size()}), 0xc03bc3a0042630f2ULL);
    ByteVec counting(64);
    for (int i = 0; i < 64; ++i) counting[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(core::siphash13(counting), 0x75e05fd5bbc870c6ULL);
}

TEST(SipHash, IncrementalWritesHashLikeOneWrite) {
    ByteVec counting(64);
    for (int i = 0; i < 64; ++i) counting[i] = static_cast<uint8_t>(i);
    // SipHash works on words of 8 bytes. Cuts at 7, 8 and 9 fall around a word boundary, so the
    // hasher must carry a partial word from one write to the next; a cut at 0 makes the first
    // write empty.
    for (std::size_t cut : {0u, 1u, 7u, 8u, 9u, 63u}) {
        core::SipHasher13 h;
        h.write(std::span<const uint8_t>(counting).first(cut));
        h.write(std::span<const uint8_t>(counting).subspan(cut));
        EXPECT_EQ(h.finish(), core::siphash13(counting)) << cut;
    }
}

TEST(SipHash, PayloadHashPrefixesTheLength) {
    EXPECT_EQ(litenet_payload_hash({}), 0xbd60acb658c79e45ULL);
    // This differs from the plain siphash13 of "abc" above, because the length is hashed ahead of
    // the bytes. Changing that prefix changes the hash of every payload.
    EXPECT_EQ(litenet_payload_hash(ByteVec{'a', 'b', 'c'}), 0x4aa3e4b34416e6c9ULL);
}

TEST(LiteNetSplit, UnreliableAndChanneled) {
    auto one_byte = split({0x00});
    ASSERT_EQ(one_byte.size(), 1u);
    EXPECT_TRUE(one_byte[0].payload.empty());
    EXPECT_FALSE(one_byte[0].channeled);
    // Sequence and channel are left unset rather than zero, since 0 is a valid value for both.
    EXPECT_FALSE(one_byte[0].sequence);
    EXPECT_FALSE(one_byte[0].channel);

    auto channeled = split(litenet_channeled(0x1234, 3, ByteVec{9, 8}));
    ASSERT_EQ(channeled.size(), 1u);
    EXPECT_TRUE(channeled[0].channeled);
    EXPECT_EQ(channeled[0].sequence, 0x1234);
    EXPECT_EQ(channeled[0].channel, 3);
    EXPECT_EQ(channeled[0].payload, (ByteVec{9, 8}));

    auto header_only = split(litenet_channeled(5, 1, {}));
    ASSERT_EQ(header_only.size(), 1u);
    EXPECT_TRUE(header_only[0].payload.empty());
    EXPECT_EQ(header_only[0].sequence, 5);

    EXPECT_TRUE(split({0x01, 0x00, 0x00}).empty());  // shorter than its header
}

TEST(LiteNetSplit, FragmentsKeepTheirBytesWithoutReassembly) {
    auto fragment = split(litenet_fragment(7, 2, 1, 0, 2, ByteVec{0xAA, 0xBB}));
    ASSERT_EQ(fragment.size(), 1u);
    EXPECT_EQ(fragment[0].payload, (ByteVec{0xAA, 0xBB}));
    EXPECT_EQ(fragment[0].sequence, 7);
    // The fragment header is ten bytes long. Nine bytes give nothing; with the tenth the packet
    // exists but has an empty payload, so 0x42 counts as header.
    ByteVec nine = {0x81, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_TRUE(split(nine).empty());
    nine.push_back(0x42);
    auto ten = split(nine);
    ASSERT_EQ(ten.size(), 1u);
    EXPECT_TRUE(ten[0].payload.empty());
}

TEST(LiteNetSplit, OtherPropertiesYieldNothing) {
    for (uint8_t property : {2, 3, 5, 11, 13, 31}) EXPECT_TRUE(split({property, 1, 2, 3, 4}).empty()) << int(property);
    // Bits 5 and 6 are ignored.
    EXPECT_EQ(split({0x60, 7}).size(), 1u);
}

TEST(LiteNetSplit, MergedPacketsInWireOrder) {
    const ByteVec first = litenet_unreliable(ByteVec{1, 2});
    const ByteVec second = litenet_channeled(9, 0, ByteVec{3});
    auto both = split(litenet_merged({first, second}));
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0].payload, (ByteVec{1, 2}));
    EXPECT_EQ(both[1].payload, (ByteVec{3}));
    EXPECT_TRUE(both[1].channeled);

    // Length 3, an unreliable packet, then a zero length: one packet.
    auto zero_stop = split({0x0C, 3, 0, 0x00, 5, 6, 0, 0, 0x00, 7});
    ASSERT_EQ(zero_stop.size(), 1u);
    EXPECT_EQ(zero_stop[0].payload, (ByteVec{5, 6}));

    // Second embedded length runs past the end: only the first.
    ByteVec overrun = litenet_merged({first});
    // Announces ten bytes where two are left. The packet already split off is kept.
    overrun.insert(overrun.end(), {10, 0, 0x00, 1});
    EXPECT_EQ(split(overrun).size(), 1u);

    EXPECT_TRUE(split({0x0C, 1}).empty());
    // A trailing odd byte after whole packets is ignored.
    ByteVec trailing = litenet_merged({first});
    trailing.push_back(0x55);
    EXPECT_EQ(split(trailing).size(), 1u);
}

// The limit is exact: 32 wrappers still give up the inner packet, and one more loses it without
// any partial result.
TEST(LiteNetSplit, NestingLimit) {
    const ByteVec inner = litenet_unreliable(ByteVec{0x42});
    auto at_32 = split(litenet_nested(inner, 32));
    ASSERT_EQ(at_32.size(), 1u);
    EXPECT_EQ(at_32[0].payload, (ByteVec{0x42}));
    EXPECT_TRUE(split(litenet_nested(inner, 33)).empty());
}

LiteNetPacket channeled_packet(uint8_t channel, uint16_t sequence, ByteVec payload) {
    LiteNetPacket p;
    p.channel = channel;
    p.sequence = sequence;
    p.channeled = true;
    p.payload = std::move(payload);
    return p;
}

TEST(DuplicateFilter, TwoSecondWindowFromFirstAcceptance) {
    // The clock is declared before the scope that refers to it, so it is destroyed after it.
    core::ManualClock clock;
    core::ScopedClock scoped(clock);
    NetDecoderState state;
    const auto packet = channeled_packet(0, 10, {1, 2, 3});

    EXPECT_FALSE(is_duplicate_reliable(state, packet));  // 0 s
    clock.advance(500ms);
    EXPECT_TRUE(is_duplicate_reliable(state, packet));  // 0.5 s
    clock.advance(1400ms);
    // Were the window counted from the latest repeat, the packet at 2.1 s would be only 0.2 s old
    // and would still be dropped.
    EXPECT_TRUE(is_duplicate_reliable(state, packet));  // 1.9 s: repeats do not refresh
    clock.advance(200ms);
    EXPECT_FALSE(is_duplicate_reliable(state, packet));  // 2.1 s: purged, stored anew
    clock.advance(500ms);
    EXPECT_TRUE(is_duplicate_reliable(state, packet));
}

// The key is channel and sequence, and one entry per key remembers the latest payload. Once {2}
// has replaced {1}, a return of {1} counts as new again. Replacing adds no entry, so the keys
// (1,4), (2,4) and (1,5) make three.
TEST(DuplicateFilter, DifferentPayloadReplacesTheEntry) {
    core::ManualClock clock;
    core::ScopedClock scoped(clock);
    NetDecoderState state;
    EXPECT_FALSE(is_duplicate_reliable(state, channeled_packet(1, 4, {1})));
    clock.advance(300ms);
    EXPECT_FALSE(is_duplicate_reliable(state, channeled_packet(1, 4, {2})));
    EXPECT_TRUE(is_duplicate_reliable(state, channeled_packet(1, 4, {2})));
    EXPECT_FALSE(is_duplicate_reliable(state, channeled_packet(1, 4, {1})));
    // Other channel or sequence: a different key.
    EXPECT_FALSE(is_duplicate_reliable(state, channeled_packet(2, 4, {1})));
    EXPECT_FALSE(is_duplicate_reliable(state, channeled_packet(1, 5, {1})));
    EXPECT_EQ(state.duplicateMap.size(), 3u);
}

TEST(DuplicateFilter, UnreliablePacketsAreNeverDroppedOrStored) {
    core::ManualClock clock;
    core::ScopedClock scoped(clock);
    NetDecoderState state;
    auto packets = split(litenet_unreliable(ByteVec{1, 2, 3}));
    ASSERT_EQ(packets.size(), 1u);
    // Three equal packets pass, as there is no sequence to tell a repeat from new data that looks
    // the same.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(is_duplicate_reliable(state, packets[0]));
    EXPECT_TRUE(state.duplicateMap.empty());
}

TEST(DuplicateFilter, PurgeRemovesOnlyOldEntries) {
    core::ManualClock clock;
    core::ScopedClock scoped(clock);
    NetDecoderState state;
    for (uint16_t seq = 0; seq < 100; ++seq) EXPECT_FALSE(is_duplicate_reliable(state, channeled_packet(0, seq, {1})));
    clock.advance(1500ms);
    // Re-storing key 0 with a new payload keeps it fresh.
    EXPECT_FALSE(is_duplicate_reliable(state, channeled_packet(0, 0, {2})));
    clock.advance(600ms);  // the first hundred are 2.1 s old, key 0's new entry 0.6 s
    // Accepting this packet also runs the purge. Of the first hundred entries 99 go, and key 0
    // stays because its age counts from the replacement; with key 500 that leaves two.
    EXPECT_FALSE(is_duplicate_reliable(state, channeled_packet(0, 500, {1})));
    EXPECT_EQ(state.duplicateMap.size(), 2u);
    EXPECT_TRUE(is_duplicate_reliable(state, channeled_packet(0, 0, {2})));
}

}  // namespace test_litenet
}  // namespace lrpm::decode
