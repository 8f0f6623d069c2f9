// The parts of the Linux shell that need no display: page origins, the
// accelerator translation, /proc readers, the desktop entry and spawning.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "core/clock.hpp"
#include "platform/linux/accelerator.hpp"
#include "platform/linux/deep_link_registration.hpp"
#include "platform/linux/gtk_runtime.hpp"
#include "platform/linux/linux_desktop.hpp"
#include "temp_env.hpp"

namespace lrpm::platform::gtk {
namespace test_unit {

TEST(PageOrigin, IsSchemeHostAndPortInLowerCaseOrNull) {
    const std::pair<std::string, std::string> cases[] = {
        {"lrpm://localhost/index.html", "lrpm://localhost"},
        {"qzplugin://localhost/my-hud/index.html?qzPart=a#x", "qzplugin://localhost"},
        {"HTTPS://User:pw@Example.COM:8443/path", "https://example.com:8443"},
        {"http://[::1]:80/", "http://[::1]:80"},
        {"file:///etc/passwd", "null"},
        {"about:blank", "null"},
        {"data:text/html,hi", "null"},
        {"", "null"},
        {"://nohost", "null"},
    };
    for (const auto& [url, origin] : cases) EXPECT_EQ(page_origin(url), origin) << url;
    EXPECT_EQ(app_page_url("index.html"), "lrpm://localhost/index.html");
    EXPECT_EQ(page_origin(app_page_url("/js/app.js")), std::string(kAppPageOrigin));
}

TEST(Accelerator, SettingsTextsBecomeToolkitAccelerators) {
    const std::pair<std::string, std::string> good[] = {
        {"F2", "F2"},
        {"Ctrl+H", "<Ctrl>h"},
        {"CmdOrCtrl+Shift+Space", "<Ctrl><Shift>space"},
        {"Shift+Ctrl+Shift+A", "<Ctrl><Shift>a"},
        {"Alt+F24", "<Alt>F24"},
        {"Super+KeyK", "<Super>k"},
        {"Cmd+K", "<Super>k"},
        {"Ctrl+Digit5", "<Ctrl>5"},
        {"ctrl+shift+pageup", "<Ctrl><Shift>Page_Up"},
        {"Control+Ctrl+R", "<Ctrl>r"},
        {"NumpadAdd", "KP_Add"},
        {"NumPlus", "KP_Add"},
        {"Num5", "KP_5"},
        {"NumpadEnter", "KP_Enter"},
        {"Ctrl+NumpadSubtract", "<Ctrl>KP_Subtract"},
        {"MediaPlayPause", "XF86AudioPlay"},
        {"MediaTrackPrevious", "XF86AudioPrev"},
        {"VolumeUp", "XF86AudioRaiseVolume"},
        {"PauseBreak", "Pause"},
        {"Esc", "Escape"},
        {"`", "grave"},
        {"Alt+'", "<Alt>apostrophe"},
    };
    for (const auto& [text, gtk] : good) {
        auto converted = to_gtk_accelerator(text);
        ASSERT_TRUE(converted) << text << ": " << converted.error();
        EXPECT_EQ(*converted, gtk) << text;
    }
    // The grammar's own refusals and texts: "+" cannot be bound.
    for (std::string bad : {"", "Ctrl+", "Ctrl++", "Banana+H", "Ctrl+F25", "Ctrl+Shift", "Ctrl+é", "Menu", "AltGr+A"}) {
        auto converted = to_gtk_accelerator(bad);
        ASSERT_FALSE(converted) << bad;
        EXPECT_EQ(converted.error(), core::parse_accelerator(bad).error()) << bad;
    }
}

TEST(Accelerator, EveryKeyOfTheGrammarHasItsOwnKeysym) {
    std::map<std::string, std::string> keys_of;
    for (int i = 0; i <= static_cast<int>(core::KeyCode::MediaTrackPrevious); ++i) {
        const auto key = static_cast<core::KeyCode>(i);
        const std::string name(core::key_code_name(key));
        const std::string keysym(x_keysym_name(key));
        ASSERT_FALSE(keysym.empty()) << name;
        keys_of[keysym] += keys_of[keysym].empty() ? name : "," + name;
    }
    for (const auto& [keysym, names] : keys_of) {
        // X has one play/pause key.
        if (keysym == "XF86AudioPlay") EXPECT_EQ(names, "MediaPlay,MediaPlayPause");
        else EXPECT_EQ(names.find(','), std::string::npos) << keysym << " is given by " << names;
    }
}

TEST(ProcReaders, RoutesAreDecodedFromTheKernelsHexText) {
    const std::string table =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
        "eth0\t00000000\t0100A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
        "eth0\t0000A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
        "bad\tZZZZ\t00000000\n"
        "short\n";
    auto routes = parse_proc_net_route(table);
    ASSERT_EQ(routes.size(), 2u);
    EXPECT_EQ(routes[0].interface_name, "eth0");
    EXPECT_EQ(routes[0].destination, "0.0.0.0");
    EXPECT_EQ(routes[0].gateway, "192.168.0.1");
    EXPECT_EQ(routes[1].destination, "192.168.0.0");
}

TEST(ProcReaders, ExecutableNamesComeFromTheFirstArgumentWindowsPathsIncluded) {
    using namespace std::string_literals;
    const std::pair<std::string, std::string> cases[] = {
        {"Z:\\games\\Lumenreach\\Lumenreach.exe\0--flag\0"s, "Lumenreach.exe"},
        {"/usr/bin/steam\0-silent\0"s, "steam"},
        {"C:/x/y/Game.exe\0"s, "Game.exe"},
        {"plain"s, "plain"},
        {""s, ""},
    };
    for (const auto& [cmdline, name] : cases) EXPECT_EQ(executable_name_from_cmdline(cmdline), name);

    auto processes = list_processes("/proc");
    ASSERT_TRUE(processes);
    bool found_self = false;
    for (const auto& p : *processes) {
        if (p.pid == static_cast<uint32_t>(::getpid())) found_self = p.executable_name == "tests_linux";
    }
    EXPECT_TRUE(found_self);
    EXPECT_FALSE(list_processes("/nonexistent-proc-root"));
}

// A stand-in for /proc: a numeric folder per process holding its cmdline,
// comm and status files, as the kernel shows them.
class FakeProc {
public:
    FakeProc() : root_(std::filesystem::temp_directory_path() / ("lrpm-fake-proc-" + std::to_string(::getpid()))) {
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_ / "self");
        write(root_ / "uptime", "1.00 1.00\n");
    }
    ~FakeProc() { std::filesystem::remove_all(root_); }
    const std::filesystem::path& root() const { return root_; }

    void start(uint32_t pid, const std::string& cmdline, const std::string& comm = "x") {
        start_in(root_ / std::to_string(pid), pid, cmdline, comm);
    }
    // What a process writes over its own argv, or an exec: the same folder.
    void rewrite(uint32_t pid, const std::string& cmdline) { write(root_ / std::to_string(pid) / "cmdline", cmdline); }
    void end(uint32_t pid) { std::filesystem::remove_all(root_ / std::to_string(pid)); }
    // A new process under a pid that just ended: a new folder, made before
    // the old one goes so that its inode cannot be the old one's.
    void reuse(uint32_t pid, const std::string& cmdline) {
        const auto fresh = root_ / ("new-" + std::to_string(pid));
        start_in(fresh, pid, cmdline, "x");
        end(pid);
        std::filesystem::rename(fresh, root_ / std::to_string(pid));
    }

private:
    static void write(const std::filesystem::path& file, const std::string& text) {
        std::ofstream(file, std::ios::binary) << text;
    }
    static void start_in(const std::filesystem::path& folder, uint32_t pid, const std::string& cmdline,
                         const std::string& comm) {
        std::filesystem::create_directories(folder);
        write(folder / "cmdline", cmdline);
        write(folder / "comm", comm + "\n");
        write(folder / "status", "Name:\t" + comm + "\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t" +
                                     std::to_string(pid) + "\nNgid:\t0\nPid:\t" + std::to_string(pid) + "\n");
    }
    std::filesystem::path root_;
};

// Each case in virtual time, over a fake /proc of its own.
class ProcessTableTest : public ::testing::Test {
protected:
    core::ManualClock clock;
    core::ScopedClock scoped{clock};
    FakeProc proc;
};

std::map<uint32_t, std::string> by_pid(const core::Result<std::vector<ProcessInfo>>& processes) {
    std::map<uint32_t, std::string> out;
    if (processes) {
        for (const auto& p : *processes) out[p.pid] = p.executable_name;
    }
    return out;
}

TEST_F(ProcessTableTest, ASecondScanReadsOnlyProcessesItHasNotSeen) {
    using namespace std::string_literals;
    proc.start(10, "Z:\\games\\Lumenreach\\Lumenreach.exe\0-windowed\0"s);
    proc.start(11, "/usr/bin/steam\0-silent\0"s);
    proc.start(12, "", "kworker/0:1");
    ProcessTable table(proc.root());

    const std::map<uint32_t, std::string> first = {{10, "Lumenreach.exe"}, {11, "steam"}, {12, "kworker/0:1"}};
    EXPECT_EQ(by_pid(table.scan()), first);
    EXPECT_EQ(table.names_read(), 3u);

    clock.advance(ProcessTable::settle_time);
    EXPECT_EQ(by_pid(table.scan()), first);
    EXPECT_EQ(table.names_read(), 3u) << "a later scan read a process it had seen";

    // A process that ended is gone, a new one is read, and a pid taken by a
    // new process is read again; the others are not.
    proc.end(11);
    proc.start(13, "/usr/bin/bash\0"s);
    proc.reuse(10, "/usr/bin/python3\0game.py\0"s);
    clock.advance(ProcessTable::settle_time);
    EXPECT_EQ(by_pid(table.scan()),
              (std::map<uint32_t, std::string>{{10, "python3"}, {12, "kworker/0:1"}, {13, "bash"}}));
    EXPECT_EQ(table.names_read(), 5u);

    EXPECT_FALSE(ProcessTable(proc.root() / "missing").scan());
}

TEST_F(ProcessTableTest, CallersWithinAQuarterSecondShareOneList) {
    using namespace std::string_literals;
    proc.start(30, "/usr/bin/steam\0"s);
    ProcessTable table(proc.root());
    ASSERT_EQ(by_pid(table.scan()).size(), 1u);

    // The capture thread's check soon after the focus watcher's: the same list, nothing listed or read.
    proc.start(31, "/usr/bin/bash\0"s);
    clock.advance(ProcessTable::share_time - std::chrono::milliseconds(1));
    EXPECT_EQ(by_pid(table.scan()).size(), 1u);
    EXPECT_EQ(table.names_read(), 1u);

    clock.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(by_pid(table.scan()), (std::map<uint32_t, std::string>{{30, "steam"}, {31, "bash"}}));
}

// The count of processes and the last pid tell what started and whether
// anything ended: the folder is listed only when they cannot tell. Here a
// folder put in with neither moving, which the kernel never shows, is seen
// only by a listing.
TEST_F(ProcessTableTest, TheFolderIsListedOnlyWhenTheCountOfProcessesAndTheLastPidCannotTellWhatChanged) {
    using namespace std::string_literals;
    // The count of processes is the folder's link count, as on /proc: here
    // the file system's count of sub-folders.
    struct stat folder {};
    ASSERT_EQ(::stat(proc.root().c_str(), &folder), 0);
    if (folder.st_nlink < 3) GTEST_SKIP() << "this file system does not count a folder's sub-folders";
    const auto loadavg = [&](const std::string& counts) {
        std::ofstream(proc.root() / "loadavg") << "0.10 0.20 0.30 " << counts << "\n";
    };
    ProcessTable table(proc.root());
    const auto scan_after = [&](std::chrono::milliseconds pause) {
        clock.advance(pause);
        return by_pid(table.scan());
    };
    loadavg("1/80 500");
    proc.start(50, "/usr/bin/steam\0"s);
    ASSERT_EQ(scan_after({}).size(), 1u);
    ASSERT_EQ(scan_after(ProcessTable::settle_time).size(), 1u);
    proc.end(50);
    proc.start(51, "/usr/bin/unseen\0"s);  // the count stays: seen only by a listing

    // Threads started and ended: the last pid and loadavg's count of tasks
    // moved, the count of processes did not. Their ids lead no process.
    loadavg("3/72 508");
    EXPECT_EQ(scan_after(ProcessTable::share_time), (std::map<uint32_t, std::string>{{50, "steam"}}));

    // A process started among threads: it is read, nothing else.
    proc.start(510, "/usr/lib/wine/wine64-preloader\0"s);
    loadavg("1/81 511");
    EXPECT_EQ(scan_after(ProcessTable::share_time),
              (std::map<uint32_t, std::string>{{50, "steam"}, {510, "wine64-preloader"}}));
    // Young, it is read again on every scan.
    proc.rewrite(510, "C:\\Games\\Lumenreach\\Lumenreach.exe\0"s);
    EXPECT_EQ(scan_after(ProcessTable::share_time)[510], "Lumenreach.exe");

    // A process ended: the count does not match what is known, so the
    // folder is listed.
    proc.end(510);
    EXPECT_EQ(scan_after(ProcessTable::share_time), (std::map<uint32_t, std::string>{{51, "unseen"}}));

    // Too many tasks started since for a look at each: listed.
    proc.end(51);
    proc.start(52, "/usr/bin/unseen\0"s);
    ASSERT_EQ(scan_after(ProcessTable::settle_time), (std::map<uint32_t, std::string>{{51, "unseen"}}));
    proc.start(53, "/usr/bin/bash\0"s);
    loadavg("1/90 900");
    EXPECT_EQ(scan_after(ProcessTable::share_time), (std::map<uint32_t, std::string>{{52, "unseen"}, {53, "bash"}}));
}

TEST_F(ProcessTableTest, AYoungProcessIsReadUntilItSettles) {
    using namespace std::string_literals;
    ProcessTable table(proc.root());
    // Wine starts as its preloader and then writes the Windows program's path over argv[0].
    proc.start(40, "/usr/lib/wine/wine64-preloader\0/usr/lib/wine/wine64\0Lumenreach.exe\0"s);
    EXPECT_EQ(by_pid(table.scan())[40], "wine64-preloader");
    clock.advance(std::chrono::milliseconds(250));
    proc.rewrite(40, "C:\\Games\\Lumenreach\\Lumenreach.exe\0"s);
    EXPECT_EQ(by_pid(table.scan())[40], "Lumenreach.exe");

    clock.advance(ProcessTable::settle_time);
    const uint64_t settled = table.names_read();
    EXPECT_EQ(by_pid(table.scan())[40], "Lumenreach.exe");
    EXPECT_EQ(table.names_read(), settled) << "a settled process was read again";
}

TEST(DesktopEntry, ExecQuotesThePathAndListsTheSchemes) {
    auto text =
        desktop_entry_text("Lumenreach Plugin Manager", "/opt/my $app/\"q\"/100%/lumenreach-pm", {"lumenreach"});
    ASSERT_TRUE(text) << text.error();
    EXPECT_NE(text->find("Exec=\"/opt/my \\\\$app/\\\\\"q\\\\\"/100%%/lumenreach-pm\" %u\n"), std::string::npos)
        << *text;
    EXPECT_NE(text->find("MimeType=x-scheme-handler/lumenreach;\n"), std::string::npos);
    EXPECT_FALSE(desktop_entry_text("x", "/bin/a\nExec=evil", {"lumenreach"}));
    EXPECT_FALSE(desktop_entry_text("x", "/bin/a", {"lumen reach"}));
}

TEST(DesktopEntry, RegistrationIsSkippedWhenTestsSaySo) {
    ::setenv(kNoDesktopRegistrationVariable, "1", 1);
    const auto home = std::filesystem::temp_directory_path() / ("lrpm-entry-" + std::to_string(::getpid()));
    ::setenv("XDG_DATA_HOME", home.c_str(), 1);
    LinuxDesktop desktop;
    EXPECT_TRUE(register_deep_link_schemes(desktop, "Lumenreach Plugin Manager", {"lumenreach"}));
    EXPECT_FALSE(std::filesystem::exists(home / "applications" / kDesktopEntryName));
    ::unsetenv(kNoDesktopRegistrationVariable);
    ::unsetenv("XDG_DATA_HOME");
}

TEST(DesktopEntry, IsWrittenWholeInPlaceWhateverLiesBesideIt) {
    namespace fs = std::filesystem;
    const auto read = [](const fs::path& path) {
        std::ostringstream text;
        text << std::ifstream(path, std::ios::binary).rdbuf();
        return text.str();
    };
    lrpm::testing::TempDir home;
    const auto applications = home.path() / "applications";
    fs::create_directories(applications);
    // Another file of the user's, linked from where a temporary of a fixed
    // name would be written: it must be neither written through nor moved in.
    const auto other = home.path() / "notes.txt";
    std::ofstream(other) << "mine";
    fs::create_symlink(other, applications / (std::string(kDesktopEntryName) + ".tmp"));
    // xdg-mime is stood in for by a script that notes its arguments.
    fs::create_directories(home.path() / "bin");
    const auto noted = home.path() / "xdg-mime-args";
    std::ofstream(home.path() / "bin" / "xdg-mime") << "#!/bin/sh\necho \"$@\" > '" << noted.string() << "'\n";
    fs::permissions(home.path() / "bin" / "xdg-mime", fs::perms::owner_all);

    const lrpm::testing::ScopedEnv data("XDG_DATA_HOME", home.path().string());
    const lrpm::testing::ScopedEnv path("PATH", (home.path() / "bin").string() + ":/usr/bin:/bin");
    const lrpm::testing::ScopedEnv enabled(kNoDesktopRegistrationVariable, std::nullopt);
    LinuxDesktop desktop;
    const auto registered = register_deep_link_schemes(desktop, "Lumenreach Plugin Manager", {"lumenreach"});
    ASSERT_TRUE(registered) << registered.error();

    const auto entry = applications / kDesktopEntryName;
    EXPECT_EQ(read(other), "mine");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(entry)));
    EXPECT_EQ(read(entry),
              *desktop_entry_text("Lumenreach Plugin Manager", *desktop.executable_path(), {"lumenreach"}));
    for (int i = 0; i < 200 && read(noted).empty(); ++i) ::usleep(10000);
    EXPECT_EQ(read(noted), std::string("default ") + kDesktopEntryName + " x-scheme-handler/lumenreach\n");
}

TEST(Spawn, StartsProgramsWithAnArgumentVectorAndReportsTheSystemsText) {
    LinuxDesktop desktop;
    const auto marker = std::filesystem::temp_directory_path() / ("lrpm-spawn-" + std::to_string(::getpid()));
    std::filesystem::remove(marker);
    // The argument reaches the program as one word: no shell splits or expands it.
    SpawnRequest touch{"touch", {marker.string() + " ; $(false)"}, std::filesystem::temp_directory_path()};
    auto pid = desktop.spawn(touch);
    ASSERT_TRUE(pid) << pid.error();
    for (int i = 0; i < 200 && !std::filesystem::exists(marker.string() + " ; $(false)"); ++i) ::usleep(10000);
    EXPECT_TRUE(std::filesystem::exists(marker.string() + " ; $(false)"));
    std::filesystem::remove(marker.string() + " ; $(false)");

    auto missing = desktop.spawn(SpawnRequest{"lrpm-no-such-program", {}, std::nullopt});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory");
    EXPECT_FALSE(desktop.open_with_default_handler("--help"));
    EXPECT_EQ(desktop.current_process_id(), static_cast<uint32_t>(::getpid()));
    ASSERT_TRUE(desktop.set_env("LRPM_SPAWN_TEST", "a=b"));
    EXPECT_EQ(desktop.env("LRPM_SPAWN_TEST"), "a=b");
    EXPECT_FALSE(desktop.set_env("BAD=NAME", "x"));
}

}  // namespace test_unit
}  // namespace lrpm::platform::gtk
