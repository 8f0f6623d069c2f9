#pragma once
// Tower runs: whether the local player climbs the tower dungeon, on which
// floor and in which instance, and which message last said so.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "decode/record.hpp"
#include "domain/trackers/skill_records.hpp"
#include "domain/tracked.hpp"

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

inline TowerRunInfo tower_state_clone(const TowerRunInfo& tower) { return tower; }

template <class J>
J tower_run_json(const TowerRunInfo& t) {
    J out = J::object();
    out["known"] = t.known;
    out["inTower"] = t.inTower;
    out["floor"] = optional_value<J>(t.floor);
    out["towerName"] = optional_value<J>(t.towerName);
    out["instanceId"] = optional_value<J>(t.instanceId);
    out["instancedMapId"] = optional_value<J>(t.instancedMapId);
    out["source"] = optional_value<J>(t.source);
    out["updatedTick"] = optional_value<J>(t.updatedTick);
    return out;
}

// The `world`/`towerRun` payload.
inline nlohmann::json tower_event_json(const TowerRunInfo& tower) { return tower_run_json<nlohmann::json>(tower); }

void tower_offer(GameState& state, const decode::DecodedMessage& message, MessageReport& report);
nlohmann::json tower_run_envelope(const GameState& state);

}  // namespace lrpm::domain
