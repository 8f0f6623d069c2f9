/*
 * Drives the presence worker from start to stop against fake Discord endpoints, in virtual time. A
 * test queues a request in the shared record and calls run(), which starts the worker and waits
 * for it to end; the test goes on inside the worker's pauses, where a callback can read the
 * status, queue the next request or stop the loop. The fake servers store what they receive in an
 * Inbox. Tests reset the endpoint before reading the Inbox, so that the final clear, which the
 * worker sends on its way out if still linked, is counted too.
 */
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "desktop/presence.hpp"
#include "desktop/presence_worker.hpp"
#include "desktop/testing/presence.hpp"
#include "desktop_fixture.hpp"
#include "fake_discord.hpp"
#include "platform/headless/desktop.hpp"
#include "platform/testing/desktop.hpp"

namespace lrpm::desktop {
namespace test_presence_worker {

using namespace std::chrono_literals;
using testing::FakeEndpoint;
using testing::PipeMessage;
using testing::TempDir;

PresenceActivity activity(std::string details, std::string state) {
    PresenceActivity out;
    out.details = std::move(details);
    out.state = std::move(state);
    return out;
}

// What a fake Discord received, for the test thread to read.
class Inbox {
public:
    void add(PipeMessage message) {
        std::lock_guard lock(mutex_);
        messages_.push_back(std::move(message));
    }
    // Returns a copy made under the lock, so the caller can walk through it while a server thread
    // still adds messages.
    std::vector<PipeMessage> messages() const {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    std::vector<nlohmann::json> commands() const {
        std::vector<nlohmann::json> out;
        for (const auto& message : messages()) {
            // Drops the handshake on both transports. On a pipe it has opcode 0; over WebSocket it
            // is a text frame like the commands, and the missing SET_ACTIVITY gives it away.
            if (message.opcode == 0 || message.payload.find("SET_ACTIVITY") == std::string::npos) continue;
            out.push_back(nlohmann::json::parse(message.payload));
        }
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<PipeMessage> messages_;
};

// Runs the worker on a thread of the test, in virtual time: every pause of
// the worker advances the manual clock and lets the test script the next
// pass (queue a request, or stop the worker).
class PresenceWorkerTest : public ::testing::Test {
protected:
    PresenceWorkerTest() : scoped_shared_(shared_), scoped_clock_(clock_), scoped_desktop_(desktop_) {
        shared_.lock()->clientId = "123456789012345678";
        // The worker falls back to this process id when no game window is found.
        desktop_.set_current_process_id(777);
    }
    // A std::thread that is destroyed while joinable ends the program. The flag is lowered first,
    // since the join would otherwise wait for a loop that goes on running.
    ~PresenceWorkerTest() override {
        presence_running().store(false);
        if (worker_.joinable()) worker_.join();
    }

    // `on_pause(n, duration)` runs at the worker's n-th pause (from 1).
    void run(std::vector<std::string> pipes, std::vector<uint16_t> ports,
             std::function<void(int, std::chrono::milliseconds)> on_pause) {
        PresenceWorkerConfig config;
        config.pipe_names = [pipes = std::move(pipes)] { return pipes; };
        config.ports = std::move(ports);
        // Reads game_pid_ when the worker asks, so a test sets it before run(). Left empty, it
        // means there is no game window.
        config.game_process_id = [this]() -> std::optional<uint32_t> { return game_pid_; };
        // Runs on the worker's thread. run() is blocked in join() meanwhile, so pauses_ and the
        // test's locals need no lock. The clock moves before the callback, which therefore sees
        // the time after the pause.
        config.sleep = [this, on_pause = std::move(on_pause)](std::chrono::milliseconds pause) {
            pauses_.push_back(pause);
            clock_.advance(pause);
            on_pause(static_cast<int>(pauses_.size()), pause);
        };
        // Must be up before the thread starts, or the worker could find itself already stopped.
        presence_running().store(true);
        worker_ = std::thread([config] { presence_worker_main(config); });
        // Returns after the worker has left its loop and cleaned up, so on_pause has to call
        // stop() sooner or later or the test hangs.
        worker_.join();
    }

    // Puts the request straight into the pending slot and replaces whatever waits there.
    void request(PresenceActivity a) { shared_.lock()->pending = {PendingPresence::Kind::Activity, std::move(a)}; }
    void stop() { presence_running().store(false); }

    // The order matters: each scope object comes after the object it installs, so on the way out
    // it is removed before that object is destroyed.
    DiscordSharedLock shared_;
    ScopedDiscordShared scoped_shared_;
    core::ManualClock clock_;
    core::ScopedClock scoped_clock_;
    platform::headless::HeadlessDesktop desktop_;
    platform::ScopedDesktop scoped_desktop_;
    std::optional<uint32_t> game_pid_;
    std::vector<std::chrono::milliseconds> pauses_;
    std::thread worker_;
    TempDir temp_;
};

// A Discord that answers the handshake with READY and every command with `reply`.
FakeEndpoint::Handler pipe_discord(Inbox& inbox, std::string reply) {
    // Keeps a reference to the inbox, so the inbox has to be declared before the endpoint that
    // runs this handler.
    return [&inbox, reply = std::move(reply)](int fd) {
        while (auto message = testing::server_read_pipe_frame(fd)) {
            const bool handshake = message->opcode == 0;
            // A clear is recorded but not answered; in these tests it is the last thing the worker
            // sends.
            const bool final_clear = message->payload.find("\"activity\":null") != std::string::npos;
            inbox.add(*message);
            if (handshake) {
                testing::server_write(fd, testing::server_pipe_frame(1, R"({"cmd":"DISPATCH","evt":"READY"})"));
            } else if (!final_clear) {
                testing::server_write(fd, testing::server_pipe_frame(1, reply));
            }
        }
    };
}

TEST_F(PresenceWorkerTest, UnchangedActivityIsResentOnlyAfterTwoSeconds) {
    Inbox inbox;
    const std::string path = (temp_.path() / "discord-ipc-0").string();
    auto discord = pipe_discord(inbox, R"({"cmd":"SET_ACTIVITY","evt":null,"data":{}})");
    auto endpoint = FakeEndpoint::unix_socket(path, discord);
    ASSERT_TRUE(endpoint);
    game_pid_ = 4242;
    request(activity("Hunting", "Solo"));

    std::optional<PresenceStatus> linked;
    // The pause itself adds 250 ms. After pause 1 the clock stands at 250 + 750 = 1,000 ms since
    // the send, so the same activity is skipped. After pause 2 it stands at 1,000 + 250 + 1,750 =
    // 3,000 ms, past the two seconds, and the activity goes out again.
    run({path}, {}, [&](int pause, std::chrono::milliseconds) {
        if (pause == 1) {
            // Taken during the run, because the worker drops the link before run() returns.
            linked = *discord_presence_status();
            clock_.advance(750ms);  // 1 s after the send
            request(activity("Hunting", "Solo"));
        } else if (pause == 2) {
            clock_.advance(1750ms);  // 3 s after the send
            request(activity("Hunting", "Solo"));
        } else {
            stop();
        }
    });

    endpoint.reset();  // every frame the worker wrote has been taken
    ASSERT_TRUE(linked);
    EXPECT_EQ(*linked, (PresenceStatus{true, "pipe", std::nullopt, true}));
    const auto messages = inbox.messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages[0].opcode, 0u);
    EXPECT_EQ(messages[0].payload, R"({"v":1,"client_id":"123456789012345678"})");

    const auto commands = inbox.commands();
    ASSERT_EQ(commands.size(), 3u);  // the first send, the resend, the clear on the way out
    // The skipped request used no nonce, so the numbers run on without a gap.
    EXPECT_EQ(commands[0]["nonce"], "1");
    EXPECT_EQ(commands[0]["args"]["pid"], 4242);
    EXPECT_EQ(commands[0]["args"]["activity"], nlohmann::json::parse(R"({"details":"Hunting","state":"Solo"})"));
    EXPECT_EQ(commands[1]["nonce"], "2");
    EXPECT_EQ(commands[2]["nonce"], "3");
    EXPECT_TRUE(commands[2]["args"]["activity"].is_null());
    // Leaving the loop resets the link state but keeps the outcome of the last activity.
    EXPECT_EQ(*discord_presence_status(), (PresenceStatus{false, std::nullopt, std::nullopt, true}));
}

TEST_F(PresenceWorkerTest, ClearThenSetWithinOnePassSendsOnlyTheActivity) {
    Inbox inbox;
    const std::string path = (temp_.path() / "discord-ipc-0").string();
    auto endpoint = FakeEndpoint::unix_socket(path, pipe_discord(inbox, R"({"evt":null})"));
    // The clear goes into the single pending slot and the request overwrites it before the worker
    // looks, so no null activity precedes the first command.
    clear_presence();
    request(activity("Raid", "Boss"));
    run({path}, {}, [&](int, std::chrono::milliseconds) { stop(); });
    endpoint.reset();

    const auto commands = inbox.commands();
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0]["args"]["activity"]["details"], "Raid");
    EXPECT_EQ(commands[0]["args"]["pid"], 777);  // no game window: this program's own id
    EXPECT_TRUE(commands[1]["args"]["activity"].is_null());
}

TEST_F(PresenceWorkerTest, PipeThatClosesTheHandshakeIsPassedOver) {
    Inbox refused, accepted;
    // Takes the handshake and answers with opcode 2, a close frame, as Discord does for a client
    // id it does not accept.
    const auto closing = [&refused](int fd) {
        if (auto message = testing::server_read_pipe_frame(fd)) refused.add(*message);
        testing::server_write(fd, testing::server_pipe_frame(2, R"({"code":4000,"message":"Invalid Client ID"})"));
    };
    const std::string first = (temp_.path() / "a-discord-ipc-0").string();
    const std::string second = (temp_.path() / "b-discord-ipc-0").string();
    const std::string third = (temp_.path() / "discord-ipc-1").string();
    auto e1 = FakeEndpoint::unix_socket(first, closing);
    auto e2 = FakeEndpoint::unix_socket(second, closing);
    auto e3 = FakeEndpoint::unix_socket(third, pipe_discord(accepted, R"({"evt":null})"));
    request(activity("Trading", "Market"));

    std::optional<PresenceStatus> linked;
    run({first, second, third}, {}, [&](int, std::chrono::milliseconds) {
        linked = *discord_presence_status();
        stop();
    });
    e1.reset();
    e2.reset();
    e3.reset();
    // Each closing pipe got one handshake and was not tried again. The worker went on through the
    // list to the third, and the two refusals left no error in the status once that link stood.
    EXPECT_EQ(refused.messages().size(), 2u);
    ASSERT_TRUE(linked);
    EXPECT_EQ(*linked, (PresenceStatus{true, "pipe", std::nullopt, true}));
    EXPECT_EQ(accepted.commands().size(), 2u);
}

TEST_F(PresenceWorkerTest, UnreachableDiscordIsReportedAndTriedAgainLater) {
    request(activity("Idle", "Town"));
    run({(temp_.path() / "discord-ipc-0").string()}, {FakeEndpoint::closed_port()},
        [&](int, std::chrono::milliseconds) { stop(); });
    // No socket file and no listener: one round fails on both transports, then the worker waits
    // four seconds. stop() within that first pause ends the run, so the list has a single entry.
    EXPECT_EQ(pauses_, (std::vector<std::chrono::milliseconds>{4000ms}));
    EXPECT_EQ(*discord_presence_status(),
              (PresenceStatus{false, std::nullopt, "Discord desktop is not reachable (is it running?)", false}));
}

// A WebSocket Discord: READY after the handshake, then `reply` to each command.
FakeEndpoint::Handler ws_discord(Inbox& inbox, std::string reply, std::optional<PresenceStatus>* seen) {
    return [&inbox, reply = std::move(reply), seen](int fd) {
        testing::server_read_http_request(fd);
        testing::server_write(fd, "HTTP/1.1 101 Switching Protocols\r\n\r\n");
        while (auto message = testing::server_read_ws_frame(fd)) {
            inbox.add(*message);
            // WebSocket handshakes and commands are both text frames, so the start of the payload
            // tells them apart.
            if (message->payload.starts_with("{\"v\":1")) {
                testing::server_write(fd, testing::server_ws_frame(1, R"({"cmd":"DISPATCH","evt":"READY"})"));
            } else {
                // Taken while the worker waits for its reply, the one moment when this test can
                // see the link up: the rejection closes it again before the first pause. It also
                // needs the worker not to hold the record's lock while it waits.
                if (seen) *seen = *discord_presence_status();
                testing::server_write(fd, testing::server_ws_frame(1, reply));
            }
        }
    };
}

TEST_F(PresenceWorkerTest, WebSocketOnALaterPortAndARejectedActivity) {
    Inbox inbox;
    std::optional<PresenceStatus> seen;
    const std::string rejection =
        R"({"cmd":"SET_ACTIVITY","evt":"ERROR","data":{"code":4006,"message":"Not authenticated or invalid scope"}})";
    auto endpoint = FakeEndpoint::tcp(ws_discord(inbox, rejection, &seen));
    request(activity("Dungeon", "Floor 3"));
    // Two ports without a listener come first, so the worker has to walk on to the third.
    run({}, {FakeEndpoint::closed_port(), FakeEndpoint::closed_port(), endpoint->port()},
        [&](int, std::chrono::milliseconds) { stop(); });
    endpoint.reset();

    ASSERT_TRUE(seen);
    EXPECT_TRUE(seen->connected);
    EXPECT_EQ(seen->transport, "ws");
    const auto status = *discord_presence_status();
    EXPECT_FALSE(status.activityOk);
    EXPECT_FALSE(status.connected);
    // The reply is cut to 120 characters. This one has 104, so it appears whole.
    EXPECT_EQ(status.lastError, "Discord rejected SET_ACTIVITY: " + truncate_chars(rejection, 120));
    EXPECT_EQ(inbox.commands().size(), 1u);  // the link was closed: nothing is sent on the way out
}

TEST_F(PresenceWorkerTest, ErrorReplyWithoutARejectionMarkerKeepsTheLink) {
    Inbox inbox;
    // An error event that is not a rejection: its text is stored as it came, without the prefix,
    // and the activity counts as failed, but the link stays and can carry the final clear.
    const std::string reply = R"({"evt":"error","data":{"message":"rate limited"}})";
    auto endpoint = FakeEndpoint::tcp(ws_discord(inbox, reply, nullptr));
    request(activity("Dungeon", "Floor 3"));
    std::optional<PresenceStatus> after;
    run({}, {endpoint->port()}, [&](int, std::chrono::milliseconds) {
        after = *discord_presence_status();
        stop();
    });
    endpoint.reset();
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, (PresenceStatus{true, "ws", reply, false}));
    EXPECT_EQ(inbox.commands().size(), 2u);  // and the clear on the way out
}

TEST_F(PresenceWorkerTest, ThreadRecordsACrashAndEnds) {
    PresenceWorkerConfig failing;
    failing.sleep = [](std::chrono::milliseconds) { throw std::runtime_error("worker failed"); };
    // The thread function takes no arguments and finds its configuration here, so it must be set
    // before the call and put back afterwards for other tests.
    set_presence_worker_config(failing);
    presence_started().store(true);
    presence_running().store(true);
    // Starts as true, so the false in the final status shows that the link state was reset.
    shared_.lock()->connected = true;
    // Called directly on the test's thread: an exception that got out would fail the test here. It
    // has to be caught inside and turned into a status.
    presence_worker_thread();  // nothing to reach; the pause after the attempt fails
    set_presence_worker_config(default_presence_worker_config());

    // With the flag down again, no worker is marked as started. The crash text also replaces any
    // error left by the failed attempt.
    EXPECT_FALSE(presence_started().load());
    EXPECT_EQ(*discord_presence_status(),
              (PresenceStatus{false, std::nullopt, "Discord RPC worker crashed; retrying\u2026", false}));
}

}  // namespace test_presence_worker
}  // namespace lrpm::desktop
