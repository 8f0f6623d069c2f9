// One instance per user without a session bus, and a second start that has
// no display: both hand their arguments to the running process.
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <mutex>
#include <thread>

#include "shell_fixture.hpp"

namespace lrpm::platform::gtk::test {
namespace test_single_instance {

// Checks that a second start hands its arguments to the running instance over a Unix socket named
// after the identifier in XDG_RUNTIME_DIR. The first two tests run a shell inside this process,
// whose handler records each hand-over under a mutex, and reach it with raw bytes or with this
// same binary started again in a second-start role. The last test runs the built program instead
// and watches its windows from outside. In each, the instance must be up before a second start is
// made, so the tests first wait for the page's report or for the window.
std::filesystem::path self_program() { return std::filesystem::read_symlink("/proc/self/exe"); }
std::filesystem::path program() { return lrpm::testing::build_dir() / "bin" / "lumenreach-pm"; }

using SingleInstanceTest = ShellTest;

// Sends `bytes` to the running instance's socket as a second start would;
// answers whether it acknowledged them.
bool send_raw(const std::string& id, const std::string& bytes) {
    // The socket path follows from the identifier alone, so a test reaches its own instance by
    // passing the id it put in the config.
    const std::string path = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/" + id + ".sock";
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The copy stops one byte short of sun_path, and the address was zeroed, so the path stays
    // terminated whatever its length.
    std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof address.sun_path - 1));
    bool acknowledged = false;
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        size_t done = 0;
        while (done < bytes.size()) {
            // A send may take only part of a long message, hence the loop. MSG_NOSIGNAL turns a
            // peer that has already closed into an error return; without it SIGPIPE would end the
            // whole test program.
            ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        ::shutdown(fd, SHUT_WR);
        char ack = 0;
        // Only the write side was shut down, which tells the instance that no more bytes follow
        // while the answer can still come back. One byte received is the acknowledgement; a close
        // (0) or an error (-1) both count as none.
        acknowledged = ::recv(fd, &ack, 1, 0) == 1;
    }
    if (fd >= 0) ::close(fd);
    return acknowledged;
}

// A connection to the running instance's socket, or -1.
int connect_to(const std::string& id) {
    // On success the descriptor belongs to the caller, who must close it. The write side stays
    // open, so unlike with send_raw the instance sees no end of input.
    const std::string path = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/" + id + ".sock";
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof address.sun_path - 1));
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

// This test program again, in the role of a second start that hands `link` over.
std::vector<std::string> second_start(const std::string& id, const std::string& link,
                                      const std::vector<std::string>& unset = {}) {
    std::vector<std::string> argv = {"env"};
    // env reads its options first, then the assignments, then the command, so the -u pairs have to
    // go in before the rest. Variables not named here are inherited from this process.
    for (const auto& name : unset) argv.insert(argv.end(), {"-u", name});
    argv.insert(argv.end(), {"LRPM_TEST_SECOND_START_ID=" + id, "LRPM_TEST_SECOND_START_ARG=" + link,
                             self_program().string(), "--gtest_filter=SecondStartRole.HandsOverItsArguments"});
    return argv;
}

// Bytes that are no hand-over go first and must leave the record empty; then each case adds
// exactly one entry to it.
TEST_F(SingleInstanceTest, ASecondStartWithoutBusOrDisplayHandsOverAndEndsWithZero) {
    // The process id keeps the socket name apart from that of another run of these tests going on
    // at the same time.
    const std::string id = "app.lumenreach.single" + std::to_string(::getpid());
    AppConfig config;
    config.info.identifier = id;
    config.windows.push_back(window("main", "idle.html", {200, 100}, {20, 20}));
    AppHandlers handlers;
    handlers.uri_schemes.push_back(test_pages({{"idle.html", page("", "idle", "report('ready');")}}));
    // Shared with the handler, which captures the pointers by value and appends on the main
    // thread; the test body reads under the same mutex.
    auto received = std::make_shared<std::vector<std::pair<std::vector<std::string>, std::string>>>();
    auto received_mutex = std::make_shared<std::mutex>();
    handlers.on_second_instance = [=](Shell& shell, std::vector<std::string> args, std::string cwd) {
        EXPECT_TRUE(shell.main_thread().is_main_thread());
        std::lock_guard lock(*received_mutex);
        received->emplace_back(std::move(args), std::move(cwd));
    };

    struct Case {
        const char* what;
        std::vector<std::string> unset;
    };
    const std::vector<Case> cases = {
        {"no session bus", {"DBUS_SESSION_BUS_ADDRESS"}},
        {"no display", {"DISPLAY"}},
        {"neither", {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY"}},
    };
    run(config, handlers, [&](Shell&) {
        ASSERT_TRUE(reports_->wait("main", "ready"));
        // What is not a hand-over is dropped: no terminator, no program path, too long.
        for (const std::string& junk : {std::string("/home\0prog", 10), std::string("/home\0", 6),
                                        std::string(300 * 1024, 'x') + std::string("\0p\0", 3)}) {
            // The strings are built with explicit lengths because a plain literal would end at its
            // first zero byte. The long one is 300 * 1024 + 3 = 307203 bytes and has both
            // terminators, so its size is what rules it out.
            EXPECT_FALSE(send_raw(id, junk)) << junk.size();
        }
        {
            // The lock has a block of its own so that it is released before a second start, whose
            // hand-over needs the same mutex in the handler.
            std::lock_guard lock(*received_mutex);
            EXPECT_TRUE(received->empty());
        }
        for (size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE(cases[i].what);
            const std::string link = "lumenreach://install/case-" + std::to_string(i);
            pid_t second = lrpm::testing::start_process(second_start(id, link, cases[i].unset));
            auto code = lrpm::testing::wait_exit(second, std::chrono::seconds(30));
            ASSERT_TRUE(code) << "the second start did not end";
            EXPECT_EQ(*code, 0);
            std::lock_guard lock(*received_mutex);
            // Checked without waiting: the handler must have run by the time the second start has
            // exited. For i = 1 the record holds two entries and the last carries case-1.
            ASSERT_EQ(received->size(), i + 1);
            EXPECT_EQ(received->back().first, (std::vector<std::string>{"tests_linux", link}));
            EXPECT_EQ(received->back().second, std::filesystem::current_path().string());
        }
    });
}

// Senders that trickle their bytes or never finish hold only their own
// connection: the window's page goes on answering, a real second start
// hands over meanwhile, and each slow connection is closed after its two
// seconds without an acknowledgement.
TEST_F(SingleInstanceTest, SlowSendersNeitherHoldTheEventLoopNorKeepTheirConnection) {
    const std::string id = "app.lumenreach.slow" + std::to_string(::getpid());
    AppConfig config;
    config.info.identifier = id;
    config.windows.push_back(window("main", "idle.html", {200, 100}, {20, 20}));
    AppHandlers handlers;
    handlers.uri_schemes.push_back(test_pages({{"idle.html", page("", "idle", "report('ready');")}}));
    auto links = std::make_shared<std::vector<std::string>>();
    auto links_mutex = std::make_shared<std::mutex>();
    handlers.on_second_instance = [=](Shell&, const std::vector<std::string>& args, const std::string&) {
        std::lock_guard lock(*links_mutex);
        links->push_back(args.back());
    };
    run(config, handlers, [&](Shell&) {
        ASSERT_TRUE(reports_->wait("main", "ready"));
        // One trickles a byte every 300 ms; another sends half a hand-over
        // and waits. Both would hold a reader that waits for their bytes.
        std::atomic<bool> stop{false};
        std::atomic<int> closed_by_first{0};
        std::vector<std::thread> senders;
        for (bool trickle : {true, false}) {
            senders.emplace_back([&, trickle] {
                int fd = connect_to(id);
                // A sender that cannot connect is not counted, so the later check for two closed
                // connections fails.
                if (fd < 0) return;
                // Six bytes: a directory and its terminator, with no program path after it.
                if (!trickle) (void)::send(fd, "/home\0", 6, MSG_NOSIGNAL);
                bool closed = false;
                // At 300 ms a tick, 200 ticks bound the thread to about a minute even if neither
                // the close nor the stop flag comes.
                for (int tick = 0; !stop && !closed && tick < 200; ++tick) {
                    if (trickle && ::send(fd, "x", 1, MSG_NOSIGNAL) != 1) closed = true;
                    char byte = 0;
                    // The read does not block: 0 means the instance closed the connection, while
                    // -1 with nothing to read leaves it open and the loop goes on.
                    if (!closed && ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0) closed = true;
                    if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(300));
                }
                if (closed) ++closed_by_first;
                ::close(fd);
            });
        }
        // Gives both senders time to connect, so that the second start meets an instance already
        // busy with them.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        pid_t second = lrpm::testing::start_process(second_start(id, "lumenreach://install/while-slow"));
        auto code = lrpm::testing::wait_exit(second, std::chrono::seconds(60));
        if (!code) lrpm::testing::stop_process(second);
        ASSERT_TRUE(code) << "the second start did not end";
        EXPECT_EQ(*code, 0) << "the running instance did not take the hand-over";
        {
            std::lock_guard lock(*links_mutex);
            EXPECT_EQ(*links, std::vector<std::string>{"lumenreach://install/while-slow"});
        }
        // Has to come before the stop flag, which would end the senders' loops without the
        // instance having closed anything.
        EXPECT_TRUE(eventually([&] { return closed_by_first.load() == 2; })) << "a slow sender kept its connection";
        stop = true;
        // The threads hold references to locals of this body, so they are joined before it ends.
        // The count is then read once more, since half a hand-over could also have been taken when
        // its connection closed.
        for (auto& sender : senders) sender.join();
        std::lock_guard lock(*links_mutex);
        EXPECT_EQ(links->size(), 1u) << "a slow sender's bytes were taken as a hand-over";
    });
}

// The program itself, twice, with no session bus anywhere: one main window,
// and the second start brings the hidden window of the first back.
TEST_F(SingleInstanceTest, TheProgramWithoutABusRunsOnceAndTheSecondStartShowsTheFirst) {
    if (!std::filesystem::exists(program())) GTEST_SKIP() << "lumenreach-pm is not built";
    const auto app_data = session.home() / "single-instance-app-data";
    std::filesystem::create_directories(app_data);
    const std::vector<std::string> no_bus = {"env", "-u", "DBUS_SESSION_BUS_ADDRESS",
                                             "LUMENREACH_PM_APPDATA=" + app_data.string(),
                                             "APPDATA=" + app_data.string()};
    auto with = [&](std::vector<std::string> extra) {
        auto argv = no_bus;
        argv.insert(argv.end(), extra.begin(), extra.end());
        return argv;
    };
    auto main_windows = [&] {
        // Matches by title across all processes, so a window opened by a second instance would be
        // counted too.
        std::vector<TopLevelWindow> found;
        for (const auto& w : desktop_.top_level_windows())
            if (w.title == "Lumenreach Plugin Manager") found.push_back(w);
        return found;
    };

    // env replaces itself with the program, so this process id is also the one the program's
    // window carries.
    pid_t first = lrpm::testing::start_process(with({program().string()}));
    ASSERT_GT(first, 0);
    std::optional<TopLevelWindow> window;
    eventually([&] {
        for (const auto& w : main_windows())
            if (w.process_id == static_cast<uint32_t>(first) && w.visible) window = w;
        return window.has_value();
    });
    ASSERT_TRUE(window) << "no main window of the program appeared";
    const std::string id = std::to_string(window->id);
    run_output({"xdotool", "windowunmap", "--sync", id});
    // Looks the window up by its id, so a new window with the same title does not pass for the
    // first one brought back.
    auto shown = [&] {
        for (const auto& w : main_windows())
            if (w.id == window->id) return w.visible;
        return false;
    };
    // The window must be seen hidden first, or the check after the second start would pass on a
    // window that never went away.
    EXPECT_TRUE(eventually([&] { return !shown(); }));

    for (bool display : {true, false}) {
        SCOPED_TRACE(display ? "with a display" : "without a display");
        auto argv = with({program().string(), "lumenreach://install/example-plugin"});
        // Goes in right after "env", ahead of the assignments that end its options.
        if (!display) argv.insert(argv.begin() + 1, {"-u", "DISPLAY"});
        pid_t second = lrpm::testing::start_process(argv);
        auto code = lrpm::testing::wait_exit(second, std::chrono::seconds(30));
        if (!code) lrpm::testing::stop_process(second);
        ASSERT_TRUE(code) << "the second start runs on as an instance of its own";
        EXPECT_EQ(*code, 0);
        EXPECT_TRUE(eventually(shown)) << "the first instance did not show its main window";
        EXPECT_EQ(main_windows().size(), 1u);
        // Hides the window again so that the next round starts from the same state.
        run_output({"xdotool", "windowunmap", "--sync", id});
        EXPECT_TRUE(eventually([&] { return !shown(); }));
    }
    EXPECT_EQ(::kill(first, 0), 0) << "the first instance ended";
    lrpm::testing::stop_process(first);
}

}  // namespace test_single_instance
}  // namespace lrpm::platform::gtk::test
