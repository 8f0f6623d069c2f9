#pragma once
// Guild: what the capture shows of the local player's guild (membership, id,
// name, member list) and the last guild invitation. Runs under the
// game-state lock.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "decode/record.hpp"
#include "domain/tracked.hpp"
#include "domain/tracker_unit.hpp"

namespace lrpm::domain {

struct GameState;
class MessageReport;

struct GuildMember {
    std::string name;
    std::optional<std::string> rank;
    std::optional<bool> online;
    bool operator==(const GuildMember&) const = default;
};

struct GuildState {
    bool inGuild = false;
    std::optional<int32_t> guildId;
    std::optional<std::string> name;
    std::vector<GuildMember> members;  // in the order received
    std::optional<std::string> pendingInvite;
    std::optional<uint32_t> updatedTick;
    bool operator==(const GuildState&) const = default;
};

// True when the dispatcher is to send `guild`/`changed`.
bool guild_on_message(GuildState& guild, const decode::DecodedMessage& message);
// The same for the game state's tracked record: it counts as changed only
// for a guild message.
bool guild_on_message(Tracked<GuildState>& guild, const decode::DecodedMessage& message);

// A member from one element of a member array; nothing when it has no text name.
std::optional<GuildMember> guild_member_from_json(const nlohmann::json& value);

// The `guild`/`changed` payload (keys in byte order).
nlohmann::json guild_state_json(const GuildState& guild);

// The guild in the game state, and the unit that keeps it.
struct GuildSlot {
    Tracked<GuildState> guild;
};
extern const TrackerUnit guild_unit;

}  // namespace lrpm::domain
