/*
 * Keeps a record of the local player's current trade and publishes it whenever a trade RPC
 * arrives. The dispatcher hands a message to trade_offer, which picks a handler by RPC id, lets it
 * edit the tracked record, stamps the tick and announces the session event. Messages without a
 * handler leave the record untouched. The envelope payload and the snapshot section both read that
 * same record through one field list.
 */
#include "domain/trackers/trade.hpp"

#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "core/json_fields.hpp"
#include "domain/dispatcher.hpp"
#include "domain/envelope.hpp"
#include "domain/game_state.hpp"
#include "domain/keyed_fields.hpp"
#include "domain/payload_text.hpp"

namespace lrpm::domain {

using namespace std::string_view_literals;

namespace {

void on_request(TradeState& trade, const decode::DecodedMessage& message) {
    // Both partner fields are assigned unconditionally, so a request lacking them clears what an
    // earlier trade left, and open_window can then look for the name itself.
    trade.partnerName = keyed_str(message, {"requesterName"_field, "name"_field});
    trade.partnerId = keyed_str(message, {"requesterId"_field, "playerId"_field});
    trade.phase = "request";
    trade.active = true;
}

// Begin and update: the partner comes from the payload only when no request named one.
void open_window(TradeState& trade, const decode::DecodedMessage& message, const char* phase) {
    trade.active = true;
    trade.phase = phase;
    // The body is searched only while the name is empty: once a begin or update finds it, later
    // updates skip the search.
    if (!trade.partnerName) trade.partnerName = quoted_value_after_key(payload_text(message.body), "PartnerName");
}

void on_begin(TradeState& trade, const decode::DecodedMessage& message) { open_window(trade, message, "begin"); }
void on_update(TradeState& trade, const decode::DecodedMessage& message) { open_window(trade, message, "update"); }
void on_complete(TradeState& trade, const decode::DecodedMessage&) { trade.phase = "complete"; }

// Empties all but updatedTick, which apply sets right after the handler returns.
void on_cancel(TradeState& trade, const decode::DecodedMessage&) {
    trade.partnerName.reset();
    trade.partnerId.reset();
    trade.phase.reset();
    trade.active = false;
}

using Handler = void (*)(TradeState&, const decode::DecodedMessage&);

// Null means the message is not about trading. An RPC added here must also join the offered list
// in trade_unit.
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

// Returns true even when the handler wrote the values already stored, so a repeated update is
// announced again with its new tick.
bool apply(Handler handler, TradeState& trade, const decode::DecodedMessage& message) {
    handler(trade, message);
    trade.updatedTick = message.tick;
    return true;
}

constexpr auto trade_fields = std::tuple{
    core::json::member("active", &TradeState::active),
    core::json::member("partnerName", &TradeState::partnerName),
    core::json::member("partnerId", &TradeState::partnerId),
    core::json::member("phase", &TradeState::phase),
    core::json::member("updatedTick", &TradeState::updatedTick),
};

}  // namespace

bool trade_on_message(TradeState& trade, const decode::DecodedMessage& message) {
    const Handler handler = handler_for(message);
    return handler && apply(handler, trade, message);
}

// The handler is looked up before update is called, so unrelated messages never reach the tracked
// record.
bool trade_on_message(Tracked<TradeState>& trade, const decode::DecodedMessage& message) {
    const Handler handler = handler_for(message);
    return handler && trade.update([&](TradeState& next) { return apply(handler, next, message); });
}

nlohmann::json trade_state_json(const TradeState& trade) {
    return core::json::fields_json<nlohmann::json, trade_fields>(trade);
}

namespace {

void trade_offer(GameState& state, const decode::DecodedMessage& message, MessageReport& report) {
    if (trade_on_message(state.trade, message)) report.announce(Emit::TradeSession);
}

nlohmann::json trade_session_payload(const GameState& state) { return trade_state_json(state.trade.get()); }

uint64_t trade_snapshot_revision(const GameState& state) { return state.trade.revision(); }

// Keys follow trade_fields here, with partnerName before partnerId. The envelope payload is a
// sorted nlohmann object, where partnerId comes first. Reordering trade_fields therefore alters
// this text but not the payload.
std::string trade_snapshot_text(const GameState& state) {
    std::string out;
    core::json::append_fields<trade_fields, core::json::KeyOrder::Declared>(out, state.trade.get());
    return out;
}

// Emit::TradeSession links the tables: trade_offer announces it, this entry names it, and
// trade_envelopes supplies its payload.
constexpr EmitEvent trade_events[] = {{Emit::TradeSession, {"trade", "session"}}};
constexpr StateEnvelope trade_envelopes[] = {{Emit::TradeSession, trade_session_payload}};
constexpr SnapshotSection trade_sections[] = {
    {SnapshotKey::Trade, "trade", trade_snapshot_revision, trade_snapshot_text}};

}  // namespace

const TrackerUnit trade_unit{
    .name = "trade",
    .offer = trade_offer,
    // The RPCs of handler_for.
    .offered =
        OfferFilter::rpcs({decode::RpcId::SendTradeRequest_T, decode::RpcId::BeginTrade_T, decode::RpcId::UpdateTrade_T,
                           decode::RpcId::CompleteTrade_T, decode::RpcId::CancelTrade_T, decode::RpcId::CancelTrade_S}),
    .events = trade_events,
    .envelopes = trade_envelopes,
    .sections = trade_sections};

}  // namespace lrpm::domain
