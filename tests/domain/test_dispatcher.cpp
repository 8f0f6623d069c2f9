// The message dispatcher, from built records through apply_message.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "decode/record.hpp"
#include "domain/dispatcher.hpp"
#include "domain/envelope.hpp"
#include "domain/packet_text.hpp"
#include "domain/pipeline.hpp"
#include "domain_fixture.hpp"
#include "decoded_message.hpp"

namespace lrpm::domain {
namespace test_dispatcher {

using testing::DomainFixture;

// Runs apply_message with a table of tiny trackers that react to the rpc name, so the order of
// envelopes, the returned change flag and the handling of failures can be pinned apart from real
// game traffic. named builds the message, the trackers fill a report or touch the state, and the
// envelopes that reach the fixture's sink are read back as domain/event keys. A test that reads
// envelopes must call connect on the fixture first. The later tests cover the packet description,
// with its redaction, and the sending of one envelope to a failing sink.
decode::DecodedMessage named(std::string packet_name, std::optional<std::string> rpc_name = std::nullopt) {
    decode::DecodedMessage message =
        test_support::decoded().packet(std::move(packet_name)).rpc(std::move(rpc_name)).tick(3);
    message.packetId = 9;
    return message;
}

// An envelope with domain "combat" and event "damage" becomes "combat/damage". The payload is
// dropped, so tests that care about it parse the text themselves.
std::string envelope_key(const std::string& text) {
    const auto envelope = nlohmann::json::parse(text);
    return envelope["domain"].get<std::string>() + "/" + envelope["event"].get<std::string>();
}

// Keeps the sending order and the duplicates: two damage envelopes give the same key twice.
std::vector<std::string> envelope_keys(const DomainFixture& f) {
    std::vector<std::string> keys;
    for (const auto& text : f.api_texts()) keys.push_back(envelope_key(text));
    return keys;
}

// Trackers that report what a message's rpc name asks for.
void combat_like(GameState&, const decode::DecodedMessage& message, MessageReport& report) {
    if (message.rpcName != "Hit") return;
    // Death is reported before damage, the reverse of the order in which they must be sent. The
    // two damage payloads carry 1 and 2 to show that events of one kind keep the order of their
    // reports.
    report.send(Emit::CombatDeath, {{"n", 1}});
    report.send(Emit::CombatDamage, {{"n", 1}});
    report.send(Emit::CombatDamage, {{"n", 2}});
    report.send(Emit::CombatActivation, {{"n", 3}});
}
void market_like(GameState&, const decode::DecodedMessage& message, MessageReport& report) {
    // Here the tracker names the event itself, and it becomes the second half of the key
    // "market/stallUpsert".
    if (message.rpcName == "Hit") report.send(Emit::Market, "stallUpsert", {{"shop_name", "x"}});
}
void cooldown_like(GameState& state, const decode::DecodedMessage& message, MessageReport&) {
    // Calling edit() is enough to mark a part as changed, even though no value is set. Cooldowns
    // lead to cooldowns/changed, and the health owner below leads to character/changed.
    if (message.rpcName == "Cast") state.skills.cooldowns.edit();
    if (message.rpcName == "Hit") state.skills.healthOwner.edit();
}
void throwing(GameState&, const decode::DecodedMessage& message, MessageReport& report) {
    // The heal is reported before the throw and for every message offered. That is why combat/heal
    // turns up in tests whose rpc has nothing to do with healing, and it lets the "Boom" case show
    // that reports already made are discarded.
    report.send(Emit::CombatHeal, nullptr);
    if (message.rpcName == "Boom") throw std::runtime_error("tracker failed");
}
void world_like(GameState&, const decode::DecodedMessage& message, MessageReport& report) {
    // announce gives no payload. The dispatcher gets it from the view that the state envelope
    // table pairs with this event.
    if (message.rpcName == "Hit") report.announce(Emit::WorldChanged);
}
nlohmann::json world_view(const GameState&) { return {{"mapName", nullptr}}; }

// A global, because the sync hook is a plain function and has nowhere else to count. A test that
// uses it must reset it first.
int sync_calls = 0;
bool sync_after_trackers(GameState& state) {
    ++sync_calls;
    // Gives true only on the second call, and only if a tracker has raised the character mark by
    // then. So a true result proves that the second call ran after the trackers.
    return state.skillsSent.character_pending(state.skills) && sync_calls == 2;
}
bool login_case(GameState&, const decode::DecodedMessage& message) { return message.rpcName == "LoadCharacter_T"; }

// The tracker that reports the heal stands last and world stands before market, so an envelope
// order that merely followed this list would not match the expected one.
const MessageTracker test_trackers[] = {
    {"combat", combat_like},   {"world", world_like},  {"market", market_like},
    {"skills", cooldown_like}, {"throwing", throwing},
};
const StateEnvelope test_state_envelopes[] = {{Emit::WorldChanged, world_view}};
// Sets no local_player_sync; the test about the two syncs builds its own table for that.
const DispatchTable test_table{
    .identity = {.character_cases = login_case},
    .trackers = test_trackers,
    .state_envelopes = test_state_envelopes,
};

TEST(Dispatcher, EnvelopesFollowTheFixedOrderNotTheTrackerOrder) {
    DomainFixture f(test_table);
    f.connect();
    GameState state;
    // The message sends character/changed, yet the result is false: a tracker's edit of the
    // character part does not count as an identity change.
    EXPECT_FALSE(apply_message(state, f.sink, named("observersRpc", "Hit"), test_table));
    // The heal comes from the last tracker but lands between damage and death, and world/changed
    // goes ahead of the activation that an earlier tracker reported.
    EXPECT_EQ(envelope_keys(f), (std::vector<std::string>{"protocol/packet", "combat/damage", "combat/damage",
                                                          "combat/heal", "combat/death", "character/changed",
                                                          "world/changed", "combat/activation", "market/stallUpsert"}));
    // Index 0 is the protocol/packet envelope, so the two damage envelopes are at 1 and 2.
    EXPECT_EQ(nlohmann::json::parse(f.api_texts()[1])["payload"]["n"], 1);
    EXPECT_EQ(nlohmann::json::parse(f.api_texts()[2])["payload"]["n"], 2);
    // Sending the character envelope must also clear its mark, or the next message would send it
    // again.
    EXPECT_FALSE(state.skillsSent.character_pending(state.skills));
}

TEST(Dispatcher, CooldownChangeAloneSendsPacketAndCooldownsAndIsNoIdentityChange) {
    DomainFixture f(test_table);
    f.connect();
    GameState state;
    EXPECT_FALSE(apply_message(state, f.sink, named("targetRpc", "Cast"), test_table));
    // The heal is the one the last tracker reports for any message; the cast itself adds just the
    // cooldowns.
    EXPECT_EQ(envelope_keys(f), (std::vector<std::string>{"protocol/packet", "combat/heal", "cooldowns/changed"}));
    EXPECT_EQ(f.api_texts()[2], R"({"domain":"cooldowns","event":"changed","payload":{"skills":[]}})");
}

TEST(Dispatcher, SpecialCaseReportsChangeAndSendsCharacterEvenWhenNothingChanged) {
    DomainFixture f(test_table);
    f.connect();
    GameState state;
    // The true comes from login_case, which matches this rpc name. No tracker edits the character
    // for it.
    EXPECT_TRUE(apply_message(state, f.sink, named("authenticated", "LoadCharacter_T"), test_table));
    const auto texts = f.api_texts();
    // Stops the test on a wrong count, so that reading texts[2] below stays within the list.
    ASSERT_EQ(envelope_keys(f), (std::vector<std::string>{"protocol/packet", "combat/heal", "character/changed"}));
    // The refresh step created the character; the envelope sorts its keys.
    EXPECT_EQ(texts[2], std::string(R"({"domain":"character","event":"changed","payload":)") +
                            testing::default_character_sorted + "}");
}

TEST(Dispatcher, WithoutHandleNothingIsSentAndTheMarksStayCleared) {
    DomainFixture f(test_table);
    GameState state;
    EXPECT_TRUE(apply_message(state, nullptr, named("x", "LoadCharacter_T"), test_table));
    // The cast marks the cooldowns as changed. With a null handle nothing can be sent, but the
    // mark must be cleared all the same, so that it does not linger until a later message.
    apply_message(state, nullptr, named("x", "Cast"), test_table);
    EXPECT_FALSE(state.skillsSent.cooldowns_pending(state.skills));
    EXPECT_FALSE(state.skillsSent.character_pending(state.skills));
    EXPECT_TRUE(f.sink->events().empty());
}

TEST(Dispatcher, ThrowingTrackerDropsTheMessageWithoutPoisoningTheState) {
    DomainFixture f(test_table);
    f.connect();
    {
        // The state is locked as the hub holds it, so the exception has to be caught inside
        // apply_message. One that got out would pass through this guard and fail the test. The
        // inner scope releases the guard before the checks and before the next lock.
        auto guard = f.hub.state.lock();
        EXPECT_FALSE(apply_message(*guard, f.sink, named("observersRpc", "Boom"), test_table));
    }
    EXPECT_FALSE(f.hub.state.is_poisoned());
    // The heal had already been reported when the tracker threw, and not even protocol/packet is
    // sent: the message goes out whole or not at all.
    EXPECT_TRUE(f.sink->events().empty());
    // The next message goes through as usual.
    {
        auto guard = f.hub.state.lock();
        apply_message(*guard, f.sink, named("observersRpc", "Cast"), test_table);
    }
    // The three are protocol/packet, combat/heal and cooldowns/changed, as for a cast with no
    // failure before it.
    EXPECT_EQ(f.api_texts().size(), 3u);
}

TEST(Dispatcher, SecondSyncRunsOnlyWhenTheFirstReportedNoChange) {
    const DispatchTable table{
        .identity = {.local_player_sync = sync_after_trackers},
        .trackers = test_trackers,
        .state_envelopes = {},
    };
    GameState state;
    sync_calls = 0;
    // The trackers raise the character mark, so the second call reports a change.
    EXPECT_TRUE(apply_message(state, nullptr, named("x", "Hit"), table));
    // The first call counts 1 and returns false, which leads to the second. Had the first reported
    // a change, the count would have stayed at 1.
    EXPECT_EQ(sync_calls, 2);
}

// Each tracker notes the messages it was offered, by RPC name.
std::vector<std::string> offered_to_chat, offered_to_all;
void note_chat(GameState&, const decode::DecodedMessage& message, MessageReport&) {
    // A message without an rpc name is noted as "-", so being offered a nameless message can be
    // told from not being offered it.
    offered_to_chat.push_back(message.rpcName.value_or("-"));
}
void note_all(GameState&, const decode::DecodedMessage& message, MessageReport&) {
    offered_to_all.push_back(message.rpcName.value_or("-"));
}

TEST(Dispatcher, AFilteredTrackerIsOfferedItsRpcsAloneAndAnUnfilteredOneEveryMessage) {
    // The third member of an entry is the filter. "all" leaves it out and is therefore offered
    // everything.
    const MessageTracker trackers[] = {
        {"chat", note_chat,
         OfferFilter::rpcs({decode::RpcId::ReceiveChat, decode::RpcId::BroadcastChat, decode::RpcId::UpdateTrade_T})},
        {"all", note_all},
    };
    const DispatchTable table{.identity = {}, .trackers = trackers, .state_envelopes = {}};
    // The lists are globals, so entries from an earlier run in the same process would otherwise be
    // counted again.
    offered_to_chat.clear();
    offered_to_all.clear();
    GameState state;
    // Names set as tools and tests set them (the id looked up from the text)
    // and as the decoder does (with the id beside it); ids past the first 64
    // and the neighbours of accepted ones; a name no code knows; none at all.
    decode::DecodedMessage with_id = named("observersRpc");
    decode::set_rpc_name(with_id, "BroadcastChat", decode::RpcId::BroadcastChat);
    for (const decode::DecodedMessage& message :
         {named("targetRpc", "ReceiveChat"), named("targetRpc", "ReceiveAnnouncement"), with_id,
          named("targetRpc", "UpdateTrade_T"), named("targetRpc", "UpdateParty_T"), named("targetRpc", "Chat"),
          named("syncType")}) {
        apply_message(state, nullptr, message, table);
    }
    // ReceiveAnnouncement and UpdateParty_T are missing although they are known rpcs, and "Chat"
    // is missing although it resembles accepted names.
    EXPECT_EQ(offered_to_chat, (std::vector<std::string>{"ReceiveChat", "BroadcastChat", "UpdateTrade_T"}));
    EXPECT_EQ(offered_to_all, (std::vector<std::string>{"ReceiveChat", "ReceiveAnnouncement", "BroadcastChat",
                                                        "UpdateTrade_T", "UpdateParty_T", "Chat", "-"}));
}

TEST(PacketDescription, ExactTextWithFloatsNullsAndRedactedCredentials) {
    decode::DecodedMessage message;
    // The largest 32-bit unsigned value: it must be written as 4294967295 and not wrap to -1.
    message.tick = 4294967295u;
    message.packetId = 3;
    message.packetName = "objectSpawn";
    message.objectId = -12;
    message.componentIndex = 255;
    // 1.1 has no exact float form. Widened to double it prints as 1.100000023841858, while the
    // heading of 0.5 below is exact and stays short.
    message.spawnLocalX = 1.1f;
    // JSON can express neither NaN nor infinity, so both this and the next coordinate come out as
    // null.
    message.spawnLocalY = std::numeric_limits<float>::quiet_NaN();
    message.spawnLocalZ = -std::numeric_limits<float>::infinity();
    message.networkTransform.heading = 0.5f;
    message.fields["admissionId"] = "A-1";
    // Redaction goes by the key: the part after "dto." is recognised too, while bindingSlot keeps
    // its value.
    message.fields["dto.bindingToken"] = "secret";
    message.fields["bindingSlot"] = 2;
    // The entries appear twice in the description, inside fields and as a key of their own. The
    // admissionId nested in the array must be redacted in both places, with its neighbour "v"
    // kept.
    message.fields["spawnSyncEntries"] = nlohmann::json::array({{{"admissionId", "B"}, {"v", 1.5}}});
    EXPECT_EQ(packet_description_json(message).dump(),
              R"({"broadcastName":null,"componentIndex":255,)"
              R"("fields":{"admissionId":"[redacted]","bindingSlot":2,"dto.bindingToken":"[redacted]",)"
              R"("spawnSyncEntries":[{"admissionId":"[redacted]","v":1.5}]},)"
              R"("networkBehaviourType":null,"networkTransform":{"heading":0.5,"x":null,"y":null,"z":null},)"
              R"("objectId":-12,"packetId":3,"packetName":"objectSpawn","rpcHash":null,"rpcName":null,)"
              R"("rpcResolution":null,"spawnHeading":null,"spawnLocalX":1.100000023841858,"spawnLocalY":null,)"
              R"("spawnLocalZ":null,"spawnSyncEntries":[{"admissionId":"[redacted]","v":1.5}],"syncName":null,)"
              R"("tick":4294967295})");
}

TEST(PacketDescription, BareMessageHasEveryKeyWithEmptyFields) {
    // Values that are not set are written as null instead of being left out, and fields is an
    // empty object rather than null, so a reader finds the same keys for every message.
    EXPECT_EQ(packet_description_json(named("pingPong")).dump(),
              R"({"broadcastName":null,"componentIndex":null,"fields":{},"networkBehaviourType":null,)"
              R"("networkTransform":{"heading":null,"x":null,"y":null,"z":null},"objectId":null,"packetId":9,)"
              R"("packetName":"pingPong","rpcHash":null,"rpcName":null,"rpcResolution":null,"spawnHeading":null,)"
              R"("spawnLocalX":null,"spawnLocalY":null,"spawnLocalZ":null,"spawnSyncEntries":null,"syncName":null,)"
              R"("tick":3})");
}

TEST(PacketDescription, KeysThatMerelyContainACredentialNameStay) {
    decode::DecodedMessage message = named("x");
    // One key ends with the credential name without a dot before it, the other begins with it.
    // Neither may be redacted, so a plain substring or suffix test would be too broad.
    message.fields["notadmissionId"] = "keep";
    message.fields["admissionIdCount"] = 3;
    // Copied out, since the description is a temporary that ends with this statement.
    const auto fields = packet_description_json(message)["fields"];
    EXPECT_EQ(fields["notadmissionId"], "keep");
    EXPECT_EQ(fields["admissionIdCount"], 3);
}

TEST(Envelope, FailingSinkIsIgnoredAndTheSecondNameStillSent) {
    // Throws for the first of the two event names an envelope is sent under and notes each name
    // that gets past the throw.
    struct FailingFirst : platform::EventSink {
        std::vector<std::string> sent;
        void emit_all(std::string_view event, std::string) override {
            if (event == "qz://api") throw std::runtime_error("no window");
            sent.emplace_back(event);
        }
        void emit_to(std::string_view, std::string_view, std::string) override {}
    };
    auto sink = std::make_shared<FailingFirst>();
    // The exception must not come out of this call, and it must not stop the send under the second
    // name either.
    emit_envelope(sink, make_envelope("host", "focus", {{"focused", true}}));
    EXPECT_EQ(sink->sent, std::vector<std::string>{"__qz_game_state"});
}

}  // namespace test_dispatcher
}  // namespace lrpm::domain
