/*
 * Runs the replay tool as a separate process on capture files and reads the JSON lines it prints:
 * a series of envelopes, then one snapshot as the last line. One capture is assembled here from
 * hand-made datagrams, the other is written by the make-sample-capture tool and replayed once for
 * its whole suite. The last test drives ReplayClock directly, which takes over core::clock() so
 * that time follows the capture's timestamps. That is what makes two replays of one file print the
 * same text.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture/extract.hpp"
#include "capture/replay_clock.hpp"
#include "core/clock.hpp"
#include "datagram_builder.hpp"
#include "frames.hpp"
#include "tool_binaries.hpp"

namespace lrpm::capture {
namespace {

namespace ts = lrpm::test_support;

using testing::run_and_capture;
using testing::tool_binary;

std::filesystem::path replay_binary() { return tool_binary("replay"); }

// Builds four records 20 ms apart, with three more seconds before the last. The second and third
// are the same packet, so three messages are expected from the replay.
std::vector<testing::PcapRecord> sample_capture() {
    const testing::Ipv4 server{203, 0, 113, 9};
    const testing::Ipv4 me{192, 168, 1, 20};
    std::vector<testing::PcapRecord> records;
    // Microseconds since the Unix epoch; the records get rising times from here.
    uint64_t t = 1'767'225'600'000'000ull;
    // Wraps the datagram in UDP, IPv4 and Ethernet, swapping the two addresses for the direction,
    // then moves the time on for the next record.
    auto add = [&](const ts::ByteVec& datagram, bool outbound) {
        const auto ip = outbound ? testing::ipv4_udp(me, server, datagram) : testing::ipv4_udp(server, me, datagram);
        records.push_back({t, testing::ethernet(0x0800, ip)});
        t += 20'000;
    };
    add(ts::litenet_unreliable(ts::fishnet_payload(1, {ts::msg::ping_pong(5)})), true);
    add(ts::litenet_channeled(3, 0, ts::fishnet_payload(2, {ts::msg::authenticated(4)})), false);
    // The same channeled packet again within two seconds: dropped as a duplicate.
    add(ts::litenet_channeled(3, 0, ts::fishnet_payload(2, {ts::msg::authenticated(4)})), false);
    // Far longer than the 250 ms of silence after which ReplayClock gives a tick.
    t += 3'000'000;  // a quiet gap: idle ticks
    add(ts::litenet_unreliable(ts::fishnet_payload(9, {ts::msg::timing_update(7)})), false);
    return records;
}

TEST(Replay, PrintsEveryEnvelopeAndTheSnapshotTheSameWayTwice) {
    const auto binary = replay_binary();
    ASSERT_TRUE(std::filesystem::exists(binary)) << binary;
    // The process id keeps test programs that run at the same time out of each other's folder.
    const auto dir = std::filesystem::temp_directory_path() / ("lrpm-replay-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto file = dir / "sample.pcap";
    const auto records = sample_capture();
    ASSERT_TRUE(testing::write_pcap_file(file.c_str(), kLinkEthernet, records));

    // The --local address is the one sample_capture() uses for its own side, so the tool can tell
    // outbound from inbound. Stderr is dropped to leave nothing but JSON lines.
    const std::string command = binary.string() + " --local 192.168.1.20 " + file.string() + " 2>/dev/null";
    const std::string first = run_and_capture(command);
    const std::string second = run_and_capture(command);
    EXPECT_EQ(first, second) << "virtual time makes a replay repeatable";

    std::vector<nlohmann::json> lines;
    std::istringstream in(first);
    std::string line;
    while (std::getline(in, line)) {
        // With exceptions turned off a bad line gives a discarded value, so the test can fail and
        // show the line.
        auto parsed = nlohmann::json::parse(line, nullptr, false);
        ASSERT_FALSE(parsed.is_discarded()) << line;
        lines.push_back(parsed);
    }
    ASSERT_GE(lines.size(), 2u);
    const auto& snapshot = lines.back();
    EXPECT_TRUE(snapshot.contains("capturing"));
    EXPECT_TRUE(snapshot.contains("knownActors"));
    size_t packets = 0;
    // Stops one short of the end because the last line is the snapshot, which has no domain or
    // event.
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        EXPECT_TRUE(lines[i].contains("domain") && lines[i].contains("event") && lines[i].contains("payload"));
        if (lines[i]["domain"] == "protocol" && lines[i]["event"] == "packet") ++packets;
    }
    EXPECT_EQ(packets, 3u) << "three messages decoded; the duplicate is dropped";
    std::filesystem::remove_all(dir);
}

// The README's way to a capture without the game: the sample capture, replayed.
class SampleCapture : public ::testing::Test {
protected:
    // Runs once before the suite's tests, so the tools are started a single time and the parsed
    // lines are shared. A failed ASSERT here returns early and leaves lines_ empty, which the test
    // checks first.
    static void SetUpTestSuite() {
        const auto writer = tool_binary("make-sample-capture");
        ASSERT_TRUE(std::filesystem::exists(writer)) << writer;
        const auto dir = std::filesystem::temp_directory_path() / ("lrpm-sample-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        const auto file = dir / "busy-fight.pcap";
        ASSERT_EQ(std::system((writer.string() + " " + file.string() + " >/dev/null").c_str()), 0);
        const std::string out =
            run_and_capture(replay_binary().string() + " --local 192.168.1.20 " + file.string() + " 2>/dev/null");
        std::filesystem::remove_all(dir);
        std::istringstream in(out);
        std::string line;
        while (std::getline(in, line)) lines_.push_back(nlohmann::json::parse(line, nullptr, false));
    }
    static void TearDownTestSuite() { lines_.clear(); }

    static std::vector<nlohmann::json> lines_;  // every envelope, then the snapshot
};
std::vector<nlohmann::json> SampleCapture::lines_;

TEST_F(SampleCapture, ShowsAMeterOfNamedPlayers) {
    ASSERT_FALSE(lines_.empty());
    const auto& snapshot = lines_.back();
    // Lines were stored without checking that they parsed, so a broken last line is caught here
    // before its fields are used. The dump is cut to 400 characters to keep the failure text
    // readable.
    ASSERT_TRUE(snapshot.is_object() && snapshot["leaderboard"].is_array()) << snapshot.dump().substr(0, 400);

    // Beside the local player's own row, the others by their names.
    std::size_t named = 0;
    for (const auto& row : snapshot["leaderboard"]) {
        const auto name = row["displayName"].get<std::string>();
        EXPECT_FALSE(name.starts_with("Actor ")) << name;
        // Counts other players who did damage, leaving out the local row by its flag and also by
        // the name "You".
        if (!row["isLocal"].get<bool>() && name != "You" && row["totalDamage"].get<double>() > 0) ++named;
    }
    EXPECT_GE(named, 15u) << snapshot["leaderboard"].dump();
}

TEST(Replay, UnreadableFileFailsWithTheLibpcapText) {
    const auto binary = replay_binary();
    ASSERT_TRUE(std::filesystem::exists(binary)) << binary;
    // Joins stderr to stdout, since the error text is what is being looked for here.
    const std::string out = run_and_capture(binary.string() + " /nonexistent/file.pcap 2>&1");
    EXPECT_NE(out.find("libpcap error: "), std::string::npos) << out;
}

}  // namespace
}  // namespace lrpm::capture

namespace lrpm::capture {
namespace {

TEST(ReplayClock, FollowsTimestampsWithAnIdleTickPer250msOfSilence) {
    using std::chrono::microseconds;
    using std::chrono::milliseconds;
    ReplayClock replay;
    int ticks = 0;
    const auto tick = [&] { ++ticks; };
    // The first timestamp sets the starting point: UTC jumps to it and no ticks are given for the
    // jump.
    replay.advance_to(microseconds(1'767'225'600'000'000), tick);
    const auto start = core::clock().monotonic_now();
    EXPECT_EQ(core::clock().utc_now().time_since_epoch(), std::chrono::seconds(1'767'225'600));
    replay.advance_to(microseconds(1'767'225'600'100'000), tick);  // 100 ms: no tick
    EXPECT_EQ(ticks, 0);
    // 1100 ms holds four whole spans of 250 ms; the rest does not make a tick.
    replay.advance_to(microseconds(1'767'225'601'200'000), tick);  // 1.1 s more: four ticks
    EXPECT_EQ(ticks, 4);
    EXPECT_EQ(core::clock().monotonic_now() - start, milliseconds(1200));
    // Captures can hold records out of order, and monotonic time must not run backwards for them.
    replay.advance_to(microseconds(1'767'225'600'000'000), tick);  // back in time: stays
    EXPECT_EQ(core::clock().monotonic_now() - start, milliseconds(1200));
    // 100 s would be 400 ticks, but one gap gives no more than 40, so the total is 4 + 40 = 44.
    // The clock still moves by the whole gap, from 1.2 s to 101.2 s.
    replay.advance_to(microseconds(1'767'225'701'200'000), tick);  // 100 s of silence: at most 40 ticks
    EXPECT_EQ(ticks, 44);
    EXPECT_EQ(core::clock().monotonic_now() - start, milliseconds(101'200));
}

}  // namespace
}  // namespace lrpm::capture
