/*
 * Turns market RPC messages into at most one event each, and keeps the last listings, search state
 * and known stalls for the snapshot. market_offer gives a message to market_on_message, which
 * picks a handler by RPC id; the handler reads fields or parses the JSON text they carry, updates
 * the tracker and returns the event. Stalls live in a map with a recency order beside it, and both
 * must change together, so handlers go through store_stall and remove_stall. When the JSON text a
 * handler needs is absent or does not parse, there is no event and the tracker stays as it was.
 */
#include "domain/trackers/market.hpp"

#include <limits>
#include <string_view>
#include <utility>

#include "core/json_writer.hpp"
#include "decode/wire.hpp"
#include "domain/dispatcher.hpp"
#include "domain/game_state.hpp"
#include "domain/json_values.hpp"
#include "domain/keyed_fields.hpp"
#include "domain/tracked.hpp"

namespace lrpm::domain {

using namespace std::string_view_literals;

namespace {

// Gives null for a missing key and for a value that is no object, so callers can pass any parsed
// JSON without checking its shape first. A key that holds JSON null is still found. The pointer
// reaches into the value and is good only while that value lives unchanged.
const nlohmann::json* member(const nlohmann::json& value, std::string_view name) {
    if (!value.is_object()) return nullptr;
    const auto found = value.find(name);
    return found == value.end() ? nullptr : &*found;
}

// A wrong type counts as absent: a number or JSON null under the name gives nothing, where a bare
// get would throw.
std::optional<std::string> string_member(const nlohmann::json& value, std::string_view name) {
    const nlohmann::json* found = member(value, name);
    if (!found || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// Keeps false apart from absent. Only a JSON true or false gives a value; 1 or the text "true"
// gives nothing.
std::optional<bool> bool_member(const nlohmann::json& value, std::string_view name) {
    const nlohmann::json* found = member(value, name);
    if (!found || !found->is_boolean()) return std::nullopt;
    return found->get<bool>();
}

// An integer within signed 64 bits; fractions and larger numbers give nothing.
std::optional<int64_t> int64_member(const nlohmann::json& value, std::string_view name) {
    const nlohmann::json* found = member(value, name);
    if (!found || !found->is_number_integer()) return std::nullopt;
    // The parser stores non-negative integers as unsigned, so ordinary prices take this branch.
    // The range is checked before the cast: 9223372036854775808 gives nothing instead of wrapping
    // to a negative number.
    if (found->is_number_unsigned()) {
        const uint64_t number = found->get<uint64_t>();
        if (number > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return static_cast<int64_t>(number);
    }
    return found->get<int64_t>();
}

// Absent, null and non-boolean fields all read as false, unlike bool_member, which reports absence
// separately.
bool field_is_true(const decode::DecodedMessage& message, const decode::FieldKey& key) {
    const auto found = message.fields.find(key);
    return found != message.fields.end() && found->second.is_boolean() && found->second.get<bool>();
}

// The text field, else the payload's leading length-prefixed text.
std::optional<std::string> field_or_leading_text(const decode::DecodedMessage& message, const decode::FieldKey& key) {
    // A text field that is present wins and the body is not read. The fallback suits only RPCs
    // whose body begins with the wanted text.
    if (auto text = keyed_str(message, key)) return text;
    decode::Cursor cursor;
    decode::PackedString leading = decode::read_packed_string(message.body, cursor);
    if (!leading.is_text()) return std::nullopt;
    // The move is needed to avoid a copy: a member of a local variable is not moved implicitly on
    // return.
    return std::move(leading.text);
}

// Stores or overwrites a stall under its key; one with neither account id nor shop name has no key
// and is dropped. An overwrite replaces the whole entry, so a field the newer message lacks
// becomes empty instead of keeping its old value.
void store_stall(MarketTracker& tracker, const MarketStallInfo& stall) {
    const std::optional<std::string> key = stall_key(stall);
    if (!key) return;
    tracker.stallsByKey.assign(*key, stall);
    tracker.stallOrder.touch(*key);
    // Runs after the new key is touched, so the stall just stored counts as the newest. With 1024
    // stalls held, a further new key pushes out the one stored longest ago, and the callback takes
    // that key out of the map to keep both containers naming the same stalls.
    keep_newest(tracker.stallOrder, market_stall_limit,
                [&](const std::string& oldest) { tracker.stallsByKey.erase(oldest); });
}

// Takes the key out of both containers; one left in the order would still count toward the limit.
// on_stall_despawn calls this without checking that the key is held.
void remove_stall(MarketTracker& tracker, const std::string& key) {
    tracker.stallsByKey.erase(key);
    tracker.stallOrder.forget(key);
}

// Events use nlohmann::json, which sorts its keys; the snapshot uses ordered_json, so there the
// order of these assignments is the order of the output. Each key is written even when the stall
// lacks the value.
template <class Json>
Json stall_json(const MarketStallInfo& stall) {
    Json out = Json::object();
    out["tick"] = stall.tick;
    out["shopName"] = optional_value<Json>(stall.shopName);
    out["characterName"] = optional_value<Json>(stall.characterName);
    out["mapId"] = optional_value<Json>(stall.mapId);
    out["accountId"] = optional_value<Json>(stall.accountId);
    return out;
}

// Stall and listing objects keep camelCase keys even inside an event, whose own fields are
// snake_case.
template <class Json>
Json listing_json(const MarketListing& listing) {
    Json out = Json::object();
    out["listingId"] = optional_value<Json>(listing.listingId);
    out["sellerDisplayName"] = optional_value<Json>(listing.sellerDisplayName);
    out["itemDisplayName"] = optional_value<Json>(listing.itemDisplayName);
    out["unitPrice"] = optional_value<Json>(listing.unitPrice);
    out["availableQuantity"] = optional_value<Json>(listing.availableQuantity);
    return out;
}

// Starting from an explicit array makes an empty list come out as []; a default-made Json would be
// null.
template <class Json>
Json listings_json(const std::vector<MarketListing>& listings) {
    Json out = Json::array();
    for (const MarketListing& listing : listings) out.push_back(listing_json<Json>(listing));
    return out;
}

template <class Json>
Json stalls_json(const std::vector<MarketStallInfo>& stalls) {
    Json out = Json::array();
    for (const MarketStallInfo& stall : stalls) out.push_back(stall_json<Json>(stall));
    return out;
}

using Events = std::vector<MarketEvent>;

// Wraps one kind's struct as the sole event. The type of body selects the alternative of the
// variant, so callers pass the exact struct of the kind.
Events one(uint32_t tick, auto body) { return Events{MarketEvent{tick, std::move(body)}}; }

Events on_stall_spawn(MarketTracker& tracker, const decode::DecodedMessage& message) {
    const auto text = keyed_str(message, "dataJson"_field);
    if (!text) return {};
    const auto value = parse_json_document(*text);
    if (!value) return {};
    MarketStallInfo stall = stall_info_from_json(*value, message.tick);
    // Checked here as well as in store_stall, so that a stall that cannot be stored is not
    // announced either.
    if (!stall_key(stall)) return {};
    store_stall(tracker, stall);
    // The stall is moved into the event only after store_stall has copied it; the other way round
    // the map would be given moved-from texts.
    return one(message.tick, MarketStallUpsert{std::move(stall)});
}

Events on_stalls_batch(MarketTracker& tracker, const decode::DecodedMessage& message) {
    const auto text = field_or_leading_text(message, "stallsJson"_field);
    if (!text) return {};
    const auto value = parse_json_document(*text);
    if (!value) return {};
    std::vector<MarketStallInfo> stalls;
    // A document that is no array still gives an event, with an empty list. An element that is no
    // object becomes a stall holding just the tick, which has no key.
    if (value->is_array()) {
        for (const nlohmann::json& element : *value) stalls.push_back(stall_info_from_json(element, message.tick));
    }
    // Stalls missing from a batch stay: a batch is not the whole market.
    for (const MarketStallInfo& stall : stalls) store_stall(tracker, stall);
    // The event lists each element in batch order, also those store_stall skipped. Of three
    // elements with different keys, one of them lacking both AccountId and ShopName, the event
    // shows three and the tracker stores two.
    return one(message.tick, MarketStalls{std::move(stalls)});
}

Events on_stall_despawn(MarketTracker& tracker, const decode::DecodedMessage& message) {
    const auto account = keyed_str(message, "accountId"_field);
    // Without an account id nothing is removed, but the event still goes out with no shop name.
    if (!account) return one(message.tick, MarketStallRemove{});
    // The shop name has to be read before the entry is erased, because the message is asked only
    // for the account id.
    auto shop = stall_shop_name_for_account(tracker.stallsByKey, *account);
    remove_stall(tracker, "account:" + *account);
    // The same shop may also be held under its bare name, from a message that had no account id.
    // For account 7 with the shop "Potions" both "account:7" and "Potions" are removed.
    if (shop) remove_stall(tracker, *shop);
    return one(message.tick, MarketStallRemove{std::move(shop)});
}

// Only reports; it takes no tracker, so a collect result leaves the snapshot as it is.
Events on_collect_result(const decode::DecodedMessage& message) {
    return one(message.tick,
               MarketCollectResult{field_is_true(message, "success"_field), keyed_str(message, "message"_field)});
}

Events on_search_request(MarketTracker& tracker, const decode::DecodedMessage& message) {
    auto query = keyed_str(message, {"dto.Query"_field, "query"_field});
    // A request without a query leaves the last searchQuery standing, while the event shows the
    // query as absent. The text is copied here because it is moved into the event below.
    if (query) tracker.state.update([&](MarketState& state) { state.searchQuery = *query; });
    MarketSearchRequest request;
    request.query = std::move(query);
    request.cursor = keyed_str(message, "dto.Cursor"_field);
    // A missing page size is reported as 0, so 0 does not prove that the client asked for an empty
    // page.
    request.page_size = keyed_int32(message, {"dto.PageSize"_field, "pageSize"_field}).value_or(0);
    return one(message.tick, std::move(request));
}

Events on_search_page(MarketTracker& tracker, const decode::DecodedMessage& message) {
    const auto text = keyed_str(message, "pageJson"_field);
    if (!text) return {};
    const auto page = parse_json_document(*text);
    if (!page) return {};
    MarketSearchPage event;
    event.next_cursor = string_member(*page, "NextCursor");
    event.has_more = bool_member(*page, "HasMore");
    event.message = string_member(*page, "Message");
    // Each page replaces the listings and is not appended, so the state holds one page at a time,
    // and a page without a Listings array empties it. Cursor, has-more flag and message are
    // overwritten only when this page gives them; otherwise the state keeps the earlier ones,
    // while the event shows them as absent.
    tracker.state.update([&](MarketState& state) {
        state.listings = listings_from_page(*page);
        if (event.next_cursor) state.nextCursor = event.next_cursor;
        if (event.has_more) state.hasMore = event.has_more;
        if (event.message) state.lastMessage = event.message;
    });
    event.success = bool_member(*page, "Success").value_or(false);
    // Must follow the update above: it counts the listings just stored from this page. An array of
    // 20 elements counts 20, even if some held no known field.
    event.listing_count = tracker.state->listings.size();
    return one(message.tick, std::move(event));
}

Events on_overview(const decode::DecodedMessage& message) {
    const auto text = keyed_str(message, "responseJson"_field);
    if (!text) return {};
    const auto response = parse_json_document(*text);
    if (!response) return {};
    // A PendingCoins that is missing, fractional or out of range leaves the event's value empty,
    // not 0, and the event is still sent.
    return one(message.tick, MarketOverview{int64_member(*response, "PendingCoins")});
}

// Reads decoded fields and no JSON text, so nothing can fail to parse and an event is always
// returned. Missing counts become 0 and a missing flag false.
Events on_stall_status(const decode::DecodedMessage& message) {
    MarketStallStatus status;
    status.has_active_stall = field_is_true(message, "dto.HasActiveStall"_field);
    status.occupied_count = keyed_int32(message, "dto.OccupiedCount"_field).value_or(0);
    status.total_spots = keyed_int32(message, "dto.TotalSpots"_field).value_or(0);
    return one(message.tick, status);
}

Events on_stall_listings(MarketTracker& tracker, const decode::DecodedMessage& message) {
    const auto text = field_or_leading_text(message, "listingsJson"_field);
    if (!text) return {};
    const auto value = parse_json_document(*text);
    if (!value) return {};
    // Writes the same listings that search pages fill, so the snapshot shows whichever answer came
    // last. The query, cursor and has-more flag of an earlier search are not touched.
    tracker.state.update([&](MarketState& state) { state.listings = listings_from_page(*value); });
    return one(message.tick, MarketStallListings{tracker.state->listings});
}

// The handler of a market RPC name, or null for any other message.
using MarketHandler = Events (*)(MarketTracker&, const decode::DecodedMessage&);

// The cases must stay in step with the RPC filter of market_unit: a new RPC needs an entry in
// both.
MarketHandler market_handler_for(const decode::DecodedMessage& message) {
    switch (decode::rpc_id(message)) {
        using enum decode::RpcId;
        case SpawnVendingStall_C:
        case SpawnVendingStall_T: return on_stall_spawn;
        case LoadVendingStalls_T: return on_stalls_batch;
        case DespawnVendingStall_C:
        case DespawnVendingStall_T: return on_stall_despawn;
        case VendingCollectResult_T:
            // Handlers that need no tracker are wrapped in a lambda that drops it. Having no
            // capture, the lambda converts to the plain function pointer MarketHandler.
            return [](MarketTracker&, const decode::DecodedMessage& m) { return on_collect_result(m); };
        case RequestVendorItemList_S: return on_search_request;
        case RequestVendorItemList_T: return on_search_page;
        case RequestVendingOverview_T:
            return [](MarketTracker&, const decode::DecodedMessage& m) { return on_overview(m); };
        case RequestVendingStallStatus_T:
            return [](MarketTracker&, const decode::DecodedMessage& m) { return on_stall_status(m); };
        case RequestVendingStallListings_T: return on_stall_listings;
        default: return nullptr;
    }
}

// There is no catch-all overload, so a new event struct in the variant fails to compile until it
// gets a name here. The names serve both as the event word and as the payload's kind.
struct KindName {
    std::string_view operator()(const MarketSearchRequest&) const { return "searchRequest"; }
    std::string_view operator()(const MarketSearchPage&) const { return "searchPage"; }
    std::string_view operator()(const MarketOverview&) const { return "overview"; }
    std::string_view operator()(const MarketStallStatus&) const { return "stallStatus"; }
    std::string_view operator()(const MarketStallUpsert&) const { return "stallUpsert"; }
    std::string_view operator()(const MarketStallRemove&) const { return "stallRemove"; }
    std::string_view operator()(const MarketCollectResult&) const { return "collectResult"; }
    std::string_view operator()(const MarketStalls&) const { return "stalls"; }
    std::string_view operator()(const MarketStallListings&) const { return "stallListings"; }
};

// The kind's own fields, written into the payload object.
struct KindFields {
    // A reference, so that the const call operators can write into the caller's object, which must
    // outlive the visit.
    nlohmann::json& out;
    void operator()(const MarketSearchRequest& e) const {
        out["query"] = optional_value<nlohmann::json>(e.query);
        out["cursor"] = optional_value<nlohmann::json>(e.cursor);
        out["page_size"] = e.page_size;
    }
    void operator()(const MarketSearchPage& e) const {
        out["success"] = e.success;
        out["message"] = optional_value<nlohmann::json>(e.message);
        out["listing_count"] = e.listing_count;
        out["next_cursor"] = optional_value<nlohmann::json>(e.next_cursor);
        out["has_more"] = optional_value<nlohmann::json>(e.has_more);
    }
    void operator()(const MarketOverview& e) const {
        out["pending_coins"] = optional_value<nlohmann::json>(e.pending_coins);
    }
    void operator()(const MarketStallStatus& e) const {
        out["has_active_stall"] = e.has_active_stall;
        out["occupied_count"] = e.occupied_count;
        out["total_spots"] = e.total_spots;
    }
    void operator()(const MarketStallUpsert& e) const { out["stall"] = stall_json<nlohmann::json>(e.stall); }
    void operator()(const MarketStallRemove& e) const {
        out["shop_name"] = optional_value<nlohmann::json>(e.shop_name);
    }
    void operator()(const MarketCollectResult& e) const {
        out["success"] = e.success;
        out["message"] = optional_value<nlohmann::json>(e.message);
    }
    void operator()(const MarketStalls& e) const { out["stalls"] = stalls_json<nlohmann::json>(e.stalls); }
    void operator()(const MarketStallListings& e) const { out["listings"] = listings_json<nlohmann::json>(e.listings); }
};

}  // namespace

// The view points to a string literal and stays valid after the event is gone.
std::string_view market_event_kind(const MarketEvent& event) { return std::visit(KindName{}, event.body); }

MarketStallInfo stall_info_from_json(const nlohmann::json& value, uint32_t tick) {
    MarketStallInfo stall;
    stall.tick = tick;
    // A value that is no object gives a stall with only its tick set; stall_key then finds no key
    // for it, which is how callers notice.
    if (!value.is_object()) return stall;
    stall.shopName = string_member(value, "ShopName");
    // A CharacterName of any kind wins, even one that is not a text.
    stall.characterName = member(value, "CharacterName") ? string_member(value, "CharacterName")
                                                         : string_member(value, "CharacterDisplayName");
    stall.mapId = string_member(value, "MapId");
    stall.accountId = string_member(value, "AccountId");
    return stall;
}

// The account id goes first, so a shop that changes its name overwrites its own entry: account 7
// is "account:7" under any shop name. The prefix keeps account 7 apart from a shop that is called
// "7".
std::optional<std::string> stall_key(const MarketStallInfo& stall) {
    if (stall.accountId) return "account:" + *stall.accountId;
    return stall.shopName;
}

// Needs no check of its own for a non-object: each lookup then finds nothing and the listing stays
// empty.
MarketListing listing_from_json(const nlohmann::json& value) {
    MarketListing listing;
    listing.listingId = string_member(value, "ListingId");
    listing.sellerDisplayName = string_member(value, "SellerDisplayName");
    listing.itemDisplayName = string_member(value, "ItemDisplayName");
    listing.unitPrice = int64_member(value, "UnitPrice");
    // The quantity is narrowed to fit its int32_t, while the price keeps all 64 bits.
    if (auto quantity = int64_member(value, "AvailableQuantity"))
        listing.availableQuantity = decode::low_32_bits(*quantity);
    return listing;
}

std::vector<MarketListing> listings_from_page(const nlohmann::json& value) {
    std::vector<MarketListing> listings;
    const nlohmann::json* array = member(value, "Listings");
    // A missing or non-array Listings looks the same as an empty page. Callers store the result
    // either way, which clears the older listings.
    if (!array || !array->is_array()) return listings;
    listings.reserve(array->size());
    for (const nlohmann::json& element : *array) listings.push_back(listing_from_json(element));
    return listings;
}

std::optional<std::string> stall_shop_name_for_account(const std::map<std::string, MarketStallInfo>& stalls,
                                                       std::string_view account_id) {
    // Builds the key with the same prefix as stall_key; the two must change together. Nothing
    // comes back both for an unknown account and for a known stall without a shop name.
    const auto found = stalls.find("account:" + std::string(account_id));
    if (found == stalls.end()) return std::nullopt;
    return found->second.shopName;
}

// Messages of other RPCs give an empty list and leave the tracker alone.
std::vector<MarketEvent> market_on_message(MarketTracker& tracker, const decode::DecodedMessage& message) {
    const MarketHandler handler = market_handler_for(message);
    if (!handler) return {};
    return handler(tracker, message);
}

nlohmann::json market_event_json(const MarketEvent& event) {
    nlohmann::json out = nlohmann::json::object();
    out["kind"] = market_event_kind(event);
    out["tick"] = event.tick;
    // The visitor adds its fields beside kind and tick; no event struct writes a field by those
    // two names, and a new one must not either.
    std::visit(KindFields{out}, event.body);
    return out;
}

MarketState market_state_clone(const MarketTracker& tracker) {
    MarketState copy = tracker.state.get();
    copy.stalls.clear();
    copy.stalls.reserve(tracker.stallsByKey.size());
    // Stalls come out in the key order of the map, not in the order they were stored.
    for (const auto& [key, stall] : tracker.stallsByKey) copy.stalls.push_back(stall);
    return copy;
}

// The insertion order here is the key order of the snapshot text, so moving a line changes the
// output.
nlohmann::ordered_json market_state_json(const MarketState& state) {
    using Json = nlohmann::ordered_json;
    Json out = Json::object();
    out["listings"] = listings_json<Json>(state.listings);
    out["stalls"] = stalls_json<Json>(state.stalls);
    out["searchQuery"] = optional_value<Json>(state.searchQuery);
    out["lastMessage"] = optional_value<Json>(state.lastMessage);
    out["nextCursor"] = optional_value<Json>(state.nextCursor);
    out["hasMore"] = optional_value<Json>(state.hasMore);
    return out;
}

namespace {

void market_offer(GameState& state, const decode::DecodedMessage& message, MessageReport& report) {
    for (const MarketEvent& event : market_on_message(state.market, message)) {
        report.send(Emit::Market, std::string(market_event_kind(event)), market_event_json(event));
    }
}

uint64_t market_snapshot_revision(const GameState& state) { return state.market.revision(); }

// Works on a copy, so building the text leaves the game state unchanged.
std::string market_snapshot_text(const GameState& state) {
    return core::json::dump_compact(market_state_json(market_state_clone(state.market)));
}

// Each market event is sent under its own kind as the event word.
constexpr EmitEvent market_events[] = {{Emit::Market, {"market", ""}}};
constexpr SnapshotSection market_sections[] = {
    {SnapshotKey::Market, "market", market_snapshot_revision, market_snapshot_text}};

}  // namespace

// The extern declaration in the header gives this const object external linkage; without it, it
// would be private to this source.
const TrackerUnit market_unit{
    .name = "market",
    .offer = market_offer,
    // The stall and vendor RPCs of market_handler_for.
    .offered = OfferFilter::rpcs({decode::RpcId::SpawnVendingStall_C, decode::RpcId::SpawnVendingStall_T,
                                  decode::RpcId::LoadVendingStalls_T, decode::RpcId::DespawnVendingStall_C,
                                  decode::RpcId::DespawnVendingStall_T, decode::RpcId::VendingCollectResult_T,
                                  decode::RpcId::RequestVendorItemList_S, decode::RpcId::RequestVendorItemList_T,
                                  decode::RpcId::RequestVendingOverview_T, decode::RpcId::RequestVendingStallStatus_T,
                                  decode::RpcId::RequestVendingStallListings_T}),
    .events = market_events,
    .envelopes = {},
    .sections = market_sections};

}  // namespace lrpm::domain
