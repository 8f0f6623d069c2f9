#pragma once
// Boss gravestones: the objects the game places where a boss died, with the
// kill's details, keyed by object id.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_fields.hpp"
#include "decode/record.hpp"
#include "domain/trackers/skill_records.hpp"
#include "domain/tracked.hpp"
#include "domain/tracker_unit.hpp"

namespace lrpm::domain {

struct GameState;
class MessageReport;

struct GravestoneInfo {
    int32_t objectId = 0;
    uint32_t tick = 0;
    std::optional<std::string> bossName;
    std::optional<std::string> killerName;
    std::optional<std::string> bossId;
    std::optional<int64_t> diedAtMs;
    bool operator==(const GravestoneInfo&) const = default;
};

using GravestoneTable = std::map<int32_t, GravestoneInfo>;
// Gravestones kept at most; the one written longest ago goes first.
inline constexpr std::size_t gravestone_limit = 256;

struct GravestoneEvent {
    GravestoneInfo gravestone;
    std::string kind;  // "upsert" or "removed"
    uint32_t tick = 0;
};

// Empty or one event. "authenticated" and "disconnect" empty the table.
std::vector<GravestoneEvent> gravestones_on_message(Tracked<GravestoneTable>& table,
                                                    const decode::DecodedMessage& message);

struct GravestoneFields {
    std::optional<std::string> bossName;
    std::optional<std::string> killerName;
    std::optional<std::string> bossId;
};
// Reads a kill-info document; a text that is not JSON is taken as the boss name.
GravestoneFields gravestone_fields(const std::optional<std::string>& kill_info);

std::vector<GravestoneInfo> gravestone_list(const GravestoneTable& table);

inline constexpr auto gravestone_info_fields = std::tuple{
    core::json::member("objectId", &GravestoneInfo::objectId),
    core::json::member("tick", &GravestoneInfo::tick),
    core::json::member("bossName", &GravestoneInfo::bossName),
    core::json::member("killerName", &GravestoneInfo::killerName),
    core::json::member("bossId", &GravestoneInfo::bossId),
    core::json::member("diedAtMs", &GravestoneInfo::diedAtMs),
};

template <class J>
J gravestone_json(const GravestoneInfo& g) {
    return core::json::fields_json<J, gravestone_info_fields>(g);
}

// The `world`/`gravestone` payload: kind, tick, gravestone.
nlohmann::json gravestone_event_json(const GravestoneEvent& event);

// The boss gravestones in the game state, and the unit that keeps them.
struct GravestoneSlot {
    Tracked<GravestoneTable> gravestones;
};
extern const TrackerUnit gravestones_unit;

}  // namespace lrpm::domain
