// Party: member lists, clears, invites and join requests.
#include <gtest/gtest.h>

#include <string>

#include "core/json_reader.hpp"
#include "decode/record.hpp"
#include "domain/actor_registry.hpp"
#include "domain/trackers/party.hpp"
#include "decoded_message.hpp"

namespace lrpm::domain {
namespace test_party {

decode::DecodedMessage party_rpc(std::string name) { return test_support::decoded().rpc(std::move(name)).tick(2); }

// The leading 0 matters: a payload that starts with 1 clears the party, as a later test shows.
decode::DecodedMessage update_with_members(std::string members_json) {
    decode::DecodedMessage m = party_rpc("UpdateParty_T");
    m.body = {0};
    m.fields["membersJson"] = std::move(members_json);
    return m;
}

// Parses one member text and converts it; no value means that the element does not count as a
// member. Text that does not parse is reported as a failure here, so it cannot pass for a refused
// member.
std::optional<PartyMember> member_from(std::string_view text, ActorRegistry& registry) {
    core::json::Value value;
    core::json::Error error;
    EXPECT_TRUE(core::json::parse(text, value, error)) << text;
    return party_member_from_json(value, registry);
}

// Holds a party and a registry that live through one test. Messages go through offer(), whose
// result says whether the members changed and carries an invite if there was one.
struct PartyFixture : ::testing::Test {
    ActorRegistry registry = actor_registry_new();
    Tracked<PartyTracker> party;

    PartyUpdate offer(const decode::DecodedMessage& m) { return party_on_record(party, m, registry); }

    // Clearing a party that is already empty is no change, so the tests of clears need a member in
    // place first.
    void fill() { ASSERT_TRUE(offer(update_with_members(R"([{"CharacterName":"Ayla","ActorId":11}])")).changed); }
};

TEST_F(PartyFixture, AMemberListReplacesTheMembersAndTeachesTheRegistry) {
    // The first and third elements use different spellings of the name and actor id keys, and both
    // have to be understood.
    const PartyUpdate update = offer(
        update_with_members(R"([{"CharacterName":"Ayla","PlayerId":"p-1","ActorId":11,"IsLeader":true},{"Level":3},)"
                            R"({"displayName":"Brom","actorId":4294967308}])"));
    EXPECT_TRUE(update.changed);
    ASSERT_EQ(party->members.size(), 2u);  // the element without a name is skipped
    EXPECT_EQ(party->members[0].playerId, "p-1");
    EXPECT_TRUE(party->members[0].isLeader);
    // A member without a player id gets this fixed text; it is not skipped.
    EXPECT_EQ(party->members[1].playerId, "unknown");
    // 4294967308 is 2^32 + 12.
    EXPECT_EQ(party->members[1].actorId, 12);  // low 32 bits
    // Reading the list also records the members in the registry, under the shortened id 12 for the
    // third element.
    EXPECT_EQ(actor_name_lookup(registry, 11), "Ayla");
    EXPECT_TRUE(registry.knownPlayers.contains(12));

    // The same list again still counts as a change.
    EXPECT_TRUE(offer(update_with_members(R"([{"CharacterName":"Ayla"}])")).changed);
    // The new list replaces the old one outright; Brom is gone because it does not name him.
    EXPECT_EQ(party->members.size(), 1u);
}

TEST(PartyMember, VitalsStatusesAndTheFirstPresentKey) {
    ActorRegistry registry = actor_registry_new();
    struct Case {
        const char* text;
        double health, max_health, mana, max_mana;
    };
    // A missing maximum follows the value but is at least 1 here: 50 gives 50, while 0.5 gives 1.
    // In the last row CurrentHealth is the first key present, and since it is a text, health falls
    // back to 1 and the 70 under Health is not tried. A negative maximum is kept.
    const Case vitals[] = {
        {R"({"CharacterName":"A1","Health":50})", 50, 50, 1, 1},
        {R"({"CharacterName":"A1","Health":0.5,"Mana":0.25})", 0.5, 1, 0.25, 1},
        {R"({"CharacterName":"A1"})", 1, 1, 1, 1},
        {R"({"CharacterName":"A1","CurrentHealth":"80","Health":70,"MaxHealth":100,"MaxMana":-5})", 1, 100, 1, -5},
    };
    for (const Case& c : vitals) {
        const auto member = member_from(c.text, registry);
        ASSERT_TRUE(member) << c.text;
        EXPECT_EQ(member->health, c.health) << c.text;
        EXPECT_EQ(member->maxHealth, c.max_health) << c.text;
        EXPECT_EQ(member->mana, c.mana) << c.text;
        EXPECT_EQ(member->maxMana, c.max_mana) << c.text;
    }

    // The first key present decides, even if its value has the wrong type: 42 is no name, and
    // displayName is not looked at.
    EXPECT_FALSE(member_from(R"({"CharacterName":42,"displayName":"Ayla"})", registry));
    EXPECT_FALSE(member_from(R"("Ayla")", registry));
    // A single text becomes a list of one status, and an empty text becomes no status.
    EXPECT_EQ(member_from(R"({"displayName":"B","Status":"Poisoned"})", registry)->statuses,
              std::vector<std::string>{"Poisoned"});
    EXPECT_TRUE(member_from(R"({"displayName":"B","Status":""})", registry)->statuses.empty());
    // "status" is taken before "Statuses", and the 3 in it is skipped without spoiling the rest.
    EXPECT_EQ(member_from(R"({"displayName":"B","status":["Slow",3,"Burn"],"Statuses":["x"]})", registry)->statuses,
              (std::vector<std::string>{"Slow", "Burn"}));
    // As with the name, the number under PlayerId hides the usable playerId, so the member ends up
    // without an id.
    EXPECT_EQ(member_from(R"({"displayName":"B","PlayerId":7,"playerId":"p"})", registry)->playerId, "unknown");
    // 3.0 is written as a floating-point number and is not accepted as an actor id, although its
    // value is whole.
    EXPECT_EQ(member_from(R"({"displayName":"B","ActorId":3.0})", registry)->actorId, std::nullopt);
    EXPECT_FALSE(member_from(R"({"displayName":"B","IsSelf":"yes"})", registry)->isSelf);
}

TEST_F(PartyFixture, ClearsAndWhatLeavesThePartyAlone) {
    fill();
    EXPECT_FALSE(offer(update_with_members("[ ]")).changed);  // an empty list: nothing changes
    EXPECT_FALSE(offer(update_with_members("not json")).changed);
    // A list in which nobody has a name must not empty the party.
    EXPECT_FALSE(offer(update_with_members(R"([{"Level":1}])")).changed);
    EXPECT_EQ(party->members.size(), 1u);

    // Blanks around the brackets are ignored, but blanks between them are not: "[]" clears while
    // "[ ]" above does nothing.
    EXPECT_TRUE(offer(update_with_members(" \n[]\t")).changed);
    EXPECT_TRUE(party->members.empty());
    EXPECT_FALSE(offer(update_with_members("[]")).changed);  // nothing left to clear

    struct Clear {
        const char* what;
        decode::DecodedMessage message;
    };
    // The first byte alone decides here; there is no member field to read.
    decode::DecodedMessage first_byte = party_rpc("UpdateParty_T");
    first_byte.body = {1, 0x5b};
    decode::DecodedMessage null_party = party_rpc("UpdateParty_T");
    // A null party outweighs the member list in the same message, which would otherwise set Ayla
    // as a member.
    null_party.fields["party"] = nullptr;
    null_party.fields["membersJson"] = R"([{"CharacterName":"Ayla"}])";
    const Clear clears[] = {
        {"payload starting with 1", first_byte},
        {"party null", null_party},
        {"leave", party_rpc("LeaveParty_S")},
    };
    for (const Clear& c : clears) {
        // Every case empties the party, so it is filled again before each one.
        fill();
        EXPECT_TRUE(offer(c.message).changed) << c.what;
        EXPECT_TRUE(party->members.empty()) << c.what;
        EXPECT_EQ(party->partyId, std::nullopt) << c.what;
    }

    fill();
    // This record carries no RPC name, and the party tracker leaves the members alone when the
    // connection ends.
    decode::DecodedMessage disconnect;
    disconnect.packetName = "disconnect";
    EXPECT_FALSE(offer(disconnect).changed);
    EXPECT_EQ(party->members.size(), 1u);
}

TEST_F(PartyFixture, APartyIdAloneIsNoChangeButIsKept) {
    decode::DecodedMessage id_only = party_rpc("UpdateParty_T");
    id_only.fields["party.Id"] = 7;
    const uint64_t before = party.revision();
    // The two signals differ on purpose: changed stays false when only the id moves, but the
    // revision has to advance so that the new id is noticed.
    EXPECT_FALSE(offer(id_only).changed);
    EXPECT_EQ(party->partyId, 7);
    EXPECT_NE(party.revision(), before);  // the snapshot shows it

    // An id alone makes a clear by "[]" count.
    decode::DecodedMessage cleared = update_with_members("[]");
    cleared.fields["partyId"] = 9;
    // Starting over drops the id 7 from above, so the only id the clear can find is the 9 in its
    // own message.
    Tracked<PartyTracker> fresh;
    party = fresh;
    // The id 9 is stored before the "[]" is handled, so there is something to clear and the
    // message counts as a change. Without the id, the same text on an empty party changes nothing.
    EXPECT_TRUE(offer(cleared).changed);
    EXPECT_EQ(party->partyId, std::nullopt);
}

TEST_F(PartyFixture, InvitesAndJoinRequests) {
    struct Case {
        const char* rpc;
        nlohmann::json fields;
        const char* expected;
    };
    // The rows pin the order of the name sources. For an invite nameCandidates comes before
    // displayName, inviterName before displayName, and displayName before requesterName. For a
    // join request requesterName comes before inviterName. Both kinds answer under the inviter
    // keys, and a party id given as "+5" is read as 5.
    const Case cases[] = {
        {"ShowPartyInvite_T",
         {{"displayName", "A"}, {"nameCandidates", nlohmann::json::array({"Ayla", "Brom"})}},
         R"({"inviterId":"","inviterName":"Ayla","partyId":null})"},
        {"ShowPartyInvite_T", nlohmann::json::object(), R"({"inviterId":"","inviterName":"Unknown","partyId":null})"},
        {"ShowPartyInvite_T",
         {{"inviterName", "Cyr"}, {"displayName", "Dee"}, {"inviterId", "u-1"}, {"partyId", "+5"}},
         R"({"inviterId":"u-1","inviterName":"Cyr","partyId":5})"},
        {"ShowPartyInvite_T",
         {{"displayName", "Dee"}, {"requesterName", "Eve"}},
         R"({"inviterId":"","inviterName":"Dee","partyId":null})"},
        {"ShowJoinRequest_T",
         {{"requesterName", "Eve"}, {"requesterId", "r-2"}, {"inviterName", "Cyr"}},
         R"({"inviterId":"r-2","inviterName":"Eve","partyId":null})"},
        {"ShowJoinRequest_T", nlohmann::json::object(), R"({"inviterId":"","inviterName":"Unknown","partyId":null})"},
    };
    for (const Case& c : cases) {
        decode::DecodedMessage m = party_rpc(c.rpc);
        m.fields = c.fields.get<decode::FieldMap>();
        const PartyUpdate update = offer(m);
        // Invites are only passed on; they leave the members as they are.
        EXPECT_FALSE(update.changed);
        // Has to stop the test on a missing invite, because the next line dereferences it.
        ASSERT_TRUE(update.invite);
        EXPECT_EQ(update.invite->dump(), c.expected);
    }
    EXPECT_TRUE(party->members.empty());
}

TEST(PartyStateJson, DeclaredOrderInTheSnapshot) {
    PartyMember member;
    member.playerId = "p";
    member.displayName = "Ayla";
    member.health = 10;
    member.statuses = {"Slow"};
    const PartyState state{{member}, 3, true};
    // ordered_json keeps the order in which keys were inserted, while the plain json type would
    // sort them. The maxima are 0.0 because this member was built by hand and did not pass through
    // the parser's fallback to 1.
    EXPECT_EQ(party_state_json<nlohmann::ordered_json>(state).dump(),
              R"({"members":[{"playerId":"p","displayName":"Ayla","actorId":null,"health":10.0,"maxHealth":0.0,)"
              R"("mana":0.0,"maxMana":0.0,"statuses":["Slow"],"isLeader":false,"isSelf":false}],"partyId":3,)"
              R"("inParty":true})");
}

}  // namespace test_party
}  // namespace lrpm::domain
