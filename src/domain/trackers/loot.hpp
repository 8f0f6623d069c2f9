#pragma once
// Ground loot: the item drops lying in the world, keyed by object id, as
// their spawns, syncs and despawns tell.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "decode/record.hpp"
#include "domain/local_character.hpp"
#include "domain/trackers/skill_records.hpp"
#include "domain/tracked.hpp"

namespace lrpm::domain {

struct EntityPositionTable;
struct GameState;
class MessageReport;

struct LootDropInfo {
    std::optional<double> x;
    std::optional<double> y;
    std::optional<double> z;
    std::optional<std::string> itemId;
    std::optional<std::string> displayName;
    std::optional<std::string> spriteId;
    std::optional<std::string> expireAt;
    std::optional<std::string> playerId;
    std::optional<int32_t> count;  // nothing in the traffic fills it
    std::optional<int32_t> rarity;
    std::optional<int32_t> lootType;
    std::optional<int32_t> partyId;
    int32_t objectId = 0;
    uint32_t tick = 0;
    bool operator==(const LootDropInfo&) const = default;
};

using LootTable = std::map<int32_t, LootDropInfo>;
// Drops kept at most; a drop whose despawn was never seen goes when newer
// ones need its place (the one written longest ago first).
inline constexpr std::size_t loot_drop_limit = 1024;

struct LootEvent {
    LootDropInfo drop;
    std::string kind;  // "spawn", "update" or "removed"
    uint32_t tick = 0;
};

// At most one event per message. Emptied silently by "authenticated" and "disconnect".
std::vector<LootEvent> loot_on_record(Tracked<LootTable>& loot, const decode::DecodedMessage& message,
                                      const EntityPositionTable& positions);

// Copies what the message's fields tell into the drop; true when it learned anything.
bool loot_drop_from_record(LootDropInfo& drop, const decode::DecodedMessage& message);

std::vector<LootDropInfo> loot_drops(const LootTable& loot);

template <class J>
J loot_drop_json(const LootDropInfo& d) {
    auto number = [](const std::optional<double>& v) { return v ? finite_number<J>(*v) : J(nullptr); };
    J out = J::object();
    out["objectId"] = d.objectId;
    out["tick"] = d.tick;
    out["itemId"] = optional_value<J>(d.itemId);
    out["displayName"] = optional_value<J>(d.displayName);
    out["count"] = optional_value<J>(d.count);
    out["x"] = number(d.x);
    out["y"] = number(d.y);
    out["z"] = number(d.z);
    out["rarity"] = optional_value<J>(d.rarity);
    out["spriteId"] = optional_value<J>(d.spriteId);
    out["lootType"] = optional_value<J>(d.lootType);
    out["expireAt"] = optional_value<J>(d.expireAt);
    out["partyId"] = optional_value<J>(d.partyId);
    out["playerId"] = optional_value<J>(d.playerId);
    return out;
}

// The `world`/`loot` payload: kind, tick, drop.
nlohmann::json loot_event_json(const LootEvent& event);

void loot_offer(GameState& state, const decode::DecodedMessage& message, MessageReport& report);

}  // namespace lrpm::domain
