/*
 * Follows the local player's guild through four RPCs and announces `guild`/`changed` when one of
 * them calls for it. handler_for picks the handler, which edits GuildState and returns whether to
 * announce; guild_offer passes that on without a payload, because the envelope builds it from the
 * state. Handlers prefer values the decoder named and fall back to searching the payload text. The
 * payload and the snapshot section share one field list.
 */
#include "domain/trackers/guild.hpp"

#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "core/json_fields.hpp"
#include "domain/dispatcher.hpp"
#include "domain/envelope.hpp"
#include "domain/game_state.hpp"
#include "domain/json_values.hpp"
#include "domain/keyed_fields.hpp"
#include "domain/payload_text.hpp"

namespace lrpm::domain {

using namespace std::string_view_literals;

namespace {

// Drops the pending invitation along with the membership; only the tick is set anew. A field added
// to GuildState has to be reset here too, or it would outlive the guild.
void clear_guild(GuildState& guild, uint32_t tick) {
    guild.members.clear();
    guild.name.reset();
    guild.pendingInvite.reset();
    guild.guildId.reset();
    guild.inGuild = false;
    guild.updatedTick = tick;
}

bool on_leave(GuildState& guild, const decode::DecodedMessage& message) {
    clear_guild(guild, message.tick);
    return true;
}

// The member array of a guild update: from the first "[{" (or "[", CR LF,
// "{" when the array is written over lines) to the first "]" after it.
std::optional<std::vector<GuildMember>> member_array(std::string_view text) {
    // For x[{"name":"A"}]y the array opens at 1 and closes at 14, so 14 characters are cut out,
    // both brackets included.
    std::size_t open = text.find("[{");
    if (open == std::string_view::npos) open = text.find("[\r\n{");
    if (open == std::string_view::npos) return std::nullopt;
    const std::size_t close = text.find(']', open);
    if (close == std::string_view::npos) return std::nullopt;
    const std::optional<nlohmann::json> array = parse_json_document(text.substr(open, close - open + 1));
    if (!array || !array->is_array()) return std::nullopt;
    std::vector<GuildMember> members;
    // Elements without a text name are left out. The list may end up empty and still replaces the
    // kept one in on_update, whereas nothing leaves the kept one alone.
    for (const nlohmann::json& element : *array) {
        if (auto member = guild_member_from_json(element)) members.push_back(std::move(*member));
    }
    return members;
}

// A body starting with the byte 1 clears the guild just as leaving does, and nothing more is read
// from it. The test for an empty body must come first, since front() on one is undefined.
bool on_update(GuildState& guild, const decode::DecodedMessage& message) {
    if (!message.body.empty() && message.body.front() == 1) {
        clear_guild(guild, message.tick);
        return true;
    }
    // From here the update is merged: a name, id or member list that is not found keeps its
    // earlier value.
    guild.inGuild = true;
    guild.updatedTick = message.tick;
    const std::string text = payload_text(message.body);
    auto name = keyed_str(message, {"name"_field, "guildName"_field});
    if (!name) name = quoted_value_after_key(text, "Name");
    if (name) guild.name = std::move(name);
    if (auto id = keyed_int32(message, {"guildId"_field, "GuildId"_field})) guild.guildId = *id;
    if (auto members = member_array(text)) guild.members = std::move(*members);
    return true;
}

// The invitation and tick are written in either case. When neither the decoded fields nor the text
// give a name, pendingInvite becomes empty and the false result asks for no announcement.
bool on_invite(GuildState& guild, const decode::DecodedMessage& message) {
    auto invite = keyed_str(message, {"guildName"_field, "inviterName"_field});
    if (!invite) invite = quoted_value_after_key(payload_text(message.body), "GuildName");
    const bool found = invite.has_value();
    guild.pendingInvite = std::move(invite);
    guild.updatedTick = message.tick;
    return found;
}

using Handler = bool (*)(GuildState&, const decode::DecodedMessage&);

// The cases must match the RPCs listed in guild_unit: one added only here would not be among those
// the unit asks for. Null means the message is not about the guild.
Handler handler_for(const decode::DecodedMessage& message) {
    switch (decode::rpc_id(message)) {
        using enum decode::RpcId;
        case Guild_Disband_S:
        case Guild_Leave_S: return on_leave;
        case UpdateGuild_T: return on_update;
        case GuildInvite_T: return on_invite;
        default: return nullptr;
    }
}

// The value under the first of two member names the object has at all.
const nlohmann::json* either_member(const nlohmann::json& value, const char* first, const char* second) {
    if (auto found = value.find(first); found != value.end()) return &*found;
    if (auto found = value.find(second); found != value.end()) return &*found;
    return nullptr;
}

constexpr auto guild_member_fields = std::tuple{
    core::json::member("name", &GuildMember::name),
    core::json::member("rank", &GuildMember::rank),
    core::json::member("online", &GuildMember::online),
};

// guild_state_json and guild_snapshot_text both read this list, so a field added here appears in
// both. Its order is the key order of the snapshot text; the nlohmann::json payload sorts its keys
// regardless.
constexpr auto guild_fields = std::tuple{
    core::json::member("inGuild", &GuildState::inGuild),
    core::json::member("guildId", &GuildState::guildId),
    core::json::member("name", &GuildState::name),
    core::json::list<guild_member_fields>("members", &GuildState::members),
    core::json::member("pendingInvite", &GuildState::pendingInvite),
    core::json::member("updatedTick", &GuildState::updatedTick),
};

}  // namespace

bool guild_on_message(GuildState& guild, const decode::DecodedMessage& message) {
    const Handler handler = handler_for(message);
    return handler && handler(guild, message);
}

// The handler is looked up before update() is called, so the tracked record is not touched for a
// message without one.
bool guild_on_message(Tracked<GuildState>& guild, const decode::DecodedMessage& message) {
    const Handler handler = handler_for(message);
    return handler && guild.update([&](GuildState& next) { return handler(next, message); });
}

std::optional<GuildMember> guild_member_from_json(const nlohmann::json& value) {
    if (!value.is_object()) return std::nullopt;
    const nlohmann::json* name = nullptr;
    // The search ends at the first key present, whatever its kind: {"Name":7,"name":"A"} yields no
    // member, because the number is what gets checked below.
    for (const char* key : {"CharacterName", "Name", "name"}) {
        if (auto found = value.find(key); found != value.end()) {
            name = &*found;
            break;
        }
    }
    if (!name || !name->is_string()) return std::nullopt;
    GuildMember member;
    member.name = name->get<std::string>();
    // Rank and online status are optional: a value of the wrong kind leaves the field empty but
    // keeps the member. {"Rank":3,"rank":"x"} gives no rank, since the first name present decides.
    if (const nlohmann::json* rank = either_member(value, "Rank", "rank"); rank && rank->is_string()) {
        member.rank = rank->get<std::string>();
    }
    if (const nlohmann::json* online = either_member(value, "Online", "online"); online && online->is_boolean()) {
        member.online = online->get<bool>();
    }
    return member;
}

nlohmann::json guild_state_json(const GuildState& guild) {
    return core::json::fields_json<nlohmann::json, guild_fields>(guild);
}

namespace {

// Announces without a payload; guild_envelopes ties the event to guild_changed_payload, which
// reads the state.
void guild_offer(GameState& state, const decode::DecodedMessage& message, MessageReport& report) {
    if (guild_on_message(state.guild, message)) report.announce(Emit::GuildChanged);
}

nlohmann::json guild_changed_payload(const GameState& state) { return guild_state_json(state.guild.get()); }

uint64_t guild_snapshot_revision(const GameState& state) { return state.guild.revision(); }

// Written straight to text in the declared key order, without building a JSON value first.
std::string guild_snapshot_text(const GameState& state) {
    std::string out;
    core::json::append_fields<guild_fields, core::json::KeyOrder::Declared>(out, state.guild.get());
    return out;
}

constexpr EmitEvent guild_events[] = {{Emit::GuildChanged, {"guild", "changed"}}};
constexpr StateEnvelope guild_envelopes[] = {{Emit::GuildChanged, guild_changed_payload}};
constexpr SnapshotSection guild_sections[] = {
    {SnapshotKey::Guild, "guild", guild_snapshot_revision, guild_snapshot_text}};

}  // namespace

// Offers the guild both as an event and as a snapshot section, each drawn from the same tracked
// record.
const TrackerUnit guild_unit{.name = "guild",
                             .offer = guild_offer,
                             // The RPCs of handler_for.
                             .offered = OfferFilter::rpcs({decode::RpcId::Guild_Disband_S, decode::RpcId::Guild_Leave_S,
                                                           decode::RpcId::UpdateGuild_T, decode::RpcId::GuildInvite_T}),
                             .events = guild_events,
                             .envelopes = guild_envelopes,
                             .sections = guild_sections};

}  // namespace lrpm::domain
