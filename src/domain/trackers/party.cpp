/*
 * Keeps the current party and passes on invites and join requests. party_offer gives a message to
 * party_on_record, which goes by RPC id: an update or a leave may change the stored party and is
 * then announced, while an invite or join request only builds a payload. Member lists arrive as
 * JSON text, and members with an actor id are also entered in the actor registry.
 * party_patch_vitals is a separate path that overwrites health and mana of a member found by actor
 * id, so it has an effect only once a member list has been applied; it announces nothing.
 */
#include "domain/trackers/party.hpp"

#include <algorithm>
#include <limits>
#include <string_view>
#include <utility>

#include "core/text.hpp"
#include "domain/actor_registry.hpp"
#include "domain/dispatcher.hpp"
#include "domain/envelope.hpp"
#include "domain/game_state.hpp"
#include "domain/json_values.hpp"
#include "domain/keyed_fields.hpp"

namespace lrpm::domain {

using namespace std::string_view_literals;

namespace {

using core::json::Kind;
using core::json::Value;

// The first key of the list that the object holds decides, whatever its value.
const Value* first_present(const Value& object, std::initializer_list<std::string_view> keys) {
    // The order of the keys is their priority. A CurrentHealth of null hides a valid Health, and
    // number_of then gives nothing.
    for (std::string_view key : keys) {
        if (const Value* value = object.find(key)) return value;
    }
    return nullptr;
}

// Accepts null, so the result of first_present can be passed straight in. A number written as text
// is not converted, and integers beyond 2^53 may lose their last digits as a double.
std::optional<double> number_of(const Value* value) {
    if (!value) return std::nullopt;
    switch (value->kind) {
        case Kind::Unsigned: return static_cast<double>(value->unsigned_number);
        case Kind::Negative: return static_cast<double>(value->negative_number);
        case Kind::Float: return value->float_number;
        default: return std::nullopt;
    }
}

// An integer number (not a float) within signed 64 bits, as its low 32 bits.
std::optional<int32_t> actor_id_of(const Value* value) {
    if (!value) return std::nullopt;
    if (value->kind == Kind::Unsigned) {
        // The range is checked on all 64 bits before narrowing: 4294967297 passes and becomes 1,
        // while 9223372036854775808 gives nothing.
        if (value->unsigned_number > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return static_cast<int32_t>(static_cast<uint32_t>(value->unsigned_number));
    }
    if (value->kind == Kind::Negative) {
        // Going through the unsigned types keeps the low 32 bits, so -1 stays -1.
        return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value->negative_number)));
    }
    return std::nullopt;
}

bool flag_of(const Value* value) { return value && value->kind == Kind::Bool && value->boolean; }

std::optional<std::string> first_name_candidate(const decode::DecodedMessage& message) {
    auto candidates = message.fields.find("nameCandidates"_field);
    // The test for an empty array must come before front(), which is undefined on one. Only the
    // first candidate counts; if it is empty or no text, later ones are not tried.
    if (candidates == message.fields.end() || !candidates->second.is_array() || candidates->second.empty()) {
        return std::nullopt;
    }
    const nlohmann::json& first = candidates->second.front();
    if (!first.is_string() || first.get_ref<const std::string&>().empty()) return std::nullopt;
    return first.get<std::string>();
}

// Used by both payloads, so that each has a partyId key even when the message carries no id.
nlohmann::json invite_party_id(const decode::DecodedMessage& message) {
    const std::optional<int32_t> id = keyed_int32(message, "partyId"_field);
    return optional_value<nlohmann::json>(id);
}

// Tries the sources of a name in a fixed order: inviterName, displayName, the first name
// candidate, requesterName, then the default name.
nlohmann::json party_invite(const decode::DecodedMessage& message) {
    std::optional<std::string> name = keyed_str(message, "inviterName"_field);
    if (!name) {
        // A displayName of a single byte is passed over. With displayName "A" and the candidates
        // ["Scout"], the invite shows "Scout".
        if (auto display = keyed_str(message, "displayName"_field); display && display->size() > 1) name = display;
    }
    if (!name) name = first_name_candidate(message);
    if (!name) name = keyed_str(message, "requesterName"_field);
    nlohmann::json invite = nlohmann::json::object();
    invite["inviterName"] = name.value_or(default_requester_name());
    invite["inviterId"] = keyed_str(message, "inviterId"_field).value_or("");
    invite["partyId"] = invite_party_id(message);
    return invite;
}

// Fills the inviter keys from the requester, so that a join request has the same shape as an
// invite; both are sent as PartyInvite.
nlohmann::json join_request(const decode::DecodedMessage& message) {
    nlohmann::json invite = nlohmann::json::object();
    invite["inviterName"] = keyed_str(message, "requesterName"_field).value_or(default_requester_name());
    invite["inviterId"] = keyed_str(message, "requesterId"_field).value_or("");
    invite["partyId"] = invite_party_id(message);
    return invite;
}

bool update_party(Tracked<PartyTracker>& party, const decode::DecodedMessage& message, ActorRegistry& registry) {
    // Both forms of "no party any more".
    if (!message.body.empty() && message.body.front() == 1) return party_clear(party);
    if (!message.fields.empty()) {
        auto found = message.fields.find("party"_field);
        if (found != message.fields.end() && found->second.is_null()) return party_clear(party);
    }
    // The id is compared first, so edit() is called only when it really differs. A message without
    // an id keeps the old one.
    if (auto id = keyed_int32(message, {"partyId"_field, "party.Id"_field, "PartyId"_field});
        id && party->partyId != id) {
        party.edit().partyId = id;
    }
    const std::optional<std::string> members = keyed_str(message, "membersJson"_field);
    if (!members) return false;
    // An empty list has to be caught here: apply_members_json refuses one and would leave the old
    // members in place. Whitespace around the brackets does not matter.
    if (core::trim_unicode_whitespace(*members) == "[]"sv) return party_clear(party);
    return apply_members_json(party, *members, registry);
}

}  // namespace

bool party_clear(Tracked<PartyTracker>& party) {
    // Returns false when there is nothing to clear, so a second leave in a row is not announced
    // again.
    if (party->members.empty() && !party->partyId) return false;
    PartyTracker& record = party.edit();
    record.members.clear();
    record.partyId.reset();
    return true;
}

std::optional<PartyMember> party_member_from_json(const Value& element, ActorRegistry& registry) {
    if (!element.is_object()) return std::nullopt;
    const Value* name = first_present(element, {"CharacterName", "displayName"});
    // The name is the one required field; without a text there, the element gives no member and
    // nothing reaches the registry.
    if (!name || !name->is_string()) return std::nullopt;

    PartyMember member;
    member.displayName = name->text;
    const Value* player = first_present(element, {"PlayerId", "playerId", "CharacterId", "characterId"});
    // Only a text counts as a player id; a numeric one becomes "unknown".
    member.playerId = player && player->is_string() ? player->text : "unknown";
    member.actorId = actor_id_of(first_present(element, {"ActorId", "actorId"}));
    // Reading a member also enters its name in the registry. A member without a usable actor id is
    // kept, but party_patch_vitals can never match it.
    if (member.actorId) registry_upsert_player(registry, *member.actorId, member.displayName, true);

    member.health = number_of(first_present(element, {"CurrentHealth", "Health", "health"})).value_or(1.0);
    // A missing maximum falls back to the current value, but to no less than 1: health 250 gives
    // 250, health 0 gives 1. A maximum that is present is taken as it stands.
    member.maxHealth =
        number_of(first_present(element, {"MaxHealth", "maxHealth"})).value_or(std::max(member.health, 1.0));
    member.mana = number_of(first_present(element, {"CurrentMana", "Mana", "mana"})).value_or(1.0);
    member.maxMana = number_of(first_present(element, {"MaxMana", "maxMana"})).value_or(std::max(member.mana, 1.0));

    // Accepts a list of texts or one single text; entries of other types are skipped.
    if (const Value* statuses = first_present(element, {"Status", "status", "Statuses"})) {
        if (statuses->is_array()) {
            for (const Value& status : statuses->items) {
                if (status.is_string()) member.statuses.push_back(status.text);
            }
        } else if (statuses->is_string() && !statuses->text.empty()) {
            member.statuses.push_back(statuses->text);
        }
    }
    member.isLeader = flag_of(element.find("IsLeader"));
    member.isSelf = flag_of(element.find("IsSelf"));
    return member;
}

bool apply_members_json(Tracked<PartyTracker>& party, std::string_view members_text, ActorRegistry& registry) {
    // Network text: read with the depth-bounded strict reader.
    Value list;
    core::json::Error error;
    // Text that does not parse, is no list or is an empty list leaves the stored party untouched.
    if (!core::json::parse(members_text, list, error) || !list.is_array() || list.items.empty()) return false;
    std::vector<PartyMember> members;
    for (const Value& element : list.items) {
        if (auto member = party_member_from_json(element, registry)) members.push_back(std::move(*member));
    }
    // If no element gave a member, the old members stay. Otherwise the new list replaces them
    // whole, so anyone missing from it is gone.
    if (members.empty()) return false;
    party.edit().members = std::move(members);
    return true;
}

PartyUpdate party_on_record(Tracked<PartyTracker>& party, const decode::DecodedMessage& message,
                            ActorRegistry& registry) {
    // At most one of the two parts gets set; for other RPCs both stay empty and party_offer does
    // nothing.
    PartyUpdate update;
    switch (decode::rpc_id(message)) {
        using enum decode::RpcId;
        case UpdateParty_T: update.changed = update_party(party, message, registry); break;
        case LeaveParty_S: update.changed = party_clear(party); break;
        case ShowPartyInvite_T: update.invite = party_invite(message); break;
        case ShowJoinRequest_T: update.invite = join_request(message); break;
        default: break;
    }
    return update;
}

PartyState party_state(const PartyTracker& party) {
    // The last value tells whether there are members; a party known only by its id counts as
    // false.
    return PartyState{party.members, party.partyId, !party.members.empty()};
}

void party_patch_vitals(GameState& state, const decode::DecodedMessage& message) {
    // Runs for every message: the member is looked for before any field.
    if (!message.objectId) return;
    const std::vector<PartyMember>& members = state.party->members;
    auto found = std::find_if(members.begin(), members.end(),
                              [&](const PartyMember& member) { return member.actorId == message.objectId; });
    if (found == members.end()) return;
    // Current health is required; without it the member keeps all its old values.
    const std::optional<double> health = keyed_f64(message, {"currentHealth"_field, "sync.currentHealth"_field});
    if (!health) return;
    // Other missing values are not taken from the stored member. A message with only health 80
    // sets health 80 of 80 and mana 0 of 0.
    const double max_health = keyed_f64(message, {"maxHealth"_field, "sync.maxHealth"_field}).value_or(*health);
    const double mana = keyed_f64(message, {"currentMana"_field, "sync.currentMana"_field}).value_or(0.0);
    const double max_mana = keyed_f64(message, {"maxMana"_field, "sync.maxMana"_field}).value_or(mana);

    // found is a const iterator, so its position is used to reach the same member in the writable
    // record. The index holds because nothing changes the list in between.
    PartyMember& member = state.party.edit().members[static_cast<std::size_t>(found - members.begin())];
    member.health = *health;
    member.maxHealth = max_health;
    member.mana = mana;
    member.maxMana = max_mana;
}

namespace {

void party_offer(GameState& state, const decode::DecodedMessage& message, MessageReport& report) {
    PartyUpdate update = party_on_record(state.party, message, state.registry);
    // A change is announced without data, since the payload can be built from the state; an invite
    // is not stored, so its payload goes along.
    if (update.changed) report.announce(Emit::PartyChanged);
    if (update.invite) report.send(Emit::PartyInvite, std::move(*update.invite));
}

nlohmann::json party_changed_payload(const GameState& state) {
    return party_state_json<nlohmann::json>(party_state(*state.party));
}

uint64_t party_snapshot_revision(const GameState& state) { return state.party.revision(); }

std::string party_snapshot_text(const GameState& state) {
    std::string out;
    // Writes the keys in their declared order straight into the text, without building a JSON
    // object first.
    core::json::append_fields<party_state_fields, core::json::KeyOrder::Declared>(out, party_state(*state.party));
    return out;
}

constexpr EmitEvent party_events[] = {{Emit::PartyChanged, {"party", "changed"}},
                                      {Emit::PartyInvite, {"party", "invite"}}};
// Only PartyChanged has an entry, as it is the one event whose payload comes from the stored
// state.
constexpr StateEnvelope party_envelopes[] = {{Emit::PartyChanged, party_changed_payload}};
constexpr SnapshotSection party_sections[] = {
    {SnapshotKey::Party, "party", party_snapshot_revision, party_snapshot_text}};

}  // namespace

// The filter has to name each RPC that party_on_record handles. party_patch_vitals is not reached
// through this unit.
const TrackerUnit party_unit{
    .name = "party",
    .offer = party_offer,
    // The RPCs party_on_record switches on.
    .offered = OfferFilter::rpcs({decode::RpcId::UpdateParty_T, decode::RpcId::LeaveParty_S,
                                  decode::RpcId::ShowPartyInvite_T, decode::RpcId::ShowJoinRequest_T}),
    .events = party_events,
    .envelopes = party_envelopes,
    .sections = party_sections};

}  // namespace lrpm::domain
