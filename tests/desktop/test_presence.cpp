/*
 * Checks the request side of presence: choosing an application id, queueing a set or a clear,
 * recording outcomes and building the JSON text of a command. The fixture swaps in a private
 * shared record, so a test calls the public functions and then reads the record through its lock
 * to see what they left. The record has a single pending slot that a worker would empty; here it
 * stays filled and can be compared. The text builders near the end need no record, except
 * build_set_activity(), which takes its nonce from it.
 */
#include <gtest/gtest.h>

#include "desktop/build_values.hpp"
#include "desktop/presence.hpp"
#include "desktop/testing/presence.hpp"

namespace lrpm::desktop {
namespace test_presence {

// Fills in just the two texts. The other fields keep their defaults, which add nothing to the
// built object, as ActivityObjectLayout shows.
PresenceActivity activity(std::string details, std::string state) {
    PresenceActivity out;
    out.details = std::move(details);
    out.state = std::move(state);
    return out;
}

// A private presence record; no worker thread is started (one "exists").
class PresenceTest : public ::testing::Test {
protected:
    PresenceTest() : scoped_(shared_) {
        // The started flag lives outside the record, so exchange() raises it and also hands back
        // the earlier value for the destructor to restore.
        was_started_ = presence_started().exchange(true);
        shared_.lock()->clientId = std::string(default_discord_application_id);
    }
    ~PresenceTest() override { presence_started().store(was_started_); }

    // Declared before scoped_, so it is built first and destroyed last, and the scope object never
    // outlives the record it refers to.
    DiscordSharedLock shared_;
    ScopedDiscordShared scoped_;
    bool was_started_ = false;
};

TEST_F(PresenceTest, ApplicationIdMustBe17To22Digits) {
    const std::string fallback(default_discord_application_id);
    EXPECT_EQ(choose_application_id(" 123456789012345678\t"), "123456789012345678");
    EXPECT_EQ(choose_application_id("1234567890123456789012"), "1234567890123456789012");
    // A letter among 18 characters, 16 digits, 23 digits and an empty text each fall back to the
    // default id.
    for (const char* bad : {"12345678901234567a", "1234567890123456", "12345678901234567890123", ""})
        EXPECT_EQ(choose_application_id(std::string(bad)), fallback) << bad;
    EXPECT_EQ(choose_application_id(std::nullopt), fallback);
}

TEST_F(PresenceTest, OnlyTheLatestRequestWaits) {
    ASSERT_TRUE(discord_set_presence(activity("first", "s")));
    ASSERT_TRUE(discord_set_presence(activity("second", "s")));
    {
        // The block gives the lock back before clear_presence() needs it. lastJson is filled here
        // so that the clear has something to drop.
        auto shared = shared_.lock();
        EXPECT_EQ(shared->pending.kind, PendingPresence::Kind::Activity);
        EXPECT_EQ(shared->pending.activity.details, "second");
        shared->lastJson = "{}";
    }
    clear_presence();
    auto shared = shared_.lock();
    EXPECT_EQ(shared->pending.kind, PendingPresence::Kind::Clear);
    EXPECT_EQ(shared->lastJson, std::nullopt);
}

TEST_F(PresenceTest, NewApplicationIdDropsTheLinkAtOnce) {
    {
        auto shared = shared_.lock();
        shared->connected = true;
        shared->transport = "pipe";
        shared->lastJson = "{\"details\":\"x\"}";
        shared->lastError = "old";
        shared->activityOk = true;
    }
    PresenceActivity same = activity("d", "s");
    same.applicationId = std::string(default_discord_application_id);
    ASSERT_TRUE(discord_set_presence(same));
    EXPECT_TRUE(shared_.lock()->connected);

    PresenceActivity other = activity("d", "s");
    // Eighteen digits, so this id is valid by the length rule and differs from the one in use.
    other.applicationId = "111111111111111111";
    ASSERT_TRUE(discord_set_presence(other));
    auto shared = shared_.lock();
    EXPECT_EQ(shared->clientId, "111111111111111111");
    EXPECT_FALSE(shared->connected);
    EXPECT_EQ(shared->transport, std::nullopt);
    EXPECT_EQ(shared->lastJson, std::nullopt);
    // Dropping the link resets its own state and lastJson, while the last error and the last
    // outcome stay as they were.
    EXPECT_EQ(shared->lastError, "old");
    EXPECT_TRUE(shared->activityOk);
}

TEST_F(PresenceTest, StatusBeforeAnyWorker) {
    const auto status = discord_presence_status();
    ASSERT_TRUE(status);
    EXPECT_EQ(presence_status_json(*status).dump(),
              R"({"connected":false,"transport":null,"lastError":null,"activityOk":false})");
}

TEST_F(PresenceTest, ClearWithoutAWorkerStartsNone) {
    presence_started().store(false);
    clear_presence();
    EXPECT_FALSE(presence_started().load());
    EXPECT_EQ(shared_.lock()->pending.kind, PendingPresence::Kind::Clear);
    presence_started().store(true);
}

TEST_F(PresenceTest, OutcomesAndFailuresAreRecorded) {
    set_presence_error("boom");
    EXPECT_EQ(*discord_presence_status(), (PresenceStatus{false, std::nullopt, "boom", false}));
    // A failure without a text keeps the earlier error. A success without a text wipes it, and a
    // success with a text stores that text and still counts as ok.
    record_activity_result(false, std::nullopt);
    EXPECT_EQ(discord_presence_status()->lastError, "boom");
    record_activity_result(true, std::nullopt);
    EXPECT_EQ(*discord_presence_status(), (PresenceStatus{false, std::nullopt, std::nullopt, true}));
    record_activity_result(true, "odd");
    EXPECT_EQ(*discord_presence_status(), (PresenceStatus{false, std::nullopt, "odd", true}));
}

TEST_F(PresenceTest, ShutdownStopsTheWorkerAndAsksForAClear) {
    presence_running().store(true);
    shared_.lock()->connected = true;
    shutdown_presence();
    EXPECT_FALSE(presence_running().load());
    auto shared = shared_.lock();
    EXPECT_EQ(shared->pending.kind, PendingPresence::Kind::Clear);
    EXPECT_FALSE(shared->connected);
}

TEST_F(PresenceTest, PoisonedLockTexts) {
    // With the lock poisoned, the two calls that return a result report it with different texts,
    // and the three void calls must return quietly. build_set_activity() throws instead, because
    // it cannot number a command without the record.
    shared_.mark_poisoned();
    EXPECT_EQ(discord_set_presence(activity("d", "s")).error(), "poisoned lock: another task failed inside");
    EXPECT_EQ(discord_presence_status().error(), "lock poisoned");
    clear_presence();
    set_presence_error("ignored");
    record_activity_result(true, std::nullopt);
    EXPECT_THROW(build_set_activity(std::nullopt, 1), std::runtime_error);
}

TEST(PresenceTextTest, TruncatesCharactersNotBytes) {
    // The limit counts characters: "h" is one byte and the accented letter two, so a limit of 2
    // keeps three bytes and never splits the letter.
    EXPECT_EQ(truncate_chars("h\xC3\xA9llo", 2), "h\xC3\xA9");
    EXPECT_EQ(truncate_chars("abc", 5), "abc");
    EXPECT_EQ(truncate_chars("abc", 0), "");
}

TEST(PresenceTextTest, EscapesForTheActivityObject) {
    // Tab, newline and the 0x01 byte become blanks, the carriage return vanishes, and quote and
    // backslash get a backslash in front. The 0x7F byte and the two-byte letter pass through
    // unchanged.
    EXPECT_EQ(json_escape_presence("a\tb\nc\rd\"e\\f\x01g\x7F\xC3\xA9"), "a b cd\\\"e\\\\f g\x7F\xC3\xA9");
}

TEST(PresenceTextTest, ActivityObjectLayout) {
    EXPECT_EQ(build_activity_json(activity("Hunting", "Solo")), R"({"details":"Hunting","state":"Solo"})");

    // The details are trimmed and used twice, as the details and as the image's hover text; the
    // image key is trimmed too. The true flag adds the button.
    PresenceActivity full{"  Boss \"X\"  ", "Party", 1700000000, "  map_1 ", true, std::nullopt};
    EXPECT_EQ(build_activity_json(full), R"({"details":"Boss \"X\"","state":"Party","timestamps":{"start":1700000000},)"
                                         R"("assets":{"large_image":"map_1","large_text":"Boss \"X\""},)"
                                         R"("buttons":[{"label":"View on Steam","url":")" +
                                             std::string(steam_store_page_url) + R"("}]})");

    // A start time of zero or less, a blank image key and a false flag each leave their part out
    // altogether, but details and state are written even when empty.
    PresenceActivity quiet{"", "", 0, "   ", false, std::nullopt};
    EXPECT_EQ(build_activity_json(quiet), R"({"details":"","state":""})");
    quiet.startUnix = -5;
    EXPECT_EQ(build_activity_json(quiet), R"({"details":"","state":""})");

    // Details are cut from 200 to 128 characters, while the 300-character image key goes out
    // whole.
    PresenceActivity long_texts{std::string(200, 'd'), "s",          std::nullopt,
                                std::string(300, 'k'), std::nullopt, std::nullopt};
    const std::string built = build_activity_json(long_texts);
    EXPECT_NE(built.find("\"details\":\"" + std::string(128, 'd') + "\""), std::string::npos);
    EXPECT_NE(built.find("\"large_image\":\"" + std::string(300, 'k') + "\""), std::string::npos);
}

TEST_F(PresenceTest, SetActivityNumbersEachCommand) {
    // The nonce is raised before use, so 6 in the record gives "7" and then "8", written as
    // strings.
    shared_.lock()->nonce = 6;
    EXPECT_EQ(
        build_set_activity(build_activity_json(activity("Hunting", "Solo")), 42),
        R"({"cmd":"SET_ACTIVITY","nonce":"7","args":{"pid":42,"activity":{"details":"Hunting","state":"Solo"}}})");
    // The largest 32-bit process id must print unsigned, not as -1. No activity becomes a JSON
    // null, which is how a clear is sent.
    EXPECT_EQ(build_set_activity(std::nullopt, 4294967295u),
              R"({"cmd":"SET_ACTIVITY","nonce":"8","args":{"pid":4294967295,"activity":null}})");
}

}  // namespace test_presence
}  // namespace lrpm::desktop
