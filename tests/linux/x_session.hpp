#pragma once
// A private desktop for the GUI tests: Xvfb on a display it picks itself,
// a session bus, openbox and xcompmgr; plus small process, screenshot and
// polling helpers. Each test process starts its own, so ctest may run the
// tests in parallel.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace lrpm::testing {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kUnderSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kUnderSanitizer = true;
#else
inline constexpr bool kUnderSanitizer = false;
#endif
#else
inline constexpr bool kUnderSanitizer = false;
#endif

inline bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    if (!path) return false;
    std::string list = path;
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(':', start);
        if (end == std::string::npos) end = list.size();
        std::filesystem::path candidate = std::filesystem::path(list.substr(start, end - start)) / program;
        if (::access(candidate.c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

// Starts a program; `fd_to` maps a pipe end of ours to a descriptor number of
// the child, which starts in `working_dir` when one is given.
inline pid_t start_process(const std::vector<std::string>& argv, const std::vector<std::pair<int, int>>& fd_to = {},
                           const std::filesystem::path& working_dir = {}) {
    std::vector<std::string> owned = argv;
    std::vector<char*> raw;
    raw.reserve(owned.size() + 1);
    for (auto& a : owned) raw.push_back(a.data());
    raw.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (auto [from, to] : fd_to) posix_spawn_file_actions_adddup2(&actions, from, to);
    if (!working_dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, raw[0], &actions, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// The exit code, or none when it did not end within `limit` (a hang guard, not a timing check).
inline std::optional<int> wait_exit(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (done < 0) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
}

inline void stop_process(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    if (!wait_exit(pid, std::chrono::seconds(5))) {
        ::kill(pid, SIGKILL);
        wait_exit(pid, std::chrono::seconds(5));
    }
}

// Runs a program to its end and answers its standard output.
inline std::string run_output(const std::vector<std::string>& argv, int* exit_code = nullptr) {
    int out[2];
    if (::pipe(out) != 0) return {};
    pid_t pid = start_process(argv, {{out[1], 1}});
    ::close(out[1]);
    std::string text;
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    ::close(out[0]);
    auto code = pid > 0 ? wait_exit(pid) : std::nullopt;
    if (exit_code) *exit_code = code.value_or(-1);
    return text;
}

// Polls `done` until it holds or `limit` passes.
inline bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

struct Rgb {
    int r = 0, g = 0, b = 0;
};

struct Screenshot {
    int width = 0, height = 0;
    std::string rgb;  // width * height * 3 bytes
    std::optional<Rgb> at(int x, int y) const {
        if (x < 0 || y < 0 || x >= width || y >= height) return std::nullopt;
        size_t i = (static_cast<size_t>(y) * width + x) * 3;
        return Rgb{static_cast<unsigned char>(rgb[i]), static_cast<unsigned char>(rgb[i + 1]),
                   static_cast<unsigned char>(rgb[i + 2])};
    }
};

inline bool near(const std::optional<Rgb>& c, Rgb want, int tolerance = 40) {
    return c && std::abs(c->r - want.r) <= tolerance && std::abs(c->g - want.g) <= tolerance &&
           std::abs(c->b - want.b) <= tolerance;
}

struct Spot {
    int x = 0, y = 0;
};

// Where the first pixel of `colour` is on the screen, if anywhere (a few
// pixels inside, for a click on a small picture).
inline std::optional<Spot> find_colour(const Screenshot& shot, Rgb colour) {
    for (int y = 0; y < shot.height; ++y)
        for (int x = 0; x < shot.width; ++x)
            if (near(shot.at(x, y), colour, 8)) return Spot{x + 4, y + 4};
    return std::nullopt;
}

// The build tree: LRPM_BINARY_DIR when set, else the folder above this test program's bin/.
inline std::filesystem::path build_dir() {
    if (const char* binary = std::getenv("LRPM_BINARY_DIR"); binary && *binary) return binary;
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::current_path() : self.parent_path().parent_path();
}

// Screenshots of the last run stay in the build tree.
inline std::filesystem::path screenshot_dir() {
    std::filesystem::path dir = build_dir() / "tests" / "linux-screenshots";
    std::filesystem::create_directories(dir);
    return dir;
}

// The whole screen, kept as <name>.png in the build tree and read back as pixels.
inline Screenshot take_screenshot(const std::string& name) {
    const auto png = screenshot_dir() / (name + ".png");
    run_output({"import", "-window", "root", png.string()});
    std::string ppm = run_output({"convert", png.string(), "-depth", "8", "ppm:-"});
    Screenshot shot;
    // "P6\n<w> <h>\n255\n" then the pixels.
    size_t pos = 0;
    auto token = [&]() {
        while (pos < ppm.size() && std::isspace(static_cast<unsigned char>(ppm[pos]))) ++pos;
        size_t start = pos;
        while (pos < ppm.size() && !std::isspace(static_cast<unsigned char>(ppm[pos]))) ++pos;
        return ppm.substr(start, pos - start);
    };
    if (token() != "P6") return shot;
    shot.width = std::atoi(token().c_str());
    shot.height = std::atoi(token().c_str());
    token();
    ++pos;
    if (ppm.size() - pos < static_cast<size_t>(shot.width) * shot.height * 3) return Screenshot{};
    shot.rgb = ppm.substr(pos, static_cast<size_t>(shot.width) * shot.height * 3);
    return shot;
}

class XSession {
public:
    // Starts everything; false with `why` when the machine lacks a piece.
    bool start(std::string& why) {
        for (const char* tool :
             {"Xvfb", "openbox", "xcompmgr", "dbus-daemon", "xdotool", "xprop", "import", "convert"}) {
            if (!on_path(tool)) {
                why = std::string(tool) + " is not installed";
                return false;
            }
        }
        int display_pipe[2];
        if (::pipe(display_pipe) != 0) return fail(why, "pipe");
        xvfb_ = start_process({"Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"},
                              {{display_pipe[1], 3}});
        ::close(display_pipe[1]);
        std::string number = read_line(display_pipe[0]);
        ::close(display_pipe[0]);
        if (xvfb_ <= 0 || number.empty()) return fail(why, "Xvfb did not start");
        display_ = ":" + number;
        ::setenv("DISPLAY", display_.c_str(), 1);

        int bus_pipe[2];
        if (::pipe(bus_pipe) != 0) return fail(why, "pipe");
        bus_ = start_process({"dbus-daemon", "--session", "--nofork", "--print-address=4"}, {{bus_pipe[1], 4}});
        ::close(bus_pipe[1]);
        std::string address = read_line(bus_pipe[0]);
        ::close(bus_pipe[0]);
        if (bus_ <= 0 || address.empty()) return fail(why, "dbus-daemon did not start");
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

        home_ = std::filesystem::temp_directory_path() / ("lrpm-linux-home-" + std::to_string(::getpid()));
        std::filesystem::create_directories(home_);
        for (const char* dir : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) {
            auto path = home_ / dir;
            std::filesystem::create_directories(path);
            ::setenv(dir, path.c_str(), 1);
        }
        // A runtime folder of this session's own: single-instance locks of
        // parallel test processes never meet.
        auto runtime = home_ / "run";
        std::filesystem::create_directories(runtime);
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace);
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        ::setenv("LRPM_NO_DESKTOP_REGISTRATION", "1", 1);
        ::setenv("NO_AT_BRIDGE", "1", 1);

        window_manager_ = start_process({"openbox", "--sm-disable"});
        if (!eventually([] {
                return run_output({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id") !=
                       std::string::npos;
            })) {
            return fail(why, "openbox did not start");
        }
        compositor_ = start_process({"xcompmgr", "-n"});
        if (compositor_ <= 0) return fail(why, "xcompmgr did not start");
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let it take the screen over
        return true;
    }

    void stop() {
        stop_process(compositor_);
        stop_process(window_manager_);
        stop_process(bus_);
        stop_process(xvfb_);
        compositor_ = window_manager_ = bus_ = xvfb_ = -1;
        std::error_code ec;
        if (!home_.empty()) std::filesystem::remove_all(home_, ec);
    }

    const std::string& display() const { return display_; }
    const std::filesystem::path& home() const { return home_; }

private:
    static bool fail(std::string& why, std::string text) {
        why = std::move(text);
        return false;
    }
    static std::string read_line(int fd) {
        std::string line;
        char c;
        while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }

    pid_t xvfb_ = -1, bus_ = -1, window_manager_ = -1, compositor_ = -1;
    std::string display_;
    std::filesystem::path home_;
};

// One desktop per test process, for every GUI suite in it.
class DesktopTest : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        if (kUnderSanitizer || session_started) return;
        session_started = true;
        if (!session.start(skip_reason)) session.stop();
        else ready = true;
    }
    static void TearDownTestSuite() {}

protected:
    void SetUp() override {
        if (kUnderSanitizer)
            GTEST_SKIP() << "GUI tests are not run under the sanitizers (GTK and WebKit keep global allocations)";
        if (!ready) GTEST_SKIP() << "no test desktop: " << skip_reason;
    }

    static inline XSession session;
    static inline bool session_started = false;
    static inline bool ready = false;
    static inline std::string skip_reason;
};

// Stops the desktop when the test process ends.
class XSessionEnvironment : public ::testing::Environment {
public:
    void TearDown() override {
        if (DesktopTestAccess::started()) DesktopTestAccess::stop();
    }
    struct DesktopTestAccess : DesktopTest {
        static bool started() { return session_started; }
        static void stop() { session.stop(); }
    };
};

}  // namespace lrpm::testing
