#include "domain/trackers/world.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/json_text.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "decode/transform.hpp"
#include "domain/actor_registry.hpp"
#include "domain/dispatcher.hpp"
#include "domain/envelope.hpp"
#include "domain/envelope_text.hpp"
#include "domain/game_state.hpp"
#include "domain/keyed_fields.hpp"
#include "domain/map_id_catalog.hpp"

namespace lrpm::domain {

namespace {

void overwrite(std::optional<double>& stored, std::optional<float> value) {
    if (value) stored = static_cast<double>(*value);
}

bool is_transform_rpc(decode::RpcId rpc) {
    return rpc == decode::RpcId::TargetUpdateTransform || rpc == decode::RpcId::ServerUpdateTransform ||
           rpc == decode::RpcId::ObserversUpdateClientAuthoritativeTransform;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool names_character_map(decode::RpcId rpc) {
    return rpc == decode::RpcId::CharacterRecordSync_T || rpc == decode::RpcId::CharacterCallback_T ||
           rpc == decode::RpcId::LoadCharacter_T;
}

EntityEvent entity_event(std::string_view operation, const EntityInfo& entity) {
    return EntityEvent{operation, entity};
}

void apply_position(EntityInfo& entity, const EntityPosition* position) {
    if (!position) return;
    if (position->x) entity.x = position->x;
    if (position->y) entity.y = position->y;
    if (position->z) entity.z = position->z;
    if (position->heading) entity.heading = position->heading;
}

// The local player's own TraverseActive carries the map it travels to.
void traverse_active(Tracked<WorldTracker>& world, WorldUpdate& update, const decode::DecodedMessage& message,
                     const ActorRegistry& registry) {
    const std::string_view behaviour =
        message.networkBehaviourType ? std::string_view(*message.networkBehaviourType) : std::string_view();
    if (contains(behaviour, "Monster")) return;
    if (!behaviour.empty() && !contains(behaviour, "Player")) return;
    if (message.objectId) {
        const int32_t id = *message.objectId;
        if (!is_local_actor_id(registry, id) && !is_self_object(registry, id)) return;
    } else if (!contains(behaviour, "PlayerController")) {
        return;
    }
    const std::optional<int32_t> map_id = keyed_int32(message, "mapId"_field);
    if (!map_id) return;
    const std::string name = map_name_by_id(*map_id);
    core::log_info_owned("Local TraverseActive mapId=" + std::to_string(*map_id) + " \u2192 " + name);
    if (log_world_map_set(world, name)) update.changed = true;
}

}  // namespace

void track_entity_positions(Tracked<EntityPositionTable>& positions, const decode::DecodedMessage& message) {
    if (!message.objectId) return;
    const int32_t id = *message.objectId;

    if (decode::packet_kind(message) == decode::PacketKind::objectSpawn) {
        positions.edit().write(id, [&](EntityPosition& entry) {
            overwrite(entry.x, message.spawnLocalX);
            overwrite(entry.y, message.spawnLocalY);
            overwrite(entry.z, message.spawnLocalZ);
            overwrite(entry.heading, message.spawnHeading);
        });
    }

    const decode::NetworkTransform& transform = message.networkTransform;
    if (transform.x && transform.y && transform.z) {
        positions.edit().write(id, [&](EntityPosition& entry) {
            overwrite(entry.x, transform.x);
            overwrite(entry.y, transform.y);
            overwrite(entry.z, transform.z);
            overwrite(entry.heading, transform.heading);
        });
    }

    if (is_transform_rpc(decode::rpc_id(message))) {
        const std::optional<decode::TransformDelta> delta = decode::decode_transform_delta(message.body);
        if (!delta) return;
        positions.edit().write(id, [&](EntityPosition& entry) {
            overwrite(entry.x, delta->x);
            overwrite(entry.y, delta->y);
            overwrite(entry.z, delta->z);
            overwrite(entry.heading, delta->heading);
        });
    }
}

std::optional<std::string> entity_display_name(const decode::DecodedMessage& message) {
    if (auto name = keyed_str(message, "displayName"_field); name && name->size() >= 2) return name;
    auto candidates = message.fields.find("nameCandidates"_field);
    if (candidates == message.fields.end() || !candidates->second.is_array() || candidates->second.empty()) {
        return std::nullopt;
    }
    const nlohmann::json& first = candidates->second.front();
    if (!first.is_string() || first.get_ref<const std::string&>().empty()) return std::nullopt;
    return first.get<std::string>();
}

bool log_world_map_set(Tracked<WorldTracker>& world, std::string_view name) {
    const std::string_view trimmed = core::trim_unicode_whitespace(name);
    if (trimmed.empty() || core::equals_ignore_ascii_case(trimmed, "unknown") ||
        core::equals_ignore_ascii_case(trimmed, "unknown map") || trimmed.starts_with("Actor")) {
        return false;
    }
    if (world->mapName == trimmed) return false;
    world.edit().mapName = std::string(trimmed);
    core::log_info_owned("World map set to " + std::string(trimmed));
    return true;
}

void world_entity_update(Tracked<WorldTracker>& world, WorldUpdate& update, int32_t object_id, std::string_view kind,
                         std::string_view name, bool register_name, bool mark_known, ActorRegistry& registry,
                         const EntityPositionTable& positions) {
    if (object_id == 0) return;
    if (register_name) registry_upsert_player(registry, object_id, name, mark_known);

    EntityInfo entity;
    entity.actorId = object_id;
    entity.displayName = actor_name_lookup(registry, object_id);
    entity.kind = std::string(kind);
    if (const EntityPosition* position = positions.find(object_id)) {
        entity.x = position->x;
        entity.y = position->y;
        entity.z = position->z;
        entity.heading = position->heading;
    }
    update.entityEvent = entity_event("upsert", entity);
    world.edit().upsert(std::move(entity));
    update.changed = true;
}

const EntityInfo& WorldTracker::upsert(EntityInfo entity) {
    const int32_t id = entity.actorId;
    const EntityInfo& stored = entities_.assign(id, std::move(entity));
    entityOrder_.touch(id);
    // The entity just upserted is the newest and never the one to go.
    keep_newest(entityOrder_, world_entity_limit, [&](int32_t oldest) { entities_.erase(oldest); });
    return stored;
}

std::optional<EntityInfo> WorldTracker::remove(int32_t id) {
    entityOrder_.forget(id);
    return entities_.take(id);
}

const EntityInfo* WorldTracker::move(int32_t id, const EntityPosition& position) {
    if (!entities_.contains(id)) return nullptr;
    return &entities_.write(id, [&](EntityInfo& entity) { apply_position(entity, &position); });
}

WorldUpdate world_on_message(Tracked<WorldTracker>& world, const decode::DecodedMessage& message,
                             ActorRegistry& registry, const EntityPositionTable& positions) {
    WorldUpdate update;

    // 1. By RPC name.
    const decode::RpcId rpc = decode::rpc_id(message);
    if (message.rpcName) {
        if (rpc == decode::RpcId::MapChange_C) {
            std::optional<std::string> name = keyed_str(message, {"mapName"_field, "mapId"_field});
            if (name && log_world_map_set(world, *name)) update.changed = true;
        } else if (rpc == decode::RpcId::ChannelChange_C) {
            if (const std::optional<int32_t> channel = keyed_int32(message, "channel"_field)) {
                world.edit().channel = *channel;
                update.changed = true;
            }
        } else if (rpc == decode::RpcId::TraverseActive) {
            traverse_active(world, update, message, registry);
        } else if (rpc == decode::RpcId::MonsterSpawn_C) {
            const std::string name = entity_display_name(message).value_or("Monster");
            world_entity_update(world, update, message.objectId.value_or(0), entity_kind_monster, name, true, false,
                                registry, positions);
        }
    }

    // 2. Character records name the map the character stands in (the
    // inventory sync is no such record).
    if (names_character_map(rpc)) {
        if (auto name = keyed_str(message, "mapName"_field); name && log_world_map_set(world, *name)) {
            update.changed = true;
        }
    }

    // 3. By packet kind.
    if (message.objectId) {
        const int32_t id = *message.objectId;
        const decode::PacketKind kind = decode::packet_kind(message);
        if (kind == decode::PacketKind::syncType) {
            if (auto name = entity_display_name(message)) {
                world_entity_update(world, update, id, entity_kind_player, *name, true, true, registry, positions);
            }
        } else if (kind == decode::PacketKind::objectSpawn) {
            if (auto name = entity_display_name(message)) {
                const std::string behaviour = core::to_ascii_lower(message.networkBehaviourType.value_or(""));
                if (contains(behaviour, "monster")) {
                    world_entity_update(world, update, id, entity_kind_monster, *name, true, false, registry,
                                        positions);
                } else if (contains(behaviour, "player")) {
                    world_entity_update(world, update, id, entity_kind_player, *name, true, true, registry, positions);
                } else {
                    world_entity_update(world, update, id, entity_kind_entity, *name, true, false, registry, positions);
                }
            } else {
                world_entity_update(world, update, id, entity_kind_entity, "", false, false, registry, positions);
            }
        } else if (kind == decode::PacketKind::objectDespawn) {
            if (world->entities().contains(id)) {
                update.entityEvent = entity_event("remove", *world.edit().remove(id));
                update.changed = true;
            }
        }
    }

    // 4. A network transform moves a known entity; the event carries it, the
    // world view picks the position up from the table anyway.
    const decode::NetworkTransform& transform = message.networkTransform;
    if ((transform.x || transform.y || transform.z) && message.objectId) {
        const int32_t id = *message.objectId;
        const EntityPosition* position = positions.find(id);
        if (position && world->entities().contains(id)) {
            update.entityEvent = entity_event("upsert", *world.edit().move(id, *position));
        }
    }
    return update;
}

WorldState world_snapshot(const WorldTracker& world, const EntityPositionTable& positions,
                          const std::vector<LootDropInfo>& loot, const std::vector<GravestoneInfo>& gravestones,
                          const TowerRunInfo& tower_run, const InstanceInfo& instance) {
    WorldState view;
    view.mapName = world.mapName;
    view.channel = world.channel;
    view.entities.reserve(world.entities().size());
    for (const auto& [id, entity] : world.entities()) {
        EntityInfo shown = entity;
        apply_position(shown, positions.find(id));
        view.entities.push_back(std::move(shown));
    }
    view.loot = loot;
    view.towerRun = tower_run;
    view.gravestones = gravestones;
    view.instance = instance;
    return view;
}

WorldState world_snapshot(const GameState& state) {
    return world_snapshot(*state.world, *state.positions, loot_drops(*state.loot), gravestone_list(*state.gravestones),
                          *state.towerRun, *state.instance);
}

void drop_positions_without_entity(Tracked<EntityPositionTable>& positions, const WorldTracker& world,
                                   std::optional<int32_t> keep) {
    positions.edit().erase_if(
        [&](int32_t id, const EntityPosition&) { return !world.entities().contains(id) && id != keep; });
}

void positions_offer(GameState& state, const decode::DecodedMessage& message, MessageReport&) {
    track_entity_positions(state.positions, message);
    // The message's own object keeps its entry: its spawn may come next.
    if (state.positions->size() > position_entry_limit) {
        drop_positions_without_entity(state.positions, *state.world, message.objectId);
    }
}

void world_offer(GameState& state, const decode::DecodedMessage& message, MessageReport& report) {
    WorldUpdate update = world_on_message(state.world, message, state.registry, *state.positions);
    if (update.changed) report.announce(Emit::WorldChanged);
    if (update.entityEvent) {
        // Written on the stack behind the envelope's fixed opening, and sent
        // as one shared text of its exact size.
        static const std::string head = [] {
            const EmitName name = emit_name(Emit::WorldEntity);
            std::string text = envelope_text_head(name.domain, name.event, 0);
            std::string kept(text);  // its own size, not the spare's room
            TextBuffers::give(std::move(text));
            return kept;
        }();
        core::json::TextBuffer text;
        text.put(head);
        update.entityEvent->write_text(text);
        text.put('}');
        report.send_shared(Emit::WorldEntity, core::shared_text_of({text.text()}));
    }
}

nlohmann::json world_changed_envelope(const GameState& state) {
    return make_envelope("world", "changed", world_state_json<nlohmann::json>(world_snapshot(state)));
}

std::string world_snapshot_text(const GameState& state) {
    std::string out;
    core::json::append_fields<world_state_fields, core::json::KeyOrder::Declared>(out, world_snapshot(state));
    return out;
}

namespace {

// Runs hold between run_size and 2 * run_size entities (the last may hold fewer).
constexpr std::size_t run_size = 16;

constexpr std::size_t x_field = core::json::field_index<entity_info_fields>("x");
constexpr std::size_t y_field = core::json::field_index<entity_info_fields>("y");
constexpr std::size_t z_field = core::json::field_index<entity_info_fields>("z");
constexpr std::size_t heading_field = core::json::field_index<entity_info_fields>("heading");

// The coordinate of a field the position table has, else the entity's own.
const std::optional<double>& shown_coordinate(std::size_t field, const std::optional<double>& stored,
                                              const EntityPosition& position) {
    const std::optional<double>* known = nullptr;
    switch (field) {
        case x_field: known = &position.x; break;
        case y_field: known = &position.y; break;
        case z_field: known = &position.z; break;
        case heading_field: known = &position.heading; break;
        default: return stored;
    }
    return *known ? *known : stored;
}

// The entity as the world view shows it (its coordinates refreshed from the
// position table, as world_snapshot does), in declared order or in byte
// order for envelopes; written straight, it runs for every entity that moves.
template <core::json::KeyOrder Order>
void write_entity_text(core::json::TextBuffer& out, const EntityInfo& entity, const EntityPositionTable& positions) {
    static const EntityPosition none;
    const EntityPosition* found = positions.find(entity.actorId);
    const EntityPosition& position = found ? *found : none;
    core::json::for_each_field<entity_info_fields, Order>(
        entity, [&](std::string_view prefix, std::size_t field, const auto& value) {
            out.put(prefix);
            if constexpr (std::is_same_v<std::remove_cvref_t<decltype(value)>, std::optional<double>>) {
                core::json::write_field_value(out, shown_coordinate(field, value, position));
            } else {
                core::json::write_field_value(out, value);
            }
        });
    out.put('}');
}

// Behind a comma: the cache keeps each entity's text as it follows another
// in a run, and a run's first entity is read from after its comma.
void write_entity_text(core::json::TextBuffer& out, const EntityInfo& entity, const EntityPositionTable& positions,
                       bool sorted) {
    out.put(',');
    if (sorted) {
        write_entity_text<core::json::KeyOrder::Bytes>(out, entity, positions);
    } else {
        write_entity_text<core::json::KeyOrder::Declared>(out, entity, positions);
    }
}

std::string entity_text(const EntityInfo& entity, const EntityPositionTable& positions, bool sorted) {
    core::json::TextBuffer text;
    write_entity_text(text, entity, positions, sorted);
    return std::string(text.text());
}

}  // namespace

nlohmann::json EntityEvent::json() const { return core::json::fields_json<nlohmann::json, entity_event_fields>(*this); }

void EntityEvent::write_text(core::json::TextBuffer& out) const {
    // The event carries the entity's own coordinates, not the position table's.
    core::json::write_fields<entity_event_fields, core::json::KeyOrder::Bytes>(out, *this);
}

void EntityEvent::append_text(std::string& out) const {
    core::json::TextBuffer text;
    write_text(text);
    text.append_to(out);
}

std::string EntityEvent::text() const {
    std::string out;
    append_text(out);
    return out;
}

namespace {

// The world view without its entities (those the cache keeps one by one).
WorldState world_frame(const GameState& state) {
    WorldState frame;
    frame.mapName = state.world->mapName;
    frame.channel = state.world->channel;
    frame.loot = loot_drops(*state.loot);
    frame.towerRun = *state.towerRun;
    frame.gravestones = gravestone_list(*state.gravestones);
    frame.instance = *state.instance;
    return frame;
}

constexpr std::size_t entities_field = core::json::field_index<world_state_fields>("entities");

// The text of a frame, cut where its entities go: everything up to the
// list's opening bracket, and everything from its closing bracket on.
struct FrameText {
    std::string head;
    std::string tail;
};
template <core::json::KeyOrder Order>
FrameText world_frame_text(const WorldState& frame) {
    FrameText text;
    std::string* out = &text.head;
    core::json::for_each_field<world_state_fields, Order>(
        frame, [&](std::string_view prefix, std::size_t field, const auto& value) {
            *out += prefix;
            if (field == entities_field) {
                *out += '[';
                out = &text.tail;
                *out += ']';
            } else {
                core::json::append_field_value<Order>(*out, value);
            }
        });
    text.tail += '}';
    return text;
}

uint64_t world_tail_revision(const GameState& state) {
    return std::max(
        {state.loot.revision(), state.towerRun.revision(), state.gravestones.revision(), state.instance.revision()});
}

// The run an id belongs in: the first whose last id is not below it, else the last.
std::size_t run_for(const std::vector<WorldRenderCache::Run>& runs, int32_t id) {
    auto found = std::lower_bound(runs.begin(), runs.end(), id,
                                  [](const WorldRenderCache::Run& run, int32_t key) { return run.ids.back() < key; });
    if (found == runs.end()) return runs.size() - 1;
    return static_cast<std::size_t>(found - runs.begin());
}

void rebuild_all(WorldRenderCache& cache, const WorldTracker& world, const EntityPositionTable& positions,
                 bool sorted) {
    cache.entities.clear();
    cache.runs.clear();
    cache.textStale = true;
    for (const auto& [id, entity] : world.entities()) {
        const auto at = cache.entities.emplace(id, entity_text(entity, positions, sorted)).first;
        if (cache.runs.empty() || cache.runs.back().ids.size() >= run_size) cache.runs.emplace_back();
        cache.runs.back().ids.push_back(id);
        cache.runs.back().texts.push_back(&at->second);
    }
}

void insert_entity(WorldRenderCache& cache, int32_t id, const std::string& text) {
    cache.textStale = true;
    if (cache.runs.empty()) {
        cache.runs.emplace_back();
        cache.runs.back().ids.push_back(id);
        cache.runs.back().texts.push_back(&text);
        return;
    }
    const std::size_t index = run_for(cache.runs, id);
    WorldRenderCache::Run& run = cache.runs[index];
    const auto place = std::lower_bound(run.ids.begin(), run.ids.end(), id) - run.ids.begin();
    run.ids.insert(run.ids.begin() + place, id);
    run.texts.insert(run.texts.begin() + place, &text);
    run.dirty = true;
    run.reshaped = true;
    if (run.ids.size() > 2 * run_size) {
        const auto split = static_cast<std::ptrdiff_t>(run_size);
        WorldRenderCache::Run upper;
        upper.ids.assign(run.ids.begin() + split, run.ids.end());
        upper.texts.assign(run.texts.begin() + split, run.texts.end());
        run.ids.resize(run_size);
        run.texts.resize(run_size);
        cache.runs.insert(cache.runs.begin() + static_cast<std::ptrdiff_t>(index) + 1, std::move(upper));
    }
}

void erase_entity(WorldRenderCache& cache, int32_t id) {
    cache.textStale = true;
    const std::size_t index = run_for(cache.runs, id);
    WorldRenderCache::Run& run = cache.runs[index];
    const auto place = std::lower_bound(run.ids.begin(), run.ids.end(), id) - run.ids.begin();
    run.ids.erase(run.ids.begin() + place);
    run.texts.erase(run.texts.begin() + place);
    run.dirty = true;
    run.reshaped = true;
    if (run.ids.empty()) cache.runs.erase(cache.runs.begin() + static_cast<std::ptrdiff_t>(index));
}

void mark_dirty(WorldRenderCache& cache, int32_t id) {
    WorldRenderCache::Run& run = cache.runs[run_for(cache.runs, id)];
    run.dirty = true;
    if (!run.reshaped) {
        const auto place = std::lower_bound(run.ids.begin(), run.ids.end(), id) - run.ids.begin();
        run.changed.push_back(static_cast<uint32_t>(place));
    }
    cache.textStale = true;
}

// `kept` taken to be written into again when the cache is all that holds
// it; null while a snapshot or an envelope still reads it.
template <class T>
std::shared_ptr<T> take_if_sole(std::shared_ptr<T>& kept) {
    if (!kept || kept.use_count() != 1) return nullptr;
    // The last reader may have let go of it on another thread: its reads
    // come before the writes that follow.
    std::atomic_thread_fence(std::memory_order_acquire);
    return std::move(kept);
}

// An empty text to write a run's new text into: the one it had before its
// current one when nobody reads that any more, so that a run changed on
// every snapshot reuses two texts' room instead of allocating and freeing
// one each time.
std::shared_ptr<std::string> fresh_run_text(WorldRenderCache::Run& run) {
    std::shared_ptr<std::string> text = take_if_sole(run.spare);
    if (!text) return std::make_shared<std::string>();
    text->clear();
    return text;
}

// Every run text is made by fresh_run_text, never as a const string, so
// the one it replaces may be written into again.
void replace_run_text(WorldRenderCache::Run& run, std::shared_ptr<std::string> text) {
    run.spare = std::const_pointer_cast<std::string>(std::move(run.text));
    run.text = std::move(text);
}

// The run's entities joined, and where each starts. Each kept text comes
// behind its comma (one copy per entity); the first run's first entity is
// read from after it.
void join_run(WorldRenderCache::Run& run, bool after_comma) {
    const std::size_t skip = after_comma ? 0 : 1;
    std::size_t size = 0;
    for (const std::string* part : run.texts) size += part->size();
    std::shared_ptr<std::string> next = fresh_run_text(run);
    std::string& text = *next;
    text.reserve(size - skip);
    run.starts.resize(run.texts.size());
    run.starts[0] = 0;
    text.append(*run.texts.front(), skip);
    for (std::size_t i = 1; i < run.texts.size(); ++i) {
        run.starts[i] = static_cast<uint32_t>(text.size());
        text += *run.texts[i];
    }
    replace_run_text(run, std::move(next));
}

// The run's text with only its changed entities written anew: a moving
// entity changes its run's text on most snapshots, and copying the others
// in whole stretches costs a fraction of appending them one by one.
void splice_run(WorldRenderCache::Run& run) {
    std::sort(run.changed.begin(), run.changed.end());
    run.changed.erase(std::unique(run.changed.begin(), run.changed.end()), run.changed.end());
    const std::string& old = *run.text;
    const std::size_t count = run.texts.size();
    // Where an entity's old text (with its comma) ends: where the next one's starts, or at the end.
    const auto old_end = [&](std::size_t place) -> std::size_t {
        return place + 1 < count ? run.starts[place + 1] : old.size();
    };
    // An entity's text as it stands in the run: the first run's first entity without its comma.
    const auto shown = [&](std::size_t place) {
        const std::string_view text = *run.texts[place];
        return place == 0 && !run.afterComma ? text.substr(1) : text;
    };
    std::size_t size = old.size();
    for (const uint32_t place : run.changed) {
        size = size - (old_end(place) - run.starts[place]) + shown(place).size();
    }
    std::shared_ptr<std::string> written = fresh_run_text(run);
    std::string& text = *written;
    text.reserve(size);
    std::size_t copied = 0;  // of the old text
    int64_t shift = 0;       // how far the entities after the last one written moved
    std::size_t next = 0;    // the first place whose start is still the old one
    for (const uint32_t place : run.changed) {
        const std::size_t old_start = run.starts[place];
        const std::size_t old_stop = old_end(place);
        const std::string_view now = shown(place);
        text.append(old, copied, old_start - copied);
        text += now;
        copied = old_stop;
        for (; next <= place; ++next) run.starts[next] = static_cast<uint32_t>(run.starts[next] + shift);
        shift += static_cast<int64_t>(now.size()) - static_cast<int64_t>(old_stop - old_start);
    }
    for (; next < count; ++next) run.starts[next] = static_cast<uint32_t>(run.starts[next] + shift);
    text.append(old, copied);
    replace_run_text(run, std::move(written));
}

// Redoes the entities the journals name; false when they cannot say.
bool apply_changes(WorldRenderCache& cache, const WorldTracker& world, const EntityPositionTable& positions,
                   bool sorted) {
    std::vector<int32_t>& ids = cache.changedIds;
    ids.clear();
    if (!world.entities().changes().ids_since(cache.worldSequence, ids)) return false;
    if (!positions.changes().ids_since(cache.positionsSequence, ids)) return false;
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    for (const int32_t id : ids) {
        const EntityInfo* present = world.entities().find(id);
        const auto cached = cache.entities.find(id);
        if (!present) {
            if (cached == cache.entities.end()) continue;  // a position of an object the world does not show
            erase_entity(cache, id);
            cache.entities.erase(cached);
            continue;
        }
        // Written on the stack; a kept text that changed takes the new one
        // into its own room.
        core::json::TextBuffer text;
        write_entity_text(text, *present, positions, sorted);
        if (cached == cache.entities.end()) {
            const auto added = cache.entities.emplace(id, std::string(text.text())).first;
            insert_entity(cache, id, added->second);
        } else if (cached->second != text.text()) {
            cached->second.assign(text.text());
            mark_dirty(cache, id);
        }
    }
    return true;
}

}  // namespace

namespace {

// The world view in one of its two key orders, from the cache, behind
// `lead` and before `trail` when they are given. The text made last is
// handed out again while nothing it shows changed.
core::SharedTextPtr world_section(const GameState& state, WorldRenderCache& cache, bool sorted,
                                  const std::shared_ptr<const std::string>& lead = nullptr,
                                  const std::shared_ptr<const std::string>& trail = nullptr) {
    const WorldTracker& world = *state.world;
    const EntityPositionTable& positions = *state.positions;
    const bool world_moved = !cache.valid || cache.worldRevision != state.world.revision();
    const bool positions_moved = !cache.valid || cache.positionsRevision != state.positions.revision();

    const bool names_moved = cache.mapName != world.mapName || cache.channel != world.channel;
    const bool head_moved = !cache.head || names_moved;
    // The byte-ordered tail also holds the map name.
    const uint64_t tail_revision = world_tail_revision(state);
    const bool tail_moved = !cache.tail || cache.tailRevision != tail_revision || (sorted && names_moved);
    if (head_moved || tail_moved) {
        const WorldState frame = world_frame(state);
        FrameText text = sorted ? world_frame_text<core::json::KeyOrder::Bytes>(frame)
                                : world_frame_text<core::json::KeyOrder::Declared>(frame);
        if (head_moved && (!cache.head || *cache.head != text.head)) {
            cache.head = std::make_shared<const std::string>(std::move(text.head));
            cache.textStale = true;
        }
        if (tail_moved) {
            if (!cache.tail || *cache.tail != text.tail) {
                cache.tail = std::make_shared<const std::string>(std::move(text.tail));
                cache.textStale = true;
            }
            cache.tailRevision = tail_revision;
        }
    }
    cache.mapName = world.mapName;
    cache.channel = world.channel;

    if (world_moved || positions_moved) {
        // A write that left no note (or notes lost to a long gap) cannot be
        // followed entity by entity: render them all again.
        const bool noted = cache.valid &&
                           (!world_moved || world.entities().changes().sequence() != cache.worldSequence) &&
                           (!positions_moved || positions.changes().sequence() != cache.positionsSequence);
        if (!noted || !apply_changes(cache, world, positions, sorted)) rebuild_all(cache, world, positions, sorted);
        cache.valid = true;
        cache.worldRevision = state.world.revision();
        cache.positionsRevision = state.positions.revision();
        cache.worldSequence = world.entities().changes().sequence();
        cache.positionsSequence = positions.changes().sequence();
    }
    if (cache.text && !cache.textStale && cache.lead == lead.get()) return cache.text;

    // The text before the last one is filled again when nobody reads it any
    // more; it lets go of its pieces first, so that the runs' texts it held
    // can be written into again too.
    std::shared_ptr<core::SharedText> section = take_if_sole(cache.spareText);
    if (section) {
        section->pieces.clear();
    } else {
        section = std::make_shared<core::SharedText>();
    }
    section->pieces.reserve(cache.runs.size() + 4);
    if (lead) section->pieces.push_back(lead);
    section->pieces.push_back(cache.head);
    for (std::size_t index = 0; index < cache.runs.size(); ++index) {
        WorldRenderCache::Run& run = cache.runs[index];
        const bool after_comma = index > 0;
        if (run.dirty || !run.text || run.afterComma != after_comma) {
            if (run.text && !run.reshaped && run.afterComma == after_comma) {
                splice_run(run);
            } else {
                join_run(run, after_comma);
            }
            run.changed.clear();
            run.reshaped = false;
            run.dirty = false;
            run.afterComma = after_comma;
        }
        section->pieces.push_back(run.text);
    }
    section->pieces.push_back(cache.tail);
    if (trail) section->pieces.push_back(trail);
    // Every section text is made here, never as a const one.
    cache.spareText = std::const_pointer_cast<core::SharedText>(std::move(cache.text));
    cache.text = section;
    cache.lead = lead.get();
    cache.textStale = false;
    return section;
}

}  // namespace

SnapshotText world_snapshot_section(const GameState& state, WorldRenderCache& cache) {
    return world_section(state, cache, false);
}

core::SharedTextPtr world_changed_envelope_shared(const GameState& state, WorldRenderCache& cache) {
    static const auto head = [] {
        const EmitName name = emit_name(Emit::WorldChanged);
        std::string text = envelope_text_head(name.domain, name.event, 0);
        auto kept = std::make_shared<const std::string>(text);  // its own size, not the spare's room
        TextBuffers::give(std::move(text));
        return kept;
    }();
    static const auto tail = std::make_shared<const std::string>("}");
    return world_section(state, cache, true, head, tail);
}

std::string world_changed_envelope_text(const GameState& state, WorldRenderCache& cache) {
    return world_changed_envelope_shared(state, cache)->joined();
}

namespace {

core::SharedTextPtr world_changed_text(const GameState& state) {
    return world_changed_envelope_shared(state, state.worldEnvelopeRender);
}
SnapshotText build_world(const GameState& state) { return world_snapshot_section(state, state.worldRender); }
template <class T>
constexpr bool is_record = false;
template <const auto& Fields, class Value>
constexpr bool is_record<core::json::Nested<Fields, Value>> = true;

// The empty world is a WorldState's defaults without its records: a fresh
// world has a tower run and an instance that know nothing, the empty one
// has neither (null).
std::string empty_world() {
    std::string out;
    core::json::for_each_field<world_state_fields, core::json::KeyOrder::Declared>(
        WorldState{}, [&out](std::string_view prefix, std::size_t, const auto& value) {
            out += prefix;
            if constexpr (is_record<std::decay_t<decltype(value)>>) {
                out += "null";
            } else {
                core::json::append_field_value<core::json::KeyOrder::Declared>(out, value);
            }
        });
    out += '}';
    return out;
}

// Loot, gravestone and instance changes announce `world`/`changed` too, so
// the world view is sent once, before their own events.
constexpr EmitEvent world_events[] = {{Emit::WorldChanged, {"world", "changed"}},
                                      {Emit::WorldEntity, {"world", "entity"}}};
constexpr StateEnvelope world_envelopes[] = {{Emit::WorldChanged, nullptr, world_changed_text}};
constexpr SnapshotSection world_sections[] = {
    {.order = SnapshotKey::World, .key = "world", .build = build_world, .empty = empty_world}};

}  // namespace

const TrackerUnit positions_unit{.name = "positions", .offer = positions_offer};
const TrackerUnit world_unit{.name = "world",
                             .offer = world_offer,
                             .events = world_events,
                             .envelopes = world_envelopes,
                             .sections = world_sections};

}  // namespace lrpm::domain
