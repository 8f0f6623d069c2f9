/*
 * Keeps the status of the map instance the player is in, taken from the answer to the status
 * request. instance_on_message either resets the record or merges the answer into a copy, reading
 * decoded fields first and searching the payload text when the map name, instance id or player
 * count is still empty. instance_offer then announces the changes, and the payload is built from
 * the stored record.
 */
#include "domain/trackers/instance.hpp"

#include <string_view>
#include <utility>

#include "domain/dispatcher.hpp"
#include "domain/envelope.hpp"
#include "domain/game_state.hpp"
#include "domain/keyed_fields.hpp"
#include "domain/payload_text.hpp"

namespace lrpm::domain {

using namespace std::string_view_literals;

namespace {

// Tries the keys in the order given; one without a readable number passes the turn to the next.
// Nothing is returned when none has one.
std::optional<int32_t> first_payload_int(std::string_view text, std::initializer_list<std::string_view> keys) {
    for (std::string_view key : keys) {
        if (auto value = payload_int_after_key(text, key)) return value;
    }
    return std::nullopt;
}

// Text without characters passes as well, which is why payload_map_name tests for emptiness
// separately.
bool only_ascii_digits(std::string_view text) {
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// A map name from the payload text; a bare number there is a map id, not a name.
std::optional<std::string> payload_map_name(std::string_view text) {
    // An empty or all-digit value does not end the search: with MapName "12" and mapName "Crypt"
    // the result is "Crypt".
    for (std::string_view key : {"MapName", "mapName", "MapId", "mapId"}) {
        std::optional<std::string> value = quoted_value_after_key(text, key, Backslash::escape);
        if (value && !value->empty() && !only_ascii_digits(*value)) return value;
    }
    return std::nullopt;
}

}  // namespace

std::optional<int32_t> payload_int_after_key(std::string_view text, std::string_view key) {
    return int_after_key(text, key);
}

// Returns true for every status answer, including one that repeats the known values, as the tick
// is renewed each time.
bool instance_on_message(Tracked<InstanceInfo>& instance, const decode::DecodedMessage& message) {
    if (decode::rpc_id(message) != decode::RpcId::RequestInstanceStatus_T) return false;

    // The status answer for "not in an instance".
    if (!message.body.empty() && message.body.front() == 1) {
        // Assigning a fresh record sets known back to false and empties every value, so nothing of
        // the last instance remains.
        InstanceInfo& info = instance.edit();
        info = InstanceInfo{};
        info.updatedTick = message.tick;
        return true;
    }

    // The merge works on a copy, and the tracked record is written once at the end. A value the
    // answer does not give starts from the one already stored.
    InstanceInfo next = *instance;
    if (auto id = keyed_int32(message, {"instanceId"_field, "dto.instanceId"_field, "InstanceId"_field}))
        next.instanceId = id;
    if (auto name = keyed_str(message, {"mapName"_field, "dto.mapName"_field, "MapName"_field}))
        next.mapName = std::move(name);
    if (auto count = keyed_int32(message, {"playerCount"_field, "dto.playerCount"_field, "PlayerCount"_field}))
        next.playerCount = count;
    if (auto most = keyed_int32(message, {"maxPlayers"_field, "dto.maxPlayers"_field, "MaxPlayers"_field}))
        next.maxPlayers = most;
    if (auto status = keyed_str(message, {"status"_field, "dto.status"_field})) next.status = std::move(status);

    // What the decoder did not name is looked for in the payload text.
    std::optional<std::string> text;
    // Builds the payload text on first use and keeps it, so answers whose fields were all decoded
    // skip that work and the searches below share one text.
    auto payload = [&]() -> const std::string& {
        if (!text) text = payload_text(message.body);
        return *text;
    };
    if (!next.mapName) next.mapName = payload_map_name(payload());
    if (!next.instanceId)
        next.instanceId = first_payload_int(payload(), {"InstanceId", "instanceId", "LocalMapInstanceId"});
    if (!next.playerCount) {
        next.playerCount = first_payload_int(payload(), {"PlayerCount", "playerCount"});
        next.maxPlayers = first_payload_int(payload(), {"MaxPlayers", "maxPlayers", "Capacity", "capacity"});
    }
    next.known = true;
    next.updatedTick = message.tick;
    instance.edit() = std::move(next);
    return true;
}

namespace {

// The instance belongs to the world state too, so both events are announced.
void instance_offer(GameState& state, const decode::DecodedMessage& message, MessageReport& report) {
    if (!instance_on_message(state.instance, message)) return;
    report.announce(Emit::WorldChanged);
    report.announce(Emit::WorldInstance);
}

nlohmann::json instance_payload(const GameState& state) { return instance_info_json<nlohmann::json>(*state.instance); }

constexpr EmitEvent instance_events[] = {{Emit::WorldInstance, {"world", "instance"}}};
constexpr StateEnvelope instance_envelopes[] = {{Emit::WorldInstance, instance_payload}};

}  // namespace

// Has an envelope but no snapshot section of its own.
const TrackerUnit instance_unit{.name = "instance",
                                .offer = instance_offer,
                                // instance_on_message reads the status answer alone.
                                .offered = OfferFilter::rpcs({decode::RpcId::RequestInstanceStatus_T}),
                                .events = instance_events,
                                .envelopes = instance_envelopes,
                                .sections = {}};

}  // namespace lrpm::domain
