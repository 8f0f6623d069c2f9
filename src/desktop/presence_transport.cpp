/*
 * Opens and speaks two kinds of local link: a Unix-domain socket with length-prefixed frames, and
 * a loopback TCP connection carrying masked WebSocket frames. Each open function returns a
 * transport that owns its descriptor, or null, in which case the descriptor is already closed.
 * Sending builds a whole frame and writes it out; reading collects header and payload under a time
 * limit and returns cleaned UTF-8 text. The WebSocket reply must be consumed exactly up to its
 * blank line before the first frame is read. WebSocket polling also drains incoming messages and
 * records closes and errors in the shared presence state.
 */
#include "desktop/presence_transport.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <thread>

#include "core/base64.hpp"
#include "core/log.hpp"
#include "core/siphash.hpp"
#include "core/text.hpp"
#include "desktop/presence.hpp"
#include "platform/desktop.hpp"

namespace lrpm::desktop {
namespace {

using namespace std::chrono_literals;
using SteadyTime = std::chrono::steady_clock::time_point;

SteadyTime steady_now() { return std::chrono::steady_clock::now(); }

// A blocking receive that reaches its SO_RCVTIMEO limit fails with EAGAIN or EWOULDBLOCK, just
// like a non-blocking one without data, so both mean "nothing yet".
bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == ETIMEDOUT; }

// Writes everything; an interrupted write is repeated, a failed or empty one ends it.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // Without MSG_NOSIGNAL, writing to a closed link would raise SIGPIPE, which by default
        // ends the process. A short write is normal, and the loop sends the rest.
        const ssize_t written = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

// Reads exactly n bytes under the socket's own read time-out.
bool recv_exact(int fd, uint8_t* out, size_t n) {
    // The time-out applies to each receive, not to the whole. On false, the bytes already taken
    // are gone from the stream, so the caller cannot simply try again.
    size_t filled = 0;
    while (filled < n) {
        const ssize_t got = ::recv(fd, out + filled, n - filled, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        filled += static_cast<size_t>(got);
    }
    return true;
}

bool set_timeout(int fd, int option, std::chrono::nanoseconds timeout) {
    // A zero time-out would mean "wait for ever".
    const auto micros = std::max<int64_t>(std::chrono::duration_cast<std::chrono::microseconds>(timeout).count(), 1000);
    timeval value{};
    // 1.5 s is 1,500,000 microseconds and becomes tv_sec 1 and tv_usec 500,000; a request for 0.2
    // ms has been raised to 1000 microseconds above.
    value.tv_sec = static_cast<time_t>(micros / 1'000'000);
    value.tv_usec = static_cast<suseconds_t>(micros % 1'000'000);
    return ::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value) == 0;
}

// Lowest byte first: the value 0x1234 with two bytes is appended as 34 12.
void put_le(std::vector<uint8_t>& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Appends 12 bytes, 8 of whole seconds and 4 of the remaining nanoseconds, which stay below
// 1,000,000,000 and so fit in 32 bits.
void put_clock_reading(std::vector<uint8_t>& out, SteadyTime now) {
    const auto since = now.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds);
    put_le(out, static_cast<uint64_t>(seconds.count()), 8);
    put_le(out, static_cast<uint64_t>(nanos.count()), 4);
}

// Hashes 14 bytes, the port and the clock reading, and keeps the low 32 bits of the result.
uint32_t masking_key(uint16_t port) {
    std::vector<uint8_t> input;
    put_le(input, port, 2);
    put_clock_reading(input, steady_now());
    return static_cast<uint32_t>(core::siphash13(input));
}

// A TCP connection to 127.0.0.1:port within the time-out.
SocketFd connect_local_tcp(uint16_t port, std::chrono::milliseconds timeout) {
    SocketFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return {};
    // In non-blocking mode connect returns at once with EINPROGRESS, so the wait can be bounded by
    // poll instead of the system's own limit.
    const int flags = ::fcntl(fd.get(), F_GETFL, 0);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) return {};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS) return {};
        pollfd waiting{fd.get(), POLLOUT, 0};
        int ready;
        do {
            ready = ::poll(&waiting, 1, static_cast<int>(timeout.count()));
        } while (ready < 0 && errno == EINTR);
        if (ready <= 0) return {};
        // Being writable just means that the attempt has ended; SO_ERROR tells whether it
        // succeeded or was, for example, refused.
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return {};
    }
    // The original flags come back because the later frame reads rely on blocking receives with a
    // socket time-out.
    if (::fcntl(fd.get(), F_SETFL, flags) < 0) return {};
    return fd;
}

// The upgrade reply, byte by byte so that no frame bytes are taken.
std::string read_upgrade_reply(int fd) {
    std::string reply;
    const SteadyTime deadline = steady_now() + 1500ms;
    // A peer that sends no blank line is stopped by the size limit or the deadline. Whatever was
    // gathered is returned, so the reply can be partial or empty.
    while (reply.size() < 4097) {
        const auto now = steady_now();
        if (now >= deadline) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        pollfd waiting{fd, POLLIN, 0};
        // With under a millisecond left the rounded value is 0, which would make poll return at
        // once and the loop spin; hence the minimum of 1.
        const int ready = ::poll(&waiting, 1, static_cast<int>(std::max<int64_t>(left, 1)));
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        char byte = 0;
        // MSG_DONTWAIT keeps this from blocking past the deadline should poll report data that is
        // no longer there.
        const ssize_t got = ::recv(fd, &byte, 1, MSG_DONTWAIT);
        if (got < 0) {
            if (errno == EINTR) continue;
            if (would_block(errno)) {
                std::this_thread::sleep_for(10ms);
                continue;
            }
            break;
        }
        if (got == 0) break;
        reply.push_back(byte);
        // The blank line ends the HTTP headers; the next byte in the socket may already belong to
        // a frame.
        if (reply.ends_with("\r\n\r\n")) break;
    }
    return reply;
}

// A close payload may begin with a two-byte binary status code, so it is not necessarily valid
// UTF-8 as received.
std::string close_text(const std::string& payload) { return "closed: " + core::to_valid_utf8(payload); }

}  // namespace

// The descriptor held so far is closed before the new one is taken, and release leaves the source
// at -1, so no descriptor is closed twice. A self-move must change nothing, or the socket would be
// lost.
SocketFd& SocketFd::operator=(SocketFd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

SocketFd::~SocketFd() {
    if (fd_ >= 0) ::close(fd_);
}

// Hands the descriptor to the caller, who must close it from then on.
int SocketFd::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

bool set_read_timeout(int fd, std::chrono::nanoseconds timeout) { return set_timeout(fd, SO_RCVTIMEO, timeout); }

std::vector<std::string> discord_ipc_paths(unsigned index) {
    std::vector<std::string> folders;
    // Unset and empty variables are skipped; /tmp is added last, so at least one folder is
    // searched.
    for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR", "TMP", "TEMP"}) {
        if (auto value = platform::desktop().env(name); value && !value->empty()) folders.push_back(*value);
    }
    folders.emplace_back("/tmp");
    std::vector<std::string> paths;
    const std::string file = "discord-ipc-" + std::to_string(index);
    for (const std::string& folder : folders) {
        // The plain client, then the Flatpak and Snap packagings.
        for (const char* sub : {"", "app/com.discordapp.Discord/", "snap.discord/"}) {
            // With the folder /run/user/1000 and index 0 the first path is
            // /run/user/1000/discord-ipc-0. The added slash makes "/tmp" and "/tmp/" give the same
            // path, so the check below drops the repeat.
            std::string path = folder;
            if (!path.ends_with('/')) path.push_back('/');
            path += sub;
            path += file;
            bool seen = false;
            for (const std::string& known : paths) seen = seen || known == path;
            if (!seen) paths.push_back(std::move(path));
        }
    }
    return paths;
}

std::unique_ptr<PipeTransport> open_pipe_link(const std::string& name) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A name that fills sun_path completely is refused too, because the zero-initialised array
    // must keep a terminating zero after the copy.
    if (name.empty() || name.size() >= sizeof address.sun_path) return nullptr;
    std::memcpy(address.sun_path, name.data(), name.size());
    SocketFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return nullptr;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return nullptr;
    // A client that stops reading must not hold a write for ever.
    (void)set_timeout(fd.get(), SO_SNDTIMEO, 2s);
    return std::make_unique<PipeTransport>(std::move(fd));
}

// Opcode and length are both little-endian: opcode 1 with a 5-byte payload starts 01 00 00 00 05
// 00 00 00. The payload size must fit in 32 bits, which PipeTransport::send checks first.
std::string pipe_frame_bytes(uint32_t opcode, std::string_view payload) {
    std::string out;
    const auto length = static_cast<uint32_t>(payload.size());
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(opcode >> (8 * i)));
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(length >> (8 * i)));
    out.append(payload);
    return out;
}

bool PipeTransport::send(uint32_t opcode, std::string_view payload) {
    if (payload.size() > UINT32_MAX) return false;
    const std::string frame = pipe_frame_bytes(opcode, payload);
    const std::string_view bytes(frame);
    // Header and payload go out as two writes, the second only if the first succeeded. After a
    // failure the other end may hold part of a frame, so the link cannot be resumed.
    return write_all(fd_.get(), bytes.substr(0, 8)) && write_all(fd_.get(), bytes.substr(8));
}

// The opcode is dropped here: the text of any frame is returned, while time-out, closed link and
// bad frame all give none.
std::optional<std::string> PipeTransport::read(std::chrono::nanoseconds timeout) {
    auto frame = pipe_read_frame(fd_.get(), timeout);
    if (!frame) return std::nullopt;
    return std::move(frame->text);
}

bool read_exact_until(int fd, std::span<uint8_t> buffer, SteadyTime deadline) {
    if (buffer.empty()) return true;
    size_t filled = 0;
    while (true) {
        const auto now = steady_now();
        if (now >= deadline) return false;
        // Bounded by the deadline: wait for data first, then take what is there.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        pollfd waiting{fd, POLLIN, 0};
        // Waits in slices of 1 to 15 ms and then looks at the deadline again; the lower bound
        // avoids a zero wait that would spin.
        const int ready = ::poll(&waiting, 1, static_cast<int>(std::clamp<int64_t>(left, 1, 15)));
        if (ready < 0 && errno != EINTR) return false;
        if (ready <= 0) continue;
        const ssize_t got = ::recv(fd, buffer.data() + filled, buffer.size() - filled, MSG_DONTWAIT);
        if (got < 0) {
            if (errno == EINTR || would_block(errno)) continue;
            return false;
        }
        if (got == 0) return false;  // the other end closed
        filled += static_cast<size_t>(got);
        if (filled == buffer.size()) return true;
    }
}

std::optional<PipeFrame> pipe_read_frame(int fd, std::chrono::nanoseconds timeout) {
    // One deadline covers header and payload together, so a slow header leaves less time for the
    // rest.
    const SteadyTime deadline = steady_now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
    std::array<uint8_t, 8> header{};
    if (!read_exact_until(fd, header, deadline)) return std::nullopt;
    // The header bytes 05 01 00 00 give 0x105, that is 261.
    const auto le32 = [&](size_t at) {
        return static_cast<uint32_t>(header[at]) | static_cast<uint32_t>(header[at + 1]) << 8 |
               static_cast<uint32_t>(header[at + 2]) << 16 | static_cast<uint32_t>(header[at + 3]) << 24;
    };
    PipeFrame frame;
    frame.opcode = le32(0);
    const uint32_t length = le32(4);
    // Tested before the buffer is allocated, as the field could otherwise ask for nearly 4 GiB.
    // The header is consumed by then and the payload is not, so the stream is out of step after
    // this return.
    if (length > kPipeFrameMaxLength) return std::nullopt;
    if (length == 0) return frame;
    std::vector<uint8_t> payload(length);
    if (!read_exact_until(fd, payload, deadline)) return std::nullopt;
    frame.text = core::to_valid_utf8(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
    return frame;
}

// The high bit of the first byte marks a complete message, that of the second a masked payload. A
// 5-byte text starts 81 85; a 300-byte one starts 81 FE 01 2C, where FE is the mask bit plus 126
// and announces a 16-bit length, high byte first.
std::optional<std::string> ws_frame_bytes(uint8_t opcode, std::string_view payload, uint32_t mask_key) {
    if (payload.size() > 65'535) return std::nullopt;
    std::string frame;
    frame.push_back(static_cast<char>(0x80 | (opcode & 0x0F)));
    if (payload.size() < 126) {
        frame.push_back(static_cast<char>(0x80 | payload.size()));
    } else {
        frame.push_back(static_cast<char>(0xFE));
        frame.push_back(static_cast<char>(payload.size() >> 8));
        frame.push_back(static_cast<char>(payload.size() & 0xFF));
    }
    // The key is sent high byte first, and the XOR below must use the same byte order for the
    // receiver to recover the payload.
    const std::array<uint8_t, 4> key{static_cast<uint8_t>(mask_key >> 24), static_cast<uint8_t>(mask_key >> 16),
                                     static_cast<uint8_t>(mask_key >> 8), static_cast<uint8_t>(mask_key)};
    for (uint8_t b : key) frame.push_back(static_cast<char>(b));
    for (size_t i = 0; i < payload.size(); ++i)
        frame.push_back(static_cast<char>(static_cast<uint8_t>(payload[i]) ^ key[i % 4]));
    return frame;
}

bool ws_write_frame(int fd, uint8_t opcode, std::string_view payload, uint32_t mask_key) {
    const auto frame = ws_frame_bytes(opcode, payload, mask_key);
    return frame && write_all(fd, *frame);
}

// A time-out before the first byte means NoFrame, and the caller may try again. Once a byte has
// been taken, anything missing is a FrameError, because the start of the frame cannot be put back.
WsRead ws_read_frame(int fd) {
    WsRead result;
    uint8_t header[2];
    ssize_t got;
    do {
        got = ::recv(fd, header, 2, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0 && would_block(errno)) return result;  // NoFrame
    result.kind = WsRead::Kind::FrameError;
    if (got <= 0) return result;
    if (got == 1 && !recv_exact(fd, header + 1, 1)) return result;

    const uint8_t code = header[1] & 0x7F;
    // Code 127 announces a 64-bit length and is refused, so a payload stays at or below 65,535
    // bytes and the allocation is bounded.
    if (code == 127) return result;
    size_t length = code;
    if (code == 126) {
        uint8_t extended[2];
        if (!recv_exact(fd, extended, 2)) return result;
        length = static_cast<size_t>(extended[0]) << 8 | extended[1];
    }
    std::array<uint8_t, 4> key{};
    // Both masked and plain frames are accepted; applying the XOR with the same key a second time
    // restores the payload.
    const bool masked = (header[1] & 0x80) != 0;
    if (masked && !recv_exact(fd, key.data(), 4)) return result;
    std::string payload(length, '\0');
    if (length > 0 && !recv_exact(fd, reinterpret_cast<uint8_t*>(payload.data()), length)) return result;
    if (masked) {
        for (size_t i = 0; i < length; ++i)
            payload[i] = static_cast<char>(static_cast<uint8_t>(payload[i]) ^ key[i % 4]);
    }
    result.kind = WsRead::Kind::Frame;
    result.frame = WsFrame{static_cast<uint8_t>(header[0] & 0x0F), std::move(payload)};
    return result;
}

// The hash covers the 12 clock bytes, the id and a closing 0xFF. Its 8 bytes and the 8 letters
// make the 16 bytes that the WebSocket handshake requires, which base64 turns into 24 characters.
std::string websocket_key(std::string_view application_id, SteadyTime now) {
    std::vector<uint8_t> input;
    put_clock_reading(input, now);
    input.insert(input.end(), application_id.begin(), application_id.end());
    input.push_back(0xFF);
    std::vector<uint8_t> key;
    put_le(key, core::siphash13(input), 8);
    for (char c : std::string_view("Lumenrea")) key.push_back(static_cast<uint8_t>(c));
    return core::base64_encode(key);
}

// The id goes into the query as it is, so it must need no URL escaping; a string of digits meets
// that. The empty line at the end completes the request.
std::string websocket_upgrade_request(uint16_t port, std::string_view application_id, std::string_view key) {
    return "GET /?v=1&client_id=" + std::string(application_id) + "&encoding=json HTTP/1.1\r\n" +
           "Host: 127.0.0.1:" + std::to_string(port) + "\r\n" + "Upgrade: websocket\r\n" + "Connection: Upgrade\r\n" +
           "Sec-WebSocket-Key: " + std::string(key) + "\r\n" + "Sec-WebSocket-Version: 13\r\n\r\n";
}

std::unique_ptr<WebSocketTransport> open_websocket_link(uint16_t port, std::string_view application_id) {
    SocketFd fd = connect_local_tcp(port, 400ms);
    if (!fd) return nullptr;
    // Both limits are required: without them a silent client could hold a read or write
    // indefinitely, so the link is given up if either cannot be set.
    if (!set_timeout(fd.get(), SO_RCVTIMEO, 2s) || !set_timeout(fd.get(), SO_SNDTIMEO, 2s)) return nullptr;
    const std::string key = websocket_key(application_id, steady_now());
    if (!write_all(fd.get(), websocket_upgrade_request(port, application_id, key))) return nullptr;
    const std::string reply = read_upgrade_reply(fd.get());
    if (reply.empty() || reply.find("101") == std::string::npos) return nullptr;
    return std::make_unique<WebSocketTransport>(std::move(fd), masking_key(port));
}

// Returns false without writing anything when the payload is above 65,535 bytes.
bool WebSocketTransport::send(uint32_t, std::string_view payload) {
    return ws_write_frame(fd_.get(), static_cast<uint8_t>(WsOpcode::Text), payload, mask_key_);
}

std::optional<std::string> WebSocketTransport::read(std::chrono::nanoseconds timeout) {
    (void)set_read_timeout(fd_.get(), timeout);
    // The socket time-out bounds a single receive; this deadline ends the loop even when pings
    // keep arriving. With a time-out of zero nothing is read and the result is none.
    const SteadyTime deadline = steady_now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
    while (steady_now() < deadline) {
        WsRead next = ws_read_frame(fd_.get());
        if (next.kind == WsRead::Kind::NoFrame) {
            std::this_thread::sleep_for(20ms);
            continue;
        }
        if (next.kind == WsRead::Kind::FrameError) return std::nullopt;
        // WsOpcode has a fixed underlying type, so casting an unlisted opcode is well defined and
        // lands in the default case. Such frames, pongs and continuations are skipped and the wait
        // goes on.
        switch (static_cast<WsOpcode>(next.frame.opcode)) {
            case WsOpcode::Ping:
                (void)ws_write_frame(fd_.get(), static_cast<uint8_t>(WsOpcode::Pong), next.frame.payload, mask_key_);
                break;
            case WsOpcode::Text:
            case WsOpcode::Binary: return core::to_valid_utf8(next.frame.payload);
            // A close comes back as ordinary text starting with "closed: ", not as none, so the
            // caller has to tell it from a reply.
            case WsOpcode::Close: return close_text(next.frame.payload);
            default: break;
        }
    }
    return std::nullopt;
}

// Drains the frames that are waiting, with a 1 ms read time-out so that an idle link costs little.
// Messages taken here are gone for a later read. NoFrame and FrameError both end the drain with
// true; a Close frame gives false.
bool WebSocketTransport::poll() {
    (void)set_read_timeout(fd_.get(), 1ms);
    while (true) {
        WsRead next = ws_read_frame(fd_.get());
        if (next.kind != WsRead::Kind::Frame) return true;
        if (next.frame.opcode == static_cast<uint8_t>(WsOpcode::Close)) {
            set_presence_error("Discord WebSocket " + close_text(next.frame.payload));
            return false;
        }
        if (next.frame.opcode == static_cast<uint8_t>(WsOpcode::Ping))
            (void)ws_write_frame(fd_.get(), static_cast<uint8_t>(WsOpcode::Pong), next.frame.payload, mask_key_);
        const std::string text = core::to_valid_utf8(next.frame.payload);
        // Upper-casing lets "error" and "Error" match as well, anywhere in the text. The log gets
        // the whole message, while the recorded error is cut to 180 characters; draining then
        // continues.
        if (core::to_ascii_upper(text).find("ERROR") != std::string::npos) {
            core::log_error("Discord WebSocket error: " + text);
            record_activity_result(false, truncate_chars(text, 180));
        }
    }
}

}  // namespace lrpm::desktop
