#pragma once
// A tiny HTTP/1.1 server on 127.0.0.1 for catalog tests: one thread, one
// connection at a time, fixed answers by path, every request line and
// header block kept for the test to read.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lrpm::testing {

class LocalHttpServer {
public:
    struct Answer {
        int status = 200;
        std::string body;
        std::vector<std::string> headers = {};  // "Name: value", e.g. a redirect's Location
    };

    LocalHttpServer() {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int yes = 1;
        ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listen_fd_, 16);
        socklen_t length = sizeof address;
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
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

private:
    void serve() {
        for (;;) {
            const int fd = ::accept(listen_fd_, nullptr, nullptr);
            if (fd < 0) return;
            std::string request;
            char buffer[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t got = ::read(fd, buffer, sizeof buffer);
                if (got <= 0) break;
                request.append(buffer, static_cast<std::size_t>(got));
            }
            const std::size_t first_space = request.find(' ');
            const std::size_t second_space = request.find(' ', first_space + 1);
            const std::string path = first_space == std::string::npos
                                         ? std::string()
                                         : request.substr(first_space + 1, second_space - first_space - 1);
            Answer answer{404, "not found"};
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(request);
                if (auto it = answers_.find(path); it != answers_.end()) answer = it->second;
            }
            std::string extra;
            for (const std::string& header : answer.headers) extra += header + "\r\n";
            const std::string reply = "HTTP/1.1 " + std::to_string(answer.status) +
                                      (answer.status < 400 ? " OK" : " Error") +
                                      "\r\nContent-Length: " + std::to_string(answer.body.size()) +
                                      "\r\n" + extra + "Connection: close\r\n\r\n" + answer.body;
            std::size_t sent = 0;
            while (sent < reply.size()) {
                const ssize_t wrote = ::write(fd, reply.data() + sent, reply.size() - sent);
                if (wrote <= 0) break;
                sent += static_cast<std::size_t>(wrote);
            }
            ::close(fd);
        }
    }

    int listen_fd_ = -1;
    unsigned short port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::map<std::string, Answer> answers_;
    std::vector<std::string> requests_;
};

}  // namespace lrpm::testing
