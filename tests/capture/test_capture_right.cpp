// Whether capture may start, what the user is told when it may not, and a
// run of this test program without the capture right.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture.hpp"
#include "capture/testing/capture.hpp"
#include "without_capture_right.hpp"

namespace lrpm::capture {
namespace {

// Resolves the /proc/self/exe link, so the expected commands name whatever binary these tests run
// from. read_symlink throws if the link cannot be read.
std::string own_path() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// Replaces the capture-right probe for one test.
class ProbeOverride {
public:
    // The answer is captured by value, since the probe is called long after the constructor's
    // argument is gone.
    explicit ProbeOverride(CaptureRight answer) {
        set_capture_right_probe([answer] { return answer; });
    }
    // Runs also when an ASSERT or GTEST_SKIP returns early from the test, so the fixed answer ends
    // with the test's scope.
    ~ProbeOverride() { set_capture_right_probe({}); }
    // A copy's destructor would reset the probe while the first object is still in scope.
    ProbeOverride(const ProbeOverride&) = delete;
    ProbeOverride& operator=(const ProbeOverride&) = delete;
};

// Gathers the reports of both state callbacks in one list, in order of arrival. The mutex is
// needed because the capture thread can report while the test reads. The callbacks hold a pointer
// to this object, so it has to stay alive and in place for as long as its sink can be called.
struct Reports {
    std::mutex mutex;
    std::vector<std::pair<bool, std::string>> items;
    CaptureSink sink() {
        CaptureSink s;
        s.ingest_datagram = [](std::span<const uint8_t>, core::DatagramDirection) {};
        s.idle_tick = [] {};
        s.publish_capture_state = [this](bool capturing, std::string status) {
            std::lock_guard lock(mutex);
            items.emplace_back(capturing, std::move(status));
        };
        s.publish_capture_stopped = [this](bool capturing, std::string_view status) {
            std::lock_guard lock(mutex);
            // The status arrives as a view here, so it is copied into a string that outlives the
            // call.
            items.emplace_back(capturing, std::string(status));
        };
        s.publish_game_focus = [](bool) {};
        s.game_has_focus = [] { return false; };
        return s;
    }
    // Hands out a copy made under the lock, so a test can inspect the list without holding up a
    // reporting thread.
    std::vector<std::pair<bool, std::string>> copy() {
        std::lock_guard lock(mutex);
        return items;
    }
};

TEST(CaptureRight, ReadFromTheEffectiveSetOnly) {
    // CAP_NET_RAW is capability 13, mask 0x2000, and CAP_NET_ADMIN is 12, mask 0x1000. In a mask
    // ending in cfff the digit c is binary 1100, so both bits are clear and the answer is Missing.
    // A line that is absent, has no digits, is not hex or is too long gives Unknown, which is kept
    // apart from a definite Missing.
    const struct {
        const char* status;
        CaptureRight expected;
    } cases[] = {
        {"Name:\tx\nCapInh:\t0000000000000000\nCapEff:\t000001fffeffffff\n", CaptureRight::Held},
        {"CapEff:\t0000000000000000\n", CaptureRight::Missing},
        {"CapEff:\t0000000000002000\n", CaptureRight::Held},     // CAP_NET_RAW alone is enough
        {"CapEff:\t0000000000001000\n", CaptureRight::Missing},  // CAP_NET_ADMIN alone is not
        {"CapPrm:\t0000000000002000\nCapEff:\t0000000000000000\n", CaptureRight::Missing},
        {"CapEff:\t000001fffeffcfff", CaptureRight::Missing},  // the set setpriv leaves without net_raw
        {"Name:\tx\n", CaptureRight::Unknown},
        {"CapEff:\t\n", CaptureRight::Unknown},
        {"CapEff:\tzz00\n", CaptureRight::Unknown},
        {"CapEff:\t00000000000000000002000\n", CaptureRight::Unknown},  // longer than 64 bits
        {"", CaptureRight::Unknown},
    };
    for (const auto& c : cases) EXPECT_EQ(capture_right_from_proc_status(c.status), c.expected) << c.status;
}

TEST(CaptureRight, TheCommandNamesTheProgramAsTheShellReadsIt) {
    const std::string prefix = "sudo setcap cap_net_raw,cap_net_admin+eip ";
    // A path of plain characters stays bare; a space, quote, dollar sign or semicolon puts the
    // whole path in single quotes, where the shell expands nothing. A quote inside is written by
    // closing the string, adding an escaped quote and opening it again, so it's becomes 'it'\''s'.
    const std::pair<std::string, std::string> cases[] = {
        {"/usr/bin/lumenreach-pm", "/usr/bin/lumenreach-pm"},
        {"/opt/Lumenreach PM/lumenreach-pm", "'/opt/Lumenreach PM/lumenreach-pm'"},
        {"/home/kit/it's/pm", "'/home/kit/it'\\''s/pm'"},
        {"/tmp/$(reboot)/pm", "'/tmp/$(reboot)/pm'"},
        {"/tmp/a;b", "'/tmp/a;b'"},
    };
    for (const auto& [path, word] : cases) EXPECT_EQ(capture_right_command(path), prefix + word) << path;
    // Without an argument the command names the running program. The path is appended bare here,
    // so this expects a build folder whose name needs no quoting.
    EXPECT_EQ(capture_right_command(), prefix + own_path());
}

TEST(CaptureRight, WithoutItTheStatusIsNotReadyAndStartRefusesWithTheCommand) {
    // Has to be in place before npcap_status() is called, because the status is worked out from
    // the probe's answer.
    ProbeOverride missing(CaptureRight::Missing);
    const NpcapStatus status = npcap_status();
    if (!status.installed) GTEST_SKIP() << "libpcap cannot list devices here: " << status.message;
    EXPECT_FALSE(status.winpcap_compatible);
    const std::string command = "sudo setcap cap_net_raw,cap_net_admin+eip " + own_path();
    EXPECT_EQ(status.grant_command, command);
    EXPECT_EQ(status.message,
              "libpcap is installed, but Plugin Manager lacks the capture right. Run this, then restart Plugin "
              "Manager: " +
                  command);
    const auto json = to_json(status);
    EXPECT_EQ(json["grantCommand"], command);
    EXPECT_EQ(json["winpcapCompatible"], false);

    Reports reports;
    set_capture_sink(reports.sink());
    // Earlier tests in the same process may have left a message in the shared state, so the check
    // below compares with the text before the call rather than with a fixed one.
    const std::string message_before = capture_status(*capture_state()).message;
    ::testing::internal::CaptureStderr();
    auto started = start_capture(std::nullopt);
    const std::string logged = ::testing::internal::GetCapturedStderr();
    // Must stop the test on failure, since error() below is meaningful only for a refused start.
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), status.message);
    EXPECT_NE(logged.find("[ERROR] Capture not started: " + status.message), std::string::npos) << logged;
    EXPECT_FALSE(capture_status(*capture_state()).running);
    EXPECT_EQ(capture_status(*capture_state()).message, message_before);
    EXPECT_TRUE(reports.copy().empty()) << "nothing is reported for a capture that never started";
}

TEST(CaptureRight, WithItTheStatusIsReadyAndOffersNoCommand) {
    ProbeOverride held(CaptureRight::Held);
    const NpcapStatus status = npcap_status();
    if (!status.installed) GTEST_SKIP() << "libpcap cannot list devices here: " << status.message;
    EXPECT_TRUE(status.winpcap_compatible);
    EXPECT_EQ(status.message, "libpcap is installed and ready for capture.");
    EXPECT_EQ(status.grant_command, "");
    EXPECT_EQ(to_json(status)["grantCommand"], "");
}

// ---- Without the capture right for real -----------------------------------

// Whether this process really lacks the right: started so by the test below,
// or run by a user who never had it.
bool really_without_right() { return testing::is_capture_right_dropped_child() || npcap_status().grant_command != ""; }

// Uses no ProbeOverride, so the status and the refusal rest on the real rights of the process.
TEST(CaptureRightDropped, TheRealProbeSaysNotReady) {
    if (!really_without_right()) GTEST_SKIP() << "this process holds the capture right";
    const NpcapStatus status = npcap_status();
    if (!status.installed) GTEST_SKIP() << "libpcap cannot list devices here: " << status.message;
    EXPECT_FALSE(status.winpcap_compatible);
    EXPECT_EQ(status.grant_command, capture_right_command());
    EXPECT_FALSE(start_capture(std::nullopt));
}

// Follows a failure that appears only after start_capture has returned success. The overridden
// probe lets the start through, the capture thread fails on the adapter and clears running, and
// the same error text must then reach the status, the sink and the log.
TEST(CaptureRightDropped, AThreadThatCannotOpenTheAdapterSaysHowToGrantTheRightAndLogsIt) {
    if (!really_without_right()) GTEST_SKIP() << "this process holds the capture right";
    // A probe that wrongly answers yes: npcap_status believes it without opening
    // a capture, so the refusal can only come from the capture thread itself.
    ProbeOverride lying(CaptureRight::Held);
    ASSERT_TRUE(npcap_status().winpcap_compatible);
    Reports reports;
    set_capture_sink(reports.sink());
    ::testing::internal::CaptureStderr();
    auto started = start_capture(std::string("lo"));
    ASSERT_TRUE(started) << started.error();
    auto state = capture_state();
    // Polls every 20 ms for up to 20 seconds, so a thread that keeps running fails the test
    // instead of hanging it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (state->running.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Taken after the wait, because the thread writes its log line while it fails, and before the
    // ASSERT, so stderr is given back even when the wait timed out.
    const std::string logged = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(state->running.load()) << "the capture thread never gave up";

    const std::string message = capture_status(*state).message;
    EXPECT_EQ(message.rfind("Capture error: libpcap error: ", 0), 0u) << message;
    const std::string advice = missing_capture_right_text();
    EXPECT_EQ(message.substr(message.size() - advice.size()), advice) << message;
    // Cuts off the status prefix to get the bare error, which the sink and the log carry behind
    // "Capture failed: " instead.
    const std::string error = message.substr(std::string("Capture error: ").size());
    const auto items = reports.copy();
    ASSERT_FALSE(items.empty());
    // Looks at the last report only, so reports made before the failure do not matter.
    EXPECT_EQ(items.back(), std::make_pair(false, "Capture failed: " + error));
    EXPECT_NE(logged.find("[ERROR] Capture failed: " + error), std::string::npos) << logged;
}

// Runs the two tests above in a child of this program that lost CAP_NET_RAW
// and CAP_NET_ADMIN, when this process holds them (root in CI) and can drop them.
TEST(CaptureRight, AChildWithoutTheRightPassesTheDroppedTests) {
    if (testing::is_capture_right_dropped_child()) GTEST_SKIP() << "already the child";
    if (npcap_status().grant_command != "") GTEST_SKIP() << "no right to drop: the dropped tests ran here directly";
    // The filter matches the suite CaptureRightDropped but not CaptureRight, so the child does not
    // run this test and start a child of its own.
    const auto child = testing::run_without_capture_right("CaptureRightDropped.*");
    if (!child.started) GTEST_SKIP() << child.output;
    EXPECT_EQ(child.exit_code, 0) << child.output;
    // Exit code 0 is not enough, as a run whose tests were skipped or not matched by the filter
    // also ends with it. The count must follow the number of tests in CaptureRightDropped.
    EXPECT_NE(child.output.find("[  PASSED  ] 2 tests"), std::string::npos) << child.output;
    EXPECT_EQ(child.output.find("SKIPPED"), std::string::npos) << child.output;
}

}  // namespace
}  // namespace lrpm::capture
