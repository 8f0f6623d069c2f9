#pragma once
// The party: its member list and id from the game's party messages, the
// invitations and join requests as invite records, and the members' vitals
// patched from the sync values of every message.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_fields.hpp"
#include "core/json_reader.hpp"
#include "decode/record.hpp"
#include "domain/local_character.hpp"
#include "domain/trackers/skill_records.hpp"
#include "domain/tracked.hpp"
#include "domain/tracker_unit.hpp"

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

inline constexpr auto party_member_fields = std::tuple{
    core::json::member("playerId", &PartyMember::playerId),
    core::json::member("displayName", &PartyMember::displayName),
    core::json::member("actorId", &PartyMember::actorId),
    core::json::member("health", &PartyMember::health),
    core::json::member("maxHealth", &PartyMember::maxHealth),
    core::json::member("mana", &PartyMember::mana),
    core::json::member("maxMana", &PartyMember::maxMana),
    core::json::member("statuses", &PartyMember::statuses),
    core::json::member("isLeader", &PartyMember::isLeader),
    core::json::member("isSelf", &PartyMember::isSelf),
};

inline constexpr auto party_state_fields = std::tuple{
    core::json::list<party_member_fields>("members", &PartyState::members),
    core::json::member("partyId", &PartyState::partyId),
    core::json::member("inParty", &PartyState::inParty),
};

template <class J>
J party_state_json(const PartyState& p) {
    return core::json::fields_json<J, party_state_fields>(p);
}

// The party in the game state, and the unit that keeps it.
struct PartySlot {
    Tracked<PartyTracker> party;
};
extern const TrackerUnit party_unit;

}  // namespace lrpm::domain
