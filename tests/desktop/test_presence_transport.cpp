/*
 * Tests the two ways to reach Discord, a Unix socket with pipe frames and a local WebSocket,
 * against real sockets within the test. The frame readers are fed raw bytes through a connected
 * socket pair, which allows broken and oversized frames. The link tests run a scripted
 * FakeEndpoint handler as the server and drive open, send, read and poll from the client side. The
 * handlers often end by waiting for one more frame, so the test's closing "bye" lets them finish
 * while the connection is still open.
 */
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "desktop/presence.hpp"
#include "desktop/presence_transport.hpp"
#include "desktop/testing/presence.hpp"
#include "desktop_fixture.hpp"
#include "fake_discord.hpp"
#include "platform/headless/desktop.hpp"
#include "platform/testing/desktop.hpp"

namespace lrpm::desktop {
namespace test_presence_transport {

using namespace std::chrono_literals;
using testing::FakeEndpoint;
using testing::TempDir;

// Two connected stream sockets: the test writes raw bytes on one end.
struct SocketPair {
    // The 50 ms read timeout lets a read on a silent socket come back instead of blocking the
    // test, which the NoFrame case relies on.
    SocketPair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        ours = SocketFd(fds[0]);
        theirs = SocketFd(fds[1]);
        EXPECT_TRUE(set_read_timeout(ours.get(), 50ms));
    }
    void write(std::string_view bytes) { ASSERT_TRUE(testing::server_write(theirs.get(), bytes)); }
    SocketFd ours, theirs;
};

TEST(WsFrameTest, LengthFormsAndMasking) {
    const uint32_t key = 0x01020304;
    // 125 is the largest length that fits in the second byte. 0x81 is a final text frame, and 0x80
    // in the second byte marks the payload as masked. Two header bytes, four key bytes and the
    // payload make 131.
    const auto short_frame = ws_frame_bytes(1, std::string(125, 'a'), key);
    ASSERT_TRUE(short_frame);
    EXPECT_EQ(static_cast<uint8_t>((*short_frame)[0]), 0x81);
    EXPECT_EQ(static_cast<uint8_t>((*short_frame)[1]), 0x80 | 125);
    EXPECT_EQ(short_frame->size(), 2u + 4u + 125u);
    EXPECT_EQ(short_frame->substr(2, 4), std::string("\x01\x02\x03\x04", 4));
    // The payload starts at byte 6 and is XORed with the key bytes in turn, so byte 6 uses 0x01
    // and byte 9, the fourth one, uses 0x04.
    EXPECT_EQ((*short_frame)[6], static_cast<char>('a' ^ 0x01));
    EXPECT_EQ((*short_frame)[9], static_cast<char>('a' ^ 0x04));

    // From 126 on, the length byte holds 126 (0xFE with the mask bit) and two big-endian bytes
    // follow, here 0x007E. That form ends at 65,535, and one byte more yields no frame at all.
    const auto medium = ws_frame_bytes(1, std::string(126, 'a'), key);
    ASSERT_TRUE(medium);
    EXPECT_EQ(medium->substr(1, 3), std::string("\xFE\x00\x7E", 3));
    EXPECT_TRUE(ws_frame_bytes(1, std::string(65'535, 'a'), key));
    EXPECT_FALSE(ws_frame_bytes(1, std::string(65'536, 'a'), key));
}

TEST(WsFrameTest, ReadsWhatTheClientSends) {
    SocketPair pair;
    // Nothing has been sent yet: a timeout before the first byte means an idle link, not an error.
    EXPECT_EQ(ws_read_frame(pair.ours.get()).kind, WsRead::Kind::NoFrame);

    pair.write(testing::server_ws_frame(1, "hello"));  // unmasked
    auto plain = ws_read_frame(pair.ours.get());
    ASSERT_EQ(plain.kind, WsRead::Kind::Frame);
    EXPECT_EQ(plain.frame.opcode, 1);
    EXPECT_EQ(plain.frame.payload, "hello");

    pair.write(*ws_frame_bytes(9, std::string(300, 'p'), 0xA1B2C3D4));  // masked, 16-bit length
    auto masked = ws_read_frame(pair.ours.get());
    ASSERT_EQ(masked.kind, WsRead::Kind::Frame);
    EXPECT_EQ(masked.frame.opcode, 9);
    EXPECT_EQ(masked.frame.payload, std::string(300, 'p'));

    // A length byte of 127 announces the 64-bit form. The reader refuses it even though the eight
    // bytes that follow say zero.
    pair.write(std::string("\x81\x7F", 2) + std::string(8, '\0'));
    EXPECT_EQ(ws_read_frame(pair.ours.get()).kind, WsRead::Kind::FrameError);
}

TEST(WsFrameTest, TruncatedFrameAndClosedPeerAreErrors) {
    SocketPair pair;
    // The header promises five bytes and two arrive. A timeout inside a frame is an error, because
    // the stream can no longer be read from a frame boundary.
    pair.write(std::string("\x81\x05he", 4));
    EXPECT_EQ(ws_read_frame(pair.ours.get()).kind, WsRead::Kind::FrameError);
    // Assigning an empty SocketFd closes the far end. End of stream must not look like an idle
    // link.
    pair.theirs = SocketFd();
    EXPECT_EQ(ws_read_frame(pair.ours.get()).kind, WsRead::Kind::FrameError);
}

TEST(WsKeyTest, SixteenBytesEndingInTheGameWord) {
    // Sixteen bytes take 22 base64 characters plus two padding signs. The last eight bytes are
    // fixed text, so the test checks no exact value for the first eight.
    const std::string key = websocket_key("123456789012345678", std::chrono::steady_clock::now());
    ASSERT_EQ(key.size(), 24u);
    EXPECT_EQ(key.substr(22), "==");
    const auto bytes = core::base64_decode(key);
    ASSERT_TRUE(bytes);
    ASSERT_EQ(bytes->size(), 16u);
    EXPECT_EQ(std::string(bytes->begin() + 8, bytes->end()), "Lumenrea");
}

TEST(PipeFrameTest, HeaderLengthsAndLimits) {
    SocketPair pair;
    pair.write(testing::server_pipe_frame(3, ""));
    auto empty = pipe_read_frame(pair.ours.get(), 500ms);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->opcode, 3u);
    EXPECT_EQ(empty->text, "");

    // 0xFF can never occur in UTF-8, so it comes out as the three-byte replacement character and
    // the rest of the text survives.
    pair.write(testing::server_pipe_frame(1, "bad \xFF text"));
    auto replaced = pipe_read_frame(pair.ours.get(), 500ms);
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->text, "bad \xEF\xBF\xBD text");

    // The header is a four-byte opcode and a four-byte little-endian length. Setting bytes 4 and 6
    // gives 0x00010001, which is 65,537. The frame is refused from the header alone, as no body
    // follows.
    std::string oversized(8, '\0');
    oversized[4] = 0x01;
    oversized[6] = 0x01;  // 65,537 bytes announced
    pair.write(oversized);
    EXPECT_FALSE(pipe_read_frame(pair.ours.get(), 500ms));

    SocketPair quiet;
    EXPECT_FALSE(pipe_read_frame(quiet.ours.get(), 30ms));  // nothing by the deadline
}

TEST(PipeLinkTest, SendsTheFrameAndReadsTheReply) {
    TempDir temp;
    const std::string path = (temp.path() / "discord-ipc-0").string();
    std::optional<testing::PipeMessage> received;
    auto endpoint = FakeEndpoint::unix_socket(path, [&](int fd) {
        // Stored before the reply goes out, so once link->read() has returned the reply, the test
        // may look at it.
        received = testing::server_read_pipe_frame(fd);
        testing::server_write(fd, testing::server_pipe_frame(1, R"({"evt":"READY"})"));
    });
    ASSERT_TRUE(endpoint);
    auto link = open_pipe_link(path);
    ASSERT_TRUE(link);
    // A silent but open link counts as alive.
    EXPECT_TRUE(link->poll());
    ASSERT_TRUE(link->send(0, R"({"v":1})"));
    EXPECT_EQ(link->read(2s), R"({"evt":"READY"})");
    ASSERT_TRUE(received);
    EXPECT_EQ(received->opcode, 0u);
    EXPECT_EQ(received->payload, R"({"v":1})");

    EXPECT_FALSE(open_pipe_link((temp.path() / "discord-ipc-1").string()));
}

TEST(DiscordIpcPathsTest, RuntimeFolderFirstThenTheUsualOthers) {
    platform::headless::HeadlessDesktop desktop;
    platform::ScopedDesktop scoped(desktop);
    (void)desktop.set_env("XDG_RUNTIME_DIR", "/run/user/1000");
    (void)desktop.set_env("TMPDIR", "/tmp/");
    const auto paths = discord_ipc_paths(3);
    ASSERT_GE(paths.size(), 6u);
    EXPECT_EQ(paths[0], "/run/user/1000/discord-ipc-3");
    EXPECT_EQ(paths[1], "/run/user/1000/app/com.discordapp.Discord/discord-ipc-3");
    EXPECT_EQ(paths[2], "/run/user/1000/snap.discord/discord-ipc-3");
    EXPECT_EQ(paths[3], "/tmp/discord-ipc-3");
    EXPECT_EQ(paths.size(), 6u);  // /tmp is not tried twice
}

// poll() writes errors and link state into the shared record, so these tests get a record of their
// own.
class WebSocketLinkTest : public ::testing::Test {
protected:
    WebSocketLinkTest() : scoped_(shared_) {}
    DiscordSharedLock shared_;
    ScopedDiscordShared scoped_;
};

TEST_F(WebSocketLinkTest, UpgradeRequestIsExact) {
    std::string request;
    auto endpoint = FakeEndpoint::tcp([&](int fd) {
        request = testing::server_read_http_request(fd);
        testing::server_write(fd, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n");
        testing::server_read_ws_frame(fd);  // holds the connection until the client is done
    });
    const uint16_t port = endpoint->port();
    auto link = open_websocket_link(port, "123456789012345678");
    ASSERT_TRUE(link);
    // Everything up to the key is compared as it stands. The key differs from run to run, so the
    // later check skips its 24 characters and compares the rest.
    const std::string head =
        "GET /?v=1&client_id=123456789012345678&encoding=json HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ";
    ASSERT_TRUE(request.starts_with(head)) << request;
    EXPECT_EQ(request.substr(head.size() + 24), "\r\nSec-WebSocket-Version: 13\r\n\r\n");
    ASSERT_TRUE(link->send(0, "bye"));
}

TEST_F(WebSocketLinkTest, RefusedUpgrades) {
    // The empty reply stands for a server that hangs up without answering. Like the 403 and the
    // port without a listener, it yields no link.
    for (const char* reply : {"HTTP/1.1 403 Forbidden\r\n\r\n", ""}) {
        auto endpoint = FakeEndpoint::tcp([&](int fd) {
            testing::server_read_http_request(fd);
            testing::server_write(fd, reply);
        });
        EXPECT_FALSE(open_websocket_link(endpoint->port(), "123456789012345678")) << reply;
    }
    EXPECT_FALSE(open_websocket_link(FakeEndpoint::closed_port(), "123456789012345678"));
}

TEST_F(WebSocketLinkTest, ReadAnswersPingsAndReportsClose) {
    std::optional<testing::PipeMessage> pong;
    auto endpoint = FakeEndpoint::tcp([&](int fd) {
        testing::server_read_http_request(fd);
        testing::server_write(fd, "HTTP/1.1 101 OK\r\n\r\n");
        testing::server_write(fd, testing::server_ws_frame(9, "are you there"));
        // The handler waits for the pong before it sends anything else, so the pong is stored by
        // the time the client's first read() returns.
        pong = testing::server_read_ws_frame(fd);
        // Both frames go out in one write. The read must skip the stray pong and still find the
        // text frame behind it.
        testing::server_write(fd, testing::server_ws_frame(10, "stray pong") + testing::server_ws_frame(1, "reply"));
        // A close payload begins with a big-endian status code: 0x03E8 is 1000. Read as text, 0x03
        // stays and 0xE8 turns into the replacement character.
        testing::server_write(fd, testing::server_ws_frame(8, "\x03\xE8going away"));
        testing::server_read_ws_frame(fd);
    });
    auto link = open_websocket_link(endpoint->port(), "123456789012345678");
    ASSERT_TRUE(link);
    EXPECT_EQ(link->read(2s), "reply");
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->opcode, 10u);
    EXPECT_EQ(pong->payload, "are you there");
    EXPECT_EQ(link->read(2s), "closed: \x03\xEF\xBF\xBDgoing away");  // the status code bytes as text
    ASSERT_TRUE(link->send(0, "bye"));
}

TEST_F(WebSocketLinkTest, PollRecordsErrorsAndCloseFrames) {
    {
        auto shared = shared_.lock();
        shared->connected = true;
        shared->transport = "ws";
        shared->activityOk = true;
    }
    // Holds back the close frame until the test has checked the state after the error frame;
    // otherwise one poll round could see both.
    std::atomic<bool> step{false};
    auto endpoint = FakeEndpoint::tcp([&](int fd) {
        testing::server_read_http_request(fd);
        testing::server_write(fd, "HTTP/1.1 101 OK\r\n\r\n");
        testing::server_write(fd, testing::server_ws_frame(1, R"({"evt":"error","data":"bad"})"));
        while (!step) std::this_thread::sleep_for(1ms);
        testing::server_write(fd, testing::server_ws_frame(8, "\x0F\xA0shutting down"));
        testing::server_read_ws_frame(fd);
    });
    auto link = open_websocket_link(endpoint->port(), "123456789012345678");
    ASSERT_TRUE(link);
    // The error frame arrives while the link idles.
    for (int i = 0; i < 200 && shared_.lock()->activityOk; ++i) {
        EXPECT_TRUE(link->poll());
        std::this_thread::sleep_for(5ms);
    }
    {
        auto shared = shared_.lock();
        EXPECT_FALSE(shared->activityOk);
        EXPECT_EQ(shared->lastError, R"({"evt":"error","data":"bad"})");
        // An error event marks the activity as failed and keeps its raw text, but the link stays
        // up.
        EXPECT_TRUE(shared->connected);
    }
    step = true;
    bool alive = true;
    for (int i = 0; i < 200 && alive; ++i) {
        alive = link->poll();
        if (alive) std::this_thread::sleep_for(5ms);
    }
    EXPECT_FALSE(alive);
    auto shared = shared_.lock();
    // Here the close text gets a prefix, unlike the plain "closed: " that read() returns. poll()
    // also marks the link as down before it returns false.
    EXPECT_EQ(shared->lastError, "Discord WebSocket closed: \x0F\xEF\xBF\xBDshutting down");
    EXPECT_FALSE(shared->connected);
    EXPECT_EQ(shared->transport, std::nullopt);
    shared->connected = false;
    (void)link->send(0, "bye");
}

}  // namespace test_presence_transport
}  // namespace lrpm::desktop
