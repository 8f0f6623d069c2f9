// Trackers that read the fields decoded from an RPC's declared parameters,
// fed from datagram bytes through ingest_datagram. Every call here has a
// first argument byte that is not zero (a text's length, a null flag, a
// true flag, a team), which is where a wrong argument cut shows.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "datagram_builder.hpp"
#include "domain/commands.hpp"
#include "domain/pipeline.hpp"
#include "domain_fixture.hpp"

namespace lrpm::domain {
namespace test_wire_rpc_fields {

namespace wire = test_support;
using nlohmann::json;

// Builds datagrams from typed arguments, runs them through ingest_datagram and reads the outcome
// back in two ways: as envelopes gathered by the fixture and as the snapshot's JSON. Setup
// connects and logs the player in, so each test begins with a local player whose component types
// are known. The number after the component picks the RPC, and the arguments follow in declared
// order without names, so a shifted cut shows up as a wrong field. State carries over from one
// send to the next within a test.
constexpr int32_t player = 300;
// Components of the player prefab.
constexpr uint8_t controller = 0, health = 2, skills = 4, status = 5;

// Each test gets its own hub and its own sequence counter, so neither envelopes nor game state
// leak between tests.
class WireRpcFields : public ::testing::Test {
protected:
    // The connection has to exist before the login, because the login itself already sends two
    // datagrams into the hub.
    void SetUp() override {
        f.connect();
        log_in();
    }

    // Wraps one message in a payload of tick 10, which is the tick the expected JSON below
    // repeats. The sequence number goes up with each call, so no two datagrams of a test carry the
    // same one.
    void send(const wire::ByteVec& message) {
        const auto datagram = wire::litenet_channeled(sequence_++, 0, wire::fishnet_payload(10, {message}));
        ingest_datagram(f.hub, datagram, core::DatagramDirection::Inbound);
    }
    // The player spawned (its components' types come from the prefab), then
    // one of its own component calls to the server marks it as the local player.
    void log_in() {
        wire::SpawnSpec layout;
        layout.objectId = player;
        layout.ownerId = 7;
        layout.prefabId = 4;
        send(wire::msg::object_spawn(layout));
        // This has to follow the spawn: the call names its object only by id and its component
        // only by index, and the spawn's prefab is what gives that index a type.
        send(wire::msg::server_rpc(player, status, 5, wire::WireWriter().packed_string("None").take(), true));
    }
    // The payloads of every envelope of this domain and event, in order.
    std::vector<json> payloads(std::string_view domain, std::string_view event) const {
        std::vector<json> out;
        for (const std::string& text : f.api_texts()) {
            const json envelope = json::parse(text);
            if (envelope["domain"] == domain && envelope["event"] == event) out.push_back(envelope["payload"]);
        }
        return out;
    }
    // Builds and parses a new snapshot on each call. A value taken from it is a copy and does not
    // follow later messages, so it must be fetched again after a send.
    json snapshot() { return nlohmann::json::parse(api_get_snapshot(f.hub)); }

    testing::DomainFixture f;

private:
    uint16_t sequence_ = 1;
};

// Writes the texts back to back, each with its length in front, which is the form of an RPC whose
// parameters are all strings.
wire::ByteVec texts(std::initializer_list<std::string_view> values) {
    wire::WireWriter w;
    for (std::string_view value : values) w.packed_string(value);
    return w.take();
}

TEST_F(WireRpcFields, ChatLineFromReceiveChat) {
    send(wire::msg::target_rpc(player, controller, 22, texts({"world", "Kestrel", "well met"}), true));
    const auto lines = payloads("chat", "message");
    ASSERT_EQ(lines.size(), 1u);
    // The three texts land in channel, sender and text in the order they were sent; a cut in the
    // wrong place would mix them up.
    EXPECT_EQ(lines[0],
              json::parse(R"({"channel":"world","kind":"chat","sender":"Kestrel","text":"well met","tick":10})"));
    EXPECT_EQ(snapshot()["chat"].size(), 1u);
}

TEST_F(WireRpcFields, PartyInviteAndANullPartyThatLeaves) {
    send(wire::msg::target_rpc(player, controller, 8, texts({"Kestrel", "p-12", "7"}), true));
    const auto invites = payloads("party", "invite");
    ASSERT_EQ(invites.size(), 1u);
    // The party id travels as the text "7" but is published as the number 7.
    EXPECT_EQ(invites[0], json::parse(R"({"inviterId":"p-12","inviterName":"Kestrel","partyId":7})"));

    // A party (null flag 0, then its text), then no party (null flag 1).
    const std::string party_text = R"({"PartyId":7,"Members":[{"CharacterName":"Kestrel","ActorId":301}]})";
    send(
        wire::msg::target_rpc(player, controller, 50, wire::WireWriter().u8(0).packed_string(party_text).take(), true));
    // Stops the test here if the party was not joined, since the check after the leave would then
    // pass without proving anything.
    ASSERT_EQ(snapshot()["party"]["inParty"], true);
    send(wire::msg::target_rpc(player, controller, 50, wire::ByteVec{1}, true));
    EXPECT_EQ(snapshot()["party"]["inParty"], false);
    const auto changes = payloads("party", "changed");
    // One change for joining and one for leaving. The second has to carry an empty member list,
    // not a null or the old members.
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[1]["members"], json::array());
}

TEST_F(WireRpcFields, MarketStallAndStallStatus) {
    // The whole stall is a single text argument holding JSON. Its capitalised keys come out in
    // camel case, with the tick added.
    const std::string stall = R"({"ShopName":"Ale","CharacterName":"Kestrel","MapId":"town","AccountId":"acc-9"})";
    send(wire::msg::observers_rpc(player, controller, 25, texts({stall}), true));
    const auto upserts = payloads("market", "stallUpsert");
    ASSERT_EQ(upserts.size(), 1u);
    EXPECT_EQ(
        upserts[0]["stall"],
        json::parse(R"({"accountId":"acc-9","characterName":"Kestrel","mapId":"town","shopName":"Ale","tick":10})"));

    // HasActiveStall true, 3 of 10 spots.
    send(wire::msg::target_rpc(player, controller, 34, wire::WireWriter().u8(1).varint(3).varint(10).take(), true));
    const auto statuses = payloads("market", "stallStatus");
    ASSERT_EQ(statuses.size(), 1u);
    // This event names its fields in snake case, unlike the stall above, so a reader of the feed
    // cannot use one spelling for both.
    EXPECT_EQ(
        statuses[0],
        json::parse(R"({"has_active_stall":true,"kind":"stallStatus","occupied_count":3,"tick":10,"total_spots":10})"));
}

TEST_F(WireRpcFields, GuildInviteAndANullGuildThatClears) {
    send(wire::msg::target_rpc(player, controller, 17, texts({"Wardens", "Kestrel"}), true));
    // An invite alone already counts as a guild change, before the character belongs to any guild.
    ASSERT_EQ(payloads("guild", "changed").size(), 1u);
    EXPECT_EQ(snapshot()["guild"]["pendingInvite"], "Wardens");

    send(wire::msg::target_rpc(player, controller, 16,
                               wire::WireWriter()
                                   .u8(0)
                                   .varint(12)
                                   .packed_string("Wardens")
                                   .packed_string(R"([{"Name":"Kestrel","Rank":"Officer"}])")
                                   .take(),
                               true));
    // The guild must have been entered first, or the clearing below would have nothing to clear.
    ASSERT_EQ(snapshot()["guild"]["inGuild"], true);
    send(wire::msg::target_rpc(player, controller, 16, wire::ByteVec{1}, true));
    const json guild = snapshot()["guild"];
    EXPECT_EQ(guild["inGuild"], false);
    EXPECT_EQ(guild["members"], json::array());
    // The invite, the update and the clearing make one change each, three in all since the test
    // began.
    EXPECT_EQ(payloads("guild", "changed").size(), 3u);
}

TEST_F(WireRpcFields, GuildUpdateGivesTheGuildsIdNameAndMembers) {
    // Not null, then the id, the name and the member list.
    send(wire::msg::target_rpc(player, controller, 16,
                               wire::WireWriter()
                                   .u8(0)
                                   .varint(12)
                                   .packed_string("Wardens")
                                   .packed_string(R"([{"Name":"Kestrel","Rank":"Officer"}])")
                                   .take(),
                               true));
    // No invite came before, so the update by itself has to put the character into the guild.
    const json guild = snapshot()["guild"];
    EXPECT_EQ(guild["inGuild"], true);
    EXPECT_EQ(guild["guildId"], 12);
    EXPECT_EQ(guild["name"], "Wardens");
    // The member text says nothing about being online, and that is published as null, not as
    // false.
    EXPECT_EQ(guild["members"], json::parse(R"([{"name":"Kestrel","rank":"Officer","online":null}])"));
}

TEST_F(WireRpcFields, TowerRunFromEnterToLeave) {
    // These numbers pick the calls on the player's controller component; the tracker itself knows
    // them by names such as "ETEnter".
    const uint32_t et_enter = 44, et_update_run = 45, et_advance_floor = 46, et_leave = 47, draw_title = 48;
    // Takes a new snapshot at each use, so each check sees the state after the latest send.
    auto tower_run = [&] { return snapshot()["world"]["towerRun"]; };
    send(wire::msg::target_rpc(player, controller, et_enter, {}, true));
    EXPECT_EQ(tower_run()["source"], "ETEnter");
    EXPECT_EQ(tower_run()["inTower"], true);
    send(wire::msg::target_rpc(player, controller, et_update_run, wire::WireWriter().varint(3).take(), true));
    EXPECT_EQ(tower_run()["floor"], 3);
    send(wire::msg::target_rpc(player, controller, draw_title, texts({"Ashen Spire\nFloor 4"}), true));
    EXPECT_EQ(tower_run()["towerName"], "Ashen Spire");
    // The title overrides the floor 3 from the run update and adds the tower's name, which the
    // earlier calls did not carry.
    EXPECT_EQ(tower_run()["floor"], 4);
    // The last floor, finished: out of the tower, the run still known.
    send(wire::msg::target_rpc(player, controller, et_advance_floor, wire::WireWriter().varint(5).u8(1).take(), true));
    EXPECT_EQ(tower_run()["floor"], 5);
    EXPECT_EQ(tower_run()["inTower"], false);
    EXPECT_EQ(tower_run()["known"], true);
    send(wire::msg::target_rpc(player, controller, et_leave, {}, true));
    // Leaving differs from finishing: the finished run was still known, and now it is forgotten.
    EXPECT_EQ(tower_run()["known"], false);
    // Five calls were sent and each altered the run, so each gives exactly one envelope.
    EXPECT_EQ(payloads("world", "towerRun").size(), 5u);
}

TEST_F(WireRpcFields, TradeRequestNamesThePartner) {
    send(wire::msg::target_rpc(player, controller, 10, texts({"Kestrel", "p-12"}), true));
    const auto sessions = payloads("trade", "session");
    ASSERT_EQ(sessions.size(), 1u);
    // The name is the first argument and the id the second. The request alone makes the session
    // active.
    EXPECT_EQ(sessions[0],
              json::parse(
                  R"({"active":true,"partnerId":"p-12","partnerName":"Kestrel","phase":"request","updatedTick":10})"));
}

TEST_F(WireRpcFields, CastStartsACooldownThatAReductionShortens) {
    send(wire::msg::observers_rpc(
        player, skills, 0, wire::skill_cast({.skillId = "Fireball", .level = 3, .currentCooldown = 8, .cooldown = 8}),
        true));
    json rows = snapshot()["cooldowns"];
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["skillId"], "Fireball");
    // The cast gives its cooldown in seconds, so 8 becomes 8000 milliseconds.
    EXPECT_EQ(rows[0]["durationMs"], 8000);

    // The reduction is also in seconds: 8000 less 2500 leaves 5500. It has to find the existing
    // row by its skill id, as a second row would fail the size check.
    send(wire::msg::target_rpc(player, skills, 7, wire::WireWriter().packed_string("Fireball").f32(2.5f).take(), true));
    rows = snapshot()["cooldowns"];
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["remainingMs"], 5500);  // the virtual clock stands still
    EXPECT_FALSE(payloads("cooldowns", "changed").empty());
}

TEST_F(WireRpcFields, CastBarTakesTheDeclaredCastTime) {
    // The arguments end after the cast time, so the bar has to work from the skill, the level and
    // 1.5 seconds alone, which gives 1500 milliseconds.
    send(wire::msg::observers_rpc(player, skills, 0,
                                  wire::WireWriter().packed_string("Fireball").varint(3).f32(1.5f).take(), true));
    const json cast = snapshot()["character"]["cast"];
    // Checked before the fields are read, and the value is printed on failure, so a missing cast
    // is reported as such.
    ASSERT_TRUE(cast.is_object()) << cast;
    EXPECT_EQ(cast["skillId"], "Fireball");
    EXPECT_EQ(cast["castTimeMs"], 1500);
}

TEST_F(WireRpcFields, HealKeepsItsRecoveryStyle) {
    // Amount 150 takes two bytes; the settings that follow name the style.
    const wire::ByteVec args =
        wire::WireWriter().varint(150).bytes({0x00, 0x00, 0xac, 0x02, 0x00, 0x00, 0x00, 0x00}).take();
    // The amount and the bytes after it go out as one run with nothing between them, so the
    // decoder has to find the end of the amount by itself.
    send(wire::msg::observers_rpc(player, health, 1, args, true));
    const auto heals = payloads("combat", "heal");
    ASSERT_EQ(heals.size(), 1u);
    // Cutting the amount after one byte would spoil both results, since the settings would then be
    // read from one byte too early.
    EXPECT_EQ(heals[0]["amount"], 150);
    EXPECT_EQ(heals[0]["recoveryStyle"], "standard");
}

}  // namespace test_wire_rpc_fields
}  // namespace lrpm::domain
