// Building and running the application: the single-instance rule (a lock
// and a socket in the user's runtime folder), the display test, the shell and
// its event loop; and the factory the program links.
#include <fcntl.h>
#include <glib-unix.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "core/log.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "platform/linux/linux_desktop.hpp"

// Xlib last: its macros (Status, Bool) clash with ordinary names.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#undef Status

namespace lrpm::platform::gtk {
namespace {

// The single-instance rule needs neither a session bus nor a display: the
// first process holds an exclusive lock on "<identifier>.lock" for its whole
// life and listens on "<identifier>.sock" beside it; a later start that finds
// the lock taken connects and sends its working directory and arguments, each
// ended by a NUL byte, and waits for one byte of acknowledgement. The folder
// is the user's runtime folder, or a private one in /tmp, and is used only
// when it belongs to this user and nobody else may enter it.
constexpr size_t kMaxHandOverBytes = 256 * 1024;
// Hand-overs read at once; more connections are closed unread until one ends.
constexpr size_t kMaxOpenHandOvers = 16;

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

bool is_private_folder(const std::filesystem::path& folder, std::string& why) {
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) {
        why = folder.string() + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 077) != 0) {
        why = folder.string() + " is not a folder of this user closed to others";
        return false;
    }
    return true;
}

std::optional<std::filesystem::path> runtime_folder(std::string& why) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime == '/') {
        std::filesystem::path folder = runtime;
        if (is_private_folder(folder, why)) return folder;
        return std::nullopt;
    }
    std::filesystem::path folder = "/tmp/lumenreach-pm-" + std::to_string(::getuid());
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        why = folder.string() + ": " + std::strerror(errno);
        return std::nullopt;
    }
    if (!is_private_folder(folder, why)) return std::nullopt;
    return folder;
}

bool is_file_name(const std::string& name) {
    if (name.empty() || name.front() == '.') return false;
    for (char c : name) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                           c == '-' || c == '_';
        if (!plain) return false;
    }
    return true;
}

bool peer_is_this_user(int fd) {
    ucred peer{};
    socklen_t size = sizeof peer;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && size == sizeof peer &&
           peer.uid == ::getuid();
}

void set_timeout(int fd, int option, std::chrono::milliseconds limit) {
    timeval value{};
    value.tv_sec = static_cast<time_t>(limit.count() / 1000);
    value.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
    (void)::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value);
}

bool write_all(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The working directory and the arguments of a hand-over, or none when the
// bytes are not one: NUL-ended fields, the directory first, then at least
// the program path.
std::optional<std::pair<std::string, std::vector<std::string>>> parse_hand_over(const std::string& bytes) {
    if (bytes.empty() || bytes.back() != '\0') return std::nullopt;
    std::vector<std::string> fields;
    size_t start = 0;
    while (start < bytes.size()) {
        size_t end = bytes.find('\0', start);
        fields.emplace_back(bytes, start, end - start);
        start = end + 1;
    }
    if (fields.size() < 2) return std::nullopt;
    std::string cwd = std::move(fields.front());
    fields.erase(fields.begin());
    return std::make_pair(std::move(cwd), std::move(fields));
}

class InstanceChannel {
public:
    enum class Role { First, HandedOver, NotTaken, Alone };

    // Once the event loop has ended, a new start may be the first again.
    ~InstanceChannel() {
        while (!hand_overs_.empty()) drop(hand_overs_.back().get());
        if (watch_) g_source_remove(watch_);
        if (listen_fd_ >= 0) ::unlink(socket_path_.c_str());
        close_fd(listen_fd_);
        close_fd(lock_fd_);
    }

    // Takes the lock, or hands `args` to the process that holds it.
    Role claim(const std::string& identifier, const std::vector<std::string>& args, std::string& why) {
        if (!is_file_name(identifier)) {
            why = "the application identifier \"" + identifier + "\" is not a file name";
            return Role::Alone;
        }
        auto folder = runtime_folder(why);
        if (!folder) return Role::Alone;
        const std::string lock_path = (*folder / (identifier + ".lock")).string();
        socket_path_ = (*folder / (identifier + ".sock")).string();
        if (socket_path_.size() >= sizeof(sockaddr_un{}.sun_path)) {
            why = socket_path_ + " is too long for a socket address";
            return Role::Alone;
        }
        lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (lock_fd_ < 0) {
            why = lock_path + ": " + std::strerror(errno);
            return Role::Alone;
        }
        // The first process may hold the lock and not listen yet, or end
        // while we try: keep trying both for a while.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (true) {
            if (::flock(lock_fd_, LOCK_EX | LOCK_NB) == 0) return listen(why);
            if (errno != EWOULDBLOCK && errno != EINTR) {
                why = lock_path + ": " + std::strerror(errno);
                return Role::Alone;
            }
            if (auto role = hand_over(args, why)) return *role;
            if (std::chrono::steady_clock::now() >= deadline) {
                why = "another instance holds " + lock_path + " but does not answer on " + socket_path_;
                return Role::NotTaken;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    // Delivers every later start to `shell` on the main thread.
    void serve(GtkShell* shell) {
        shell_ = shell;
        if (listen_fd_ >= 0) watch_ = g_unix_fd_add(listen_fd_, G_IO_IN, &InstanceChannel::on_ready, this);
    }

private:
    Role listen(std::string& why) {
        ::unlink(socket_path_.c_str());  // left by a process that ended; we hold the lock
        listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address = socket_address();
        if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listen_fd_, 16) != 0) {
            why = "cannot listen on " + socket_path_ + ": " + std::strerror(errno);
            close_fd(listen_fd_);
        }
        return Role::First;
    }

    // None when nobody listens yet; otherwise whether the first took over.
    std::optional<Role> hand_over(const std::vector<std::string>& args, std::string& why) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return std::nullopt;
        sockaddr_un address = socket_address();
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            close_fd(fd);
            return std::nullopt;
        }
        if (!peer_is_this_user(fd)) {
            close_fd(fd);
            why = socket_path_ + " is served by another user";
            return Role::NotTaken;
        }
        std::error_code ec;
        std::string message = std::filesystem::current_path(ec).string();
        message += '\0';
        for (const auto& arg : args) {
            message += arg;
            message += '\0';
        }
        // The first process answers from its event loop, which starts once
        // its windows are built.
        set_timeout(fd, SO_SNDTIMEO, std::chrono::seconds(5));
        set_timeout(fd, SO_RCVTIMEO, std::chrono::seconds(60));
        char ack = 0;
        const bool taken = message.size() <= kMaxHandOverBytes && write_all(fd, message) &&
                           ::shutdown(fd, SHUT_WR) == 0 && ::recv(fd, &ack, 1, 0) == 1 && ack == '1';
        close_fd(fd);
        if (!taken) why = "the running instance did not take the arguments over " + socket_path_;
        return taken ? Role::HandedOver : Role::NotTaken;
    }

    sockaddr_un socket_address() const {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, socket_path_.data(), socket_path_.size());
        return address;
    }

    // One hand-over being read. Each is read without blocking as its bytes
    // arrive, so a sender that trickles or stalls holds only its own
    // connection, never the event loop; it has two seconds and 256 KiB.
    struct HandOver {
        InstanceChannel* channel = nullptr;
        int fd = -1;
        std::string bytes;
        guint read_watch = 0;
        guint deadline = 0;
    };

    static gboolean on_ready(gint, GIOCondition, gpointer data) {
        auto* self = static_cast<InstanceChannel*>(data);
        while (true) {
            int fd = ::accept4(self->listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) break;
            self->accept_hand_over(fd);
        }
        return G_SOURCE_CONTINUE;
    }

    void accept_hand_over(int fd) {
        if (!peer_is_this_user(fd)) {
            core::log_warn("single instance: refused arguments from a process of another user");
            close_fd(fd);
            return;
        }
        if (hand_overs_.size() >= kMaxOpenHandOvers) {
            close_fd(fd);
            return;
        }
        auto hand_over = std::make_unique<HandOver>();
        hand_over->channel = this;
        hand_over->fd = fd;
        hand_over->read_watch = g_unix_fd_add(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                              &InstanceChannel::on_hand_over_bytes, hand_over.get());
        hand_over->deadline = g_timeout_add(2000, &InstanceChannel::on_hand_over_late, hand_over.get());
        hand_overs_.push_back(std::move(hand_over));
    }

    static gboolean on_hand_over_late(gpointer data) {
        auto* hand_over = static_cast<HandOver*>(data);
        hand_over->deadline = 0;
        hand_over->channel->drop(hand_over);
        return G_SOURCE_REMOVE;
    }

    static gboolean on_hand_over_bytes(gint, GIOCondition, gpointer data) {
        auto* hand_over = static_cast<HandOver*>(data);
        InstanceChannel* self = hand_over->channel;
        char buffer[4096];
        while (true) {
            ssize_t n = ::recv(hand_over->fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
            if (n > 0) {
                hand_over->bytes.append(buffer, static_cast<size_t>(n));
                if (hand_over->bytes.size() <= kMaxHandOverBytes) continue;
            }
            hand_over->read_watch = 0;
            if (n == 0) {
                self->finish(hand_over);
            } else {
                self->drop(hand_over);
            }
            return G_SOURCE_REMOVE;
        }
    }

    // The sender has said everything: acknowledge a well-formed hand-over
    // and pass it on.
    void finish(HandOver* hand_over) {
        auto parsed = parse_hand_over(hand_over->bytes);
        if (parsed) (void)::send(hand_over->fd, "1", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        drop(hand_over);
        if (parsed && shell_) shell_->second_instance(std::move(parsed->second), std::move(parsed->first));
    }

    void drop(HandOver* hand_over) {
        if (hand_over->read_watch) g_source_remove(hand_over->read_watch);
        if (hand_over->deadline) g_source_remove(hand_over->deadline);
        close_fd(hand_over->fd);
        std::erase_if(hand_overs_, [&](const auto& kept) { return kept.get() == hand_over; });
    }

    int lock_fd_ = -1;  // holds the lock while open
    int listen_fd_ = -1;
    std::vector<std::unique_ptr<HandOver>> hand_overs_;
    guint watch_ = 0;
    std::string socket_path_;
    GtkShell* shell_ = nullptr;
};

std::string no_display_text() {
    const char* display = std::getenv("DISPLAY");
    std::string why = display && *display ? std::string("cannot open the display \"") + display + "\""
                                          : std::string("no display is set (DISPLAY is empty)");
    return "Lumenreach Plugin Manager needs a graphical session (an X11 desktop): " + why + ".";
}

// WebKit's DMA-BUF renderer draws nothing on an X server without DRI3 (a
// virtual machine, Xvfb); the shared-memory path works everywhere. A value
// the user set is left alone.
void choose_web_renderer() {
    if (std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER")) return;
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return;
    int opcode = 0, event = 0, error = 0;
    if (!XQueryExtension(GDK_DISPLAY_XDISPLAY(display), "DRI3", &opcode, &event, &error)) {
        setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
    }
}

// Shells are kept until the process ends: subsystems keep the handle and
// threads (capture, workers) may still emit while the process winds down.
std::vector<std::shared_ptr<GtkShell>>& kept_shells() {
    static auto* shells = new std::vector<std::shared_ptr<GtkShell>>();
    return *shells;
}

}  // namespace

RunOutcome GtkRuntime::run(AppConfig config, AppHandlers handlers, std::vector<std::string> args) {
    // Before the display: a second start hands over even where it could not open one.
    auto channel = std::make_unique<InstanceChannel>();
    std::string alone_why;
    switch (channel->claim(config.info.identifier, args, alone_why)) {
        case InstanceChannel::Role::HandedOver: return RunOutcome{RunOutcome::Kind::SecondInstance, 0, {}};
        case InstanceChannel::Role::NotTaken: return RunOutcome{RunOutcome::Kind::BuildFailed, 101, alone_why};
        case InstanceChannel::Role::Alone: core::log_warn("single instance unavailable: " + alone_why); break;
        case InstanceChannel::Role::First:
            if (!alone_why.empty()) core::log_warn("single instance unavailable: " + alone_why);
            break;
    }

    // The shell uses X11 facilities (input shapes, EWMH, key grabs); under a
    // Wayland session it runs through XWayland.
    gdk_set_allowed_backends("x11");
    g_set_prgname("lumenreach-plugin-manager");
    g_set_application_name(config.info.name.c_str());
    if (!gtk_init_check(nullptr, nullptr)) {
        return RunOutcome{RunOutcome::Kind::BuildFailed, 101, no_display_text()};
    }
    choose_web_renderer();

    auto shell = std::make_shared<GtkShell>(std::move(config), std::move(handlers), desktop_);
    kept_shells().push_back(shell);
    auto built = shell->build();
    if (!built) {
        // Started from a desktop there is no terminal to read: the reason is shown.
        shell->show_start_failure(built.error());
        return RunOutcome{RunOutcome::Kind::BuildFailed, 101, built.error()};
    }
    channel->serve(shell.get());

    // A termination request (logout, `kill`) ends the loop as Quit does, so
    // what is kept at exit is kept then too.
    const guint on_terminate = g_unix_signal_add(
        SIGTERM,
        [](gpointer data) -> gboolean {
            (void)static_cast<GtkShell*>(data)->request_exit(0);
            return G_SOURCE_CONTINUE;
        },
        shell.get());
    const int code = shell->run_loop();
    g_source_remove(on_terminate);
    channel.reset();
    return RunOutcome{RunOutcome::Kind::Exited, code, {}};
}

}  // namespace lrpm::platform::gtk

namespace lrpm::platform {

DesktopPlatform make_desktop_platform() {
    // The desktop's own X connection is used from several threads (under its lock).
    XInitThreads();
    DesktopPlatform platform;
    platform.name = "gtk";
    auto desktop = std::make_unique<gtk::LinuxDesktop>();
    platform.runtime = std::make_unique<gtk::GtkRuntime>(*desktop);
    platform.desktop = std::move(desktop);
    return platform;
}

}  // namespace lrpm::platform
