#pragma once
// Trade: the local player's trades with other players, from the request to
// completion or cancellation. Runs under the game-state lock.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "decode/record.hpp"
#include "domain/tracked.hpp"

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

// Dispatcher entries and the snapshot's `trade` key.
void trade_offer(GameState& state, const decode::DecodedMessage& message, MessageReport& report);
nlohmann::json trade_session_state_envelope(const GameState& state);
uint64_t trade_snapshot_revision(const GameState& state);
std::string trade_snapshot_text(const GameState& state);

}  // namespace lrpm::domain
