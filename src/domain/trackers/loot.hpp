#pragma once
// Ground loot: the item drops lying in the world, keyed by object id, as
// their spawns, syncs and despawns tell.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_fields.hpp"
#include "decode/record.hpp"
#include "domain/local_character.hpp"
#include "domain/trackers/skill_records.hpp"
#include "domain/tracked.hpp"
#include "domain/tracker_unit.hpp"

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

inline constexpr auto loot_drop_fields = std::tuple{
    core::json::member("objectId", &LootDropInfo::objectId),
    core::json::member("tick", &LootDropInfo::tick),
    core::json::member("itemId", &LootDropInfo::itemId),
    core::json::member("displayName", &LootDropInfo::displayName),
    core::json::member("count", &LootDropInfo::count),
    core::json::member("x", &LootDropInfo::x),
    core::json::member("y", &LootDropInfo::y),
    core::json::member("z", &LootDropInfo::z),
    core::json::member("rarity", &LootDropInfo::rarity),
    core::json::member("spriteId", &LootDropInfo::spriteId),
    core::json::member("lootType", &LootDropInfo::lootType),
    core::json::member("expireAt", &LootDropInfo::expireAt),
    core::json::member("partyId", &LootDropInfo::partyId),
    core::json::member("playerId", &LootDropInfo::playerId),
};

template <class J>
J loot_drop_json(const LootDropInfo& d) {
    return core::json::fields_json<J, loot_drop_fields>(d);
}

// The `world`/`loot` payload: kind, tick, drop.
nlohmann::json loot_event_json(const LootEvent& event);

// The ground loot in the game state, and the unit that keeps it.
struct LootSlot {
    Tracked<LootTable> loot;
};
extern const TrackerUnit loot_unit;

}  // namespace lrpm::domain
