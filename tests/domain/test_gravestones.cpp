// Boss gravestones: records from gravestone objects, removals and resets.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "decode/record.hpp"
#include "domain/trackers/gravestones.hpp"
#include "decoded_message.hpp"

namespace lrpm::domain {
namespace test_gravestones {

// Feeds decoded messages to gravestones_on_message and checks the returned events together with
// the table they leave behind. The helper here builds the smallest message that is recognised: a
// syncType packet with the prefab name and, if given, an object id, which is the table's key.
// Tests add fields to it before passing it on. Records stay in the Tracked table between calls, so
// tests on removal and rebuilding depend on the order of their messages.
decode::DecodedMessage gravestone(std::optional<int32_t> object_id, uint32_t tick = 4) {
    decode::DecodedMessage m = test_support::decoded().packet("syncType").tick(tick).objectId(object_id);
    m.fields["prefabName"] = "BossGravestone";
    return m;
}

TEST(Gravestones, KillTimeBecomesWholeMillisecondsCutTowardZero) {
    struct Case {
        nlohmann::json kill_time;
        std::optional<int64_t> expected;
    };
    const Case cases[] = {
        {0.5, 500},
        {0.0004, 0},
        {-0.0019, -1},
        {1700000000, 1700000000000},
        {1e300, std::numeric_limits<int64_t>::max()},
        {-1e300, std::numeric_limits<int64_t>::min()},
        {"12.5", std::nullopt},  // decimal text is not converted
    };
    for (const Case& c : cases) {
        Tracked<GravestoneTable> table;
        decode::DecodedMessage m = gravestone(3);
        m.fields["KillTime"] = c.kill_time;
        m.fields["_killInfo.KillTime"] = 9;  // never consulted while KillTime is present
        const auto events = gravestones_on_message(table, m);
        // An unusable time does not suppress the record. For "12.5" there is still one event, with
        // no time in it, and the 9 in the other field is not used as a fallback.
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].gravestone.diedAtMs, c.expected) << c.kill_time.dump();
    }
}

// The second message omits the killer and the boss id, and both become null instead of keeping
// what the first message gave. A sender therefore has to repeat a value for it to survive.
TEST(Gravestones, EachMessageBuildsTheRecordAfresh) {
    Tracked<GravestoneTable> table;
    decode::DecodedMessage first = gravestone(3, 1);
    first.fields["BossName"] = "Ogre King";
    first.fields["KillerName"] = "Ayla";
    first.fields["_killInfo.BossId"] = "boss_7";
    gravestones_on_message(table, first);

    decode::DecodedMessage second = gravestone(3, 2);
    second.fields["BossName"] = "Ogre King";
    const auto events = gravestones_on_message(table, second);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, "upsert");
    EXPECT_EQ(table->at(3).killerName, std::nullopt);
    EXPECT_EQ(table->at(3).bossId, std::nullopt);
    EXPECT_EQ(table->at(3).tick, 2u);
    // Keys are compared in alphabetical order as dumped. The tick appears twice, once in the
    // record and once on the event; for an upsert both are the message's own.
    EXPECT_EQ(gravestone_event_json(events[0]).dump(),
              R"({"gravestone":{"bossId":null,"bossName":"Ogre King","diedAtMs":null,"killerName":null,)"
              R"("objectId":3,"tick":2},"kind":"upsert","tick":2})");

    // The same message twice: two upserts.
    EXPECT_EQ(gravestones_on_message(table, second).size(), 1u);
}

TEST(Gravestones, KillInfoDocument) {
    struct Case {
        std::optional<std::string> text;
        GravestoneFields expected;
    };
    // In the third case the lower-case key wins even though its value is a number, so the boss
    // name is empty and "BossName" is not tried. An array is valid JSON but has no named members,
    // so it yields nothing. The last case is well-formed too, but nested 200 deep, and is taken as
    // plain text, so the whole string becomes the boss name.
    const Case cases[] = {
        {std::nullopt, {}},
        {"Ogre King", {"Ogre King", std::nullopt, std::nullopt}},  // not JSON: the boss name
        {R"({"bossName":3,"BossName":"Ogre","KillerName":"Ayla","bossId":"b1"})", {std::nullopt, "Ayla", "b1"}},
        {R"(["Ogre"])", {}},
        {std::string(200, '[') + std::string(200, ']'), {std::string(200, '[') + std::string(200, ']'), {}, {}}},
    };
    for (const Case& c : cases) {
        const GravestoneFields fields = gravestone_fields(c.text);
        EXPECT_EQ(fields.bossName, c.expected.bossName);
        EXPECT_EQ(fields.killerName, c.expected.killerName);
        EXPECT_EQ(fields.bossId, c.expected.bossId);
    }

    // Named fields come first, the document fills the rest.
    Tracked<GravestoneTable> table;
    decode::DecodedMessage m = gravestone(5);
    m.fields["BossName"] = "Named";
    // The document's "FromDoc" loses to the named field, while its killer is used because no field
    // supplies one.
    m.fields["KillInfo"] = R"({"bossName":"FromDoc","killerName":"Ayla"})";
    gravestones_on_message(table, m);
    EXPECT_EQ(table->at(5).bossName, "Named");
    EXPECT_EQ(table->at(5).killerName, "Ayla");
}

// The two ways of recognition use different spellings: the prefab name has a small s in "stone",
// the behaviour type a capital S. Swapping them matches neither, and case is not folded. The third
// check passes on the behaviour type alone, with the prefab name still wrong.
TEST(Gravestones, RecognitionIsExact) {
    Tracked<GravestoneTable> table;
    decode::DecodedMessage wrong_prefab = gravestone(3);
    wrong_prefab.fields["prefabName"] = "BossGraveStone";
    EXPECT_TRUE(gravestones_on_message(table, wrong_prefab).empty());
    wrong_prefab.networkBehaviourType = "BossGravestone";
    EXPECT_TRUE(gravestones_on_message(table, wrong_prefab).empty());
    wrong_prefab.networkBehaviourType = "BossGraveStone";
    EXPECT_EQ(gravestones_on_message(table, wrong_prefab).size(), 1u);
    // Without an object id there is no key to store the record under, so the message is passed
    // over.
    EXPECT_TRUE(gravestones_on_message(table, gravestone(std::nullopt)).empty());
}

TEST(Gravestones, RemovalsAndResets) {
    Tracked<GravestoneTable> table;
    gravestones_on_message(table, gravestone(3));
    gravestones_on_message(table, gravestone(4));

    decode::DecodedMessage despawn;
    despawn.packetName = "objectDespawn";
    despawn.tick = 8;
    despawn.objectId = 99;
    // Object 99 is not in the table, so its despawn gives no event and removes nothing.
    EXPECT_TRUE(gravestones_on_message(table, despawn).empty());
    despawn.objectId = 3;
    const auto removed = gravestones_on_message(table, despawn);
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0].kind, "removed");
    // The event carries the tick of the despawn, 8, not the tick 4 at which the record was built.
    EXPECT_EQ(removed[0].tick, 8u);
    EXPECT_EQ(removed[0].gravestone.objectId, 3);
    EXPECT_EQ(table->size(), 1u);

    // A reset naming a held object reports it, then empties the rest silently.
    gravestones_on_message(table, gravestone(5));
    decode::DecodedMessage login;
    login.packetName = "authenticated";
    login.objectId = 5;
    // Objects 4 and 5 are held at this point. The single event is for 5, and 4 goes without one,
    // so a listener can't rebuild the table from removal events alone.
    EXPECT_EQ(gravestones_on_message(table, login).size(), 1u);
    EXPECT_TRUE(table->empty());

    gravestones_on_message(table, gravestone(6));
    decode::DecodedMessage disconnect;
    disconnect.packetName = "disconnect";
    // No object is named here, so object 6 disappears without an event.
    EXPECT_TRUE(gravestones_on_message(table, disconnect).empty());
    EXPECT_TRUE(table->empty());
}

}  // namespace test_gravestones
}  // namespace lrpm::domain
