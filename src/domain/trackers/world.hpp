#pragma once
// The world tracker: the current map and channel, the networked objects
// whose spawn the capture has seen, and (beside it) the last known position
// of every object id. Also the world view that the feed and the snapshot
// show, which gathers the loot, tower-run, gravestone and instance records.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_fields.hpp"
#include "decode/record.hpp"
#include "domain/trackers/gravestones.hpp"
#include "domain/trackers/instance.hpp"
#include "domain/local_character.hpp"
#include "domain/trackers/loot.hpp"
#include "domain/trackers/skill_records.hpp"
#include "domain/snapshot.hpp"
#include "domain/trackers/tower_runs.hpp"
#include "domain/tracked.hpp"
#include "domain/tracker_unit.hpp"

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

// Entries are created on demand and outlive the entity. Past
// `position_entry_limit` entries, those of objects that have no entity are
// dropped, so positions of objects long gone do not pile up.
inline constexpr std::size_t position_entry_limit = 8192;
struct EntityPositionTable : JournaledTable<EntityPosition> {};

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

inline constexpr auto entity_info_fields = std::tuple{
    core::json::member("actorId", &EntityInfo::actorId),
    core::json::member("displayName", &EntityInfo::displayName),
    core::json::member("kind", &EntityInfo::kind),
    core::json::member("x", &EntityInfo::x),
    core::json::member("y", &EntityInfo::y),
    core::json::member("z", &EntityInfo::z),
    core::json::member("heading", &EntityInfo::heading),
};

// Entities kept at most: one whose despawn was never seen (a map left without
// despawns) goes when newer ones need its place, the one upserted longest ago
// first.
inline constexpr std::size_t world_entity_limit = 4096;

struct WorldTracker {
    std::optional<std::string> mapName;
    std::optional<int32_t> channel;

    // The entities by object id; their journal notes every one that was
    // added, replaced, moved or removed.
    const JournaledTable<EntityInfo>& entities() const { return entities_; }
    // Replaces the entity of its id; past `world_entity_limit` entities, the
    // one upserted longest ago goes.
    const EntityInfo& upsert(EntityInfo entity);
    // Removes the entity of `id` and hands it over; none when there was none.
    std::optional<EntityInfo> remove(int32_t id);
    // Each value present in `position` replaces the entity's own; null when
    // there is no entity of `id`.
    const EntityInfo* move(int32_t id, const EntityPosition& position);

private:
    JournaledTable<EntityInfo> entities_;
    Recency<int32_t> entityOrder_;
};

// What the world key of the snapshot was last built from, so that the next
// snapshot renders only the entities that changed. Entities are kept in runs
// of a few dozen, each rendered once and shared by every snapshot until one of
// its entities changes.
struct WorldRenderCache {
    WorldRenderCache() = default;
    // A copy starts empty and renders afresh: the runs point into the map
    // of texts they were built over. A move takes the map's nodes along.
    WorldRenderCache(const WorldRenderCache&) {}
    WorldRenderCache& operator=(const WorldRenderCache& other) {
        if (this != &other) *this = WorldRenderCache();
        return *this;
    }
    WorldRenderCache(WorldRenderCache&&) noexcept = default;
    WorldRenderCache& operator=(WorldRenderCache&&) noexcept = default;
    ~WorldRenderCache() = default;

    struct Run {
        std::vector<int32_t> ids;  // ascending
        // The entities' texts in `entities`, by the place of their ids: a
        // map's node stays where it is, so the run is joined without a look-up.
        std::vector<const std::string*> texts;
        // The run's entities joined; behind a comma for every run but the first.
        std::shared_ptr<const std::string> text;
        // The text before `text`, written into again (its room kept) once no
        // snapshot or envelope holds it any more.
        std::shared_ptr<std::string> spare;
        // Where each entity's text (its comma first) starts in `text`, by place.
        std::vector<uint32_t> starts;
        // The places whose entity's text changed since `text` was joined,
        // while no entity came or went (`reshaped`): only those are written
        // anew, the rest copied from `text` in whole stretches.
        std::vector<uint32_t> changed;
        bool reshaped = true;
        bool dirty = true;
        bool afterComma = false;
    };
    bool valid = false;
    uint64_t worldRevision = 0;
    uint64_t positionsRevision = 0;
    uint64_t worldSequence = 0;
    uint64_t positionsSequence = 0;
    uint64_t tailRevision = 0;
    std::optional<std::string> mapName;
    std::optional<int32_t> channel;
    std::shared_ptr<const std::string> head;
    std::shared_ptr<const std::string> tail;
    std::unordered_map<int32_t, std::string> entities;  // each entity's compact text, behind a comma
    std::vector<Run> runs;
    // The last text made from the pieces above, handed out again while none
    // of them changed; `lead` is what it was made with ahead of the head.
    core::SharedTextPtr text;
    // The text before `text`, filled again once nobody else holds it.
    std::shared_ptr<core::SharedText> spareText;
    const std::string* lead = nullptr;
    bool textStale = true;
    std::vector<int32_t> changedIds;  // scratch, kept for its room
};

// One `world`/`entity` payload, {"entity": EntityInfo, "operation": "upsert" | "remove"},
// kept as its values: the dispatcher writes it straight as text, other readers
// take its JSON value.
struct EntityEvent {
    std::string_view operation;  // a literal
    EntityInfo entity;
    nlohmann::json json() const;
    // The compact text of json() (keys in byte order).
    std::string text() const;
    void append_text(std::string& out) const;
    void write_text(core::json::TextBuffer& out) const;
};

inline constexpr auto entity_event_fields = std::tuple{
    core::json::nested<entity_info_fields>("entity", &EntityEvent::entity),
    core::json::member("operation", &EntityEvent::operation),
};

struct WorldUpdate {
    std::optional<EntityEvent> entityEvent;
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

inline constexpr auto world_state_fields = std::tuple{
    core::json::member("mapName", &WorldState::mapName),
    core::json::member("channel", &WorldState::channel),
    core::json::list<entity_info_fields>("entities", &WorldState::entities),
    core::json::list<loot_drop_fields>("loot", &WorldState::loot),
    core::json::nested<tower_run_fields>("towerRun", &WorldState::towerRun),
    core::json::list<gravestone_info_fields>("gravestones", &WorldState::gravestones),
    core::json::nested<instance_info_fields>("instance", &WorldState::instance),
};

// Positions from spawns, network transforms and the transform RPCs.
void track_entity_positions(Tracked<EntityPositionTable>& positions, const decode::DecodedMessage& message);
// Drops the position entries of objects that have no entity, but `keep`'s.
void drop_positions_without_entity(Tracked<EntityPositionTable>& positions, const WorldTracker& world,
                                   std::optional<int32_t> keep);

// Map, channel and entities; may teach the registry players' and monsters' names.
WorldUpdate world_on_message(Tracked<WorldTracker>& world, const decode::DecodedMessage& message,
                             ActorRegistry& registry, const EntityPositionTable& positions);

// Builds one entity anew from the registry's name and the known position,
// replacing any earlier one. An id of 0 does nothing.
void world_entity_update(Tracked<WorldTracker>& world, WorldUpdate& update, int32_t object_id, std::string_view kind,
                         std::string_view name, bool register_name, bool mark_known, ActorRegistry& registry,
                         const EntityPositionTable& positions);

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
J world_state_json(const WorldState& w) {
    return core::json::fields_json<J, world_state_fields>(w);
}

// The dispatcher's offers and the world envelope.
void positions_offer(GameState& state, const decode::DecodedMessage& message, MessageReport& report);
void world_offer(GameState& state, const decode::DecodedMessage& message, MessageReport& report);
// `world`/`changed` with the world view.
nlohmann::json world_changed_envelope(const GameState& state);

// The snapshot's `world` key as compact text, rendered whole. The snapshot
// builds it through the cache instead; both give the same text.
std::string world_snapshot_text(const GameState& state);
SnapshotText world_snapshot_section(const GameState& state, WorldRenderCache& cache);
// `world`/`changed` as text, the same as envelope_text(world_changed_envelope(state)),
// through a cache of its own (envelopes keep their keys in byte order).
std::string world_changed_envelope_text(const GameState& state, WorldRenderCache& cache);
// The same text, kept in the cache's shared pieces (the entities in runs).
core::SharedTextPtr world_changed_envelope_shared(const GameState& state, WorldRenderCache& cache);

// The last known position of every object, and the unit that keeps them.
struct PositionsSlot {
    Tracked<EntityPositionTable> positions;
};
extern const TrackerUnit positions_unit;

// Map, channel and entities, with what the world key and the world envelope
// were last rendered from; the unit that keeps them.
struct WorldSlot {
    Tracked<WorldTracker> world;
    mutable WorldRenderCache worldRender;
    mutable WorldRenderCache worldEnvelopeRender;
};
extern const TrackerUnit world_unit;

}  // namespace lrpm::domain
