#include "domain/trackers/trade.hpp"

#include <string_view>
#include <utility>

#include "domain/dispatcher.hpp"
#include "domain/envelope.hpp"
#include "domain/game_state.hpp"
#include "domain/json_values.hpp"
#include "domain/payload_text.hpp"

namespace lrpm::domain {

using namespace std::string_view_literals;

namespace {

void on_request(TradeState& trade, const decode::DecodedMessage& message) {
    trade.partnerName = decode::record_get_str(message, {"requesterName", "name"});
    trade.partnerId = decode::record_get_str(message, {"requesterId", "playerId"});
    trade.phase = "request";
    trade.active = true;
}

// Begin and update: the partner comes from the payload only when no request named one.
void open_window(TradeState& trade, const decode::DecodedMessage& message, const char* phase) {
    trade.active = true;
    trade.phase = phase;
    if (!trade.partnerName) trade.partnerName = quoted_value_after_key(payload_text(message.body), "PartnerName");
}

void on_begin(TradeState& trade, const decode::DecodedMessage& message) { open_window(trade, message, "begin"); }
void on_update(TradeState& trade, const decode::DecodedMessage& message) { open_window(trade, message, "update"); }
void on_complete(TradeState& trade, const decode::DecodedMessage&) { trade.phase = "complete"; }

void on_cancel(TradeState& trade, const decode::DecodedMessage&) {
    trade.partnerName.reset();
    trade.partnerId.reset();
    trade.phase.reset();
    trade.active = false;
}

using Handler = void (*)(TradeState&, const decode::DecodedMessage&);

Handler handler_for(const decode::DecodedMessage& message) {
    switch (decode::rpc_id(message)) {
        using enum decode::RpcId;
        case SendTradeRequest_T: return on_request;
        case BeginTrade_T: return on_begin;
        case UpdateTrade_T: return on_update;
        case CompleteTrade_T: return on_complete;
        case CancelTrade_T:
        case CancelTrade_S: return on_cancel;
        default: break;
    }
    return nullptr;
}

bool apply(Handler handler, TradeState& trade, const decode::DecodedMessage& message) {
    handler(trade, message);
    trade.updatedTick = message.tick;
    return true;
}

template <class Json>
Json trade_json(const TradeState& trade) {
    Json out = Json::object();
    out["active"] = trade.active;
    out["partnerName"] = optional_value<Json>(trade.partnerName);
    out["partnerId"] = optional_value<Json>(trade.partnerId);
    out["phase"] = optional_value<Json>(trade.phase);
    out["updatedTick"] = optional_value<Json>(trade.updatedTick);
    return out;
}

}  // namespace

bool trade_on_message(TradeState& trade, const decode::DecodedMessage& message) {
    const Handler handler = handler_for(message);
    return handler && apply(handler, trade, message);
}

bool trade_on_message(Tracked<TradeState>& trade, const decode::DecodedMessage& message) {
    const Handler handler = handler_for(message);
    return handler && trade.update([&](TradeState& next) { return apply(handler, next, message); });
}

TradeState trade_state_clone(const TradeState& trade) { return trade; }

nlohmann::json trade_state_json(const TradeState& trade) { return trade_json<nlohmann::json>(trade); }

nlohmann::ordered_json trade_state_ordered_json(const TradeState& trade) {
    return trade_json<nlohmann::ordered_json>(trade);
}

void trade_offer(GameState& state, const decode::DecodedMessage& message, MessageReport& report) {
    if (trade_on_message(state.trade, message)) report.announce(Emit::TradeSession);
}

nlohmann::json trade_session_state_envelope(const GameState& state) {
    return make_envelope("trade", "session", trade_state_json(trade_state_clone(state.trade.get())));
}

uint64_t trade_snapshot_revision(const GameState& state) { return state.trade.revision(); }

std::string trade_snapshot_text(const GameState& state) {
    return trade_state_ordered_json(state.trade.get()).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace lrpm::domain
