// Market stalls: the stall map and its keys, search pages and listings read
// from the game's JSON texts, and the event payloads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decode/record.hpp"
#include "domain/dispatcher.hpp"
#include "domain/trackers/market.hpp"
#include "domain/snapshot.hpp"
#include "domain_fixture.hpp"
#include "decoded_message.hpp"

namespace lrpm::domain {
namespace test_market {

// The default tick is where the "tick":7 in the expected payloads comes from.
decode::DecodedMessage rpc(std::string name, decode::FieldMap fields = {}, uint32_t tick = 7) {
    return test_support::decoded().rpc(std::move(name)).tick(tick).fields(std::move(fields));
}

// Feeds single messages to one tracker and compares the events as JSON text. The tracker lives as
// long as the test, so later calls build on the stalls and the search state left by earlier ones.
class Market : public ::testing::Test {
protected:
    MarketTracker tracker;

    // Applies the message to the tracker and answers the dumped events in the order they were
    // returned; an empty vector means that the message was ignored.
    std::vector<std::string> offer(const decode::DecodedMessage& message) {
        std::vector<std::string> payloads;
        for (const MarketEvent& event : market_on_message(tracker, message))
            payloads.push_back(market_event_json(event).dump());
        return payloads;
    }
    // Keys come in the map's own order, which the tests expect to be by character code: "Better"
    // stands before "account:a1" because capitals sort first.
    std::vector<std::string> keys() const {
        std::vector<std::string> out;
        for (const auto& [key, stall] : tracker.stallsByKey) out.push_back(key);
        return out;
    }
    // Used for setup only; the resulting events are dropped.
    void upsert(const std::string& data_json) { offer(rpc("SpawnVendingStall_T", {{"dataJson", data_json}})); }
};

TEST_F(Market, StallUpsertKeysAndPayload) {
    EXPECT_EQ(offer(rpc("SpawnVendingStall_C", {{"dataJson", R"({"ShopName":"Bargains","CharacterName":"Ann",)"
                                                             R"("MapId":"m1","AccountId":"a1"})"}})),
              (std::vector<std::string>{R"({"kind":"stallUpsert","stall":{"accountId":"a1","characterName":"Ann",)"
                                        R"("mapId":"m1","shopName":"Bargains","tick":7},"tick":7})"}));
    // The same account gives the same key, "account:a1", so the renamed shop replaces "Bargains"
    // and no second entry appears.
    upsert(R"({"ShopName":"Better","AccountId":"a1"})");
    // Without an account the shop name is the key, so this stall sits beside the account's stall
    // although both are called "Better".
    upsert(R"({"ShopName":"Better"})");
    EXPECT_EQ(keys(), (std::vector<std::string>{"Better", "account:a1"}));
    EXPECT_EQ(tracker.stallsByKey.at("account:a1").shopName, "Better");

    // Neither key: nothing at all.
    EXPECT_TRUE(offer(rpc("SpawnVendingStall_T", {{"dataJson", R"({"CharacterName":"Bo"})"}})).empty());
    // Not one JSON document: nothing.
    EXPECT_TRUE(offer(rpc("SpawnVendingStall_T", {{"dataJson", R"({"ShopName":"X"} trailing)"}})).empty());
    // Neither a dataJson field nor a payload to read it from.
    EXPECT_TRUE(offer(rpc("SpawnVendingStall_T")).empty());
    EXPECT_EQ(keys().size(), 2u);
}

TEST_F(Market, StallFieldsReadOnlyAsText) {
    struct Case {
        const char* json;
        std::optional<std::string> characterName;
        std::optional<std::string> mapId;
    };
    // A CharacterName that is present but null still blocks the fallback to CharacterDisplayName,
    // which serves only when the first key is absent. The number 12 is not turned into a text,
    // while "12" is taken.
    const Case cases[] = {
        {R"({"CharacterName":null,"CharacterDisplayName":"Dee"})", std::nullopt, std::nullopt},
        {R"({"CharacterDisplayName":"Dee","MapId":12})", "Dee", std::nullopt},
        {R"({"CharacterName":"Cy","CharacterDisplayName":"Dee","MapId":"12"})", "Cy", "12"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        const MarketStallInfo stall = stall_info_from_json(nlohmann::json::parse(c.json), 3);
        EXPECT_EQ(stall.characterName, c.characterName);
        EXPECT_EQ(stall.mapId, c.mapId);
    }
    MarketStallInfo bare;
    bare.tick = 3;
    // A value that is not an object yields a stall with nothing but its tick set, not an error.
    EXPECT_EQ(stall_info_from_json(nlohmann::json::array(), 3), bare);
}

TEST_F(Market, DespawnRemovesBothKeysOfTheAccount) {
    upsert(R"({"ShopName":"Bargains","AccountId":"a1"})");
    upsert(R"({"ShopName":"Bargains"})");
    upsert(R"({"ShopName":"Other"})");
    // The account's own entry goes, and so does the entry keyed by the same shop name; otherwise
    // "Bargains" would linger after its owner had closed it. The event takes the shop name from
    // the removed stall.
    EXPECT_EQ(offer(rpc("DespawnVendingStall_C", {{"accountId", "a1"}})),
              (std::vector<std::string>{R"({"kind":"stallRemove","shop_name":"Bargains","tick":7})"}));
    EXPECT_EQ(keys(), (std::vector<std::string>{"Other"}));

    // With no account id, or an unknown one, an event still goes out with a null name, and the map
    // stays as it was.
    EXPECT_EQ(offer(rpc("DespawnVendingStall_T")),
              (std::vector<std::string>{R"({"kind":"stallRemove","shop_name":null,"tick":7})"}));
    EXPECT_EQ(offer(rpc("DespawnVendingStall_T", {{"accountId", "zz"}})),
              (std::vector<std::string>{R"({"kind":"stallRemove","shop_name":null,"tick":7})"}));
    EXPECT_EQ(keys(), (std::vector<std::string>{"Other"}));
}

TEST_F(Market, StallBatchFromFieldOrPayload) {
    upsert(R"({"ShopName":"Kept"})");
    // A valid document that is not an array counts as an empty batch: the event is sent, but the
    // known stalls are kept.
    EXPECT_EQ(offer(rpc("LoadVendingStalls_T", {{"stallsJson", R"({"ShopName":"NotAnArray"})"}})),
              (std::vector<std::string>{R"({"kind":"stalls","stalls":[],"tick":7})"}));
    EXPECT_EQ(keys(), (std::vector<std::string>{"Kept"}));

    // No field: the payload's leading length-prefixed text.
    decode::DecodedMessage message = rpc("LoadVendingStalls_T");
    const std::string text = R"([{"ShopName":"A"},{"CharacterName":"NoKey"}])";
    // Zigzag doubles a length that is not negative: the 44 characters become 88, which fits in the
    // single byte pushed here. A much longer text would not.
    message.body.push_back(static_cast<uint8_t>(text.size() * 2));  // zigzag length
    message.body.insert(message.body.end(), text.begin(), text.end());
    const auto events = market_on_message(tracker, message);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<MarketStalls>(events[0].body).stalls.size(), 2u);  // the keyless one too
    // A batch adds to the map and does not replace it, so "Kept" survives. The stall without a key
    // is in the event but cannot be stored.
    EXPECT_EQ(keys(), (std::vector<std::string>{"A", "Kept"}));

    // A null text gives no event at all, unlike the readable text that was not an array above.
    decode::DecodedMessage unreadable = rpc("LoadVendingStalls_T");
    unreadable.body = {0x01};  // length -1: a null text
    EXPECT_TRUE(offer(unreadable).empty());
}

TEST_F(Market, SearchRequestAndPages) {
    // The page size arrives as text and is reported as a number, and the cursor is found under its
    // "dto." name.
    EXPECT_EQ(offer(rpc("RequestVendorItemList_S", {{"query", "sword"}, {"dto.Cursor", "c0"}, {"pageSize", "25"}})),
              (std::vector<std::string>{
                  R"({"cursor":"c0","kind":"searchRequest","page_size":25,"query":"sword","tick":7})"}));
    // A request without a query must not wipe the last one.
    offer(rpc("RequestVendorItemList_S"));
    EXPECT_EQ(tracker.state->searchQuery, "sword");

    offer(rpc("RequestVendorItemList_T",
              {{"pageJson", R"({"Success":true,"Message":"ok","NextCursor":"c1","HasMore":true,)"
                            R"("Listings":[{"ListingId":"L1","UnitPrice":2.5,"AvailableQuantity":4294967301},)"
                            R"({"ItemDisplayName":"Sword","UnitPrice":-3,"AvailableQuantity":3}]})"}}));
    ASSERT_EQ(tracker.state->listings.size(), 2u);
    // A price of 2.5 is not a whole number, so it is left out and not rounded.
    EXPECT_EQ(tracker.state->listings[0].unitPrice, std::nullopt);
    // 4294967301 is 2^32 + 5, and only the low 32 bits are kept.
    EXPECT_EQ(tracker.state->listings[0].availableQuantity, 5);
    EXPECT_EQ(tracker.state->listings[1].unitPrice, -3);

    // The event reports this page alone, with false, 0 or null for what it lacks. The tracker's
    // state is merged field by field: the listings are replaced even by none and hasMore is
    // overwritten, while a null cursor and an absent message leave "c1" and "ok" in place.
    EXPECT_EQ(offer(rpc("RequestVendorItemList_T", {{"pageJson", R"({"NextCursor":null,"HasMore":false})"}})),
              (std::vector<std::string>{R"({"has_more":false,"kind":"searchPage","listing_count":0,"message":null,)"
                                        R"("next_cursor":null,"success":false,"tick":7})"}));
    EXPECT_TRUE(tracker.state->listings.empty());
    EXPECT_EQ(tracker.state->nextCursor, "c1");
    EXPECT_EQ(tracker.state->hasMore, false);
    EXPECT_EQ(tracker.state->lastMessage, "ok");

    EXPECT_TRUE(offer(rpc("RequestVendorItemList_T", {{"pageJson", "{broken"}})).empty());
}

TEST_F(Market, OwnStallMessages) {
    // Fields that are missing count as false and 0, so the status event goes out anyway.
    EXPECT_EQ(offer(rpc("RequestVendingStallStatus_T")),
              (std::vector<std::string>{
                  R"({"has_active_stall":false,"kind":"stallStatus","occupied_count":0,"tick":7,"total_spots":0})"}));
    EXPECT_EQ(offer(rpc("RequestVendingStallStatus_T",
                        {{"dto.HasActiveStall", true}, {"dto.OccupiedCount", 3}, {"dto.TotalSpots", 8}})),
              (std::vector<std::string>{
                  R"({"has_active_stall":true,"kind":"stallStatus","occupied_count":3,"tick":7,"total_spots":8})"}));
    // The number is 2^63, one more than a signed 64-bit integer holds, so it becomes null and does
    // not wrap to a negative amount.
    EXPECT_EQ(offer(rpc("RequestVendingOverview_T", {{"responseJson", R"({"PendingCoins":9223372036854775808})"}})),
              (std::vector<std::string>{R"({"kind":"overview","pending_coins":null,"tick":7})"}));
    EXPECT_EQ(offer(rpc("RequestVendingOverview_T", {{"responseJson", R"({"PendingCoins":1200})"}})),
              (std::vector<std::string>{R"({"kind":"overview","pending_coins":1200,"tick":7})"}));
    // The text "true" is not a boolean and reads as false, although the page size above was
    // accepted as text.
    EXPECT_EQ(offer(rpc("VendingCollectResult_T", {{"success", "true"}, {"message", "done"}})),
              (std::vector<std::string>{R"({"kind":"collectResult","message":"done","success":false,"tick":7})"}));
    EXPECT_EQ(offer(rpc("RequestVendingStallListings_T", {{"listingsJson", R"({"Listings":[{"ListingId":"x"}]})"}})),
              (std::vector<std::string>{
                  R"({"kind":"stallListings","listings":[{"availableQuantity":null,)"
                  R"("itemDisplayName":null,"listingId":"x","sellerDisplayName":null,"unitPrice":null}],"tick":7})"}));
    // Message names are compared with their case: a lower-case first letter is enough for the
    // message to be ignored.
    EXPECT_TRUE(offer(rpc("requestVendingOverview_T", {{"responseJson", "{}"}})).empty());
}

TEST(MarketFeed, EnvelopeWordAndSnapshot) {
    testing::DomainFixture f;
    f.connect();
    // The guard is held to the end of the test, since both apply_message and build_snapshot work
    // on the locked state.
    auto guard = f.hub.state.lock();
    apply_message(*guard, f.sink, rpc("SpawnVendingStall_T", {{"dataJson", R"({"ShopName":"S","AccountId":"a"})"}}));
    bool sent = false;
    for (const std::string& text : f.api_texts()) {
        const auto envelope = nlohmann::json::parse(text);
        // Each market envelope overwrites the flag, so it is the last one that has to be the
        // upsert.
        if (envelope["domain"] == "market") sent = envelope["event"] == "stallUpsert";
    }
    EXPECT_TRUE(sent);
    // The snapshot lists fields in a fixed order with tick first, unlike the alphabetical event
    // payloads, and gives the stalls as an array without their map keys.
    EXPECT_NE(
        snapshot_json(build_snapshot(*guard))
            .find(
                R"("market":{"listings":[],"stalls":[{"tick":7,"shopName":"S","characterName":null,)"
                R"("mapId":null,"accountId":"a"}],"searchQuery":null,"lastMessage":null,"nextCursor":null,"hasMore":null})"),
        std::string::npos);
}

}  // namespace test_market
}  // namespace lrpm::domain
