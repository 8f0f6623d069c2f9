// Trade: request, window, completion and cancellation, and the feed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decode/record.hpp"
#include "domain/dispatcher.hpp"
#include "domain/snapshot.hpp"
#include "domain/trackers/trade.hpp"
#include "domain_fixture.hpp"
#include "decoded_message.hpp"

namespace lrpm::domain {
namespace test_trade {

// Drives trade_on_message with named RPCs and compares the TradeState they leave behind. A request
// sets the partner, the window messages move the phase on and may fill in a missing name from the
// raw payload, and a cancellation clears the session. State carries over between calls on the same
// TradeState, so each step builds on the one before. The last test sends a request through
// apply_message instead and checks the published envelope and the snapshot text.
decode::DecodedMessage rpc(std::string name, decode::FieldMap fields = {}, std::string_view payload = {},
                           uint32_t tick = 30) {
    return test_support::decoded().rpc(std::move(name)).tick(tick).fields(std::move(fields)).payload(payload);
}

TEST(Trade, RequestSetsOrClearsThePartner) {
    TradeState trade;
    EXPECT_TRUE(trade_on_message(trade, rpc("SendTradeRequest_T", {{"name", "Ann"}, {"playerId", "p1"}}, {}, 3)));
    EXPECT_EQ(trade, (TradeState{true, "Ann", "p1", "request", 3}));
    // requesterName wins over name. This request brings no playerId, so the earlier "p1" is
    // dropped instead of being paired with Bo.
    EXPECT_TRUE(trade_on_message(trade, rpc("SendTradeRequest_T", {{"requesterName", "Bo"}, {"name", "x"}})));
    EXPECT_EQ(trade.partnerName, "Bo");
    EXPECT_EQ(trade.partnerId, std::nullopt);
    EXPECT_TRUE(trade_on_message(trade, rpc("SendTradeRequest_T", {}, {}, 4)));
    EXPECT_EQ(trade, (TradeState{true, std::nullopt, std::nullopt, "request", 4}));
}

TEST(Trade, WindowReadsThePartnerFromThePayloadOnlyWhenUnknown) {
    TradeState trade;
    trade_on_message(trade, rpc("SendTradeRequest_T", {{"name", "Ann"}}));
    EXPECT_TRUE(trade_on_message(trade, rpc("BeginTrade_T", {}, "\"PartnerName\":\"Other\"")));
    EXPECT_EQ(trade.partnerName, "Ann");
    EXPECT_EQ(trade.phase, "begin");

    TradeState fresh;
    // The stray byte in front and the blank after the colon show that the name is searched for in
    // the raw payload, which need not be a JSON document.
    EXPECT_TRUE(trade_on_message(fresh, rpc("UpdateTrade_T", {}, "\x05\"PartnerName\": \"Cy\",\"x\":1")));
    EXPECT_EQ(fresh, (TradeState{true, "Cy", std::nullopt, "update", 30}));
    TradeState unnamed;
    // A null name has to stay unset and must not turn into the text "null".
    EXPECT_TRUE(trade_on_message(unnamed, rpc("BeginTrade_T", {}, "\"PartnerName\":null")));
    EXPECT_EQ(unnamed.partnerName, std::nullopt);
}

TEST(Trade, CompleteAndCancel) {
    TradeState trade;
    EXPECT_TRUE(trade_on_message(trade, rpc("CompleteTrade_T", {}, {}, 8)));
    EXPECT_EQ(trade, (TradeState{false, std::nullopt, std::nullopt, "complete", 8}));

    trade_on_message(trade, rpc("SendTradeRequest_T", {{"name", "Ann"}, {"playerId", "p"}}));
    trade_on_message(trade, rpc("CompleteTrade_T"));
    // Completion does not end an open session: active and the partner stay as the request set them
    // until the cancellation below.
    EXPECT_TRUE(trade.active);
    EXPECT_EQ(trade.partnerName, "Ann");
    EXPECT_TRUE(trade_on_message(trade, rpc("CancelTrade_S", {}, {}, 9)));
    EXPECT_EQ(trade, (TradeState{false, std::nullopt, std::nullopt, std::nullopt, 9}));
    EXPECT_FALSE(trade_on_message(trade, rpc("CancelTrade", {}, {}, 10)));
    // The tick stays at 9 although the message carried 10, so a call that returns false leaves no
    // trace.
    EXPECT_EQ(trade.updatedTick, 9u);
}

TEST(TradeFeed, SessionEnvelopeAndSnapshot) {
    testing::DomainFixture f;
    f.connect();
    // The guard is held to the end of the test, so the message and the snapshot work on the same
    // locked state.
    auto guard = f.hub.state.lock();
    apply_message(*guard, f.sink, rpc("SendTradeRequest_T", {{"name", "Ann"}}));
    std::vector<std::string> payloads;
    for (const std::string& text : f.api_texts()) {
        const auto envelope = nlohmann::json::parse(text);
        if (envelope["domain"] == "trade" && envelope["event"] == "session")
            payloads.push_back(envelope["payload"].dump());
    }
    // Parsing and dumping the payload again sorts its keys, so partnerId stands before partnerName
    // here. The snapshot below is searched as plain text and has them the other way round.
    EXPECT_EQ(payloads,
              (std::vector<std::string>{
                  R"({"active":true,"partnerId":null,"partnerName":"Ann","phase":"request","updatedTick":30})"}));
    EXPECT_NE(
        snapshot_json(build_snapshot(*guard))
            .find(R"("trade":{"active":true,"partnerName":"Ann","partnerId":null,"phase":"request","updatedTick":30})"),
        std::string::npos);
}

}  // namespace test_trade
}  // namespace lrpm::domain
