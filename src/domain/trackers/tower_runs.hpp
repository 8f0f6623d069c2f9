#pragma once
// Tower runs: whether the local player climbs the tower dungeon, on which
// floor and in which instance, and which message last said so.
#include <cstdint>
#include <optional>
#include <string>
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

struct TowerRunInfo {
    bool known = false;
    bool inTower = false;
    std::optional<int32_t> floor;
    std::optional<std::string> towerName;
    std::optional<int32_t> instanceId;
    std::optional<std::string> instancedMapId;
    std::optional<std::string> source;
    std::optional<uint32_t> updatedTick;
    bool operator==(const TowerRunInfo&) const = default;
};

// True when `world`/`towerRun` is to be sent.
bool tower_on_message(Tracked<TowerRunInfo>& tower, const decode::DecodedMessage& message);

// The steps, one per message kind; each sets `updatedTick`.
void tower_enter(TowerRunInfo& tower, const decode::DecodedMessage& message);
void tower_leave(TowerRunInfo& tower, const decode::DecodedMessage& message);
void tower_update_run(TowerRunInfo& tower, const decode::DecodedMessage& message);
void tower_advance_floor(TowerRunInfo& tower, const decode::DecodedMessage& message);
bool tower_instanced_map_ready(TowerRunInfo& tower, const decode::DecodedMessage& message);

inline constexpr auto tower_run_fields = std::tuple{
    core::json::member("known", &TowerRunInfo::known),
    core::json::member("inTower", &TowerRunInfo::inTower),
    core::json::member("floor", &TowerRunInfo::floor),
    core::json::member("towerName", &TowerRunInfo::towerName),
    core::json::member("instanceId", &TowerRunInfo::instanceId),
    core::json::member("instancedMapId", &TowerRunInfo::instancedMapId),
    core::json::member("source", &TowerRunInfo::source),
    core::json::member("updatedTick", &TowerRunInfo::updatedTick),
};

template <class J>
J tower_run_json(const TowerRunInfo& t) {
    return core::json::fields_json<J, tower_run_fields>(t);
}

// The `world`/`towerRun` payload.
inline nlohmann::json tower_event_json(const TowerRunInfo& tower) { return tower_run_json<nlohmann::json>(tower); }

// The tower run in the game state, and the unit that keeps it.
struct TowerRunSlot {
    Tracked<TowerRunInfo> towerRun;
};
extern const TrackerUnit tower_unit;

}  // namespace lrpm::domain
