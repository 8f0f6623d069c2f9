#pragma once
// Market stalls: the vending stalls players open and close in the world, the
// local player's vendor search and its result pages, the overview and status
// of the player's own stall, one stall's listings and the result of
// collecting a stall's earnings. Runs under the game-state lock.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "decode/record.hpp"
#include "domain/tracked.hpp"
#include "domain/tracker_unit.hpp"

namespace lrpm::domain {

struct GameState;
class MessageReport;

struct MarketStallInfo {
    uint32_t tick = 0;
    std::optional<std::string> shopName;
    std::optional<std::string> characterName;
    std::optional<std::string> mapId;
    std::optional<std::string> accountId;
    bool operator==(const MarketStallInfo&) const = default;
};

struct MarketListing {
    std::optional<std::string> listingId;
    std::optional<std::string> sellerDisplayName;
    std::optional<std::string> itemDisplayName;
    std::optional<int64_t> unitPrice;
    std::optional<int32_t> availableQuantity;
    bool operator==(const MarketListing&) const = default;
};

struct MarketState {
    std::vector<MarketListing> listings;
    // Filled only in copies made by market_state_clone.
    std::vector<MarketStallInfo> stalls;
    std::optional<std::string> searchQuery;
    std::optional<std::string> lastMessage;
    std::optional<std::string> nextCursor;
    std::optional<bool> hasMore;
    bool operator==(const MarketState&) const = default;
};

// Stalls the tracker keeps: a stall known only by its shop name is never
// despawned by name, so without a limit they would pile up over a session.
// The stall stored longest ago goes first.
inline constexpr std::size_t market_stall_limit = 1024;

struct MarketTracker {
    Tracked<MarketState> state;  // `stalls` stays empty here
    // "account:" + account id, or the shop name when the stall has no account id.
    Watched<std::map<std::string, MarketStallInfo>> stallsByKey;
    Recency<std::string> stallOrder;
    // Changes when the view or the stalls changed.
    uint64_t revision() const { return std::max(state.revision(), stallsByKey.revision()); }
};

// The events, one per kind; each carries the tick of its message.
struct MarketSearchRequest {
    std::optional<std::string> query;
    std::optional<std::string> cursor;
    int32_t page_size = 0;
};
struct MarketSearchPage {
    bool success = false;
    std::optional<std::string> message;
    uint64_t listing_count = 0;
    std::optional<std::string> next_cursor;
    std::optional<bool> has_more;
};
struct MarketOverview {
    std::optional<int64_t> pending_coins;
};
struct MarketStallStatus {
    bool has_active_stall = false;
    int32_t occupied_count = 0;
    int32_t total_spots = 0;
};
struct MarketStallUpsert {
    MarketStallInfo stall;
};
struct MarketStallRemove {
    std::optional<std::string> shop_name;
};
struct MarketCollectResult {
    bool success = false;
    std::optional<std::string> message;
};
struct MarketStalls {
    std::vector<MarketStallInfo> stalls;
};
struct MarketStallListings {
    std::vector<MarketListing> listings;
};

struct MarketEvent {
    uint32_t tick = 0;
    std::variant<MarketSearchRequest, MarketSearchPage, MarketOverview, MarketStallStatus, MarketStallUpsert,
                 MarketStallRemove, MarketCollectResult, MarketStalls, MarketStallListings>
        body;
};

// "searchRequest", "searchPage", "overview", "stallStatus", "stallUpsert",
// "stallRemove", "collectResult", "stalls", "stallListings".
std::string_view market_event_kind(const MarketEvent& event);

// None or one event per message.
std::vector<MarketEvent> market_on_message(MarketTracker& tracker, const decode::DecodedMessage& message);

// The event payload: `kind`, `tick` and the kind's snake_case fields.
nlohmann::json market_event_json(const MarketEvent& event);

// A copy of the view with `stalls` filled from the stall map.
MarketState market_state_clone(const MarketTracker& tracker);

MarketStallInfo stall_info_from_json(const nlohmann::json& value, uint32_t tick);
std::optional<std::string> stall_key(const MarketStallInfo& stall);
MarketListing listing_from_json(const nlohmann::json& value);
std::vector<MarketListing> listings_from_page(const nlohmann::json& value);
std::optional<std::string> stall_shop_name_for_account(const std::map<std::string, MarketStallInfo>& stalls,
                                                       std::string_view account_id);

// The snapshot's `market` value, keys in declared order.
nlohmann::ordered_json market_state_json(const MarketState& state);

// The market in the game state, and the unit that keeps it.
struct MarketSlot {
    MarketTracker market;
};
extern const TrackerUnit market_unit;

}  // namespace lrpm::domain
