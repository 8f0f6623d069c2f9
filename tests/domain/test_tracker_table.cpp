// The tracker table: the event names and the snapshot keys are read off the
// units, so a unit that leaves a place or a key unnamed, or names one twice,
// must show up as a fault of the table rather than as a wrong event name or
// a missing key on the page.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "domain/dispatcher.hpp"
#include "domain/game_state.hpp"
#include "domain/snapshot.hpp"

namespace lrpm::domain {
namespace test_tracker_table {

std::vector<const TrackerUnit*> game_units() {
    const auto units = Trackers::units();
    return {units.begin(), units.end()};
}

std::vector<std::string> faults_of(const std::vector<const TrackerUnit*>& units) {
    std::vector<std::string> faults = emit_place_faults(units);
    const std::vector<std::string> keys = snapshot_section_faults(units);
    faults.insert(faults.end(), keys.begin(), keys.end());
    return faults;
}

TEST(TrackerTable, TheGamesTableNamesEveryPlaceAndEveryKeyOnce) {
    EXPECT_EQ(faults_of(game_units()), std::vector<std::string>{});
}

TEST(TrackerTable, AUnitLeftOutOrListedTwiceIsAFault) {
    std::vector<const TrackerUnit*> without_chat = game_units();
    std::erase(without_chat, &chat_unit);
    const std::vector<std::string> missing = faults_of(without_chat);
    // Its event's place and its key.
    EXPECT_EQ(missing.size(), 2u) << ::testing::PrintToString(missing);

    std::vector<const TrackerUnit*> guild_twice = game_units();
    guild_twice.push_back(&guild_unit);
    EXPECT_EQ(faults_of(guild_twice).size(), 2u) << ::testing::PrintToString(faults_of(guild_twice));
}

// A unit's own events take places after the game's; a report holds 64.
TEST(TrackerTable, MoreOwnEventsThanAReportHoldsIsAFault) {
    static const std::vector<EmitEvent> many(40, EmitEvent{Emit::Count, {"extra", "event"}});
    static const TrackerUnit crowded{.name = "crowded", .events = many};
    std::vector<const TrackerUnit*> units = game_units();
    std::size_t room = max_emit_places - static_cast<std::size_t>(Emit::Count);
    for (const TrackerUnit* unit : units) {
        room -= static_cast<std::size_t>(
            std::ranges::count_if(unit->events, [](const EmitEvent& event) { return event.place == Emit::Count; }));
    }
    units.push_back(&crowded);
    // One fault for each event past the room left.
    EXPECT_EQ(emit_place_faults(units).size(), many.size() - room);
}

}  // namespace test_tracker_table
}  // namespace lrpm::domain
