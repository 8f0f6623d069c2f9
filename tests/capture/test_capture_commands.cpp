/*
 * Drives the capture commands from start to stop and checks what they return against what they
 * report through the sink. A recorder collects reports and datagrams from the capture thread while
 * a sender puts marked UDP datagrams on the loopback device. The command tests look at lists, key
 * order and repeated starts; the live ones follow datagrams and counters through a running
 * capture. A live test takes its turn on the device, counts the threads, installs its sink and
 * starts, and after stopping waits for the thread count to return before its recorder goes away.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture.hpp"
#include "live_loopback.hpp"
#include "capture/testing/capture.hpp"

namespace lrpm::capture {
namespace {

// Gathers what a capture hands to its sink. The callbacks can run on the capture thread while the
// test reads, so the mutex guards the lists and the thread name.
struct Recorder {
    std::mutex mutex;
    std::vector<std::pair<bool, std::string>> reports;
    std::vector<std::pair<std::string, core::DatagramDirection>> datagrams;
    std::string handing_thread;  // the name of the thread that handed the last datagram over

    // The callbacks hold a plain pointer to this recorder, so it must outlive the capture that
    // uses them. That is why the tests wait for the capture thread to end before they return.
    CaptureSink sink() {
        CaptureSink s;
        s.ingest_datagram = [this](std::span<const uint8_t> payload, core::DatagramDirection direction) {
            // Linux limits a thread name to 16 bytes with its terminating zero, so this buffer
            // holds any name.
            char name[16] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            std::lock_guard lock(mutex);
            handing_thread = name;
            datagrams.emplace_back(std::string(payload.begin(), payload.end()), direction);
        };
        s.idle_tick = [] {};
        s.publish_capture_state = [this](bool capturing, std::string status) {
            std::lock_guard lock(mutex);
            reports.emplace_back(capturing, std::move(status));
        };
        s.publish_capture_stopped = [this](bool capturing, std::string_view status) {
            std::lock_guard lock(mutex);
            // The view is copied into a string because the text behind it need not last beyond the
            // call.
            reports.emplace_back(capturing, std::string(status));
        };
        s.publish_game_focus = [](bool) {};
        s.game_has_focus = [] { return false; };
        return s;
    }

    // Counts datagrams that begin with the prefix, which leaves out traffic of other programs on
    // lo. If a direction is asked for, it receives that of the last match and stays untouched when
    // there is none. It takes the mutex itself, so a caller must not already hold it.
    size_t datagrams_with_prefix(const std::string& prefix, core::DatagramDirection* direction = nullptr) {
        std::lock_guard lock(mutex);
        size_t n = 0;
        for (const auto& [text, dir] : datagrams) {
            if (text.rfind(prefix, 0) == 0) {
                ++n;
                if (direction) *direction = dir;
            }
        }
        return n;
    }
};

// A UDP socket that sends to one port on lo.
class LoopbackSender {
public:
    // Nothing has to listen on the port: the capture reads the datagram from the device, not from
    // a receiving socket.
    explicit LoopbackSender(uint16_t port) : sock_(socket(AF_INET, SOCK_DGRAM, 0)) {
        to_.sin_family = AF_INET;
        to_.sin_port = htons(port);
        to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    ~LoopbackSender() {
        if (sock_ >= 0) close(sock_);
    }
    // Copying is ruled out because two objects would close the same descriptor.
    LoopbackSender(const LoopbackSender&) = delete;
    LoopbackSender& operator=(const LoopbackSender&) = delete;
    bool open() const { return sock_ >= 0; }
    void send(const std::string& text) {
        sendto(sock_, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
    }

private:
    int sock_;
    sockaddr_in to_{};
};

// Reads the answer partly from the message text, so a change to the word "ready" there would make
// the live tests skip instead of fail.
bool can_capture() {
    const NpcapStatus status = npcap_status();
    return status.winpcap_compatible && status.message.find("ready") != std::string::npos;
}

// Sends numbered datagrams, one every 50 ms, until `done` holds (the capture
// opens asynchronously); false when it never does.
bool send_until(LoopbackSender& sender, const std::string& prefix, size_t& sent, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + live_loopback::kPatience;
    // The condition is tested before each send, so nothing goes out if it already holds. The
    // counter belongs to the caller and runs on across calls, so a later call continues the
    // numbering and the total sent stays known.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        sender.send(prefix + std::to_string(sent++));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

TEST(CaptureCommands, DeviceListStartsWithTheAutomaticEntry) {
    auto list = list_capture_devices();
    ASSERT_TRUE(list) << list.error();
    ASSERT_GE(list->size(), 1u);
    // Comparing the dumped text fixes the order of the keys as well as their values. The raw
    // string needs its x delimiter because the description ends in a parenthesis followed by a
    // quote, which would close a plain one.
    EXPECT_EQ((*list)[0].dump(),
              R"x({"name":"auto","description":"Automatic (default route / first usable adapter)"})x");
    for (const auto& entry : *list) {
        EXPECT_FALSE(entry["description"].get<std::string>().empty());
    }
}

// Compares positions in the dumped text, since looking keys up in the parsed object would not show
// their order.
TEST(CaptureCommands, StatusKeysAreInOrder) {
    const auto status = get_capture_status().dump();
    EXPECT_EQ(status.find("{\"running\":"), 0u);
    EXPECT_LT(status.find("\"device\""), status.find("\"udpPackets\""));
    EXPECT_LT(status.find("\"udpPackets\""), status.find("\"message\""));
    EXPECT_LT(status.find("\"message\""), status.find("\"gameFocused\""));
    const auto npcap = get_npcap_status().dump();
    EXPECT_LT(npcap.find("\"installed\""), npcap.find("\"winpcapCompatible\""));
    EXPECT_LT(npcap.find("\"message\""), npcap.find("\"downloadUrl\""));
}

// A stop with nothing running must still publish one report, and it must have arrived by the time
// the call returns, since the test does not wait for it.
TEST(CaptureCommands, StopWhenNothingRunsStillReports) {
    Recorder recorder;
    set_capture_sink(recorder.sink());
    const auto status = stop_capture();
    EXPECT_FALSE(status["running"].get<bool>());
    EXPECT_EQ(status["message"], "Capture stopped.");
    ASSERT_EQ(recorder.reports.size(), 1u);
    EXPECT_EQ(recorder.reports[0], std::make_pair(false, std::string("Capture stopped.")));
}

TEST(CaptureCommands, StartWithoutDeviceUsesAutoAndASecondStartChangesNothing) {
    if (!can_capture()) GTEST_SKIP() << "capture is not permitted here";
    // The turn is declared before the recorder and is therefore released after it, once the
    // capture has been stopped and its thread waited for.
    TAKE_LOOPBACK_TURN();
    // Taken before the start, so that the capture thread is not part of the number to return to.
    const size_t threads_before = live_loopback::threads_now();
    Recorder recorder;
    set_capture_sink(recorder.sink());
    auto first = start_capture(std::nullopt);
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE((*first)["running"].get<bool>());
    {
        // The lock ends with this block. Held across the next start or stop, it would block a
        // report made from within that call, as the mutex cannot be locked twice by one thread.
        std::lock_guard lock(recorder.mutex);
        ASSERT_FALSE(recorder.reports.empty());
        EXPECT_EQ(recorder.reports[0], std::make_pair(true, std::string("Starting on auto")));
    }
    const size_t reports_before = recorder.reports.size();
    auto second = start_capture(std::string("something-else"));
    ASSERT_TRUE(second);
    EXPECT_TRUE((*second)["running"].get<bool>());
    // The second start succeeds but leaves the running capture alone, so the status must not name
    // the device just asked for.
    EXPECT_NE((*second)["device"], "something-else");
    {
        std::lock_guard lock(recorder.mutex);
        // The running capture may add reports of its own meanwhile, so the test looks for the
        // unwanted text instead of expecting an unchanged number.
        for (size_t i = reports_before; i < recorder.reports.size(); ++i) {
            EXPECT_NE(recorder.reports[i].second, "Starting on something-else");
        }
    }
    stop_capture();
    EXPECT_TRUE(live_loopback::threads_back_to(threads_before));
}

TEST(CaptureLive, LoopbackDatagramsReachTheGameStateOutbound) {
    if (!can_capture()) GTEST_SKIP() << "capture is not permitted here";
    TAKE_LOOPBACK_TURN();
    const size_t threads_before = live_loopback::threads_now();
    Recorder recorder;
    set_capture_sink(recorder.sink());
    auto started = start_capture(std::string("lo"));
    ASSERT_TRUE(started) << started.error();

    LoopbackSender sender(47999);
    ASSERT_TRUE(sender.open());

    // The process id keeps datagrams of another run apart from these, even if both use the same
    // port.
    const std::string prefix = "lrpm-live-" + std::to_string(getpid()) + "-";
    const size_t wanted = 5;
    size_t sent = 0;
    // The outcome is left to the checks below, which show how many datagrams arrived if the wait
    // runs out.
    send_until(sender, prefix, sent, [&] { return recorder.datagrams_with_prefix(prefix) >= wanted; });
    // Starts at a value other than the expected one, so Outbound can only come from a recorded
    // datagram.
    auto direction = core::DatagramDirection::Udp;
    const size_t seen = recorder.datagrams_with_prefix(prefix, &direction);
    EXPECT_GE(seen, wanted);
    // More datagrams than were sent would mean that some were handed over twice.
    EXPECT_LE(seen, sent);
    EXPECT_EQ(direction, core::DatagramDirection::Outbound) << "both ends are local";
    {
        std::lock_guard lock(recorder.mutex);
        EXPECT_EQ(recorder.handing_thread, "capture") << "datagrams are handed over on the named capture thread";
    }

    const auto status = get_capture_status();
    // A lower bound, because the counter covers other UDP traffic on lo and datagrams that came in
    // since the count was read.
    EXPECT_GE(status["udpPackets"].get<uint64_t>(), seen);
    {
        std::lock_guard lock(recorder.mutex);
        bool saw_first_refresh = false;
        for (const auto& [capturing, text] : recorder.reports) {
            // The separator before the 1 matters: "11 UDP" also ends in "1 UDP", but only a count
            // of exactly one has the dot and a space right in front of it. So a report must follow
            // the very first datagram.
            if (capturing && text.rfind("Capturing on ", 0) == 0 && text.find(" \u00B7 1 UDP") != std::string::npos) {
                saw_first_refresh = true;
            }
        }
        EXPECT_TRUE(saw_first_refresh);
    }
    stop_capture();
    EXPECT_TRUE(live_loopback::threads_back_to(threads_before)) << "the capture thread is still running";
    EXPECT_EQ(get_capture_status()["message"], "Capture stopped.");

    // What is sent after the stop reaches a capture started after it, and
    // not the stopped one.
    const size_t after_stop = recorder.datagrams_with_prefix(prefix);
    Recorder next;
    set_capture_sink(next.sink());
    started = start_capture(std::string("lo"));
    ASSERT_TRUE(started) << started.error();
    // Uses the same prefix on purpose: if the old sink were still fed, these datagrams would raise
    // the old recorder's count and the last check would notice.
    EXPECT_TRUE(send_until(sender, prefix, sent, [&] { return next.datagrams_with_prefix(prefix) > 0; }))
        << "the next capture saw nothing";
    stop_capture();
    EXPECT_TRUE(live_loopback::threads_back_to(threads_before));
    EXPECT_EQ(recorder.datagrams_with_prefix(prefix), after_stop) << "a stopped capture went on ingesting";
}

// The message and the counter in one status must agree at any moment, while the published reports
// may lag behind during traffic and must catch up once it stops.
TEST(CaptureLive, TheCountingTextAgreesWithItsCounterAndCatchesUpWhenTrafficStops) {
    if (!can_capture()) GTEST_SKIP() << "capture is not permitted here";
    TAKE_LOOPBACK_TURN();
    const size_t threads_before = live_loopback::threads_now();
    Recorder recorder;
    set_capture_sink(recorder.sink());
    auto started = start_capture(std::string("lo"));
    ASSERT_TRUE(started) << started.error();

    LoopbackSender sender(47998);
    ASSERT_TRUE(sender.open());
    const std::string prefix = "lrpm-count-" + std::to_string(getpid()) + "-";
    size_t sent = 0;
    // Tells whether a report with a UDP count has been made, as opposed to the one that only
    // announces the start.
    const auto counted_once = [&] {
        std::lock_guard lock(recorder.mutex);
        for (const auto& [capturing, text] : recorder.reports)
            if (capturing && text.find(" UDP") != std::string::npos) return true;
        return false;
    };
    // Once the capture has counted, one quick burst, far shorter than the
    // half second between two counting reports, then silence.
    ASSERT_TRUE(send_until(sender, prefix, sent, [&] {
        // The two calls lock the mutex one after the other, never one inside the other.
        return recorder.datagrams_with_prefix(prefix) > 0 && counted_once();
    })) << "the capture never counted our datagrams";
    // The mark against which the loop below recognises that part of the burst has come through.
    const size_t before_burst = recorder.datagrams_with_prefix(prefix);
    for (int i = 0; i < 30; ++i) sender.send(prefix + std::to_string(sent++));

    // Other tests may send on lo as well: the rule holds whatever the count.
    auto counting = [](const nlohmann::ordered_json& status) {
        // The device can be something other than a string, and reading that as one would throw;
        // the placeholder makes the comparison fail with a readable text instead.
        if (!status["device"].is_string()) return std::string("(no device)");
        return "Capturing on " + status["device"].get<std::string>() + " \u00B7 " +
               std::to_string(status["udpPackets"].get<uint64_t>()) + " UDP";
    };
    const auto deadline = std::chrono::steady_clock::now() + live_loopback::kPatience;
    bool caught_up = false;
    std::string last_report, wanted;
    while (!caught_up && std::chrono::steady_clock::now() < deadline) {
        // Counter and message come from one snapshot. Two separate calls could differ just because
        // a datagram arrived in between.
        const auto status = get_capture_status();
        EXPECT_EQ(status["message"], counting(status)) << "one status, two counts";
        wanted = counting(status);
        {
            std::lock_guard lock(recorder.mutex);
            last_report = recorder.reports.empty() ? std::string() : recorder.reports.back().second;
        }
        // Both halves are needed. Without the first, a report from before the burst could match a
        // status that has not counted it yet, and the loop would end too early.
        caught_up = recorder.datagrams_with_prefix(prefix) > before_burst && last_report == wanted;
        if (!caught_up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Both texts were declared outside the loop so that the failure message can show the last pair
    // compared.
    EXPECT_TRUE(caught_up) << "the last report reads \"" << last_report << "\" while the status says \"" << wanted
                           << "\"";
    stop_capture();
    EXPECT_TRUE(live_loopback::threads_back_to(threads_before));
    EXPECT_EQ(get_capture_status()["message"], "Capture stopped.");
}

}  // namespace
}  // namespace lrpm::capture
