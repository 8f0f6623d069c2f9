#pragma once
// The party: its member list and id from the game's party messages, the
// invitations and join requests as invite records, and the members' vitals
// patched from the sync values of every message.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_reader.hpp"
#include "decode/record.hpp"
#include "domain/local_character.hpp"
#include "domain/trackers/skill_records.hpp"
#include "domain/tracked.hpp"

namespace lrpm::domain {

struct ActorRegistry;
struct GameState;
class MessageReport;

struct PartyMember {
    std::string playerId;
    std::string displayName;
    std::vector<std::string> statuses;
    std::optional<int32_t> actorId;
    double health = 0.0;
    double maxHealth = 0.0;
    double mana = 0.0;
    double maxMana = 0.0;
    bool isLeader = false;
    bool isSelf = false;
    bool operator==(const PartyMember&) const = default;
};

struct PartyTracker {
    std::vector<PartyMember> members;  // in the order the game sent them
    std::optional<int32_t> partyId;
};

struct PartyState {
    std::vector<PartyMember> members;
    std::optional<int32_t> partyId;
    bool inParty = false;
};

struct PartyUpdate {
    std::optional<nlohmann::json> invite;
    bool changed = false;
};

PartyUpdate party_on_record(Tracked<PartyTracker>& party, const decode::DecodedMessage& message,
                            ActorRegistry& registry);

// Empties members and id; true when there was a member or an id.
bool party_clear(Tracked<PartyTracker>& party);
// Replaces the members from a JSON list text when it yields at least one member.
bool apply_members_json(Tracked<PartyTracker>& party, std::string_view members_text, ActorRegistry& registry);
// One member from one list element; nothing without a usable name. Teaches
// the registry the member's actor id and name.
std::optional<PartyMember> party_member_from_json(const core::json::Value& element, ActorRegistry& registry);
inline std::string default_requester_name() { return "Unknown"; }

PartyState party_state(const PartyTracker& party);

// Writes a vitals message's health and mana into the first member whose
// actor id is the message's object id. Raises no change of its own.
void party_patch_vitals(GameState& state, const decode::DecodedMessage& message);

template <class J>
J party_member_json(const PartyMember& m) {
    J out = J::object();
    out["playerId"] = m.playerId;
    out["displayName"] = m.displayName;
    out["actorId"] = optional_value<J>(m.actorId);
    out["health"] = finite_number<J>(m.health);
    out["maxHealth"] = finite_number<J>(m.maxHealth);
    out["mana"] = finite_number<J>(m.mana);
    out["maxMana"] = finite_number<J>(m.maxMana);
    J statuses = J::array();
    for (const std::string& status : m.statuses) statuses.push_back(status);
    out["statuses"] = std::move(statuses);
    out["isLeader"] = m.isLeader;
    out["isSelf"] = m.isSelf;
    return out;
}

template <class J>
J party_state_json(const PartyState& p) {
    J out = J::object();
    out["members"] = list_json<J>(p.members, [](const PartyMember& m) { return party_member_json<J>(m); });
    out["partyId"] = optional_value<J>(p.partyId);
    out["inParty"] = p.inParty;
    return out;
}

void party_offer(GameState& state, const decode::DecodedMessage& message, MessageReport& report);
// `party`/`changed` with the party state.
nlohmann::json party_changed_envelope(const GameState& state);

// The snapshot's `party` key: its revision and its compact text.
uint64_t party_snapshot_revision(const GameState& state);
std::string party_snapshot_text(const GameState& state);

}  // namespace lrpm::domain
