#pragma once
// Instance status: the map instance the local player is in, as the game
// answers the client's status request.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <nlohmann/json.hpp>

#include "core/json_fields.hpp"
#include "decode/record.hpp"
#include "domain/trackers/skill_records.hpp"
#include "domain/tracked.hpp"
#include "domain/tracker_unit.hpp"

namespace lrpm::domain {

struct GameState;
class MessageReport;

struct InstanceInfo {
    bool known = false;
    std::optional<std::string> mapName;
    std::optional<int32_t> instanceId;
    std::optional<int32_t> playerCount;
    std::optional<int32_t> maxPlayers;
    std::optional<std::string> status;
    std::optional<uint32_t> updatedTick;
    bool operator==(const InstanceInfo&) const = default;
};

// True when `world`/`instance` (and `world`/`changed`) is to be sent.
bool instance_on_message(Tracked<InstanceInfo>& instance, const decode::DecodedMessage& message);

// The first signed 32-bit number after the first `"key":` of the payload text.
std::optional<int32_t> payload_int_after_key(std::string_view text, std::string_view key);

inline constexpr auto instance_info_fields = std::tuple{
    core::json::member("known", &InstanceInfo::known),
    core::json::member("mapName", &InstanceInfo::mapName),
    core::json::member("instanceId", &InstanceInfo::instanceId),
    core::json::member("playerCount", &InstanceInfo::playerCount),
    core::json::member("maxPlayers", &InstanceInfo::maxPlayers),
    core::json::member("status", &InstanceInfo::status),
    core::json::member("updatedTick", &InstanceInfo::updatedTick),
};

template <class J>
J instance_info_json(const InstanceInfo& i) {
    return core::json::fields_json<J, instance_info_fields>(i);
}

// The instance's status in the game state, and the unit that keeps it.
struct InstanceSlot {
    Tracked<InstanceInfo> instance;
};
extern const TrackerUnit instance_unit;

}  // namespace lrpm::domain
