#pragma once
// The world tracker: the current map and channel, the networked objects
// whose spawn the capture has seen, and (beside it) the last known position
// of every object id. Also the world view that the feed and the snapshot
// show, which gathers the loot, tower-run, gravestone and instance records.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "decode/record.hpp"
#include "domain/gravestones.hpp"
#include "domain/instance.hpp"
#include "domain/local_character.hpp"
#include "domain/loot.hpp"
#include "domain/skill_records.hpp"
#include "domain/tower_runs.hpp"
#include "domain/tracked.hpp"

namespace lrpm::domain {

struct ActorRegistry;
struct GameState;
class MessageReport;

// Network floats widened to 64 bits when stored.
struct EntityPosition {
    std::optional<double> x;
    std::optional<double> y;
    std::optional<double> z;
    std::optional<double> heading;
    bool operator==(const EntityPosition&) const = default;
};

// Entries are created on demand and never removed: they outlive the entity.
struct EntityPositionTable {
    std::map<int32_t, EntityPosition> entries;

    const EntityPosition* find(int32_t object_id) const {
        auto found = entries.find(object_id);
        return found == entries.end() ? nullptr : &found->second;
    }
};

inline constexpr std::string_view entity_kind_player = "Player";
inline constexpr std::string_view entity_kind_monster = "Monster";
inline constexpr std::string_view entity_kind_entity = "Entity";

struct EntityInfo {
    int32_t actorId = 0;
    std::string displayName;
    std::string kind;
    std::optional<double> x;
    std::optional<double> y;
    std::optional<double> z;
    std::optional<double> heading;
    bool operator==(const EntityInfo&) const = default;
};

struct WorldTracker {
    std::optional<std::string> mapName;
    std::optional<int32_t> channel;
    std::map<int32_t, EntityInfo> entities;
};

struct WorldUpdate {
    // {"entity": EntityInfo, "operation": "upsert" | "remove"}
    std::optional<nlohmann::json> entityEvent;
    bool changed = false;
};

struct WorldState {
    std::optional<std::string> mapName;
    std::optional<int32_t> channel;
    std::vector<EntityInfo> entities;
    std::vector<LootDropInfo> loot;
    TowerRunInfo towerRun;
    std::vector<GravestoneInfo> gravestones;
    InstanceInfo instance;
};

// Positions from spawns, network transforms and the transform RPCs.
void track_entity_positions(Tracked<EntityPositionTable>& positions, const decode::DecodedMessage& message);

// Map, channel and entities; may teach the registry players' and monsters' names.
WorldUpdate world_on_message(Tracked<WorldTracker>& world, const decode::DecodedMessage& message,
                             ActorRegistry& registry, const EntityPositionTable& positions);

// Builds one entity anew from the registry's name and the known position,
// replacing any earlier one. An id of 0 does nothing.
void world_entity_update(Tracked<WorldTracker>& world, WorldUpdate& update, int32_t object_id,
                         std::string_view kind, std::string_view name, bool register_name, bool mark_known,
                         ActorRegistry& registry, const EntityPositionTable& positions);

// "displayName" of at least 2 bytes, else the first of a non-empty "nameCandidates".
std::optional<std::string> entity_display_name(const decode::DecodedMessage& message);

// Accepts a plausible map name that differs from the current one; logs it.
bool log_world_map_set(Tracked<WorldTracker>& world, std::string_view name);

// The world view; entity positions refreshed from the position table.
WorldState world_snapshot(const WorldTracker& world, const EntityPositionTable& positions,
                          const std::vector<LootDropInfo>& loot, const std::vector<GravestoneInfo>& gravestones,
                          const TowerRunInfo& tower_run, const InstanceInfo& instance);
// The same over the game state's records.
WorldState world_snapshot(const GameState& state);

template <class J>
J entity_info_json(const EntityInfo& e) {
    J out = J::object();
    out["actorId"] = e.actorId;
    out["displayName"] = e.displayName;
    out["kind"] = e.kind;
    out["x"] = e.x ? finite_number<J>(*e.x) : J(nullptr);
    out["y"] = e.y ? finite_number<J>(*e.y) : J(nullptr);
    out["z"] = e.z ? finite_number<J>(*e.z) : J(nullptr);
    out["heading"] = e.heading ? finite_number<J>(*e.heading) : J(nullptr);
    return out;
}

template <class J>
J world_state_json(const WorldState& w) {
    J out = J::object();
    out["mapName"] = optional_value<J>(w.mapName);
    out["channel"] = optional_value<J>(w.channel);
    out["entities"] = list_json<J>(w.entities, [](const EntityInfo& e) { return entity_info_json<J>(e); });
    out["loot"] = list_json<J>(w.loot, [](const LootDropInfo& d) { return loot_drop_json<J>(d); });
    out["towerRun"] = tower_run_json<J>(w.towerRun);
    out["gravestones"] = list_json<J>(w.gravestones, [](const GravestoneInfo& g) { return gravestone_json<J>(g); });
    out["instance"] = instance_info_json<J>(w.instance);
    return out;
}

// The dispatcher's offers and the world envelope.
void positions_offer(GameState& state, const decode::DecodedMessage& message, MessageReport& report);
void world_offer(GameState& state, const decode::DecodedMessage& message, MessageReport& report);
// `world`/`changed` with the world view.
nlohmann::json world_changed_envelope(const GameState& state);

// The snapshot's `world` key: its revision and its compact text.
uint64_t world_snapshot_revision(const GameState& state);
std::string world_snapshot_text(const GameState& state);

}  // namespace lrpm::domain
