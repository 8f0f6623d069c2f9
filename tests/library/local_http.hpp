/*
 * Accepts connections on a background thread and answers each with what the test has set for the
 * requested path, or with a 404. The test thread fills the answers and reads the recorded requests
 * while the serving thread looks them up, so one mutex guards both along with the counters. Every
 * connection is closed after one answer. The destructor stops the accept loop and joins the
 * thread, so a server ends with the test that owns it.
 */
#pragma once
// A tiny HTTP/1.1 server on 127.0.0.1 for catalog tests: one thread, one
// connection at a time, fixed answers by path, every request line and
// header block kept for the test to read.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace lrpm::testing {

class LocalHttpServer {
public:
    struct Answer {
        int status = 200;
        std::string body;
        std::vector<std::string> headers = {};  // "Name: value", e.g. a redirect's Location
        // Sent after `body` without being held in memory: a long download.
        std::uint64_t filler_bytes = 0;
        // Without Content-Length the body ends where the server closes.
        bool announce_length = true;
        // Announced in place of the length sent: a body cut short.
        std::optional<std::uint64_t> announced_length = {};
    };

    LocalHttpServer() {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int yes = 1;
        ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        // The port stays zero, which lets the kernel pick a free one, so tests running side by
        // side do not collide.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listen_fd_, 16) != 0)
            throw std::system_error(errno, std::generic_category(), "local HTTP server");
        // Reads back the port that the kernel chose; base() builds the address from it. The thread
        // starts last, when the socket is already listening.
        socklen_t length = sizeof address;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // Shutting the socket down wakes the thread out of accept, whose failure ends serve(). The
    // join also waits for an answer that is still being sent.
    ~LocalHttpServer() {
        ::shutdown(listen_fd_, SHUT_RDWR);
        ::close(listen_fd_);
        thread_.join();
    }

    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    void set(const std::string& path, Answer answer) {
        std::lock_guard lock(mutex_);
        answers_[path] = std::move(answer);
    }
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // How many bytes of its body the last answer got out before the client
    // hung up or the body ended.
    std::uint64_t last_body_bytes_sent() const {
        std::unique_lock lock(mutex_);
        // A client can hang up and return to the test before the serving thread has counted its
        // bytes. Waiting until each recorded request has been answered keeps the test from reading
        // the count of an earlier one.
        answered_changed_.wait(lock, [this] { return answered_ == requests_.size(); });
        return last_body_bytes_sent_;
    }

private:
    void serve() {
        for (;;) {
            const int fd = ::accept(listen_fd_, nullptr, nullptr);
            if (fd < 0) return;
            std::string request;
            char buffer[4096];
            // Reads up to the blank line that ends the headers; a header block may arrive in
            // several pieces. A client that closes early leaves a partial request, which is still
            // recorded and answered.
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t got = ::read(fd, buffer, sizeof buffer);
                if (got <= 0) break;
                request.append(buffer, static_cast<std::size_t>(got));
            }
            const std::size_t first_space = request.find(' ');
            const std::size_t second_space = request.find(' ', first_space + 1);
            // Takes what stands between the first two spaces: "GET /dl/exact HTTP/1.1" gives
            // "/dl/exact". A query string would be part of the path and has to be in the key given
            // to set().
            const std::string path = first_space == std::string::npos
                                         ? std::string()
                                         : request.substr(first_space + 1, second_space - first_space - 1);
            Answer answer{404, "not found"};
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(request);
                // The answer is copied under the lock, so a long send does not block the test, and
                // a later set() does not change an answer under way.
                if (auto it = answers_.find(path); it != answers_.end()) answer = it->second;
            }
            std::string extra;
            for (const std::string& header : answer.headers) extra += header + "\r\n";
            const std::uint64_t length = answer.body.size() + answer.filler_bytes;
            if (answer.announce_length)
                extra += "Content-Length: " + std::to_string(answer.announced_length.value_or(length)) + "\r\n";
            const std::string head = "HTTP/1.1 " + std::to_string(answer.status) +
                                     (answer.status < 400 ? " OK" : " Error") + "\r\n" + extra +
                                     "Connection: close\r\n\r\n";
            std::uint64_t body_sent = 0;
            if (send_all(fd, head)) {
                const std::string filler(64 * 1024, 'x');
                bool open = send_all(fd, answer.body);
                // Counts bytes the kernel took for sending, which may be more than the client
                // read; a body that fails partway counts as zero.
                if (open) body_sent = answer.body.size();
                // Sends the filler from one 64 KiB buffer, so 192 MiB go out as 3072 pieces
                // without being held in memory.
                for (std::uint64_t left = answer.filler_bytes; open && left > 0;) {
                    const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(left, filler.size()));
                    open = send_all(fd, std::string_view(filler).substr(0, piece));
                    if (open) body_sent += piece;
                    left -= piece;
                }
            }
            {
                std::lock_guard lock(mutex_);
                last_body_bytes_sent_ = body_sent;
                // Raised only after the byte count is stored, so answered_ equal to the number of
                // requests means that the count belongs to the last one.
                ++answered_;
            }
            answered_changed_.notify_all();
            ::close(fd);
        }
    }

    // False once the client has gone (no SIGPIPE: the test keeps running).
    static bool send_all(int fd, std::string_view bytes) {
        // send may take only part of the bytes, so the loop drops what went out and goes on with
        // the rest.
        while (!bytes.empty()) {
            const ssize_t wrote = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (wrote <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(wrote));
        }
        return true;
    }

    int listen_fd_ = -1;
    unsigned short port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::map<std::string, Answer> answers_;
    std::vector<std::string> requests_;
    std::uint64_t last_body_bytes_sent_ = 0;
    std::size_t answered_ = 0;
    mutable std::condition_variable answered_changed_;
};

}  // namespace lrpm::testing
