#pragma once
// Trade: the local player's trades with other players, from the request to
// completion or cancellation. Runs under the game-state lock.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "decode/record.hpp"
#include "domain/tracked.hpp"
#include "domain/tracker_unit.hpp"

namespace lrpm::domain {

struct GameState;
class MessageReport;

struct TradeState {
    bool active = false;  // a trade is requested or open
    std::optional<std::string> partnerName;
    std::optional<std::string> partnerId;
    std::optional<std::string> phase;  // "request", "begin", "update" or "complete"
    std::optional<uint32_t> updatedTick;
    bool operator==(const TradeState&) const = default;
};

// True when the dispatcher is to send `trade`/`session`.
bool trade_on_message(TradeState& trade, const decode::DecodedMessage& message);
// The same for the game state's tracked record: it counts as changed only
// for a trade message.
bool trade_on_message(Tracked<TradeState>& trade, const decode::DecodedMessage& message);

// The `trade`/`session` payload (keys in byte order).
nlohmann::json trade_state_json(const TradeState& trade);

// The trade in the game state, and the unit that keeps it.
struct TradeSlot {
    Tracked<TradeState> trade;
};
extern const TrackerUnit trade_unit;

}  // namespace lrpm::domain
