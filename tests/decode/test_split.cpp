/*
 * Checks how split messages are put back together across datagrams. Each fragment goes through
 * decode_packet_messages and waits in state.splitStore under its tick and fragment count. While
 * slots are missing, the caller gets a record named split; the fragment that fills the last slot
 * yields the joined message instead, and the entry leaves the store. The later tests cover the
 * limits on entries, bytes and idle time, the last of which runs on a manual clock.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "core/clock.hpp"
#include "datagram_builder.hpp"
#include "decode/message.hpp"
#include "decode/split.hpp"

namespace lrpm::decode {
namespace test_split {

using namespace lrpm::test_support;
using namespace std::chrono_literals;

class Split : public ::testing::Test {
protected:
    // Every call is a datagram of its own, so fragments can meet only through state. They must be
    // sent with the same tick to join.
    std::vector<DecodedMessage> decode(uint32_t tick, const ByteVec& message) {
        return decode_packet_messages(state, fishnet_payload(tick, {message}), true, schema);
    }
    // Declared before scoped, because members are built in order and destroyed in reverse: the
    // scoped clock refers to this one and has to go first.
    core::ManualClock clock;
    core::ScopedClock scoped{clock};
    RpcMap schema;
    NetDecoderState state;
};

TEST_F(Split, SingleFragmentCompletesAtOnce) {
    auto records = decode(3, msg::split(0, 1, msg::version(7)));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].packetName, "version");
    EXPECT_EQ(records[0].packetId, 21);
    // The joined record looks as if the message had arrived whole: rawBytes has no split header,
    // and body also drops the two-byte packet id.
    EXPECT_EQ(records[0].rawBytes, msg::version(7));
    EXPECT_EQ(records[0].body, (ByteVec{7}));
    EXPECT_EQ(records[0].tick, 3u);
    EXPECT_TRUE(state.splitStore.empty());
}

TEST_F(Split, OutOfOrderFragmentsJoinInSlotOrder) {
    const ByteVec inner = msg::broadcast_of(24702, ByteVec{1, 2, 3, 4, 5});
    // The second argument is the number of fragments, so parts holds two, and sending parts[1]
    // first leaves slot 0 open.
    auto parts = msg::split_all(inner, 2);
    auto first = decode(8, parts[1]);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].packetName, "split");
    EXPECT_EQ(first[0].packetId, 2);
    EXPECT_EQ(first[0].rawBytes, parts[1]);
    auto second = decode(8, parts[0]);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].packetName, "broadcast");
    EXPECT_EQ(second[0].rawBytes, inner);
    EXPECT_TRUE(second[0].fields.empty());
    EXPECT_FALSE(second[0].rpcHash);  // named and numbered, not decoded further
}

TEST_F(Split, SplitRecordTakesTheRestButDoesNotStop) {
    auto result = decode_message(fishnet_payload(1, {msg::split(0, 2, ByteVec{9, 9})}), 4, 1, state, true, schema);
    EXPECT_FALSE(result.stop);
    // Four bytes of tick, then eight of message: two of packet id, four of index and count, two of
    // data.
    EXPECT_EQ(result.end, 4u + 8u);
}

TEST_F(Split, RepeatedIndexKeepsTheLaterCopy) {
    decode(1, msg::split(0, 2, ByteVec{21, 0}));
    // Resending index 0 replaces the bytes and does not count as the second fragment. Had the
    // first copy stayed, the joined id would be 21, a version message, instead of 14.
    decode(1, msg::split(0, 2, ByteVec{14, 0}));
    auto done = decode(1, msg::split(1, 2, ByteVec{1, 2, 3, 4}));
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].packetName, "pingPong");
    EXPECT_EQ(done[0].rawBytes, (ByteVec{14, 0, 1, 2, 3, 4}));
}

TEST_F(Split, SameTickAndCountShareOneEntry) {
    decode(4, msg::split(0, 3, ByteVec{21, 0}));
    decode(4, msg::split(2, 3, ByteVec{0xCC}));
    decode(5, msg::split(1, 3, ByteVec{0xEE}));  // other tick: another entry
    EXPECT_EQ(state.splitStore.size(), 2u);
    // Fills the gap at tick 4. The 0xEE sent for the same slot at tick 5 must not show up in the
    // result.
    auto done = decode(4, msg::split(1, 3, ByteVec{0xBB}));
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].rawBytes, (ByteVec{21, 0, 0xBB, 0xCC}));
}

TEST_F(Split, BadHeadersLeaveTheStoreAlone) {
    // An index beyond its count, a count of zero, and a header cut off after three bytes.
    for (const ByteVec& bad : {msg::split(3, 2, ByteVec{1}), msg::split(0, 0, ByteVec{1}), msg::raw(2, {0, 0, 1})}) {
        auto records = decode(1, bad);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].packetName, "split");
        EXPECT_EQ(records[0].rawBytes, bad);
        EXPECT_TRUE(state.splitStore.empty());
    }
}

TEST_F(Split, ShortJoinedBufferIsUnset) {
    // One byte is too short for the two-byte packet id, so the message is reported with id 0 and
    // its bytes are kept in rawBytes.
    auto records = decode(1, msg::split(0, 1, ByteVec{0x2A}));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].packetName, "unset");
    EXPECT_EQ(records[0].packetId, 0);
    EXPECT_EQ(records[0].rawBytes, (ByteVec{0x2A}));
    EXPECT_TRUE(records[0].body.empty());
    auto empty = decode(1, msg::split(0, 1, {}));
    ASSERT_EQ(empty.size(), 1u);
    EXPECT_EQ(empty[0].packetName, "unset");
}

TEST_F(Split, JoinedConnectionMessagesEmptyTheTables) {
    for (const ByteVec& inner : {msg::authenticated(1), msg::disconnect()}) {
        decode(2, msg::split(0, 2, ByteVec{7}));  // an unrelated pending entry
        state.behaviours.set({1, 1}, "MoveComponent");
        // One fragment, so the message completes at once. Handling it must also drop the unrelated
        // entry waiting at tick 2.
        auto parts = msg::split_all(inner, 1);
        auto records = decode(9, parts[0]);
        ASSERT_EQ(records.size(), 1u);
        // Packet ids are little-endian and these fit in one byte, so the first byte is the whole
        // id.
        EXPECT_EQ(records[0].packetId, inner[0]);
        EXPECT_TRUE(state.splitStore.empty());
        EXPECT_TRUE(state.behaviours.empty());
    }
}

TEST_F(Split, LargeCountCostsNoSlotsUpFront) {
    // One fragment announcing 65535 parts keeps only what it carries.
    decode(1, msg::split(0, 65535, ByteVec{1, 2, 3}));
    ASSERT_EQ(state.splitStore.size(), 1u);
    // Even one byte for each announced slot would take 65535, far above this limit.
    EXPECT_LT(state.splitStore.total_bytes(), 128u);
    const auto* entry = state.splitStore.find({1, 65535});
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->fragments.size(), 1u);
}

TEST_F(Split, StoreIsBoundedInEntriesBytesAndAge) {
    // Fifty entries too many push out ticks 0 to 49; the newest tick is max_entries + 49.
    for (uint32_t tick = 0; tick < SplitStore::max_entries + 50; ++tick) {
        (void)state.splitStore.put(tick, 0, 2, ByteVec(10, 1));
    }
    EXPECT_EQ(state.splitStore.size(), SplitStore::max_entries);
    EXPECT_FALSE(state.splitStore.find({0, 2}));  // the oldest went first
    EXPECT_TRUE(state.splitStore.find({SplitStore::max_entries + 49, 2}));

    state.splitStore.clear();
    const std::size_t big = SplitStore::max_total_bytes / 4;
    // Eight quarters are twice the byte limit, and they share the key of tick 100 and count 60000,
    // so the limit has to hold within a single entry too.
    for (uint16_t i = 0; i < 8; ++i) (void)state.splitStore.put(100, i, 60000, ByteVec(big, 0));
    EXPECT_LE(state.splitStore.total_bytes(), SplitStore::max_total_bytes);

    state.splitStore.clear();
    (void)state.splitStore.put(1, 0, 2, ByteVec{1});
    // One second past the idle limit; after the next put, the entry of tick 1 must be gone.
    clock.advance(SplitStore::max_idle + 1s);
    (void)state.splitStore.put(2, 0, 2, ByteVec{1});
    EXPECT_FALSE(state.splitStore.find({1, 2}));
    EXPECT_TRUE(state.splitStore.find({2, 2}));
}

TEST_F(Split, MessagesThatCompleteWithinTheBoundsAreJoined) {
    // A long message in many fragments, interleaved with another one.
    ByteVec inner = msg::raw(13, ByteVec(5000, 0x5A));
    auto parts = msg::split_all(inner, 40);
    std::optional<DecodedMessage> joined;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // Sends index 0 of 3 again and again, so this entry stays pending beside the long message.
        decode(77, msg::split(0, 3, ByteVec{static_cast<uint8_t>(i)}));
        // Goes from the last fragment to the first, so the join happens in the final round, when
        // parts[0] arrives.
        auto records = decode(50, parts[parts.size() - 1 - i]);
        if (records[0].packetName != "split") joined = records[0];
    }
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->packetName, "bulkSpawnOrDespawn");
    EXPECT_EQ(joined->rawBytes, inner);
}

}  // namespace test_split
}  // namespace lrpm::decode
