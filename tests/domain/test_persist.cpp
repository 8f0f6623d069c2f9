// Bringing settings.json up to date with the detected local identity, under
// the two-second throttle, in virtual time.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "core/settings.hpp"
#include "datagram_builder.hpp"
#include "domain/feed.hpp"
#include "domain/persist.hpp"
#include "domain/pipeline.hpp"
#include "domain_fixture.hpp"

namespace lrpm::domain {
namespace test_persist {

using namespace std::chrono_literals;
namespace wire = test_support;

// Each datagram's one message "changes the identity" while this is set.
bool identity_changes = true;
// Takes the place of the real identity step and ignores both arguments, so the test alone decides
// whether a datagram counts as an identity change.
bool report_identity_change(GameState&, const decode::DecodedMessage&) { return identity_changes; }
// With no trackers and no envelopes, a datagram can do nothing beyond reporting an identity change
// and triggering the settings update.
const DispatchTable identity_table{
    .identity = {.character_cases = report_identity_change}, .trackers = {}, .state_envelopes = {}};

// Runs the ingest path against a private settings folder, with a clock that moves only when a test
// advances it. A test puts an identity in the registry, sends a datagram and then looks at the
// file on disk.
class PersistTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ =
            std::filesystem::temp_directory_path() / ("lrpm-domain-persist-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        ::setenv("LUMENREACH_PM_APPDATA", dir_.c_str(), 1);
        // The flag is global and some tests set it to false, so it has to be restored before each
        // test.
        identity_changes = true;
    }
    void TearDown() override {
        ::unsetenv("LUMENREACH_PM_APPDATA");
        std::filesystem::remove_all(dir_);
    }

    // Sets all four fields, so arguments left out reset the class, the archetype and the
    // confirmation of an earlier call. The lock is released on return, before a datagram is
    // ingested.
    void set_identity(std::optional<std::string> name, std::optional<std::string> class_name = std::nullopt,
                      std::optional<int32_t> archetype = std::nullopt, bool confirmed = false) {
        auto guard = f.hub.state.lock();
        guard->registry.localName = std::move(name);
        guard->registry.localClass = std::move(class_name);
        guard->registry.localArchetypeId = archetype;
        guard->registry.classConfirmed = confirmed;
    }
    // The content of the message does not matter; it is there so that the identity step runs once.
    void datagram() {
        const auto bytes = wire::litenet_unreliable(wire::fishnet_payload(1, {wire::msg::ping_pong(0)}));
        ingest_datagram(f.hub, bytes, core::DatagramDirection::Inbound);
    }
    // Reads the file back from disk, so the tests see what was really written and not what is held
    // in memory.
    core::Settings stored() {
        auto settings = core::load_settings();
        EXPECT_TRUE(settings.ok());
        return settings.ok() ? *settings : core::Settings{};
    }

    std::filesystem::path dir_;
    testing::DomainFixture f{identity_table};
};

TEST_F(PersistTest, ChangeInsideTheWindowIsWrittenWhenTheWindowEnds) {
    f.connect();
    set_identity("Alice");
    datagram();
    EXPECT_EQ(stored().localCharacterName, "Alice");

    f.clock.advance(1500ms);
    set_identity("Bobby");
    datagram();
    EXPECT_EQ(stored().localCharacterName, "Alice");

    // The next datagram after the window, though it changes nothing itself.
    identity_changes = false;
    // 1500 ms plus 600 ms is 2100 ms after the first write, just past the two seconds. Bobby must
    // have been remembered as pending, because this datagram reports no change.
    f.clock.advance(600ms);
    datagram();
    EXPECT_EQ(stored().localCharacterName, "Bobby");
}

TEST_F(PersistTest, IdleTickWritesThePendingChangeOnceTheWindowIsOver) {
    f.connect();
    set_identity("Alice");
    datagram();
    f.clock.advance(1s);
    set_identity("Carol");
    datagram();
    // One second after the first write the window is still open, so the tick has to leave the
    // change pending.
    idle_tick(f.hub);
    EXPECT_EQ(stored().localCharacterName, "Alice");
    // Now exactly two seconds have passed, which already counts as the end of the window. No
    // datagram follows, so without the tick Carol would stay unwritten.
    f.clock.advance(1s);
    idle_tick(f.hub);
    EXPECT_EQ(stored().localCharacterName, "Carol");
}

TEST_F(PersistTest, WithoutHandleSettingsAreNeverWritten) {
    // f.connect() is left out on purpose; that call is the only difference from the tests in which
    // Alice is written.
    set_identity("Alice");
    datagram();
    EXPECT_FALSE(std::filesystem::exists(dir_ / "settings.json"));
}

TEST_F(PersistTest, UnchangedDatagramsDoNotTouchTheFile) {
    f.connect();
    identity_changes = false;
    // The registry holds a name that the file lacks, but a datagram that reports no change must
    // not start a write.
    set_identity("Alice");
    datagram();
    EXPECT_FALSE(std::filesystem::exists(dir_ / "settings.json"));
}

TEST_F(PersistTest, PlaceholderNamesAndUnconfirmedClassesAreNotWritten) {
    f.connect();
    // "Actor 12" is a placeholder and the class is not confirmed, which holds back the archetype
    // as well. Nothing is left to store, so the file is not even created.
    set_identity("Actor 12", "Knight", 3, false);
    datagram();
    EXPECT_FALSE(std::filesystem::exists(dir_ / "settings.json"));

    // Moves past the window, so the throttle cannot delay the write that is checked next.
    f.clock.advance(2s);
    // The blanks around both texts are trimmed before they are stored.
    set_identity("  Alice  ", " Knight ", 3, true);
    datagram();
    const auto settings = stored();
    EXPECT_EQ(settings.localCharacterName, "Alice");
    EXPECT_EQ(settings.localClassName, "Knight");
    EXPECT_EQ(settings.localArchetypeId, 3);
}

TEST_F(PersistTest, PoisonedThrottleSkipsTheUpdate) {
    f.connect();
    // Everything else is ready for a write, so the missing file can only come from the poisoned
    // throttle.
    f.hub.persist.mark_poisoned();
    set_identity("Alice");
    datagram();
    EXPECT_FALSE(std::filesystem::exists(dir_ / "settings.json"));
}

TEST(PersistMerge, KnownActorsReplacedOnlyByADifferentNonEmptyList) {
    const core::CachedActor alice{1, "Alice", "Knight", 3};
    const core::CachedActor bob{2, "Bob", std::nullopt, std::nullopt};
    core::Settings settings;
    settings.knownActors = {alice};

    PersistCopy copy;
    // The result tells whether the settings were altered. An empty list in the copy means that
    // nothing is known, not that the stored actors should go.
    EXPECT_FALSE(merge_persist_copy(settings, copy));
    EXPECT_EQ(settings.knownActors, std::vector<core::CachedActor>{alice});

    copy.knownActors = {alice};
    EXPECT_FALSE(merge_persist_copy(settings, copy));
    copy.knownActors = {alice, bob};
    EXPECT_TRUE(merge_persist_copy(settings, copy));
    EXPECT_EQ(settings.knownActors.size(), 2u);
}

TEST(PersistMerge, CachedActorsCompareFieldByField) {
    const core::CachedActor base{1, "Alice", "Knight", 3};
    struct Case {
        core::CachedActor other;
        bool equal;
    };
    // Every row after the first differs from the base in one field, and an absent value is not
    // equal to a present one. Names are compared with their case.
    const Case cases[] = {
        {base, true},
        {{std::nullopt, "Alice", "Knight", 3}, false},
        {{1, "alice", "Knight", 3}, false},
        {{1, "Alice", std::nullopt, 3}, false},
        {{1, "Alice", "Knight", std::nullopt}, false},
        {{1, "Alice", "Knight", 4}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cached_actors_eq({base}, {c.other}, 1), c.equal) << c.other.name;
    }
}

TEST(PersistMerge, ArchetypeWrittenWhenAbsentOrDifferent) {
    core::Settings settings;
    PersistCopy copy;
    copy.localArchetypeId = 5;
    // An archetype counts only together with a confirmed class, so the flag is needed for the
    // merge to take the 5.
    copy.classConfirmed = true;
    EXPECT_TRUE(merge_persist_copy(settings, copy));
    EXPECT_EQ(settings.localArchetypeId, 5);
    // Merging the same copy again finds 5 already stored and reports no change, which spares a
    // needless write.
    EXPECT_FALSE(merge_persist_copy(settings, copy));
}

}  // namespace test_persist
}  // namespace lrpm::domain
