/*
 * Hand-built packets go through decode_packet_messages, and the records that come out are compared
 * with the bytes that went in. A payload is a four-byte tick followed by messages without a common
 * length prefix, so a message's start is known only if the one before it was measured correctly;
 * many tests put a version message last to prove that. The Framing tests share one decoder state
 * across the decode calls of a test. The last test instead runs two states side by side, one
 * filling new records and one refilling old ones.
 */
#include <gtest/gtest.h>

#include "datagram_builder.hpp"
#include "decode/heuristics.hpp"
#include "decode/litenet.hpp"
#include "decode/message.hpp"
#include "fight_script.hpp"

namespace lrpm::decode {
namespace test_message {

using namespace lrpm::test_support;

class Framing : public ::testing::Test {
protected:
    // Goes through the fixture's state, so what one packet leaves in the tables is still there for
    // the next call in the same test.
    std::vector<DecodedMessage> decode(const ByteVec& payload, bool channeled = true) {
        return decode_packet_messages(state, payload, channeled, schema);
    }
    // A schema with one broadcast, independent of the shipped file.
    RpcMap schema = [] {
        RpcMap m;
        // Both entries carry the hash 24702, so that a lookup shows which of them wins; the
        // Broadcasts test expects this one.
        m.broadcasts.push_back({24702, "FishNet.Managing.Scened.LoadScenesBroadcast"});
        m.broadcasts.push_back({24702, "Second"});
        return m;
    }();
    // gtest builds a new fixture for each TEST_F, so nothing stored here reaches another test.
    NetDecoderState state;
};

TEST(PacketKinds, NamesEveryId) {
    // The ids 6 and 19 are gaps inside the named range. From 22 upwards an id is an rpcLink,
    // sampled here at its first value and at 65535, the largest a uint16_t holds.
    const std::vector<std::pair<uint16_t, std::string_view>> table = {
        {0, "unset"},         {1, "authenticated"},
        {2, "split"},         {3, "objectSpawn"},
        {4, "objectDespawn"}, {5, "predictedSpawnResult"},
        {6, "unknown"},       {7, "syncType"},
        {8, "serverRpc"},     {9, "observersRpc"},
        {10, "targetRpc"},    {11, "ownershipChange"},
        {12, "broadcast"},    {13, "bulkSpawnOrDespawn"},
        {14, "pingPong"},     {15, "replicate"},
        {16, "reconcile"},    {17, "disconnect"},
        {18, "timingUpdate"}, {19, "unknown"},
        {20, "stateUpdate"},  {21, "version"},
        {22, "rpcLink"},      {65535, "rpcLink"},
    };
    for (const auto& [id, name] : table) EXPECT_EQ(packet_kind_name(id), name) << id;
}

TEST(PacketKinds, KnownIdAtOffset) {
    // Ids are little-endian: the bytes 0x13 0x00 at offset 2 read as 19. Offset 6 leaves half an
    // id, which cannot be known, while offset 7 equals the size and passes, since a message may
    // end exactly where the packet does.
    const ByteVec payload = {0x06, 0x00, 0x13, 0x00, 0x16, 0x00, 0x07};
    EXPECT_FALSE(is_known_packet_id(payload, 0));  // 6
    EXPECT_FALSE(is_known_packet_id(payload, 2));  // 19
    EXPECT_TRUE(is_known_packet_id(payload, 4));   // 22
    EXPECT_FALSE(is_known_packet_id(payload, 6));  // one byte left
    EXPECT_TRUE(is_known_packet_id(payload, 7));   // the end
}

TEST_F(Framing, ShortPayloads) {
    // Four tick bytes and two id bytes make six, the shortest payload that gives a record. Here
    // only half of the id is present.
    EXPECT_TRUE(decode({1, 0, 0, 0, 14}).empty());  // five bytes
    auto six = decode({1, 0, 0, 0, 14, 0});         // pingPong with nothing after its id
    ASSERT_EQ(six.size(), 1u);
    EXPECT_EQ(six[0].packetName, "pingPong");
    EXPECT_EQ(six[0].packetId, 14);
    EXPECT_EQ(six[0].tick, 1u);
    EXPECT_EQ(six[0].rawBytes, (ByteVec{14, 0}));
}

TEST_F(Framing, BackToBackFixedLengthMessagesAndTrailingByte) {
    // A version message takes 3 bytes and a pingPong 6, both counting the two id bytes; body is
    // what follows the id. One wrong length would shift every later record.
    ByteVec payload =
        fishnet_payload(0x01020304, {msg::version(1), msg::version(2), msg::ping_pong(9), msg::timing_update(3)});
    payload.push_back(0x15);  // a lone trailing byte is ignored
    auto records = decode(payload);
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].packetName, "version");
    EXPECT_EQ(records[0].rawBytes, (ByteVec{21, 0, 1}));
    EXPECT_EQ(records[0].body, (ByteVec{1}));
    EXPECT_EQ(records[1].rawBytes, (ByteVec{21, 0, 2}));
    EXPECT_EQ(records[2].packetName, "pingPong");
    EXPECT_EQ(records[2].rawBytes.size(), 6u);
    EXPECT_EQ(records[3].packetName, "timingUpdate");
    // The tick stands once at the head of the packet and is copied into each record.
    for (const auto& r : records) EXPECT_EQ(r.tick, 0x01020304u);
}

TEST_F(Framing, KindsThatAlwaysStop) {
    // After these ids the decoder does not look for another message: the record takes all that is
    // left, 2 id bytes, 2 body bytes and the 3 of the version message, so the version gets no
    // record of its own.
    for (uint16_t id : {0, 6, 13, 15, 16, 17, 19, 20}) {
        auto records = decode(fishnet_payload(5, {msg::raw(id, {1, 2}), msg::version()}));
        ASSERT_EQ(records.size(), 1u) << id;
        EXPECT_EQ(records[0].packetId, id);
        EXPECT_EQ(records[0].rawBytes.size(), 2u + 2u + 3u);  // the rest of the packet
    }
    EXPECT_EQ(decode(fishnet_payload(5, {msg::raw(6)}))[0].packetName, "unknown");
    EXPECT_EQ(decode(fishnet_payload(5, {msg::raw(19)}))[0].packetName, "unknown");
}

TEST_F(Framing, AuthenticatedAndDisconnectEmptyTheConnectionTables) {
    // The second message ends in 0x80, whose high bit promises a further varint byte that is not
    // there. The tables must be emptied even when the message itself cannot be read.
    for (const ByteVec& message : {msg::authenticated(3), msg::raw(1, {0x80}), msg::disconnect()}) {
        // Filled again on every pass, because the pass before has emptied these tables. The
        // duplicate entry is stored under the same key each time, so its map stays at one entry.
        state.rpcLinks[30] = RpcLinkEntry{30, "observersRpc", std::nullopt, 1, 2, 0};
        state.behaviours.set({1, 0}, "PlayerController");
        (void)state.splitStore.put(9, 0, 2, {1});
        state.duplicateMap.store({0, 1}, DuplicateEntry{1, core::clock().monotonic_now()});
        auto records = decode(fishnet_payload(5, {message}));
        ASSERT_EQ(records.size(), 1u);
        EXPECT_TRUE(state.rpcLinks.empty());
        EXPECT_TRUE(state.behaviours.empty());
        EXPECT_TRUE(state.splitStore.empty());
        EXPECT_EQ(state.duplicateMap.size(), 1u);  // never emptied here
    }
}

TEST_F(Framing, AuthenticatedVarint) {
    // 300 does not fit the seven value bits of one varint byte. The version record appears only if
    // both bytes are counted.
    auto ok = decode(fishnet_payload(5, {msg::authenticated(300), msg::version()}));
    ASSERT_EQ(ok.size(), 2u);
    EXPECT_EQ(ok[0].rawBytes, msg::authenticated(300));
    // Both bytes have the continuation bit set, so the varint never ends and the record runs to
    // the packet's end: 2 + 2 = 4 bytes.
    auto broken = decode(fishnet_payload(5, {msg::raw(1, {0x80, 0x80})}));
    ASSERT_EQ(broken.size(), 1u);
    EXPECT_EQ(broken[0].packetName, "authenticated");
    EXPECT_EQ(broken[0].rawBytes.size(), 4u);
}

TEST_F(Framing, ObjectDespawn) {
    auto records = decode(fishnet_payload(5, {msg::object_despawn(-1, 7), msg::object_despawn(1234)}));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].objectId, -1);
    EXPECT_EQ(records[0].rawBytes, msg::object_despawn(-1, 7));
    EXPECT_EQ(records[1].objectId, 1234);
    // 0x02 is a complete varint for object 1, but the byte due after it is missing. The record
    // then leaves objectId unset instead of reporting a half-read message.
    auto no_byte = decode(fishnet_payload(5, {msg::raw(4, {0x02})}));
    ASSERT_EQ(no_byte.size(), 1u);
    EXPECT_FALSE(no_byte[0].objectId);
    EXPECT_EQ(no_byte[0].rawBytes.size(), 3u);
}

TEST_F(Framing, PredictedSpawnResult) {
    auto ok = decode(fishnet_payload(5, {msg::predicted_spawn_result(1, 10, -20), msg::version()}));
    ASSERT_EQ(ok.size(), 2u);
    EXPECT_EQ(ok[0].rawBytes, msg::predicted_spawn_result(1, 10, -20));
    auto short_one = decode(fishnet_payload(5, {msg::raw(5, {1, 2})}));  // second varint missing
    ASSERT_EQ(short_one.size(), 1u);
    EXPECT_EQ(short_one[0].packetName, "predictedSpawnResult");
    EXPECT_EQ(short_one[0].rawBytes.size(), 4u);
}

TEST_F(Framing, OwnershipChange) {
    auto records = decode(fishnet_payload(5, {msg::ownership_change(-1, 0, 9), msg::ownership_change(4, 1, -3)}));
    ASSERT_EQ(records.size(), 2u);
    // Signed values are zigzag-coded: -1 becomes 0x01 and 9 becomes 0x12 (18).
    EXPECT_EQ(records[0].rawBytes, (ByteVec{11, 0, 0x01, 0x12}));  // no flag byte for -1
    EXPECT_EQ(records[0].objectId, -1);
    EXPECT_EQ(records[0].ownerId, 9);
    EXPECT_EQ(records[1].objectId, 4);
    EXPECT_EQ(records[1].ownerId, -3);
    // 0x08 is object 4, and the flag 0x02 is neither 0 nor 1. No owner is read and the length is
    // unknown, so the record also swallows the version message.
    auto bad_flag = decode(fishnet_payload(5, {msg::raw(11, {0x08, 0x02, 0x02}), msg::version()}));
    ASSERT_EQ(bad_flag.size(), 1u);
    EXPECT_FALSE(bad_flag[0].ownerId);
    EXPECT_EQ(bad_flag[0].rawBytes.size(), 2u + 3u + 3u);
}

TEST_F(Framing, Broadcasts) {
    auto named = decode(fishnet_payload(5, {msg::broadcast_of(24702, ByteVec{1, 2}), msg::version()}));
    ASSERT_EQ(named.size(), 2u);
    // The body keeps the hash in front of the data: 0x7E 0x60 is 0x607E, or 24702.
    EXPECT_EQ(named[0].body, (ByteVec{0x7E, 0x60, 1, 2}));
    EXPECT_EQ(named[0].rpcHash, 24702u);
    EXPECT_EQ(named[0].broadcastName, "FishNet.Managing.Scened.LoadScenesBroadcast");  // first in order
    EXPECT_EQ(named[0].rpcResolution, "verified");

    auto unnamed = decode(fishnet_payload(5, {msg::broadcast_of(1)}));
    ASSERT_EQ(unnamed.size(), 1u);
    // A hash that the schema lacks is still reported; just the name and the resolution stay unset.
    EXPECT_EQ(unnamed[0].rpcHash, 1u);
    EXPECT_FALSE(unnamed[0].broadcastName);
    EXPECT_FALSE(unnamed[0].rpcResolution);

    auto one_byte = decode(fishnet_payload(5, {msg::broadcast(ByteVec{0x33})}));
    ASSERT_EQ(one_byte.size(), 1u);
    EXPECT_EQ(one_byte[0].body, (ByteVec{0x33}));
    EXPECT_FALSE(one_byte[0].rpcHash);

    // Body length past the packet end, a negative length, a message too short.
    for (const ByteVec& broken : {msg::raw(12, {0, 0, 0x08, 1}), msg::raw(12, {0, 0, 0x03}), msg::raw(12, {0})}) {
        // In zigzag, 0x08 announces 4 bytes where one is left, and 0x03 is -2.
        auto r = decode(fishnet_payload(5, {broken}));
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].packetName, "broadcast");
        EXPECT_EQ(r[0].rawBytes, broken);
        EXPECT_FALSE(r[0].rpcHash);
    }
}

TEST_F(Framing, MessageStartBeyondPacketGivesUnknownRecord) {
    const ByteVec payload = {0, 0, 0, 0, 21, 0, 0};
    // Offset 6 leaves one of the seven bytes, too few for an id. The record gets id 0 but the name
    // "unknown", not the "unset" that id 0 has elsewhere, and end at the payload's size lets a
    // caller finish.
    auto result = decode_message(payload, 6, 0, state, true, schema);
    EXPECT_EQ(result.record.packetName, "unknown");
    EXPECT_EQ(result.record.packetId, 0);
    EXPECT_TRUE(result.stop);
    EXPECT_EQ(result.end, payload.size());
}

TEST_F(Framing, HandedOffKindsStillYieldARecord) {
    // Whatever their decoders make of them, these kinds produce one record
    // each that starts at their id and never read past the packet.
    const std::vector<ByteVec> messages = {
        msg::object_spawn(SpawnSpec{}),
        msg::sync_type(1, 2, ByteVec{0, 4}),
        msg::observers_rpc(1, 2, 7, ByteVec{1}, true),
        msg::rpc_link(40, ByteVec{1, 2}, true),
    };
    for (const ByteVec& m : messages) {
        auto records = decode(fishnet_payload(5, {m}));
        ASSERT_GE(records.size(), 1u);
        ASSERT_GE(records[0].rawBytes.size(), 2u);
        EXPECT_EQ(records[0].rawBytes[0], m[0]);
    }
}

// The pipeline decodes datagram after datagram into one list whose records
// are reset and reused: each record must come out as a fresh one would, for
// every kind of message a fight holds, after the heuristics changed it, and
// after a record far larger than usual (whose room is let go).
TEST(ReusedRecords, DecodeAsFreshOnes) {
    const RpcMap& schema = load_rpc_map();
    // Decoding changes the state, so one shared state would let the first decode influence the
    // second.
    NetDecoderState fresh_state;
    NetDecoderState reused_state;
    DecodedMessageList reused;
    std::vector<LiteNetPacket> packets;
    std::size_t compared = 0;
    auto check = [&](const ByteVec& datagram) {
        packets.clear();
        split_litenet_packets(datagram, 0, packets);
        reused.clear();
        for (const LiteNetPacket& packet : packets) {
            // Both states see the same packets, so they stay alike.
            (void)is_duplicate_reliable(fresh_state, packet);
            if (is_duplicate_reliable(reused_state, packet)) continue;
            std::vector<DecodedMessage> fresh =
                decode_packet_messages(fresh_state, packet.payload, packet.channeled, schema);
            // This overload appends, and one datagram may hold several packets, so the records of
            // this packet start at the present size.
            const std::size_t first = reused.size();
            decode_packet_messages(reused_state, packet.payload, packet.channeled, schema, reused);
            // A failing ASSERT leaves just this lambda; the test goes on with the next datagram.
            ASSERT_EQ(reused.size() - first, fresh.size());
            for (std::size_t i = 0; i < fresh.size(); ++i) {
                infer_local_context(fresh[i]);
                infer_local_context(reused[first + i]);
                EXPECT_TRUE(reused[first + i] == fresh[i]) << "message " << i << " " << fresh[i].packetName.text();
                ++compared;
            }
        }
    };

    test_support::fight::FightScript script(1, true);
    uint32_t tick = 1000;
    for (const auto& d : script.opening(tick)) check(d.payload);
    // A datagram of many messages (more records than the list keeps), one
    // of which carries a body and fields far past the usual room.
    std::vector<ByteVec> many{msg::broadcast(ByteVec(5000, 0x41))};
    for (int i = 0; i < 80; ++i) many.push_back(msg::ping_pong(static_cast<uint32_t>(i)));
    check(litenet_unreliable(fishnet_payload(tick, many)));
    // One broadcast and 80 pings. The broadcast comes first, so the huge body sits in reused[0],
    // the slot whose capacity is checked at the end.
    ASSERT_EQ(reused.size(), 81u);
    for (int i = 0; i < 400; ++i) check(script.next(++tick).payload);
    // The huge record's room was let go when the list was emptied.
    EXPECT_LT(reused[0].rawBytes.capacity(), 5000u);
    // Guards against a run that passes because hardly anything was decoded.
    EXPECT_GT(compared, 1000u);
}

}  // namespace test_message
}  // namespace lrpm::decode
