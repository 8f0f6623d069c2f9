#pragma once
// The two links to the Discord desktop client: its IPC socket
// ($XDG_RUNTIME_DIR/discord-ipc-N and the usual other folders) with Discord's
// 8-byte frame header, or a WebSocket on a local TCP port. Every failure is a
// result value; only the WebSocket's poll writes presence state itself.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lrpm::desktop {

// An owned socket descriptor.
class SocketFd {
public:
    SocketFd() = default;
    explicit SocketFd(int fd) : fd_(fd) {}
    SocketFd(SocketFd&& other) noexcept : fd_(other.release()) {}
    SocketFd& operator=(SocketFd&& other) noexcept;
    SocketFd(const SocketFd&) = delete;
    SocketFd& operator=(const SocketFd&) = delete;
    ~SocketFd();
    int get() const { return fd_; }
    int release();
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

class PresenceTransport {
public:
    virtual ~PresenceTransport() = default;
    // True while the link is considered alive.
    virtual bool poll() = 0;
    // True when the whole message was written.
    virtual bool send(uint32_t opcode, std::string_view payload) = 0;
    // The text of the next message, or none within the time-out.
    virtual std::optional<std::string> read(std::chrono::nanoseconds timeout) = 0;
};

inline constexpr uint32_t kPipeFrameMaxLength = 65'536;

struct PipeFrame {
    uint32_t opcode = 0;
    std::string text;
};

class PipeTransport final : public PresenceTransport {
public:
    explicit PipeTransport(SocketFd fd) : fd_(std::move(fd)) {}
    bool poll() override { return true; }  // a broken link shows when a write fails
    bool send(uint32_t opcode, std::string_view payload) override;
    std::optional<std::string> read(std::chrono::nanoseconds timeout) override;
    int fd() const { return fd_.get(); }

private:
    SocketFd fd_;
};

enum class WsOpcode : uint8_t { Continuation = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

struct WsFrame {
    uint8_t opcode = 0;
    std::string payload;
};

struct WsRead {
    enum class Kind { Frame, NoFrame, FrameError };
    Kind kind = Kind::NoFrame;
    WsFrame frame;
};

class WebSocketTransport final : public PresenceTransport {
public:
    WebSocketTransport(SocketFd fd, uint32_t mask_key) : fd_(std::move(fd)), mask_key_(mask_key) {}
    bool poll() override;
    // Always a text frame, whatever opcode is passed.
    bool send(uint32_t opcode, std::string_view payload) override;
    std::optional<std::string> read(std::chrono::nanoseconds timeout) override;
    int fd() const { return fd_.get(); }
    uint32_t mask_key() const { return mask_key_; }

private:
    SocketFd fd_;
    uint32_t mask_key_;
};

// The IPC socket paths of Discord's pipe number `index` (0 to 9), in the
// order they are tried.
std::vector<std::string> discord_ipc_paths(unsigned index);

std::unique_ptr<PipeTransport> open_pipe_link(const std::string& name);
std::unique_ptr<WebSocketTransport> open_websocket_link(uint16_t port, std::string_view application_id);

// Fills the buffer before the deadline; false on a failure, on the other end
// closing, or when the deadline passes.
bool read_exact_until(int fd, std::span<uint8_t> buffer, std::chrono::steady_clock::time_point deadline);
std::optional<PipeFrame> pipe_read_frame(int fd, std::chrono::nanoseconds timeout);
std::string pipe_frame_bytes(uint32_t opcode, std::string_view payload);

WsRead ws_read_frame(int fd);
bool ws_write_frame(int fd, uint8_t opcode, std::string_view payload, uint32_t mask_key);
// The frame as this system writes it; none for payloads above 65,535 bytes.
std::optional<std::string> ws_frame_bytes(uint8_t opcode, std::string_view payload, uint32_t mask_key);

// The Sec-WebSocket-Key: 8 digest bytes and 8 fixed bytes, base64.
std::string websocket_key(std::string_view application_id, std::chrono::steady_clock::time_point now);
std::string websocket_upgrade_request(uint16_t port, std::string_view application_id, std::string_view key);

// Socket read time-out (at least 1 ms); false when it cannot be set.
bool set_read_timeout(int fd, std::chrono::nanoseconds timeout);

}  // namespace lrpm::desktop
