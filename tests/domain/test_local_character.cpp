// The local character: the login rebuild, the character-record update and
// the step that follows the actor registry, from built records through
// apply_message and from bytes through ingest_datagram.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "datagram_builder.hpp"
#include "decode/class_names.hpp"
#include "decode/record.hpp"
#include "domain/commands.hpp"
#include "domain/dispatcher.hpp"
#include "domain/local_character.hpp"
#include "domain/pipeline.hpp"
#include "domain_fixture.hpp"
#include "decoded_message.hpp"

namespace lrpm::domain {
namespace test_local_character {

namespace wire = test_support;
using testing::DomainFixture;
using json = nlohmann::json;

constexpr std::string_view kGuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::string_view kOtherGuid = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

// A character save record as the character RPCs carry it (no leading
// varint, so its first byte is 0).
struct RecordSpec {
    // Without a value the record carries a null string here, which is how the tests get a record
    // with no GUID.
    std::optional<std::string> uid = std::string(kGuid);
    std::string name = "Aria";
    int64_t archetype = 1;
    // In wire order: level, experience, job level, job experience. The default therefore reads as
    // level 42 with 1234 experience and job level 7 with 99.
    std::vector<int64_t> levels = {42, 1234, 7, 99};
    // The number beside an equipped item comes out as its refine, with a count of 1: Sword 5 is
    // one Sword refined to 5.
    std::vector<std::pair<std::string, int64_t>> equipped = {{"Sword", 5}, {"Helm", 2}};
    std::vector<std::pair<std::string, int64_t>> bag = {{"Potion", 30}};
    std::vector<std::pair<std::string, int64_t>> skills = {{"Fireball", 3}};
};

// Writes the slot count, then for each slot a name and one number between fixed filler values. An
// empty list is just a count of 0.
void slot_list(wire::WireWriter& w, const std::vector<std::pair<std::string, int64_t>>& slots) {
    w.varint(static_cast<int64_t>(slots.size()));
    for (const auto& [name, value] : slots) {
        w.u8(0).varint(9).u8(0).packed_string(name).varint(value);
        w.varint(1).varint(2).varint(0).varint(0).varint(0);
    }
}

// Lays the record out field by field. Nothing in the bytes is labelled, so the reader relies on
// position alone: a value added, dropped or moved here shifts the meaning of all that follows.
wire::ByteVec record_bytes(const RecordSpec& layout) {
    wire::WireWriter w;
    w.u8(0);
    // A null string and an empty one are written by different calls, and an absent uid has to be
    // the null one.
    if (layout.uid) w.packed_string(*layout.uid);
    else w.null_string();
    w.packed_string("realm").varint(3).packed_string("").packed_string("guild").packed_string(layout.name);
    w.u8(0);
    for (int k = 1; k <= 10; ++k) w.varint(k);
    w.u8(0).varint(0).varint(0).packed_string("a").packed_string("b").null_string();
    w.varint(1).varint(layout.archetype);
    for (int64_t level : layout.levels) w.varint(level);
    w.u8(1);      // no map label
    w.varint(6);  // attributes
    // Six values, 10 to 15, which the snapshot test expects as STR, VIT, AGI, DEX, INT and LUK in
    // that order.
    for (int a = 10; a < 16; ++a) w.varint(a);
    slot_list(w, layout.equipped);
    w.varint(2);  // active loadout
    slot_list(w, {{"L1", 1}});
    slot_list(w, {});
    slot_list(w, {});
    // A fourth list after the three loadouts. The snapshot must show only three, yet these bytes
    // have to be read past to reach the bag.
    slot_list(w, {{"discarded", 9}});
    slot_list(w, layout.bag);
    w.varint(static_cast<int64_t>(layout.skills.size()));
    for (const auto& [name, level] : layout.skills) w.u8(0).packed_string(name).varint(level);
    // A list of one assigned skill, kept apart from the learned skills written just above.
    w.varint(1).u8(0).packed_string("Heal").varint(1);
    return w.take();
}

decode::DecodedMessage message(std::string packet_name, std::optional<std::string> rpc_name = std::nullopt) {
    return test_support::decoded().packet(std::move(packet_name)).rpc(std::move(rpc_name));
}

// Builds a record from the player's save component. With the default empty body there is no save
// block, so a test can supply values through the message fields alone.
decode::DecodedMessage character_rpc(std::string rpc_name, std::optional<int32_t> object_id, wire::ByteVec body = {}) {
    decode::DecodedMessage m = message("targetRpc", std::move(rpc_name));
    m.objectId = object_id;
    m.networkBehaviourType = "PlayerSave";
    m.body = std::move(body);
    return m;
}

// Returns the payloads of the matching envelopes in the order in which the sink's texts are
// listed, so back() is the last one sent.
std::vector<json> envelopes(const DomainFixture& f, std::string_view domain, std::string_view event) {
    std::vector<json> found;
    for (const std::string& text : f.api_texts()) {
        json envelope = json::parse(text);
        if (envelope["domain"] == domain && envelope["event"] == event) found.push_back(envelope["payload"]);
    }
    return found;
}

// Fails the test if there is no character, but then returns an empty one, so that the remaining
// checks run without dereferencing an empty optional.
const LocalCharacter& character_of(const GameState& state) {
    EXPECT_TRUE(state.localCharacter.get().has_value());
    static const LocalCharacter none;
    return state.localCharacter.get() ? *state.localCharacter.get() : none;
}

TEST(LoginRebuild, NothingKnownGivesYouWithEmptyListsAndSendsTheCharacter) {
    DomainFixture f;
    f.connect();
    bool changed = false;
    {
        auto state = f.hub.state.lock();
        changed = apply_message(*state, f.sink, message("authenticated"));
        const LocalCharacter& c = character_of(*state);
        EXPECT_EQ(c.displayName, "You");
        EXPECT_FALSE(c.characterId);
        EXPECT_TRUE(c.equipped.empty() && c.bag.empty() && c.stats.empty() && c.attributes.empty());
    }
    EXPECT_TRUE(changed);
    const auto sent = envelopes(f, "character", "changed");
    // Exactly one envelope: the rebuild and the sync step after it must not each announce the
    // character.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["displayName"], "You");
}

TEST(LoginRebuild, ReconnectKeepsTheKnownCharacterAndDropsTheSceneActorId) {
    DomainFixture f;
    auto state = f.hub.state.lock();
    // A null sink means that only the state is examined. The object id of the RPC becomes the
    // local actor id, which the next line confirms before the login clears it.
    apply_message(*state, nullptr, character_rpc("LoadCharacter_T", 300, record_bytes({})));
    ASSERT_EQ(state->registry.localActorId, 300);

    apply_message(*state, nullptr, message("authenticated"));
    const LocalCharacter& c = character_of(*state);
    EXPECT_EQ(c.displayName, "Aria");
    EXPECT_EQ(c.characterId, kGuid);
    EXPECT_EQ(c.level, 42);
    EXPECT_EQ(c.bag.size(), 1u);
    // The actor id belongs to the old scene, so the registry must lose it at login, while the name
    // and the rest of the character stay.
    EXPECT_FALSE(state->registry.localActorId);
    EXPECT_EQ(state->registry.localName, "Aria");
}

// The local player spawned and its save component addressed by hash, as the
// game does it.
class CharacterFromBytes : public ::testing::Test {
protected:
    static constexpr int32_t player_id = 300;
    static constexpr uint8_t player_save_component = 7;

    DomainFixture f;
    // Starts at 1 and goes up with each datagram sent, so the datagrams of one test do not share a
    // sequence number.
    uint16_t sequence = 1;

    void send(wire::ByteVec message) {
        const auto datagram = wire::litenet_channeled(sequence++, 0, wire::fishnet_payload(10, {message}));
        ingest_datagram(f.hub, datagram, core::DatagramDirection::Inbound);
    }
    // Has to come before load_character: the RPC names its target only by object id, component
    // index and hash, and the spawn is what introduces that object.
    void spawn_player() {
        wire::SpawnSpec layout;
        layout.objectId = player_id;
        layout.ownerId = 7;
        layout.prefabId = 4;
        send(wire::msg::object_spawn(layout));
    }
    // The hash selects the RPC. The default 2 is used for LoadCharacter_T, and the tests pass 4 or
    // 5 for the two sync RPCs.
    void load_character(const RecordSpec& layout, uint32_t hash = 2) {
        send(wire::msg::target_rpc(player_id, player_save_component, hash, record_bytes(layout), true));
    }
    json snapshot_character() { return nlohmann::json::parse(api_get_snapshot(f.hub))["character"]; }
};

TEST_F(CharacterFromBytes, LoadCharacterFillsTheRecordAndTheSnapshot) {
    f.connect();
    spawn_player();
    load_character({});

    const json c = snapshot_character();
    EXPECT_EQ(c["displayName"], "Aria");
    EXPECT_EQ(c["characterId"], kGuid);
    EXPECT_EQ(c["actorId"], player_id);
    EXPECT_EQ(c["level"], 42);
    EXPECT_EQ(c["archetypeId"], 1);
    // Looked up in the class table instead of written out, so the test checks the link from
    // archetype to name and not the name itself.
    EXPECT_EQ(c["className"], decode::class_name_for_archetype(1).value());
    EXPECT_EQ(c["classConfirmed"], true);
    // Stats hold level and job level as floating-point numbers, while the level and jobLevel keys
    // carry the same values as integers.
    EXPECT_EQ(c["stats"], json({{"level", 42.0}, {"jobLevel", 7.0}}));
    EXPECT_EQ(c["jobLevel"], 7);
    EXPECT_EQ(c["experience"], 1234);
    EXPECT_EQ(c["jobExperience"], 99);
    EXPECT_EQ(c["activeLoadout"], 2);
    EXPECT_EQ(c["attributes"], json({{"STR", 10}, {"VIT", 11}, {"AGI", 12}, {"DEX", 13}, {"INT", 14}, {"LUK", 15}}));
    EXPECT_EQ(c["equipped"][0], json({{"itemId", "Sword"},
                                      {"displayName", "Sword"},
                                      {"count", 1},
                                      {"refine", 5},
                                      {"location", "equipped"},
                                      {"stats", json::object()}}));
    EXPECT_EQ(c["bag"][0]["location"], "bag");
    EXPECT_EQ(c["skills"], json::parse(R"([{"id":"Fireball","displayName":"Fireball","level":3}])"));
    EXPECT_EQ(c["assignedSkills"][0]["id"], "Heal");
    ASSERT_EQ(c["loadouts"].size(), 3u);
    EXPECT_EQ(c["loadouts"][0][0]["location"], "loadout");
    // The record built here supplies no playtime, and the key must still be present with a null
    // value.
    EXPECT_TRUE(c["playtimeSeconds"].is_null());

    // The envelope carries the same record, keys sorted.
    const auto sent = envelopes(f, "character", "changed");
    ASSERT_FALSE(sent.empty());
    // Compares the last envelope, since connecting and spawning may already have sent others. It
    // must equal the snapshot in full, so the two ways of delivering a character cannot drift
    // apart.
    EXPECT_EQ(sent.back(), c);
}

TEST_F(CharacterFromBytes, EveryCharacterRecordRpcRunsTheUpdate) {
    spawn_player();
    load_character({});
    // InventorySync_T (hash 4) carries the bag; it is not authoritative for
    // the name, so a different plausible name leaves the known one.
    RecordSpec sync;
    // The sync record also keeps the default GUID and levels, so the name and the bag are what
    // differ from the loaded character.
    sync.name = "Bramble";
    sync.bag = {{"Ether", 3}, {"Herb", 8}};
    load_character(sync, 4);
    json c = snapshot_character();
    EXPECT_EQ(c["displayName"], "Aria");
    // Two entries, not three: the synced bag replaces the Potion instead of being added to it.
    EXPECT_EQ(c["bag"].size(), 2u);

    // CharacterRecordSync_T (hash 5) likewise.
    sync.bag = {{"Elixir", 1}};
    load_character(sync, 5);
    c = snapshot_character();
    EXPECT_EQ(c["displayName"], "Aria");
    EXPECT_EQ(c["bag"][0]["itemId"], "Elixir");
}

struct NameCase {
    const char* rpc;
    const char* incoming;
    // The name that must stand after the RPC, given that Aria was loaded first.
    const char* expected;
};

class CharacterRecordNames : public ::testing::TestWithParam<NameCase> {};

// Each case loads Aria, then applies a second record under another name. ARIA differs only in case
// and leaves Aria; Bramble replaces it, but only through an RPC that is authoritative for the
// name.
TEST_P(CharacterRecordNames, AuthoritativeRpcsReplaceOnlyADifferentName) {
    const NameCase& c = GetParam();
    DomainFixture f;
    auto state = f.hub.state.lock();
    apply_message(*state, nullptr, character_rpc("LoadCharacter_T", 300, record_bytes({})));
    RecordSpec next;
    next.name = c.incoming;
    apply_message(*state, nullptr, character_rpc(c.rpc, 300, record_bytes(next)));
    EXPECT_EQ(character_of(*state).displayName, c.expected);
    // The registry has to follow the same rule, because the sync step copies its name into the
    // character and would otherwise undo the result.
    EXPECT_EQ(state->registry.localName, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, CharacterRecordNames,
                         ::testing::Values(NameCase{"LoadCharacter_T", "ARIA", "Aria"},
                                           NameCase{"LoadCharacter_T", "Bramble", "Bramble"},
                                           NameCase{"CharacterCallback_T", "Bramble", "Bramble"},
                                           NameCase{"InventorySync_T", "Bramble", "Aria"},
                                           NameCase{"CharacterRecordSync_T", "Bramble", "Aria"}));

// Walks through the sources in order of preference on one state: a uid field, then the GUID inside
// the record, then the id already known.
TEST(CharacterRecord, CharacterIdFromUidElseIdentityElsePrevious) {
    DomainFixture f;
    auto state = f.hub.state.lock();
    // No uid field and no GUID in the record: nothing to take yet.
    RecordSpec no_uid;
    no_uid.uid.reset();
    apply_message(*state, nullptr, character_rpc("LoadCharacter_T", 300, record_bytes(no_uid)));
    EXPECT_FALSE(character_of(*state).characterId);

    // The identity block's GUID.
    apply_message(*state, nullptr, character_rpc("LoadCharacter_T", 300, record_bytes({})));
    EXPECT_EQ(character_of(*state).characterId, kGuid);

    // A uid field wins; an empty one does not count.
    auto with_uid = character_rpc("LoadCharacter_T", 300, record_bytes(no_uid));
    with_uid.fields["uid"] = std::string(kOtherGuid);
    apply_message(*state, nullptr, with_uid);
    EXPECT_EQ(character_of(*state).characterId, kOtherGuid);
    // The record body has no GUID either, so neither source offers an id and the one from the
    // previous message must remain.
    with_uid.fields["uid"] = "";
    apply_message(*state, nullptr, with_uid);
    EXPECT_EQ(character_of(*state).characterId, kOtherGuid);
}

TEST(CharacterRecord, KnownLevelWinsOverRecordButStatBlockLevelWinsInTheRecord) {
    DomainFixture f;
    auto state = f.hub.state.lock();
    // Marks 300 as the local player at level 50 without giving an archetype, so the registry knows
    // a level before any record arrives.
    registry_update_player(state->registry, 300, std::nullopt, 50, true);
    ASSERT_EQ(state->registry.localLevel, 50);

    // No stat block (a bare field message): the known level counts.
    auto bare = character_rpc("CharacterCallback_T", 300);
    bare.fields["displayName"] = "Aria";
    // 60 is offered by the message, but the registry's 50 must win in both the record and the
    // stats.
    bare.fields["level"] = 60;
    apply_message(*state, nullptr, bare);
    EXPECT_EQ(character_of(*state).level, 50);
    EXPECT_EQ(character_of(*state).stats.at("level"), 50.0);

    // A stat block with level 42: the rebuilt record shows 42, stats keep
    // 50 (the dispatcher's sync step then brings the registry's level back).
    apply_character_record(*state, character_rpc("CharacterCallback_T", 300, record_bytes({})));
    EXPECT_EQ(character_of(*state).level, 42);
    EXPECT_EQ(character_of(*state).stats.at("level"), 50.0);
    // Returns true because the level really changes, from the record's 42 to the registry's 50.
    EXPECT_TRUE(local_player_sync(*state));
    EXPECT_EQ(character_of(*state).level, 50);
}

TEST(CharacterRecord, ZeroLevelsStayOutOfStatsAndEmptyBlockListsKeepThePrevious) {
    DomainFixture f;
    auto state = f.hub.state.lock();
    apply_message(*state, nullptr, character_rpc("LoadCharacter_T", 300, record_bytes({})));
    RecordSpec next;
    // Level 0, experience 5, job level 0 and job experience 0. The zeros count as not given.
    next.levels = {0, 5, 0, 0};
    next.bag = {};
    next.equipped = {{"Axe", 1}};
    // Emptied so that a jobLevel found in the stats afterwards could only have been written by
    // this update. The kept job level of 7 must not be copied in.
    state->localCharacter.edit()->stats.clear();
    apply_message(*state, nullptr, character_rpc("InventorySync_T", 300, record_bytes(next)));
    const LocalCharacter& c = character_of(*state);
    EXPECT_FALSE(c.stats.contains("jobLevel"));
    ASSERT_EQ(c.bag.size(), 1u);
    EXPECT_EQ(c.bag[0].itemId, "Potion");
    // A list that does have entries replaces the old one whole: Sword and Helm give way to the
    // single Axe.
    ASSERT_EQ(c.equipped.size(), 1u);
    EXPECT_EQ(c.equipped[0].itemId, "Axe");
    EXPECT_EQ(c.jobLevel, 7);  // a job level of 0 keeps the previous one
}

TEST(CharacterRecord, ArchetypeIdFieldIsPickedUp) {
    DomainFixture f;
    auto state = f.hub.state.lock();
    auto m = character_rpc("InventorySync_T", std::nullopt);
    m.fields["archetypeId"] = 4;
    m.fields["className"] = "Ranger";
    apply_message(*state, nullptr, m);
    EXPECT_EQ(character_of(*state).archetypeId, 4);
    EXPECT_EQ(character_of(*state).className, "Ranger");
    // A class taken from message fields is shown but not confirmed, unlike the one from the loaded
    // record in the snapshot test.
    EXPECT_FALSE(character_of(*state).classConfirmed);
}

TEST(LocalPlayerSync, NameOnlyCreatesOnceThenStaysInStep) {
    GameState state;
    // With nothing known in the registry the step creates no record and reports no change.
    EXPECT_FALSE(local_player_sync(state));
    state.registry.localName = "Aria";
    EXPECT_TRUE(local_player_sync(state));
    // Compares the whole record, so a freshly created character may have nothing set beyond its
    // name.
    EXPECT_EQ(*state.localCharacter.get(), [] {
        LocalCharacter c;
        c.displayName = "Aria";
        return c;
    }());
    // Nothing differs any more. Returning true here would have the caller announce the character
    // on every message.
    EXPECT_FALSE(local_player_sync(state));

    // A record without a name is always replaced once the registry knows one.
    state.localCharacter.edit()->displayName.reset();
    EXPECT_TRUE(local_player_sync(state));
    EXPECT_EQ(state.localCharacter.get()->displayName, "Aria");
}

TEST(LocalPlayerSync, ConfirmedClassNeverGoesBack) {
    GameState state;
    state.registry.localName = "Aria";
    local_player_sync(state);
    // Set on the record only. The sync then has a class to copy and must take it without lowering
    // the flag to match the registry.
    state.localCharacter.edit()->classConfirmed = true;
    state.registry.localClass = "Mage";
    EXPECT_TRUE(local_player_sync(state));
    EXPECT_TRUE(state.localCharacter.get()->classConfirmed);
    EXPECT_EQ(state.localCharacter.get()->className, "Mage");
}

// A value only the record has (its actor id after a scene change, a class
// from a message field) is no reason to report a change on every message,
// nor to bring back an actor id the scene change dropped.
TEST(LocalPlayerSync, MapChangeIsNoIdentityChangeAndKeepsTheActorIdDropped) {
    DomainFixture f;
    f.connect();
    auto state = f.hub.state.lock();
    apply_message(*state, f.sink, character_rpc("LoadCharacter_T", 300, record_bytes({})));
    f.sink->clear();

    EXPECT_FALSE(apply_message(*state, f.sink, message("observersRpc", "MapChange_C")));
    EXPECT_FALSE(state->registry.localActorId);
    // The record keeps 300 although the registry has dropped it, so the two now differ on purpose
    // and the next message must not treat that as a change.
    EXPECT_EQ(character_of(*state).actorId, 300);
    // The map change itself announces the character once: its live vitals
    // and statuses start over.
    f.sink->clear();
    EXPECT_FALSE(apply_message(*state, f.sink, message("pingPong")));
    EXPECT_TRUE(envelopes(f, "character", "changed").empty());
}

TEST(LocalPlayerSync, ClassFromAMessageFieldAloneIsNoChangeOnTheNextMessage) {
    DomainFixture f;
    auto state = f.hub.state.lock();
    auto field_class = character_rpc("InventorySync_T", std::nullopt);
    field_class.fields["displayName"] = "Aria";
    field_class.fields["className"] = "Ranger";
    EXPECT_TRUE(apply_message(*state, nullptr, field_class));
    // The registry never learned the class, so the record's Ranger stands against no value at all.
    // The sync step must not count that as a difference.
    ASSERT_FALSE(state->registry.localClass);
    EXPECT_EQ(character_of(*state).className, "Ranger");
    EXPECT_FALSE(apply_message(*state, nullptr, message("pingPong")));
}

TEST(CharacterSnapshot, BothFormsCarryTheSameKeysAndValues) {
    LocalCharacter c;
    c.displayName = "Aria";
    c.actorId = 3;
    // The hp value is 1.1 stored as a float and widened to double, so it shows whether the digits
    // survive being written and parsed.
    c.stats = {{"level", 4.0}, {"hp", 1.100000023841858}};
    c.bag = {InventoryItem{"Potion", "Potion", 1, 0, "bag", {}}};
    c.loadouts = {{InventoryItem{"L1", "L1", 1, 1, "loadout", {}}}, {}};
    c.attributes = {{"STR", 10}};
    c.cast = CastInfo{"fireball", "Fireball", 1200, 300, std::nullopt};
    // 2 to the power of 40 does not fit in 32 bits, so a narrower conversion in either form would
    // show.
    c.experience = int64_t{1} << 40;

    const nlohmann::ordered_json ordered = character_snapshot_json<nlohmann::ordered_json>(c);
    const json sorted = character_snapshot_json<json>(c);
    // Parsing the ordered text into the sorted type removes the difference in key order, leaving
    // only keys and values to compare.
    EXPECT_EQ(json::parse(ordered.dump()), sorted);
    std::vector<std::string> keys;
    for (const auto& item : ordered.items()) keys.push_back(item.key());
    EXPECT_EQ(keys.front(), "displayName");
    EXPECT_EQ(keys.back(), "deaths");
    // Only eight members are set above, so 25 keys means that unset ones are written too. A new
    // key in the snapshot has to be counted here.
    EXPECT_EQ(keys.size(), 25u);
}

}  // namespace test_local_character
}  // namespace lrpm::domain
