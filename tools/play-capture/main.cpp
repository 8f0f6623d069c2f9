// Plays a pcap savefile onto the loopback interface: every UDP datagram it
// holds is sent again from 127.0.0.1 at its recorded source port to
// 127.0.0.1 at its recorded destination port, at the pace the timestamps
// give, so that a program capturing on `lo` sees the session live.
//
//     play-capture [--speed FACTOR] [--loop] FILE.pcap
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <string>

#include "capture/savefile.hpp"

namespace {

using namespace lrpm;
using Clock = std::chrono::steady_clock;

// Set by the signal handler and polled by the frame callback, its sleep loop and the pass loop, so
// an interruption still reaches the closing summary.
std::atomic<bool> g_stop{false};

// Does nothing but store a flag, because printing or closing sockets is not allowed inside a
// signal handler.
void on_signal(int) { g_stop.store(true); }

// On standard error for a wrong call, on standard output when asked for.
int usage(std::FILE* out = stderr) {
    std::fprintf(out,
                 "usage: play-capture [--speed FACTOR] [--loop] FILE.pcap\n"
                 "Sends the UDP datagrams of a pcap savefile onto the loopback interface, each from\n"
                 "127.0.0.1 at its recorded source port to 127.0.0.1 at its recorded destination\n"
                 "port, at the pace its timestamps give. Choose \"lo\" in the Capture tab first.\n"
                 "  --speed FACTOR  play FACTOR times as fast (default 1; 0.5 plays at half speed)\n"
                 "  --loop          start again from the first datagram after the last, until interrupted\n"
                 "Above --speed 1, the program's two-second window for repeated packets, measured on\n"
                 "its live clock, spans more of the capture: it drops a few repeats that a real\n"
                 "session would count.\n");
    // The exit status for a wrong call. The --help branch ignores it and returns 0.
    return 2;
}

// One socket per recorded source port, bound to it on 127.0.0.1.
class LoopbackSockets {
public:
    ~LoopbackSockets() {
        for (const auto& [port, fd] : sockets_) ::close(fd);
    }

    // Fails with a text that says what to do.
    std::string bind_port(uint16_t port) {
        // An empty string means success. Ports repeat with nearly every datagram of a session, so
        // a known one returns at once.
        if (sockets_.count(port)) return {};
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return std::string("cannot open a UDP socket: ") + std::strerror(errno);
        const sockaddr_in address = loopback(port);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            // Saved before close(), which may overwrite errno.
            const int error = errno;
            ::close(fd);
            const std::string where = "port " + std::to_string(port) + " on 127.0.0.1";
            if (error == EADDRINUSE) {
                return where + " is taken by another program, and the datagrams must leave from their " +
                       "recorded ports: stop that program (`ss -uapn 'sport = :" + std::to_string(port) +
                       "'` names it) and start again";
            }
            if (error == EACCES) return where + " is below 1024: only root may send from it";
            return "cannot send from " + where + ": " + std::strerror(error);
        }
        // Stored only after a successful bind, so the map holds just the descriptors that the
        // destructor has to close.
        sockets_[port] = fd;
        return {};
    }

    // Sends and, when one of our own sockets is the receiver, empties it:
    // nothing reads what arrives there.
    bool send(const capture::ExtractedDatagram& datagram, std::string& error) {
        const sockaddr_in to = loopback(datagram.destination_port);
        // at() throws for a source port that was never bound, so bind_port() must have succeeded
        // for it first; the scan in main() sees to that.
        const ssize_t sent = ::sendto(sockets_.at(datagram.source_port), datagram.payload.data(),
                                      datagram.payload.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        // Keeps the first failure only; later ones leave the text as it is.
        if (sent < 0 && error.empty()) error = std::strerror(errno);
        if (auto receiver = sockets_.find(datagram.destination_port); receiver != sockets_.end()) {
            char sink[2048];
            // Without this the receive buffer of our own socket would fill up. MSG_DONTWAIT ends
            // the loop with -1 once it is empty, while an empty datagram returns 0 and must not
            // end it. A datagram over 2048 bytes is cut and its rest dropped, so one call removes
            // one datagram.
            while (::recv(receiver->second, sink, sizeof sink, MSG_DONTWAIT) >= 0) {}
        }
        return sent >= 0;
    }

private:
    static sockaddr_in loopback(uint16_t port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return address;
    }

    std::map<uint16_t, int> sockets_;
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
    double speed = 1.0;
    bool loop = false;
    const char* path = nullptr;
    for (int i = 1; i < argc; ++i) {
        // A trailing --speed with no value fails this test and ends in the usage text through the
        // '-' branch.
        if (std::strcmp(argv[i], "--speed") == 0 && i + 1 < argc) {
            char* end = nullptr;
            speed = std::strtod(argv[++i], &end);
            // Text left over, as in "2x", is refused, and so are "inf" and "nan", which strtod()
            // accepts. An empty argument parses as 0 and fails the last test.
            if (!end || *end != '\0' || !std::isfinite(speed) || speed <= 0) {
                std::fprintf(stderr, "play-capture: --speed takes a number above 0, not %s\n", argv[i]);
                return 2;
            }
        } else if (std::strcmp(argv[i], "--loop") == 0) {
            loop = true;
        } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            usage(stdout);
            return 0;
        } else if (argv[i][0] == '-' || path) {
            return usage();
        } else {
            path = argv[i];
        }
    }
    if (!path) return usage();

    // A first pass learns the ports to send from, so that a taken port is
    // found before anything is sent, and the length of the capture.
    std::size_t datagrams = 0, without_datagram = 0;
    // The first is taken in file order, the last is the largest seen: timestamps of 10, 12 and 11
    // s give a length of 2 s.
    std::optional<std::chrono::microseconds> first, last;
    LoopbackSockets sockets;
    std::string bind_error;
    const auto scanned = capture::for_each_saved_frame(path, [&](const capture::SavedFrame& frame) {
        if (!frame.datagram) {
            ++without_datagram;
            return true;
        }
        ++datagrams;
        if (!first) first = frame.timestamp;
        last = std::max(frame.timestamp, last.value_or(frame.timestamp));
        // A failed bind returns false and stops the scan, so the message names the first port that
        // cannot be used.
        bind_error = sockets.bind_port(frame.datagram->source_port);
        return bind_error.empty();
    });
    if (!scanned) {
        std::fprintf(stderr, "play-capture: %s\n", scanned.error().c_str());
        return 1;
    }
    if (!bind_error.empty()) {
        std::fprintf(stderr, "play-capture: %s.\n", bind_error.c_str());
        return 1;
    }
    // Also guards the next statement, since first and last are set only once a datagram has been
    // seen.
    if (datagrams == 0) {
        std::fprintf(stderr, "play-capture: %s holds no UDP datagram\n", path);
        return 1;
    }
    const double recorded_seconds = std::chrono::duration<double>(*last - *first).count();

    // Installed after the scan, so an interruption during the scan still ends the program in the
    // default way.
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    const bool progress = ::isatty(STDERR_FILENO) == 1;
    std::size_t sent = 0, failed = 0, passes = 0;
    std::string send_error;
    const Clock::time_point started = Clock::now();
    Clock::time_point pass_start = started, due = started, shown{};
    // Rewrites one terminal line, at most every 200 ms unless forced. The trailing spaces cover
    // what a longer earlier text left behind.
    auto show = [&](bool force) {
        if (!progress) return;
        const Clock::time_point now = Clock::now();
        if (!force && now - shown < std::chrono::milliseconds(200)) return;
        shown = now;
        std::fprintf(stderr, "\rplay-capture: %zu datagrams sent, %.1f s", sent, seconds(now - started));
        if (loop) std::fprintf(stderr, " (pass %zu)", passes);
        std::fprintf(stderr, "   ");
        std::fflush(stderr);
    };

    do {
        ++passes;
        std::optional<std::chrono::microseconds> pass_first;
        const auto played = capture::for_each_saved_frame(path, [&](const capture::SavedFrame& frame) {
            // Returning false ends the pass, so a stretch of frames without datagrams can be
            // interrupted too.
            if (!frame.datagram) return !g_stop.load();
            if (!pass_first) pass_first = frame.timestamp;
            // A timestamp earlier than the first is sent at once.
            const auto offset = std::max(frame.timestamp - *pass_first, std::chrono::microseconds(0));
            // Counted from the start of the pass, not from the previous send, so small delays do
            // not add up. An offset of 3 s is due after 1.5 s at speed 2 and after 6 s at speed
            // 0.5.
            due = pass_start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::micro>(
                                   static_cast<double>(offset.count()) / speed));
            // Short sleeps, so that an interruption and the count shown are not held up by a long lull.
            for (Clock::time_point now = Clock::now(); now < due && !g_stop.load(); now = Clock::now()) {
                const auto nap = std::min<Clock::duration>(due - now, std::chrono::milliseconds(100));
                // The 100 ms limit keeps the nanoseconds below one second, which is why the
                // seconds field can stay 0.
                const timespec pause{0, static_cast<long>(std::chrono::nanoseconds(nap).count())};
                ::nanosleep(&pause, nullptr);
                show(false);
            }
            if (g_stop.load()) return false;
            if (sockets.send(*frame.datagram, send_error)) {
                ++sent;
            } else {
                // A failed send does not stop playback; it is reported at the end.
                ++failed;
            }
            show(false);
            return true;
        });
        if (!played) {
            if (progress) std::fputc('\n', stderr);
            std::fprintf(stderr, "play-capture: %s\n", played.error().c_str());
            return 1;
        }
        // The next pass starts at the moment this one's last datagram was due, so passes follow
        // without a gap and lateness is not carried over.
        pass_start = due;
    } while (loop && !g_stop.load());

    show(true);
    if (progress) std::fputc('\n', stderr);
    std::printf("play-capture: sent %zu datagrams in %.1f s (%zu per pass, %.1f s recorded, speed %g)", sent,
                seconds(Clock::now() - started), datagrams, recorded_seconds, speed);
    if (loop) std::printf(", %zu passes", passes);
    if (g_stop.load()) std::printf(", interrupted");
    std::printf("\n");
    if (without_datagram)
        std::printf("play-capture: %zu frames held no UDP datagram and were skipped\n", without_datagram);
    // Failed sends make the exit status 1, while an interruption alone still ends with 0.
    if (failed) {
        std::printf("play-capture: %zu datagrams could not be sent (%s)\n", failed, send_error.c_str());
        return 1;
    }
    return 0;
}
