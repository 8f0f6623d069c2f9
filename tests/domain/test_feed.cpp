// Host events, the idle tick and the encounter reset.
#include <gtest/gtest.h>

#include "domain/commands.hpp"
#include "domain/feed.hpp"
#include "domain/pipeline.hpp"
#include "domain_fixture.hpp"

namespace lrpm::domain {
namespace test_feed {

using testing::DomainFixture;

// Drives the host publishers, the idle tick and the encounter reset against a DomainFixture, then
// compares the exact JSON texts in the sink with the state read back from the hub. Output depends
// on connect(): without it the state still changes but the sink stays empty. The publishers store
// and send in one call, while idle_tick sends what edit() has marked in the tracked state and puts
// a fresh snapshot in hub.latest. Both work on the state behind hub.state, so a held lock or a
// poisoned state decides whether they do anything.
TEST(HostEvents, CaptureStateIsStoredAndSent) {
    DomainFixture f;
    f.connect();
    publish_capture_state(f.hub, true, "Starting on eth0");
    publish_capture_stopped(f.hub, false, "Capture stopped.");
    EXPECT_EQ(f.api_texts(),
              (std::vector<std::string>{
                  R"({"domain":"host","event":"capture","payload":{"capturing":true,"status":"Starting on eth0"}})",
                  R"({"domain":"host","event":"capture","payload":{"capturing":false,"status":"Capture stopped."}})"}));
    const auto snapshot = read_snapshot(f.hub);
    // The second call overwrote both values, so the snapshot holds the last pair, not the first.
    EXPECT_FALSE(snapshot.capturing);
    EXPECT_EQ(snapshot.captureStatus, "Capture stopped.");
}

TEST(HostEvents, FocusIsStoredAndSentOnEveryCall) {
    DomainFixture f;
    f.connect();
    publish_game_focus(f.hub, false);
    publish_game_focus(f.hub, false);
    // Two equal texts are expected: a repeated value is not filtered out, so a caller gets one
    // event per call.
    EXPECT_EQ(f.api_texts(),
              (std::vector<std::string>(2, R"({"domain":"host","event":"focus","payload":{"focused":false}})")));
    EXPECT_FALSE(read_snapshot(f.hub).gameFocused);
}

TEST(HostEvents, WithoutHandleStateChangesSilently) {
    DomainFixture f;
    publish_capture_state(f.hub, true, "Capturing on eth0 · 3 UDP");
    EXPECT_TRUE(f.sink->events().empty());
    EXPECT_EQ(read_snapshot(f.hub).captureStatus, "Capturing on eth0 · 3 UDP");
}

// Poisoning comes after connect(), so the empty sink is due to the poisoned state and not to a
// missing handle. Reading still works and shows the starting values, "Idle" and focused, which
// proves that neither publisher wrote before giving up.
TEST(HostEvents, PoisonedStateStoresAndSendsNothing) {
    DomainFixture f;
    f.connect();
    f.hub.state.mark_poisoned();
    publish_capture_state(f.hub, true, "Starting on eth0");
    publish_game_focus(f.hub, false);
    idle_tick(f.hub);
    EXPECT_TRUE(f.sink->events().empty());
    const auto snapshot = read_snapshot(f.hub);
    EXPECT_EQ(snapshot.captureStatus, "Idle");
    EXPECT_TRUE(snapshot.gameFocused);
}

TEST(IdleTick, BusyLockDoesNothing) {
    DomainFixture f;
    f.connect();
    {
        // The inner scope releases this guard before HeldLock takes over. The edit leaves a
        // character mark that the tick would otherwise send.
        auto guard = f.hub.state.lock();
        guard->skills.healthOwner.edit();
    }
    {
        testing::HeldLock held(f.hub);
        idle_tick(f.hub);
    }
    EXPECT_TRUE(f.sink->events().empty());
    // A skipped tick stores no snapshot and keeps the mark, so a later tick can still send the
    // change.
    EXPECT_FALSE(f.hub.latest.lock()->has_value());
    auto guard = f.hub.state.lock();
    EXPECT_TRUE(guard->skillsSent.character_pending(guard->skills));
}

TEST(IdleTick, CleanMarksSendNothingButReplaceTheSnapshot) {
    DomainFixture f;
    f.connect();
    publish_game_focus(f.hub, false);
    // Drops the focus event just published, so the next check sees the tick's output alone.
    f.sink->clear();
    idle_tick(f.hub);
    EXPECT_TRUE(f.sink->events().empty());
    const auto stored = f.hub.latest.lock();
    ASSERT_TRUE(stored->has_value());
    EXPECT_FALSE((*stored)->gameFocused);
}

TEST(IdleTick, MarksSendCharacterThenCooldownsAndAreCleared) {
    DomainFixture f;
    f.connect();
    {
        auto guard = f.hub.state.lock();
        // Written, though to what they held.
        guard->skills.healthOwner.edit();
        guard->skills.cooldowns.edit();
    }
    idle_tick(f.hub);
    // The order is fixed, character before cooldowns, whichever was edited first. A mark records
    // that edit() was called, not that a value differs, so default contents are sent here.
    EXPECT_EQ(f.api_texts(),
              (std::vector<std::string>{std::string(R"({"domain":"character","event":"changed","payload":)") +
                                            testing::default_character_sorted + "}",
                                        R"({"domain":"cooldowns","event":"changed","payload":{"skills":[]}})"}));
    f.sink->clear();
    // Nothing was edited since the first tick, so silence here shows that sending cleared both
    // marks.
    idle_tick(f.hub);
    EXPECT_TRUE(f.sink->events().empty());
}

TEST(EncounterReset, SendsNullPayloadWithEmptyLeaderboard) {
    DomainFixture f;
    f.connect();
    EXPECT_EQ(api_get_skill_breakdown(f.hub, 1, std::string("Alice")).dump(), "[]");
    reset_encounter_and_emit(f.hub);
    // The leaderboard sits beside the payload, not inside it, so it is still present as an empty
    // array when the payload is null.
    EXPECT_EQ(f.api_texts(), std::vector<std::string>{
                                 R"({"domain":"combat","event":"encounterChanged","leaderboard":[],"payload":null})"});
    EXPECT_TRUE(nlohmann::json::parse(api_get_snapshot(f.hub))["encounter"].is_null());
}

}  // namespace test_feed
}  // namespace lrpm::domain
