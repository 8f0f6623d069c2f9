/*
 * Runs a small socket server inside the test process and supplies the functions its handlers use
 * to read and build frames. The factory functions bind and listen before they return, so a client
 * can connect at once. Each endpoint has one thread that accepts a connection, runs the handler to
 * its end and closes the socket before it takes the next, so a handler that lingers delays later
 * clients. Handlers run on that thread, so state they share with the test needs synchronisation.
 */
#pragma once
// A stand-in for the Discord desktop client's local endpoints: a listening
// Unix socket (the IPC "pipe") or a TCP socket on 127.0.0.1, each serving
// connections on its own thread with a handler the test scripts. Never
// touches the network beyond the loopback interface.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace lrpm::desktop::testing {

// Blocking helpers for the server side (with a read time-out so no test hangs).
inline bool server_read_exact(int fd, void* out, size_t n) {
    auto* bytes = static_cast<uint8_t*>(out);
    size_t filled = 0;
    // A stream socket may deliver a message in pieces, so reading goes on until all n bytes are
    // there.
    while (filled < n) {
        const ssize_t got = ::recv(fd, bytes + filled, n - filled, 0);
        if (got < 0 && errno == EINTR) continue;
        // Zero means the peer closed; a negative result includes the time-out. Bytes already
        // received stay in `out`.
        if (got <= 0) return false;
        filled += static_cast<size_t>(got);
    }
    return true;
}

inline bool server_write(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // Without MSG_NOSIGNAL, writing to a connection the client has closed would raise SIGPIPE
        // and end the test process.
        const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(sent));
    }
    return true;
}

// Limits receiving only; a send can still block.
inline void server_timeout(int fd, int seconds) {
    timeval value{seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
}

// Used for WebSocket frames too, where the opcode is the low four bits of the first byte.
struct PipeMessage {
    uint32_t opcode = 0;
    std::string payload;
};

// A frame is a four-byte opcode, a four-byte length, both in the machine's byte order, and the
// payload. No value means that the connection closed or timed out before the frame was complete.
inline std::optional<PipeMessage> server_read_pipe_frame(int fd) {
    uint8_t header[8];
    if (!server_read_exact(fd, header, 8)) return std::nullopt;
    PipeMessage message;
    uint32_t length = 0;
    std::memcpy(&message.opcode, header, 4);
    std::memcpy(&length, header + 4, 4);
    message.payload.resize(length);
    if (length > 0 && !server_read_exact(fd, message.payload.data(), length)) return std::nullopt;
    return message;
}

inline std::string server_pipe_frame(uint32_t opcode, std::string_view payload) {
    // Room for the header, filled in below: a payload of "{}" gives ten bytes in all.
    std::string out(8, '\0');
    const auto length = static_cast<uint32_t>(payload.size());
    std::memcpy(out.data(), &opcode, 4);
    std::memcpy(out.data() + 4, &length, 4);
    out.append(payload);
    return out;
}

// One WebSocket frame from the client (masked or not).
inline std::optional<PipeMessage> server_read_ws_frame(int fd) {
    uint8_t header[2];
    if (!server_read_exact(fd, header, 2)) return std::nullopt;
    size_t length = header[1] & 0x7F;
    // 126 is not a length but says that the next two bytes hold it, high byte first: 0x01 0x00 is
    // 256.
    if (length == 126) {
        uint8_t extended[2];
        if (!server_read_exact(fd, extended, 2)) return std::nullopt;
        length = static_cast<size_t>(extended[0]) << 8 | extended[1];
    }
    // Stays zero for an unmasked frame, so the XOR below leaves its payload unchanged.
    uint8_t key[4] = {0, 0, 0, 0};
    const bool masked = (header[1] & 0x80) != 0;
    if (masked && !server_read_exact(fd, key, 4)) return std::nullopt;
    PipeMessage message;
    message.opcode = header[0] & 0x0F;
    message.payload.resize(length);
    if (length > 0 && !server_read_exact(fd, message.payload.data(), length)) return std::nullopt;
    for (size_t i = 0; i < length; ++i) message.payload[i] = static_cast<char>(message.payload[i] ^ key[i % 4]);
    return message;
}

// An unmasked server frame (payloads below 126 bytes, or 16-bit lengths).
inline std::string server_ws_frame(uint8_t opcode, std::string_view payload) {
    std::string out;
    // The top bit marks the frame as the last of its message, so each call makes a complete
    // message.
    out.push_back(static_cast<char>(0x80 | opcode));
    if (payload.size() < 126) {
        out.push_back(static_cast<char>(payload.size()));
    } else {
        // For 300 bytes this writes 126, 0x01, 0x2C.
        out.push_back(126);
        out.push_back(static_cast<char>(payload.size() >> 8));
        out.push_back(static_cast<char>(payload.size() & 0xFF));
    }
    out.append(payload);
    return out;
}

// The HTTP request up to its blank line.
inline std::string server_read_http_request(int fd) {
    std::string request;
    char byte;
    // Reads byte by byte so that nothing after the blank line is taken from the socket; a
    // WebSocket frame sent right behind the request stays readable. On a close, a time-out or 8192
    // bytes, the caller gets what has arrived so far.
    while (request.size() < 8192 && !request.ends_with("\r\n\r\n")) {
        if (::recv(fd, &byte, 1, 0) != 1) break;
        request.push_back(byte);
    }
    return request;
}

class FakeEndpoint {
public:
    using Handler = std::function<void(int fd)>;

    // A Unix socket at `path`.
    static std::unique_ptr<FakeEndpoint> unix_socket(const std::string& path, Handler handler) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        ::unlink(path.c_str());
        // An existing file at the path would make bind fail, hence the unlink first.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0) {
            ::close(fd);
            return nullptr;
        }
        return std::unique_ptr<FakeEndpoint>(new FakeEndpoint(fd, 0, std::move(handler)));
    }

    // A TCP socket on 127.0.0.1 with a port of the system's choice.
    static std::unique_ptr<FakeEndpoint> tcp(Handler handler) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The port is still zero here, so bind lets the system choose one, and getsockname can
        // report it only afterwards.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ::close(fd);
            return nullptr;
        }
        return std::unique_ptr<FakeEndpoint>(new FakeEndpoint(fd, ntohs(address.sin_port), std::move(handler)));
    }

    // A loopback port that nothing listens on.
    static uint16_t closed_port() {
        auto endpoint = tcp([](int) {});
        const uint16_t port = endpoint->port();
        // Stops the thread and closes the listening socket before the port is handed out.
        endpoint.reset();
        return port;
    }

    ~FakeEndpoint() {
        // The order matters: the thread polls listen_fd_ until it sees the flag, so the socket may
        // be closed only after the join. The join also waits for a handler that is still running.
        stop_ = true;
        thread_.join();
        ::close(listen_fd_);
    }

    uint16_t port() const { return port_; }
    // Counts accepted connections, including one whose handler has not finished.
    int connections() const { return connections_.load(); }

private:
    FakeEndpoint(int fd, uint16_t port, Handler handler) : listen_fd_(fd), port_(port), handler_(std::move(handler)) {
        // Started in the body, when the members that serve() reads are initialised. The thread
        // keeps `this`, so the object must stay at its address.
        thread_ = std::thread([this] { serve(); });
    }

    void serve() {
        while (!stop_) {
            pollfd waiting{listen_fd_, POLLIN, 0};
            // Waits at most 20 ms, so that the loop notices stop_ even when no client comes.
            if (::poll(&waiting, 1, 20) <= 0) continue;
            const int client = ::accept(listen_fd_, nullptr, nullptr);
            if (client < 0) continue;
            ++connections_;
            server_timeout(client, 5);
            // The handler borrows the socket and must not close it, as that happens right after it
            // returns.
            handler_(client);
            ::close(client);
        }
    }

    int listen_fd_;
    // Zero for a Unix socket.
    uint16_t port_;
    Handler handler_;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::thread thread_;
};

}  // namespace lrpm::desktop::testing
