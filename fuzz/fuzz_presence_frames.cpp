// Feeds untrusted bytes, as the Discord client's end of the link, to the
// readers of the presence links: the IPC socket's framed messages and the
// WebSocket's frames, through the transports' own read and poll. The bytes
// arrive on one end of a local socket pair whose other end is then closed, so
// every read ends at the input's end.
//
// Input: [reader selector][bytes the other end sends].
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/text.hpp"
#include "desktop/presence.hpp"
#include "desktop/presence_transport.hpp"
#include "desktop/testing/presence.hpp"

#include "support.hpp"

namespace {

using namespace lrpm;
using fuzz::require;
using namespace std::chrono_literals;

// Far below the socket's buffer, so the whole input is written before reading.
constexpr size_t kMaxInput = 48 * 1024;

struct Link {
    desktop::SocketFd ours;
    desktop::SocketFd theirs;
};

Link link_with(const uint8_t* data, size_t size) {
    int fds[2];
    require(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0);
    Link link{desktop::SocketFd(fds[0]), desktop::SocketFd(fds[1])};
    size_t written = 0;
    while (written < size) {
        const ssize_t n = ::send(link.theirs.get(), data + written, size - written, MSG_NOSIGNAL);
        require(n > 0);
        written += static_cast<size_t>(n);
    }
    // Closed: the reads stop at the end instead of waiting, and replies
    // (pongs) fail at once instead of filling a buffer nobody drains.
    link.theirs = desktop::SocketFd();
    return link;
}

void pipe_frames(const uint8_t* data, size_t size) {
    Link link = link_with(data, size);
    size_t frames = 0;
    while (auto frame = desktop::pipe_read_frame(link.ours.get(), 200ms)) {
        require(frame->text.size() <= 3 * desktop::kPipeFrameMaxLength);
        require(core::is_valid_utf8(frame->text));
        require(++frames <= size / 8 + 1);
    }
}

void ws_frames(const uint8_t* data, size_t size) {
    Link link = link_with(data, size);
    (void)desktop::set_read_timeout(link.ours.get(), 1ms);
    size_t frames = 0;
    while (true) {
        auto next = desktop::ws_read_frame(link.ours.get());
        if (next.kind != desktop::WsRead::Kind::Frame) break;
        require(next.frame.opcode <= 0x0F);
        require(next.frame.payload.size() <= size);
        require(++frames <= size / 2 + 1);
    }
}

void ws_transport(const uint8_t* data, size_t size, bool poll_first) {
    Link link = link_with(data, size);
    desktop::DiscordSharedLock shared;
    desktop::ScopedDiscordShared scoped(shared);
    desktop::WebSocketTransport transport(std::move(link.ours), 0x11223344);
    if (poll_first) (void)transport.poll();
    size_t reads = 0;
    while (auto text = transport.read(100ms)) {
        require(core::is_valid_utf8(*text));
        require(++reads <= size / 2 + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > kMaxInput) return 0;
    switch (data[0] % 4) {
        case 0: pipe_frames(data + 1, size - 1); break;
        case 1: ws_frames(data + 1, size - 1); break;
        case 2: ws_transport(data + 1, size - 1, false); break;
        case 3: ws_transport(data + 1, size - 1, true); break;
    }
    return 0;
}
