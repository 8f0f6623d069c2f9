// Guild: leaving and disbanding, updates read from fields or the payload
// text, the member array, invitations, and the feed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decode/record.hpp"
#include "domain/dispatcher.hpp"
#include "domain/trackers/guild.hpp"
#include "domain/snapshot.hpp"
#include "domain_fixture.hpp"
#include "decoded_message.hpp"

namespace lrpm::domain {
namespace test_guild {

using namespace std::string_literals;

// Applies guild RPC messages to a GuildState and checks two separate results: the changed state
// and the returned bool, which decides whether the feed sends an envelope. A message can change
// the state and still return false. Values come from named fields or from a search of the payload
// text, whose first byte can also signal that the guild is gone. Most tests start from
// member_of_guild(), and the last one runs the same messages through apply_message to see what is
// sent and what the snapshot holds.
decode::DecodedMessage rpc(std::string name, decode::FieldMap fields = {}, std::string_view payload = {},
                           uint32_t tick = 20) {
    return test_support::decoded().rpc(std::move(name)).tick(tick).fields(std::move(fields)).payload(payload);
}

GuildState member_of_guild() {
    GuildState guild;
    // The s suffix keeps the leading zero byte in the payload. As a plain literal the text would
    // end at that byte and no member would be read.
    guild_on_message(guild, rpc("UpdateGuild_T", {{"name", "Knights"}, {"guildId", 7}},
                                "\x00 [{\"Name\":\"Ann\",\"Rank\":\"Leader\",\"Online\":true}]"s, 5));
    guild_on_message(guild, rpc("GuildInvite_T", {{"inviterName", "Bo"}}));
    return guild;
}

TEST(Guild, LeaveDisbandAndUpdateWithLeadingOneClear) {
    for (const char* name : {"Guild_Leave_S", "Guild_Disband_S", "UpdateGuild_T"}) {
        SCOPED_TRACE(name);
        GuildState guild = member_of_guild();
        ASSERT_TRUE(guild.inGuild);
        // The name field and the member array are there to be ignored: once the message clears the
        // guild, nothing else in it is read.
        EXPECT_TRUE(guild_on_message(guild, rpc(name, {{"name", "Ignored"}}, "\x01[{\"Name\":\"X\"}]", 30)));
        // Comparing with a default state that has only the tick set shows that the name, id,
        // members and Bo's invitation all go together.
        GuildState cleared;
        cleared.updatedTick = 30;
        EXPECT_EQ(guild, cleared);
    }
}

TEST(Guild, UpdateReadsNameAndIdOrKeepsThem) {
    GuildState guild = member_of_guild();
    // The text has a name but no id, so the name changes and the id stays 7.
    EXPECT_TRUE(guild_on_message(guild, rpc("UpdateGuild_T", {}, "\x00\"Name\": \"Lancers\""s, 31)));
    EXPECT_EQ(guild.name, "Lancers");
    EXPECT_EQ(guild.guildId, 7);
    EXPECT_EQ(guild.updatedTick, 31u);

    // A number without quotes is not accepted as a name, so "Lancers" stays, yet the update is
    // still reported.
    EXPECT_TRUE(guild_on_message(guild, rpc("UpdateGuild_T", {}, "\"Name\": 12")));
    EXPECT_EQ(guild.name, "Lancers");
    // The field beats the name in the text, and an id sent as the text "9" is converted to a
    // number.
    EXPECT_TRUE(
        guild_on_message(guild, rpc("UpdateGuild_T", {{"guildName", "Field"}, {"GuildId", "9"}}, "\"Name\":\"Text\"")));
    EXPECT_EQ(guild.name, "Field");
    EXPECT_EQ(guild.guildId, 9);
    EXPECT_EQ(guild.pendingInvite, "Bo");  // an update leaves the invitation alone
}

TEST(Guild, MemberArray) {
    struct Case {
        const char* label;
        const char* payload;
        std::vector<GuildMember> members;  // empty with `kept`: unchanged
        // Tells an untouched list from one replaced by an empty list, which would look alike in
        // `members`.
        bool kept;
    };
    const std::vector<GuildMember> before = {{"Ann", "Leader", true}};
    // The array runs from the first [ to the first ], so text around it does no harm but a nested
    // array cuts it short: [{"Name":"G","Tags":[1,2] does not parse and the old list stays. A
    // wrongly typed rank or online value becomes null and the member is kept. A null CharacterName
    // drops the entry even though "Name" is filled, and the array still counts as read, so the
    // list ends up empty.
    const Case cases[] = {
        {"replaced",
         R"(x[{"CharacterName":"Cy","rank":"Member","online":false},{"name":"Di"}]y)",
         {{"Cy", "Member", false}, {"Di", std::nullopt, std::nullopt}},
         false},
        {"written over lines",
         "[\r\n{\"Name\":\"Ed\",\"Rank\":3,\"Online\":\"yes\"}]",
         {{"Ed", std::nullopt, std::nullopt}},
         false},
        {"null CharacterName is skipped", R"([{"CharacterName":null,"Name":"Fay"}])", {}, false},
        {"nested array cut at the first ]", R"([{"Name":"G","Tags":[1,2]}])", {}, true},
        {"cut off", R"([{"Name":"H")", {}, true},
        {"no array", R"({"Name":"I"})", {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        GuildState guild = member_of_guild();
        // The result is true even when the members are kept, so it can't be used to tell whether
        // the list changed.
        EXPECT_TRUE(guild_on_message(guild, rpc("UpdateGuild_T", {}, c.payload)));
        EXPECT_EQ(guild.members, c.kept ? before : c.members);
    }
}

TEST(Guild, Invitations) {
    GuildState guild = member_of_guild();
    // With no inviter given, the guild name found in the text stands in as the invitation.
    EXPECT_TRUE(guild_on_message(guild, rpc("GuildInvite_T", {}, "\"GuildName\":\"Wolves\"", 40)));
    EXPECT_EQ(guild.pendingInvite, "Wolves");
    // An invitation with nothing readable wipes "Wolves" and moves the tick to 41 but returns
    // false, so this change of state is not announced.
    EXPECT_FALSE(guild_on_message(guild, rpc("GuildInvite_T", {}, "nothing here", 41)));
    EXPECT_EQ(guild.pendingInvite, std::nullopt);
    EXPECT_EQ(guild.updatedTick, 41u);
    EXPECT_TRUE(guild.inGuild);
    EXPECT_EQ(guild.name, "Knights");
    // The name must match in full; without the _T ending the message is not handled.
    EXPECT_FALSE(guild_on_message(guild, rpc("GuildInvite", {{"guildName", "X"}})));
}

TEST(GuildFeed, ChangedEnvelopeOnlyWhenReported) {
    testing::DomainFixture f;
    f.connect();
    // The guard is kept for the whole test because apply_message and build_snapshot both work on
    // the locked state passed to them.
    auto guard = f.hub.state.lock();
    // Keeps only guild payloads, so envelopes of other domains can't disturb the comparison.
    // Parsing and dumping again sorts the keys, so the expected text is in alphabetical order
    // whatever order was sent.
    auto guild_payloads = [&] {
        std::vector<std::string> out;
        for (const std::string& text : f.api_texts()) {
            const auto envelope = nlohmann::json::parse(text);
            if (envelope["domain"] == "guild") out.push_back(envelope["payload"].dump());
        }
        return out;
    };
    apply_message(*guard, f.sink, rpc("GuildInvite_T", {}, ""));
    EXPECT_TRUE(guild_payloads().empty());
    apply_message(*guard, f.sink, rpc("UpdateGuild_T", {{"name", "K"}}, R"([{"Name":"A"}])"));
    EXPECT_EQ(guild_payloads(),
              (std::vector<std::string>{
                  R"({"guildId":null,"inGuild":true,"members":[{"name":"A","online":null,"rank":null}],)"
                  R"("name":"K","pendingInvite":null,"updatedTick":20})"}));
    // The snapshot is searched as raw text, so its own key order counts here: inGuild comes before
    // guildId, and rank before online.
    EXPECT_NE(
        snapshot_json(build_snapshot(*guard))
            .find(
                R"("guild":{"inGuild":true,"guildId":null,"name":"K","members":[{"name":"A","rank":null,"online":null}],)"
                R"("pendingInvite":null,"updatedTick":20})"),
        std::string::npos);
}

}  // namespace test_guild
}  // namespace lrpm::domain
