/*
 * Tests how infer_local_context and infer_party_fields turn the raw bytes of a decoded message
 * into names and fields. Small builders lay out bodies with WireWriter, or a test sets syncData or
 * rawBytes itself; the inference then writes into the same record, and the test reads back its
 * name, hash, behaviour and fields. Many tests come in pairs that change one input, such as the
 * packet name, the behaviour or a length, to show where a rule stops applying. Where log lines
 * matter, the call runs under a capture of standard error, and an empty capture is a result too.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "decode/heuristics.hpp"
#include "datagram_builder.hpp"

namespace lrpm::decode {
namespace test_heuristics {

using test_support::WireWriter;

constexpr std::string_view kGuid = "1f8fad5b-d9cb-469f-a165-7a867728951e";

// Leaves rpcName unset, so a name found afterwards must come from the hash, the behaviour or the
// body.
DecodedMessage rpc(std::string packet_name, std::optional<uint32_t> hash, std::optional<std::string> behaviour,
                   std::vector<uint8_t> body) {
    DecodedMessage record;
    record.packetName = std::move(packet_name);
    record.rpcHash = hash;
    record.networkBehaviourType = std::move(behaviour);
    record.body = std::move(body);
    return record;
}

// Sets the name beforehand and leaves the hash empty, so the recognisers are reached by name and
// not by the hash rules.
DecodedMessage named(std::string rpc_name, std::vector<uint8_t> body) {
    DecodedMessage record = rpc("targetRpc", std::nullopt, std::string("PlayerController"), std::move(body));
    record.rpcName = std::move(rpc_name);
    return record;
}

// The record is const here, so asking for a field cannot add it.
bool has(const DecodedMessage& record, const std::string& key) { return record.fields.count(key) != 0; }

// Runs the heuristics and returns what they wrote to standard error.
std::string infer_logging(DecodedMessage& record) {
    ::testing::internal::CaptureStderr();
    // The capture has to be ended by the next call before another can begin, since Google Test
    // allows one capture of standard error at a time.
    infer_local_context(record);
    return ::testing::internal::GetCapturedStderr();
}

TEST(LocalContextNaming, MapChangeByHashWithCanonicalLabel) {
    // Stray spaces and mixed case must be cleaned to the one label "Frost Cave", which then fills
    // three fields and the log line.
    auto record = rpc("observersRpc", 50, "PlayerController", WireWriter().packed_string("  frost CAVE ").take());
    const std::string log = infer_logging(record);
    EXPECT_EQ(record.rpcName, "MapChange_C");
    EXPECT_EQ(record.rpcHash, 50u);
    EXPECT_EQ(record.fields["mapId"], "Frost Cave");
    EXPECT_EQ(record.fields["mapName"], "Frost Cave");
    EXPECT_EQ(record.fields["displayName"], "Frost Cave");
    EXPECT_NE(log.find("[INFO] MapChange map label=Frost Cave\n"), std::string::npos) << log;
}

TEST(LocalContextNaming, RulesByHashPacketAndBehaviour) {
    struct Case {
        const char* packet;
        uint32_t hash;
        std::optional<std::string> behaviour;
        std::optional<std::string> name;
    };
    // Hash 4 needs targetRpc or rpcLink, while 50 and 51 are also tried on observersRpc.
    // "NetPlayerController" passes for hash 4 but "MonsterPlayerController" does not, so ending in
    // PlayerController is not enough.
    const Case cases[] = {
        {"targetRpc", 4, "MonsterController", std::nullopt},
        {"targetRpc", 4, "BaseUnitController", "TraverseActive"},
        {"rpcLink", 4, "NetPlayerController", "TraverseActive"},
        {"targetRpc", 4, "MonsterPlayerController", std::nullopt},
        {"observersRpc", 4, "PlayerController", std::nullopt},
        {"targetRpc", 4, std::nullopt, std::nullopt},
        {"observersRpc", 51, "PlayerController", "ChannelChange_C"},
        {"targetRpc", 51, "PlayerController", std::nullopt},
        {"rpcLink", 50, "PlayerController", "MapChange_C"},
        {"observersRpc", 50, "BaseUnitController", std::nullopt},
        {"observersRpc", 50, "playercontroller", std::nullopt},  // case-sensitive
    };
    for (const auto& c : cases) {
        // One body serves each row. A lone 0x0A has no label text after it, yet rows with hash 50
        // still expect MapChange_C, so naming does not wait for a readable map.
        auto record = rpc(c.packet, c.hash, c.behaviour, {0x0A});
        (void)infer_logging(record);
        EXPECT_EQ(record.rpcName, c.name) << c.packet << " " << c.hash << " " << c.behaviour.value_or("-");
    }
}

TEST(LocalContextNaming, TraverseActiveReadsTheMapId) {
    // Signed varints are zigzag coded: 0x0A is 10, which gives 10 / 2 = 5. The odd 0x03 below
    // gives -(3 + 1) / 2 = -2, so negative map ids are kept.
    auto record = rpc("targetRpc", 4, "BaseUnitController", {0x0A});
    infer_local_context(record);
    EXPECT_EQ(record.fields["mapId"], 5);
    auto negative = rpc("targetRpc", 4, "PlayerController", {0x03});
    infer_local_context(negative);
    EXPECT_EQ(negative.fields["mapId"], -2);
}

TEST(LocalContextValues, ChannelRange) {
    struct Case {
        int64_t value;
        std::optional<int64_t> channel;
    };
    // The values sit on both sides of each bound: 0 and 64 are accepted, -1 and 65 are not.
    for (const auto& c : {Case{65, std::nullopt}, Case{64, 64}, Case{0, 0}, Case{-1, std::nullopt}}) {
        auto record = named("ChannelChange_C", WireWriter().varint(c.value).take());
        infer_local_context(record);
        if (c.channel) {
            EXPECT_EQ(record.fields["channel"], *c.channel) << c.value;
        } else {
            // A value out of range leaves the field absent; it is not clamped to 0 or 64.
            EXPECT_FALSE(has(record, "channel")) << c.value;
        }
    }
}

// A zero amount writes neither field, so a reader never sees a recovery of 0.
TEST(LocalContextValues, RecoverNeedsAPositiveAmount) {
    auto zero = named("Recover_C", WireWriter().varint(0).take());
    infer_local_context(zero);
    EXPECT_FALSE(has(zero, "amount"));
    EXPECT_FALSE(has(zero, "damage"));

    // One amount fills both amount and damage, and the stray 0xFF after the varint does not spoil
    // the read.
    auto seven = named("Recover_C", WireWriter().varint(7).u8(0xFF).take());
    infer_local_context(seven);
    EXPECT_EQ(seven.fields["amount"], 7);
    EXPECT_EQ(seven.fields["damage"], 7);
}

TEST(LocalContextValues, NamedRecognisersRunAgain) {
    // The first varint is the experience and the last the coins; level and job level lie between
    // them, as the fallback test further down shows.
    auto exp = named("ExpCoinsChanged_T", WireWriter().varint(100).varint(5).varint(20).varint(2).varint(1000).take());
    infer_local_context(exp);
    EXPECT_EQ(exp.fields["exp"], 100);
    EXPECT_EQ(exp.fields["coins"], 1000);

    // A body of the single byte 1 means no party. The field is present and null, which differs
    // from a field that is absent.
    auto party = named("UpdateParty_T", {1});
    infer_local_context(party);
    EXPECT_TRUE(party.fields.at("party").is_null());
}

// A character record without its leading varint: name, class, levels, map.
std::vector<uint8_t> character_record(std::string_view name, std::optional<std::string_view> map_label) {
    WireWriter w;
    w.u8(0)
        .packed_string(kGuid)
        .packed_string("realm")
        .varint(3)
        .packed_string("")
        .packed_string("guild")
        .packed_string(name);
    w.u8(0);
    // The values 1 to 10 take one byte each. IdentityNameWinsOverRecordName relies on this run of
    // ten values when it overlays two layouts.
    for (int k = 1; k <= 10; ++k) w.varint(k);
    w.u8(0).varint(0).varint(0);                                 // B3, no bools, no entries
    w.packed_string("a").packed_string("b").packed_string("c");  // B6
    w.varint(1).varint(2);                                       // archetype 2
    // 42 is read back as the level and 7 as the job level.
    w.varint(42).varint(1234).varint(7).varint(0);
    // A 0 byte announces the map part, eight zero bytes and then the label; a lone 1 byte ends the
    // record without a map.
    if (map_label) {
        w.u8(0).zeros(8).packed_string(*map_label);
    } else {
        w.u8(1);
    }
    return w.take();
}

TEST(LocalContextCharacter, RecordFillsLevelsClassAndMap) {
    auto record = named("CharacterRecordSync_T", character_record("Aria", "old_town"));
    const std::string log = infer_logging(record);
    EXPECT_EQ(record.fields["displayName"], "Aria");
    EXPECT_EQ(record.fields["uid"], kGuid);
    EXPECT_EQ(record.fields["level"], 42);
    EXPECT_EQ(record.fields["jobLevel"], 7);
    EXPECT_EQ(record.fields["archetypeId"], 2);
    // The test asks for some text and not for a certain one, so the wording of class names can
    // change without touching it.
    EXPECT_TRUE(record.fields["className"].is_string());
    // The underscore and lower case of "old_town" are turned into the label "Old Town", and mapId
    // holds that label as text, not a number.
    EXPECT_EQ(record.fields["mapId"], "Old Town");
    EXPECT_EQ(record.fields["mapName"], "Old Town");
    EXPECT_NE(log.find("[INFO] CharacterRecordSync_T State.MapId=Old Town\n"), std::string::npos) << log;

    // InventorySync_T reads the character but never the map.
    auto inventory = named("InventorySync_T", character_record("Aria", "old_town"));
    // The same body under another name gives the level but no map and no log line, so the map step
    // depends on the rpc name.
    EXPECT_EQ(infer_logging(inventory), "");
    EXPECT_EQ(inventory.fields["level"], 42);
    EXPECT_FALSE(has(inventory, "mapName"));
}

TEST(LocalContextCharacter, NonCanonicalMapTextWritesAndLogsNothing) {
    // "mysticHollow" is refused here although the player save test accepts it. The refusal covers
    // the map alone: the level from the same record is still written.
    auto record = named("LoadCharacter_T", character_record("Aria", "mysticHollow"));
    EXPECT_EQ(infer_logging(record), "");
    EXPECT_FALSE(has(record, "mapId"));
    EXPECT_EQ(record.fields["level"], 42);
}

TEST(LocalContextCharacter, LoadCharacterWithoutMapSaysSo) {
    // Three bytes are too few for a character record, so the line reports meta=false and a payload
    // of 3b.
    auto empty = named("LoadCharacter_T", {0x00, 0x01, 0x02});
    const std::string log = infer_logging(empty);
    EXPECT_NE(log.find("[INFO] LoadCharacter had no State.MapId (meta=false, payload=3b)\n"), std::string::npos) << log;

    // Here the record can be read but has no map part, so meta turns true while the map is still
    // reported missing.
    auto with_record = named("LoadCharacter_T", character_record("Aria", std::nullopt));
    const std::string log2 = infer_logging(with_record);
    const std::string expected =
        "LoadCharacter had no State.MapId (meta=true, payload=" + std::to_string(with_record.body.size()) + "b)";
    EXPECT_NE(log2.find(expected), std::string::npos) << log2;

    // The same three bytes under InventorySync_T log nothing, as the report belongs to
    // LoadCharacter_T.
    auto inventory = named("InventorySync_T", {0x00, 0x01, 0x02});
    EXPECT_EQ(infer_logging(inventory), "");
}

TEST(LocalContextCharacter, IdentityNameWinsOverRecordName) {
    // Read as an identity block (leading varint 0, then rows 1 to 7) the
    // name is Aria; read as a character record without its leading varint,
    // the texts shift by one and the record's name is Bren.
    WireWriter w;
    // Both readings must succeed on the same bytes. Read as a record, the leading 0 takes the
    // place of the first byte, "Bren" lands in the name slot, and the length byte of "Aria" falls
    // where character_record writes its 0.
    w.varint(0)
        .packed_string("realm")
        .packed_string(kGuid)
        .packed_string("")
        .varint(0)
        .packed_string("")
        .packed_string("Bren")
        .packed_string("Aria");
    // The four letters of "Aria" are below 0x80, so each reads as a one-byte varint; with these
    // six the record gets the ten values it needs.
    for (int k = 0; k < 6; ++k) w.varint(k);  // the rest of B2 ("Aria" gave four values)
    w.u8(0).varint(0).varint(0).packed_string("a").packed_string("b").packed_string("c").varint(1).varint(3);
    w.varint(42).varint(0).varint(0).varint(0).u8(1);
    auto record = named("CharacterCallback_T", w.take());
    (void)infer_logging(record);
    // The two readings are merged: the name comes from the identity block, while the level and
    // archetype come from the record.
    EXPECT_EQ(record.fields["displayName"], "Aria");
    EXPECT_EQ(record.fields["uid"], kGuid);  // the identity's id stays too
    EXPECT_EQ(record.fields["level"], 42);
    EXPECT_EQ(record.fields["archetypeId"], 3);
}

TEST(LocalContextVisualData, SyncNamesAPlayer) {
    DecodedMessage record;
    record.packetName = "syncType";
    record.networkBehaviourType = "PlayerController";
    // The layout is the byte 5, a name and a small varint. The leading byte ends up as syncIndex
    // and the varint as archetypeId.
    record.syncData = WireWriter().u8(5).packed_string("Aria").varint(3).take();
    infer_local_context(record);
    EXPECT_EQ(record.fields["displayName"], "Aria");
    EXPECT_EQ(record.syncName, "VisualData");
    EXPECT_EQ(record.syncIndex, 5u);
    EXPECT_EQ(record.fields["archetypeId"], 3);

    // A copy that already has a sync name and index: the name is replaced but the index 9 is kept,
    // so the leading 5 fills an empty index only. Clearing the fields makes the second run find
    // the name again.
    DecodedMessage indexed = record;
    indexed.fields.clear();
    indexed.syncName = "Other";
    indexed.syncIndex = 9;
    infer_local_context(indexed);
    EXPECT_EQ(indexed.syncName, "VisualData");
    EXPECT_EQ(indexed.syncIndex, 9u);
}

TEST(LocalContextVisualData, ComponentBehavioursAreNotPlayers) {
    // The bytes are the ones that name a player in the test above, so the behaviour alone must
    // stop the match.
    for (const char* behaviour : {"HealthComponent", "SkillsComponent", "StatusComponent"}) {
        DecodedMessage record;
        record.packetName = "syncType";
        record.networkBehaviourType = behaviour;
        record.syncData = WireWriter().u8(5).packed_string("Aria").varint(3).take();
        infer_local_context(record);
        EXPECT_NE(record.syncName, "VisualData") << behaviour;
        EXPECT_FALSE(has(record, "displayName")) << behaviour;
    }
}

TEST(LocalContextVisualData, ScansTheBodyWithoutSyncData) {
    DecodedMessage record;
    record.packetName = "syncType";
    record.componentIndex = 9;
    // The extra 7 in front moves the pair away from the start, so it has to be searched for. With
    // no behaviour given, the match also sets PlayerController.
    record.body = WireWriter().u8(7).u8(5).packed_string("Bren").varint(12).take();
    infer_local_context(record);
    EXPECT_EQ(record.fields["displayName"], "Bren");
    EXPECT_EQ(record.networkBehaviourType, "PlayerController");
}

TEST(LocalContextSpawn, NamePairInSpawnBytes) {
    DecodedMessage record;
    record.packetName = "objectSpawn";
    // Three unrelated bytes stand before the pair and one after it, so neither end of the spawn
    // bytes lines up with the name.
    record.rawBytes = WireWriter().bytes({0x1F, 0x00, 0x09}).u8(5).packed_string("Cato").varint(4).u8(0).take();
    infer_local_context(record);
    EXPECT_EQ(record.fields["displayName"], "Cato");
    EXPECT_EQ(record.fields["archetypeId"], 4);
}

// The id is the second value and the name the seventh, the places from which uid and displayName
// are read.
std::vector<uint8_t> identity_block(std::string_view name) {
    return WireWriter()
        .packed_string("acct")
        .packed_string(kGuid)
        .packed_string("realm")
        .varint(1)
        .packed_string("")
        .packed_string("g")
        .packed_string(name)
        .take();
}

TEST(LocalContextIdentity, OnlyWithoutADisplayName) {
    auto record = rpc("targetRpc", 99, std::nullopt, identity_block("Dara"));
    infer_local_context(record);
    EXPECT_EQ(record.fields["displayName"], "Dara");
    EXPECT_EQ(record.fields["uid"], kGuid);

    // A display name already held keeps the block from being used at all: uid stays absent too, so
    // an id is not mixed with a name from elsewhere.
    auto named_already = rpc("targetRpc", 99, std::nullopt, identity_block("Dara"));
    named_already.fields["displayName"] = "Kept";
    infer_local_context(named_already);
    EXPECT_EQ(named_already.fields["displayName"], "Kept");
    EXPECT_FALSE(has(named_already, "uid"));

    // A short body of equal bytes must not be taken for an identity block and yield a name.
    auto short_body = rpc("targetRpc", 99, std::nullopt, std::vector<uint8_t>(15, 0x02));
    infer_local_context(short_body);
    EXPECT_FALSE(has(short_body, "displayName"));
}

TEST(LocalContextSaveMap, PlayerSaveBodiesCarryTheMap) {
    const auto body = character_record("you", "mysticHollow");  // the map scan takes any name
    // Stops here if the builder ever gives a shorter body, so that a missing map below cannot be
    // blamed on the length of the sample.
    ASSERT_GE(body.size(), 48u);
    auto save = rpc("targetRpc", 99, "PlayerSave", body);
    // The name matches no character recogniser, so the map has to be found through the PlayerSave
    // behaviour.
    save.rpcName = "SomethingElse";
    infer_local_context(save);
    EXPECT_EQ(save.fields["mapId"], "Mystic Hollow");  // no canonical check here
    EXPECT_EQ(save.fields["mapName"], "Mystic Hollow");

    // Same body and name with another behaviour: without PlayerSave the map is not looked for.
    auto other = rpc("targetRpc", 99, "PlayerController", body);
    other.rpcName = "SomethingElse";
    infer_local_context(other);
    EXPECT_FALSE(has(other, "mapName"));

    // A held mapName blocks the whole step, so mapId is not written either and the two cannot
    // disagree.
    auto known = rpc("targetRpc", 99, "PlayerSave", body);
    known.rpcName = "SomethingElse";
    known.fields["mapName"] = "Kept";
    infer_local_context(known);
    EXPECT_EQ(known.fields["mapName"], "Kept");
    EXPECT_FALSE(has(known, "mapId"));
}

// Two numbers and five texts. The slot length is a parameter because the tests place it on both
// sides of its limit.
std::vector<uint8_t> instanced_map_ready(std::size_t slot_length) {
    return WireWriter()
        .varint(1201)
        .varint(-3)
        .packed_string("flow-1")
        .packed_string("inst-9")
        .packed_string("adm-5")
        .packed_string(std::string(slot_length, 's'))
        .packed_string("token")
        .take();
}

TEST(LocalContextInstance, InstancedMapReadyLayout) {
    auto record = rpc("rpcLink", 77, std::nullopt, instanced_map_ready(64));
    infer_local_context(record);
    EXPECT_EQ(record.rpcName, "ClientInstancedMapReady");
    EXPECT_EQ(record.fields["mapId"], 1201);
    EXPECT_EQ(record.fields["localMapInstanceId"], -3);
    EXPECT_EQ(record.fields["instancedMapFlowId"], "flow-1");
    EXPECT_EQ(record.fields["instancedMapId"], "inst-9");
    EXPECT_EQ(record.fields["admissionId"], "adm-5");
    EXPECT_EQ(record.fields["bindingSlot"], std::string(64, 's'));
    EXPECT_EQ(record.fields["bindingToken"], "token");

    // One character above 64 refuses the whole layout and not just the slot: the rpc stays
    // unnamed.
    auto long_slot = rpc("rpcLink", 77, std::nullopt, instanced_map_ready(65));
    infer_local_context(long_slot);
    EXPECT_FALSE(long_slot.rpcName);
    EXPECT_FALSE(has(long_slot, "bindingSlot"));

    // The slot of four characters is well within the limit, so the refusals here and below come
    // from the behaviour and from the packet name.
    auto monster = rpc("targetRpc", 77, "MonsterController", instanced_map_ready(4));
    infer_local_context(monster);
    EXPECT_FALSE(monster.rpcName);

    auto observers = rpc("observersRpc", 77, std::nullopt, instanced_map_ready(4));
    infer_local_context(observers);
    EXPECT_FALSE(observers.rpcName);
}

TEST(LocalContextInstance, ExperienceFallbackNamesTheRpc) {
    // Nothing but the shape of the five values identifies this message. The match names the rpc,
    // replaces hash 12 with 43 and sets the behaviour to PlayerSave.
    auto record =
        rpc("targetRpc", 12, std::nullopt, WireWriter().varint(100).varint(5).varint(20).varint(2).varint(1000).take());
    infer_local_context(record);
    EXPECT_EQ(record.rpcName, "ExpCoinsChanged_T");
    EXPECT_EQ(record.rpcHash, 43u);
    EXPECT_EQ(record.networkBehaviourType, "PlayerSave");
    EXPECT_EQ(record.fields["level"], 5);
    EXPECT_EQ(record.fields["jobLevel"], 2);

    // A behaviour that is already known and is not the save one keeps the same five values from
    // being renamed.
    auto controller = rpc("targetRpc", 12, "PlayerController",
                          WireWriter().varint(100).varint(5).varint(20).varint(2).varint(1000).take());
    infer_local_context(controller);
    EXPECT_FALSE(controller.rpcName);
}

// ---- Party member text ----------------------------------------------------

DecodedMessage party_record(std::vector<uint8_t> body) {
    // Only the body is filled, as these tests call infer_party_fields directly and need no packet
    // name or hash.
    DecodedMessage record;
    record.body = std::move(body);
    return record;
}

std::vector<uint8_t> with_lead(uint8_t lead, std::string_view text) { return WireWriter().u8(lead).ascii(text).take(); }

TEST(PartyFields, LeadingOneMeansNoParty) {
    auto alone = party_record({1});
    infer_party_fields(alone);
    ASSERT_EQ(alone.fields.size(), 1u);
    EXPECT_TRUE(alone.fields.at("party").is_null());

    // After a leading 1 the text is ignored even when it lists members, so party stays the one
    // field.
    auto with_text = party_record(with_lead(1, R"({"PartyId":7,"Members":[{"CharacterName":"Aria"}]})"));
    infer_party_fields(with_text);
    EXPECT_EQ(with_text.fields.size(), 1u);

    // An empty body has no lead byte and says nothing about a party, so not even a null is
    // written.
    auto empty = party_record({});
    infer_party_fields(empty);
    EXPECT_TRUE(empty.fields.empty());
}

TEST(PartyFields, MembersAndPartyId) {
    auto record = party_record(with_lead(0, R"({"PartyId":7,"Members":[{"CharacterName":"Aria","Level":3}]})"));
    infer_party_fields(record);
    // The first form's span ends at the last ']' of the whole text.
    EXPECT_EQ(record.fields["membersJson"], R"([{"CharacterName":"Aria","Level":3}])");
    EXPECT_EQ(record.fields["partyId"], 7);
    EXPECT_FALSE(has(record, "party"));

    // Text before the bracket is skipped, and the line break between "[" and "{" neither hides the
    // list nor is removed from the result.
    auto crlf = party_record(with_lead(0, "x[\r\n{\"displayName\":\"Bren\"}]"));
    infer_party_fields(crlf);
    EXPECT_EQ(crlf.fields["membersJson"], "[\r\n{\"displayName\":\"Bren\"}]");

    // Any other lead byte stays part of the text.
    auto raw = party_record(with_lead('[', R"({"CharacterName":"Cato"}])"));
    // Here the lead byte is itself the opening bracket, so dropping it would lose the start of the
    // list.
    infer_party_fields(raw);
    EXPECT_EQ(raw.fields["membersJson"], R"([{"CharacterName":"Cato"}])");
}

TEST(PartyFields, SecondFormByMembersKey) {
    // "[{" first opens a non-member array, so the first form's span is not one
    // value; the key's own array then runs to the last ']'.
    auto record = party_record(with_lead(0, R"({"Tags":[{"x":1}],"members": [ {"displayName":"Dara"} ]})"));
    infer_party_fields(record);
    // The spaces inside the brackets survive: membersJson is the original span of text, not the
    // list written anew.
    EXPECT_EQ(record.fields["membersJson"], R"([ {"displayName":"Dara"} ])");

    auto upper_first = party_record(with_lead(0, R"({"Members":[ {"x":1}],"members":[ {"displayName":"E"}]})"));
    infer_party_fields(upper_first);
    // "Members" is tried first; its span is not one value, so "members" wins.
    EXPECT_EQ(upper_first.fields["membersJson"], R"([ {"displayName":"E"}])");
}

TEST(PartyFields, RefusedMemberLists) {
    // In the second text the span from "[" to the last "]" also takes in "Other", so it is not one
    // JSON value. In the fourth the first element is a number and not a member object.
    for (std::string_view text : {
             R"({"Members":[{"characterName":"Aria"}]})",           // lower-case c
             R"({"Members":[{"CharacterName":"A"}],"Other":[1]})",  // second array after
             R"({"Members":[]})", R"({"Members":[1,{"CharacterName":"A"}]})",
             R"([{"CharacterName":"A"})",  // no closing bracket
         }) {
        auto record = party_record(with_lead(0, text));
        infer_party_fields(record);
        EXPECT_FALSE(has(record, "membersJson")) << text;
    }
}

TEST(PartyFields, DeepNestingIsRefusedNotRecursed) {
    std::string text = "[{\"CharacterName\":";
    // The 100000 opening and closing brackets balance, so the text is valid JSON and a syntax
    // error cannot be what refuses it. Recursing once per level could exhaust the stack.
    text += std::string(100000, '[');
    text += std::string(100000, ']');
    text += "}]";
    auto record = party_record(with_lead(0, text));
    infer_party_fields(record);
    EXPECT_FALSE(has(record, "membersJson"));
}

TEST(PartyFields, PartyIdForms) {
    struct Case {
        const char* text;
        std::optional<int64_t> id;
    };
    // The number must follow the colon directly, without space or quotes, and fit in 32 signed
    // bits. 2147483648 is one above the largest value, so the search goes on to "partyId" and
    // finds 5, while -2147483648 is the smallest value and still fits. "1-2" is refused whole, not
    // cut to 1.
    const Case cases[] = {
        {R"("partyId": 12)", std::nullopt},
        {R"("partyId":-3)", -3},
        {R"("partyId":"5")", std::nullopt},
        {R"("PartyId":2147483648,"partyId":5)", 5},
        {R"("PartyId":-2147483648)", int64_t{-2147483648}},
        {R"("PartyId":1-2)", std::nullopt},
        {R"("PartyId":--1,"partyId":-)", std::nullopt},
        {R"("PartyId":0)", 0},
    };
    for (const auto& c : cases) {
        auto record = party_record(with_lead(0, c.text));
        infer_party_fields(record);
        if (c.id) {
            EXPECT_EQ(record.fields["partyId"], *c.id) << c.text;
        } else {
            EXPECT_FALSE(has(record, "partyId")) << c.text;
        }
    }
    // The stored number type matters, because same_json tells 9 from 9u: an id that is not
    // negative is kept as unsigned.
    auto positive = party_record(with_lead(0, R"("PartyId":9)"));
    infer_party_fields(positive);
    EXPECT_TRUE(positive.fields["partyId"].is_number_unsigned());
}

TEST(PartyFields, InvalidUtf8IsReplacedNotFatal) {
    // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 cannot continue it. The bad bytes must not
    // throw or hide the id that follows them.
    auto record = party_record(WireWriter().u8(0).bytes({0xC3, 0x28}).ascii(R"({"PartyId":4})").take());
    infer_party_fields(record);
    EXPECT_EQ(record.fields["partyId"], 4);
}

}  // namespace test_heuristics
}  // namespace lrpm::decode
