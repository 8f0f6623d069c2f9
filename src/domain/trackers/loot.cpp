/*
 * Keeps a table of loot drops by object id and reports what happens to them. loot_offer lets
 * through only messages that may_concern_loot accepts, has loot_on_record change the table, and
 * sends one WorldLoot event for each entry of the list it returns, after a WorldChanged. A spawn
 * starts a drop afresh, later loot messages add to it, a despawn removes it, and a disconnect or
 * new authentication empties the table.
 */
#include "domain/trackers/loot.hpp"

#include <string_view>
#include <utility>

#include "domain/dispatcher.hpp"
#include "domain/game_state.hpp"
#include "domain/keyed_fields.hpp"
#include "domain/trackers/world.hpp"

namespace lrpm::domain {

using namespace std::string_view_literals;

namespace {

bool is_loot_message(const decode::DecodedMessage& message) {
    auto prefab = message.fields.find("prefabName"_field);
    // The type is tested first because get_ref throws on a value that is not a string.
    if (prefab != message.fields.end() && prefab->second.is_string() &&
        prefab->second.get_ref<const std::string&>() == "LootDrop"sv) {
        return true;
    }
    return decode::behaviour_id(message) == decode::BehaviourId::LootDrop;
}

// Absent values of the position are copied too: the drop shows what the
// position table knows, nothing older.
void copy_position(LootDropInfo& drop, const EntityPositionTable& positions) {
    const EntityPosition* position = positions.find(drop.objectId);
    // An object without an entry leaves the drop's coordinates alone; only an entry with empty
    // ones clears them.
    if (!position) return;
    drop.x = position->x;
    drop.y = position->y;
    drop.z = position->z;
}

LootDropInfo empty_drop(int32_t object_id, uint32_t tick) {
    LootDropInfo drop;
    drop.objectId = object_id;
    drop.tick = tick;
    return drop;
}

// An absent value never clears what is known. The result says that a value was present, not that
// it differs from the old one.
template <class T>
bool learn(std::optional<T>& target, std::optional<T> value) {
    if (!value) return false;
    target = std::move(value);
    return true;
}

}  // namespace

// Returns whether the message carried any usable field, so a repeat of known values counts as
// learned and leads to an update event.
bool loot_drop_from_record(LootDropInfo& drop, const decode::DecodedMessage& message) {
    bool learned = false;
    if (auto name = keyed_str(message, "DisplayName"_field)) {
        // Copied here and moved on the next line; the other way round the display name would be
        // empty.
        drop.displayName = *name;
        drop.itemId = std::move(*name);
        learned = true;
    }
    // learn stands on the left of || on purpose: with learned first, short-circuiting would skip
    // the remaining fields after the first hit.
    learned = learn(drop.spriteId, keyed_str(message, "SpriteId"_field)) || learned;
    learned = learn(drop.rarity, keyed_int32(message, "Rarity"_field)) || learned;
    learned = learn(drop.lootType, keyed_int32(message, "LootType"_field)) || learned;
    learned = learn(drop.expireAt, keyed_str(message, "ExpireAt"_field)) || learned;
    learned = learn(drop.partyId, keyed_int32(message, "PartyId"_field)) || learned;
    learned = learn(drop.playerId, keyed_str(message, "PlayerId"_field)) || learned;

    // A weaker name only fills a drop that has none yet.
    std::optional<std::string> fallback = keyed_str(message, {"Dto"_field, "displayName"_field});
    // Comes after DisplayName, so a name from there, in this message or an earlier one, wins over
    // this one.
    if (fallback && !drop.displayName) {
        drop.displayName = *fallback;
        drop.itemId = std::move(*fallback);
        learned = true;
    }
    return learned;
}

std::vector<LootEvent> loot_on_record(Tracked<LootTable>& loot, const decode::DecodedMessage& message,
                                      const EntityPositionTable& positions) {
    std::vector<LootEvent> events;
    const decode::PacketKind kind = decode::packet_kind(message);
    if (kind == decode::PacketKind::disconnect || kind == decode::PacketKind::authenticated) {
        // The drops cleared here get no removed events; the list goes back empty.
        if (!loot->empty()) loot.edit().clear();
        return events;
    }
    if (!message.objectId) return events;
    const int32_t id = *message.objectId;

    // Handled before is_loot_message, so a despawn needs only a known object id and no sign that
    // it concerns loot.
    if (kind == decode::PacketKind::objectDespawn) {
        auto found = loot->find(id);
        if (found == loot->end()) return events;
        // Copied out before the erase, as the event still has to carry the drop.
        LootDropInfo removed = found->second;
        auto& table = loot.edit();
        table.erase(table.find(id));
        events.push_back(LootEvent{std::move(removed), "removed", message.tick});
        return events;
    }

    if (!is_loot_message(message)) return events;

    if (kind == decode::PacketKind::objectSpawn) {
        // Built from an empty drop, so nothing of an earlier drop under the same id survives.
        LootDropInfo drop = empty_drop(id, message.tick);
        loot_drop_from_record(drop, message);
        copy_position(drop, positions);
        LootTable& table = loot.edit();
        // Inserted as a copy, because the event below takes the original.
        table.insert_or_assign(id, drop);
        keep_latest_ticks(table, loot_drop_limit);
        events.push_back(LootEvent{std::move(drop), "spawn", message.tick});
        return events;
    }

    // Any other loot message updates the drop, making an empty one first when
    // it is not known yet (it stays listed even when the message teaches nothing).
    auto found = loot->find(id);
    // Works on a copy; the table is not edited for a known drop when the message teaches nothing.
    LootDropInfo drop = found == loot->end() ? empty_drop(id, message.tick) : found->second;
    const bool learned = loot_drop_from_record(drop, message);
    if (!learned) {
        // An unknown drop is listed with only its id and tick, and without an event. A known one
        // keeps its old tick.
        if (found == loot->end()) {
            LootTable& table = loot.edit();
            table.emplace(id, std::move(drop));
            keep_latest_ticks(table, loot_drop_limit);
        }
        return events;
    }
    // Only a message that teaches something renews the tick and the position.
    drop.tick = message.tick;
    copy_position(drop, positions);
    LootTable& table = loot.edit();
    table.insert_or_assign(id, drop);
    keep_latest_ticks(table, loot_drop_limit);
    events.push_back(LootEvent{std::move(drop), "update", message.tick});
    return events;
}

std::vector<LootDropInfo> loot_drops(const LootTable& loot) {
    std::vector<LootDropInfo> drops;
    drops.reserve(loot.size());
    for (const auto& [id, drop] : loot) drops.push_back(drop);
    return drops;
}

nlohmann::json loot_event_json(const LootEvent& event) {
    nlohmann::json out = nlohmann::json::object();
    out["kind"] = event.kind;
    out["tick"] = event.tick;
    out["drop"] = loot_drop_json<nlohmann::json>(event.drop);
    return out;
}

namespace {

// Whether loot_on_record may change anything for the message: a session's
// end, a despawn, a loot drop's message. Nearly every message is none of
// these, and is told so before any list is made.
bool may_concern_loot(const decode::DecodedMessage& message) {
    // Has to accept whatever loot_on_record acts on; a new case there is never reached unless it
    // is let through here too.
    const decode::PacketKind kind = decode::packet_kind(message);
    if (kind == decode::PacketKind::disconnect || kind == decode::PacketKind::authenticated) return true;
    return message.objectId && (kind == decode::PacketKind::objectDespawn || is_loot_message(message));
}

void loot_offer(GameState& state, const decode::DecodedMessage& message, MessageReport& report) {
    if (!may_concern_loot(message)) return;
    std::vector<LootEvent> events = loot_on_record(state.loot, message, *state.positions);
    // No events means no announcement, which includes a cleared table and a drop listed while
    // still empty.
    if (events.empty()) return;
    report.announce(Emit::WorldChanged);
    for (const LootEvent& event : events) report.send(Emit::WorldLoot, loot_event_json(event));
}

// Lists only the event that carries a drop; WorldChanged, also announced by loot_offer, is not
// declared here.
constexpr EmitEvent loot_events[] = {{Emit::WorldLoot, {"world", "loot"}}};

}  // namespace

const TrackerUnit loot_unit{
    .name = "loot", .offer = loot_offer, .events = loot_events, .envelopes = {}, .sections = {}};

}  // namespace lrpm::domain
