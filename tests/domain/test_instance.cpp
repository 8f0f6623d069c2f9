// Instance status: named fields first, then the payload text.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "decode/record.hpp"
#include "domain/trackers/instance.hpp"

namespace lrpm::domain {
namespace test_instance {

// Checks how one RPC fills an InstanceInfo that lives on between messages. The helper puts the
// text into the message body as raw bytes and sets no fields, so tests add named fields where they
// want them to compete with the text. The text is searched for keys rather than parsed as a
// document, which is why stray bytes in front and odd values are tolerated. Values that a message
// lacks are normally kept, with an exception for the player limit, and a leading byte of 1 empties
// the record.
decode::DecodedMessage status(std::string_view payload_text, uint32_t tick = 30) {
    decode::DecodedMessage m;
    m.tick = tick;
    m.packetName = "targetRpc";
    m.rpcName = "RequestInstanceStatus_T";
    m.body.assign(payload_text.begin(), payload_text.end());
    return m;
}

TEST(InstanceStatus, ValuesFromThePayloadText) {
    Tracked<InstanceInfo> instance;
    // Two bytes precede the brace, so the body as a whole is not JSON. Where the first match is
    // unusable the search goes on to a later key: "12" is passed over for the hall's name, and the
    // long id for 42.
    decode::DecodedMessage m = status(
        "\x04\x02{\"MapName\":\"12\",\"mapName\": \"Hall of \\\"Echo\\\"\",\"InstanceId\":12345678901,"
        "\"instanceId\":42,\"PlayerCount\":null,\"MaxPlayers\":20}");
    ASSERT_TRUE(instance_on_message(instance, m));
    EXPECT_TRUE(instance->known);
    EXPECT_EQ(instance->mapName, "Hall of \"Echo\"");  // digits-only value skipped, escape dropped
    EXPECT_EQ(instance->instanceId, 42);               // eleven digits do not fit
    EXPECT_EQ(instance->playerCount, 20);              // the scan runs on to the next digits
    EXPECT_EQ(instance->maxPlayers, 20);
    EXPECT_EQ(instance->updatedTick, 30u);
    EXPECT_EQ(instance->status, std::nullopt);
}

TEST(InstanceStatus, NamedFieldsWinAndValuesPersist) {
    Tracked<InstanceInfo> instance;
    decode::DecodedMessage m = status("{\"mapName\":\"Ignored\"}");
    // Field names are accepted both plain and with a "dto." prefix; this message mixes the two.
    m.fields["dto.instanceId"] = 7;
    m.fields["MapName"] = "Crypt";
    m.fields["playerCount"] = 3;
    m.fields["dto.maxPlayers"] = 8;
    m.fields["status"] = "open";
    ASSERT_TRUE(instance_on_message(instance, m));
    // Copied by value, so the next message can't alter it and the comparison below shows that the
    // tick alone moved from 30 to 31.
    const InstanceInfo first = *instance;
    EXPECT_EQ(first.mapName, "Crypt");
    EXPECT_EQ(first.instanceId, 7);
    EXPECT_EQ(first.playerCount, 3);
    EXPECT_EQ(first.maxPlayers, 8);
    EXPECT_EQ(first.status, "open");

    // A message without any usable value moves only the tick.
    ASSERT_TRUE(instance_on_message(instance, status("nothing here", 31)));
    InstanceInfo expected = first;
    expected.updatedTick = 31;
    EXPECT_EQ(*instance, expected);
}

// With a player count known, the named limit holds, as the 8 in the test above does. Without one,
// the limit is taken from the text even if the text has none.
TEST(InstanceStatus, MaxPlayersFollowsThePayloadWhileNoPlayerCountIsKnown) {
    Tracked<InstanceInfo> instance;
    decode::DecodedMessage m = status("{\"Capacity\":12}");
    m.fields["maxPlayers"] = 30;
    instance_on_message(instance, m);
    EXPECT_EQ(instance->maxPlayers, 12);  // the text's capacity replaces the named field
    EXPECT_EQ(instance->playerCount, std::nullopt);

    decode::DecodedMessage none = status("{}");
    none.fields["maxPlayers"] = 30;
    instance_on_message(instance, none);
    // The text is empty, so neither the field's 30 nor the earlier 12 survives.
    EXPECT_EQ(instance->maxPlayers, std::nullopt);
}

TEST(InstanceStatus, LeavingEmptiesTheRecordAndOtherRpcsAreIgnored) {
    Tracked<InstanceInfo> instance;
    instance_on_message(instance, status("{\"mapName\":\"Crypt\",\"PlayerCount\":2}"));
    // The map name after the leading 1 is not read, so the record returns to its defaults with
    // only the tick set.
    decode::DecodedMessage leave = status("\x01{\"mapName\":\"Crypt\"}", 40);
    EXPECT_TRUE(instance_on_message(instance, leave));
    InstanceInfo expected;
    expected.updatedTick = 40;
    EXPECT_EQ(*instance, expected);

    decode::DecodedMessage other = status("{\"mapName\":\"Crypt\"}");
    other.rpcName = "RequestInstanceStatus_S";
    EXPECT_FALSE(instance_on_message(instance, other));
    // A message with no RPC name at all is refused like one with another name.
    other.rpcName.reset();
    EXPECT_FALSE(instance_on_message(instance, other));
    // The refused messages carry tick 30, and the record still shows 40, so they did not touch
    // even the tick.
    EXPECT_EQ(*instance, expected);
}

TEST(InstanceStatus, InvalidUtf8InThePayloadIsReplacedNotTrusted) {
    Tracked<InstanceInfo> instance;
    ASSERT_TRUE(instance_on_message(instance, status("\xff\xfe{\"mapName\":\"Cr\xc3pt\",\"instanceId\":5}")));
    // The byte C3 opens a two-byte sequence, but p can't continue it. That one byte becomes the
    // replacement character EF BF BD and the p is kept. The two bad bytes before the brace don't
    // stop the search either.
    EXPECT_EQ(instance->mapName, "Cr\xEF\xBF\xBDpt");
    EXPECT_EQ(instance->instanceId, 5);
}

}  // namespace test_instance
}  // namespace lrpm::domain
