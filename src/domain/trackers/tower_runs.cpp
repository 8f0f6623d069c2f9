/*
 * Follows the player's tower run in a single record built from several kinds of message.
 * tower_offer hands each message to tower_on_message, which chooses a step by RPC name, or by the
 * bindingSlot field when no name was handled. The step changes a copy, which is stored and
 * announced only if the step reports that it applied. Steps that show the player inside go through
 * enter, which leaves earlier details in place, while tower_leave wipes the record.
 */
#include "domain/trackers/tower_runs.hpp"

#include <cstdint>
#include <limits>
#include <string_view>

#include "core/text.hpp"
#include "domain/dispatcher.hpp"
#include "domain/envelope.hpp"
#include "domain/game_state.hpp"
#include "domain/keyed_fields.hpp"

namespace lrpm::domain {

using namespace std::string_view_literals;

namespace {

// The tower's binding slot among the instanced maps.
constexpr std::string_view tower_binding_slot = "et";

// Name, floor and instance are left alone, so a message that lacks them does not erase what
// earlier ones gave.
void enter(TowerRunInfo& tower, const decode::DecodedMessage& message, std::string_view source) {
    tower.known = true;
    tower.inTower = true;
    tower.source = std::string(source);
    tower.updatedTick = message.tick;
}

// An optional sign, then digits only, within signed 32 bits.
std::optional<int32_t> parse_signed_i32(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Catches a lone sign as well as empty text.
    if (text.empty()) return std::nullopt;
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        // One past the maximum is let through because -2147483648 needs it; the range check after
        // the sign is applied rejects it for positive numbers. Stopping at each digit also keeps
        // long input from overflowing the 64-bit value.
        if (value > int64_t{std::numeric_limits<int32_t>::max()} + 1) return std::nullopt;
    }
    if (negative) value = -value;
    if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) return std::nullopt;
    return static_cast<int32_t>(value);
}

// "<tower name>\nFloor <n>": the title the game draws inside the tower.
bool title_step(TowerRunInfo& tower, const decode::DecodedMessage& message) {
    const std::optional<std::string> title = keyed_str(message, "title"_field);
    if (!title) return false;
    const std::size_t line_feed = title->find('\n');
    // Exactly one line feed is required; a title of one line or of three is not the tower's.
    if (line_feed == std::string::npos || title->find('\n', line_feed + 1) != std::string::npos) return false;
    const std::string_view name = std::string_view(*title).substr(0, line_feed);
    // Only the ends are trimmed: "Floor 12 " gives 12, but a second space after the word leaves "
    // 12", which the parser refuses.
    std::string_view floor_line = core::trim_unicode_whitespace(std::string_view(*title).substr(line_feed + 1));
    constexpr std::string_view floor_word = "Floor ";
    if (!floor_line.starts_with(floor_word) || floor_line.size() <= floor_word.size()) return false;
    floor_line.remove_prefix(floor_word.size());
    const std::optional<int32_t> floor = parse_signed_i32(floor_line);
    if (!floor) return false;
    // Nothing is written until the whole title has been accepted, so a title that fails changes
    // nothing.
    tower.towerName = std::string(name);
    tower.floor = *floor;
    enter(tower, message, "DrawTitle");
    return true;
}

}  // namespace

void tower_enter(TowerRunInfo& tower, const decode::DecodedMessage& message) { enter(tower, message, "ETEnter"); }

// Forgets name, floor and instance too; only the tick of leaving is kept.
void tower_leave(TowerRunInfo& tower, const decode::DecodedMessage& message) {
    tower = TowerRunInfo{};
    tower.updatedTick = message.tick;
}

void tower_update_run(TowerRunInfo& tower, const decode::DecodedMessage& message) {
    enter(tower, message, "ETUpdateRun");
    // Without a floor in the message the last known one stays.
    if (auto floor = keyed_int32(message, {"floor"_field, "match.floor"_field, "match.Floor"_field}))
        tower.floor = *floor;
}

void tower_advance_floor(TowerRunInfo& tower, const decode::DecodedMessage& message) {
    enter(tower, message, "ETAdvanceFloor");
    if (auto floor = keyed_int32(message, "floor"_field)) tower.floor = *floor;
    auto finished = message.fields.find("finished"_field);
    // The type is tested first because get<bool> throws on a value that is not a boolean.
    if (finished != message.fields.end() && finished->second.is_boolean() && finished->second.get<bool>()) {
        // Must follow enter, which sets the flag to true. The record stays known and keeps its
        // floor, unlike after tower_leave.
        tower.inTower = false;
    }
}

bool tower_instanced_map_ready(TowerRunInfo& tower, const decode::DecodedMessage& message) {
    // A missing slot compares unequal and so counts as another map.
    if (keyed_str(message, "bindingSlot"_field) == tower_binding_slot) {
        enter(tower, message, "ClientInstancedMapReady");
        // Overwritten even when the message has no id, so an old instance number is not carried
        // over; the map id below is kept instead.
        tower.instanceId = keyed_int32(message, {"localMapInstanceId"_field, "instanceId"_field});
        if (auto map_id = keyed_str(message, "instancedMapId"_field)) tower.instancedMapId = std::move(map_id);
        return true;
    }
    // Any other instanced map means the run is over.
    if (tower.known || tower.inTower) {
        tower_leave(tower, message);
        return true;
    }
    return false;
}

bool tower_on_message(Tracked<TowerRunInfo>& tower, const decode::DecodedMessage& message) {
    // A message without a behaviour type passes; one that names a type must come from
    // PlayerController.
    if (message.networkBehaviourType && decode::behaviour_id(message) != decode::BehaviourId::PlayerController)
        return false;

    // Work on a copy so an unchanged record keeps its rendered snapshot.
    TowerRunInfo next = *tower;
    bool result = false;
    bool handled = false;
    if (message.rpcName) {
        // No other listed name has the part, so of the listed ones only its
        // own id stands for a name that has it.
        static_assert(decode::names_containing(decode::rpc_names, "InstancedMapReady") == 1);
        const decode::RpcId rpc = decode::rpc_id(message);
        // Set even if the step then declines, so a rejected title is not tried again through its
        // bindingSlot field.
        handled = true;
        if (rpc == decode::RpcId::DrawTitle) {
            result = title_step(next, message);
        } else if (rpc == decode::RpcId::ClientInstancedMapReady ||
                   (rpc == decode::RpcId::other && message.rpcName->find("InstancedMapReady") != std::string::npos)) {
            result = tower_instanced_map_ready(next, message);
        } else if (rpc == decode::RpcId::ETEnter) {
            tower_enter(next, message);
            result = true;
        } else if (rpc == decode::RpcId::ETLeave) {
            tower_leave(next, message);
            result = true;
        } else if (rpc == decode::RpcId::ETUpdateRun) {
            tower_update_run(next, message);
            result = true;
        } else if (rpc == decode::RpcId::ETAdvanceFloor) {
            tower_advance_floor(next, message);
            result = true;
        } else {
            handled = false;
        }
    }
    // Reached by messages without an RPC name and by those whose name no branch above took.
    if (!handled && message.fields.contains("bindingSlot"_field)) result = tower_instanced_map_ready(next, message);
    if (result) tower.edit() = std::move(next);
    return result;
}

namespace {

void tower_offer(GameState& state, const decode::DecodedMessage& message, MessageReport& report) {
    if (tower_on_message(state.towerRun, message)) report.announce(Emit::WorldTowerRun);
}

nlohmann::json tower_run_payload(const GameState& state) { return tower_event_json(*state.towerRun); }

constexpr EmitEvent tower_events[] = {{Emit::WorldTowerRun, {"world", "towerRun"}}};
constexpr StateEnvelope tower_envelopes[] = {{Emit::WorldTowerRun, tower_run_payload}};

}  // namespace

const TrackerUnit tower_unit{
    .name = "tower", .offer = tower_offer, .events = tower_events, .envelopes = tower_envelopes, .sections = {}};

}  // namespace lrpm::domain
