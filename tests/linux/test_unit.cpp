// The parts of the Linux shell that need no display: page origins, the
// accelerator translation, /proc readers, the desktop entry and spawning.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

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

TEST(DesktopEntry, ExecQuotesThePathAndListsTheSchemes) {
    auto text = desktop_entry_text("Lumenreach Plugin Manager", "/opt/my $app/\"q\"/100%/lumenreach-pm", {"lumenreach"});
    ASSERT_TRUE(text) << text.error();
    EXPECT_NE(text->find("Exec=\"/opt/my \\\\$app/\\\\\"q\\\\\"/100%%/lumenreach-pm\" %u\n"), std::string::npos) << *text;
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
    EXPECT_EQ(read(entry), *desktop_entry_text("Lumenreach Plugin Manager", *desktop.executable_path(), {"lumenreach"}));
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

}  // namespace
}  // namespace lrpm::platform::gtk
