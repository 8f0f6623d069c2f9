// Start-up order, hide-to-tray, the tray and the second start, through the
// headless shell.
#include <gtest/gtest.h>

#include "capture/capture_state.hpp"
#include "core/clock.hpp"
#include "core/page_events.hpp"
#include "domain/envelope.hpp"
#include "shell_fixture.hpp"

namespace lrpm::shell::testing {
namespace test_lifecycle {

using json = nlohmann::json;
using platform::MouseButton;
using platform::MouseButtonState;
using platform::TrayEvent;

// The state defaults to the release, because that is the half of a left click that brings the
// window back; a press has to be asked for.
TrayEvent click(MouseButton button, MouseButtonState state = MouseButtonState::Up) {
    TrayEvent e;
    e.kind = TrayEvent::Kind::Click;
    e.button = button;
    e.state = state;
    return e;
}

// Puts recorders in place of the start-up services, so the order of the entries in `calls` is the
// order in which start-up made the calls. record_everything has to run before start(), and a test
// that wants one service to behave differently replaces it between the two.
class StartupOrderTest : public ShellTest {
protected:
    std::vector<std::string> calls;

    // Every neighbour records its call; the settings come from `loaded`.
    void record_everything(const core::Settings& loaded) {
        auto& s = services_.startup;
        // Each recorder keeps its own copy of note, which may therefore outlive this function. The
        // copy reaches `calls` through the captured this, so the recorders can be used only as
        // long as the fixture exists.
        auto note = [this](std::string what) { calls.push_back(std::move(what)); };
        s.init_app_data = [note](plugins::Runtime&) {
            note("init_app_data");
            return core::Status{};
        };
        s.app_data_dir = [this, note] {
            note("app_data_dir");
            return core::Result<std::filesystem::path>(root());
        };
        // Only the last part of the path is recorded, so the expected entry does not depend on
        // where root() lies.
        s.open_log_file = [note](const std::filesystem::path& p) { note("open_log_file " + p.filename().string()); };
        s.install_panic_hook = [note] { note("install_panic_hook"); };
        s.load_map_id_catalog = [note] { note("load_map_id_catalog"); };
        s.ensure_npcap_on_path = [note] { note("ensure_npcap_on_path"); };
        s.connect_capture = [note] { note("connect_capture"); };
        s.store_app_handle = [note](platform::Shell&) { note("store_app_handle"); };
        s.init_sprite_store = [note](platform::Shell&) { note("init_sprite_store"); };
        // The settings are captured by value: each load gives the same ones, and a game path
        // handed to store_settings in between does not show up in the second load.
        s.load_settings = [note, loaded] {
            note("load_settings");
            return core::Result<core::Settings>(loaded);
        };
        s.detect_game_path = [note] {
            note("detect_game_path");
            return std::optional<std::string>("/games/Lumenreach");
        };
        s.store_settings = [note](const core::Settings& st) {
            note("store_settings " + st.gamePath);
            return core::Result<core::Settings>(st);
        };
        // The brackets make blanks around the name visible in the expected text. A class or
        // archetype that was not given is written as "none", which keeps it apart from an empty
        // one.
        s.seed_local_character = [note](const std::string& n, const std::optional<std::string>& c,
                                        std::optional<int32_t> a) {
            note("seed_local_character [" + n + "] " + c.value_or("none") + " " + (a ? std::to_string(*a) : "none"));
        };
        s.load_known_actors = [note](const std::vector<core::CachedActor>& a) {
            note("load_known_actors " + std::to_string(a.size()));
        };
        // Fails on purpose. The expected list goes on with the focus watcher, the hotkeys and the
        // tray, so a failed plugin start must not end start-up.
        s.start_plugins = [note](plugins::Runtime&, platform::Shell&) {
            note("start_plugins");
            return core::Status(core::fail("x"));
        };
        s.start_focus_watcher = [note](plugins::Runtime&, platform::Shell&) { note("start_focus_watcher"); };
        s.register_host_hotkeys = [note](plugins::Runtime&, platform::Shell&, const core::HotkeyBindings& b) {
            note("register_host_hotkeys " + b.hideHuds);
            return core::Status{};
        };
        // This recorder passes the call on to the real build_tray, so that the test can look for
        // the icon in the headless tray afterwards.
        s.build_tray = [note](platform::Shell& shell) {
            note("build_tray");
            return build_tray(shell);
        };
    }
};

// The game path is left at its default, so the folder is detected and then stored. The class name
// of two blanks arrives as none, while " Aria " keeps its blanks and the archetype 4 goes through
// unchanged.
TEST_F(StartupOrderTest, SetupBringsTheSubsystemsUpInTheirFixedOrder) {
    core::Settings loaded;
    loaded.localCharacterName = " Aria ";
    loaded.localClassName = "  ";
    loaded.localArchetypeId = 4;
    loaded.knownActors = {core::CachedActor{1, "Bo", std::nullopt, std::nullopt}};
    record_everything(loaded);
    ::testing::internal::CaptureStderr();
    ASSERT_FALSE(start());
    const std::string err = ::testing::internal::GetCapturedStderr();
    // load_settings stands here twice: the first load feeds the game folder and the local
    // character, the second comes right before the hotkeys are registered and supplies their
    // bindings. Moving a step in start-up breaks this comparison, even when the set of calls stays
    // the same.
    EXPECT_EQ(calls, (std::vector<std::string>{
                         "init_app_data", "app_data_dir", "open_log_file logs", "install_panic_hook",
                         "load_map_id_catalog", "ensure_npcap_on_path", "connect_capture", "store_app_handle",
                         "init_sprite_store", "load_settings", "detect_game_path", "store_settings /games/Lumenreach",
                         "seed_local_character [ Aria ] none 4", "load_known_actors 1", "start_plugins",
                         "start_focus_watcher", "load_settings", "register_host_hotkeys Ctrl+H", "build_tray"}));
    EXPECT_NE(err.find("[INFO] Plugin Manager starting (map: manual TraverseActive catalog)"), std::string::npos);
    EXPECT_EQ(shell().headless_deep_links().register_calls(), 1);
    ASSERT_TRUE(main_window()->state().icon.has_value());
    EXPECT_TRUE(shell().headless_tray().has_tray_icon("main-tray"));
    EXPECT_EQ(shell().headless_shortcuts().registered().size(), 0u);  // the recorder registered nothing
}

// The two blanks are judged differently. A game path of one blank is not empty, so it counts as
// set and nothing is detected; a name of three blanks counts as no name, so no character is
// seeded. The list of known actors is empty here, and an empty list is not handed on either.
TEST_F(StartupOrderTest, AGameFolderAlreadySetAndABlankNameAreLeftAlone) {
    core::Settings loaded;
    loaded.gamePath = " ";
    loaded.localCharacterName = "   ";
    record_everything(loaded);
    ASSERT_FALSE(start());
    for (const auto& c : calls) {
        // rfind with position 0 can match only at the start, so this is a test for a prefix. It
        // also catches entries that carry arguments after the name.
        EXPECT_NE(c.rfind("detect_game_path", 0), 0u);
        EXPECT_NE(c.rfind("seed_local_character", 0), 0u);
        EXPECT_NE(c.rfind("load_known_actors", 0), 0u);
    }
}

TEST_F(StartupOrderTest, UnloadableSettingsSkipSeedingAndAreLoggedAtHotkeyRegistration) {
    record_everything({});
    // Set after record_everything, which would otherwise overwrite it with the recorder that
    // succeeds. Both loads of start-up now fail: the first skips detection and seeding, the second
    // is logged as a hotkey error, and the tray is still built.
    services_.startup.load_settings = [this] {
        calls.push_back("load_settings");
        return core::Result<core::Settings>(core::fail("missing field `gamePath` at line 1 column 2"));
    };
    ::testing::internal::CaptureStderr();
    ASSERT_FALSE(start());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[ERROR] register hotkeys: missing field `gamePath` at line 1 column 2"), std::string::npos);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "detect_game_path"), 0);
    EXPECT_EQ(calls.back(), "build_tray");
}

TEST_F(ShellTest, StartingWithAnEmptyGamePathSavesTheDetectedFolder) {
    core::set_game_path_detector([]() -> std::optional<std::string> { return "/games/Lumenreach"; });
    core::Settings empty;
    store(empty);
    services_.startup.detect_game_path = [] { return std::optional<std::string>("/games/Lumenreach"); };
    ASSERT_FALSE(start());
    auto loaded = core::load_settings();
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ(loaded->gamePath, "/games/Lumenreach");
    // The settings stored above hold the default bindings. Here the hotkey service is not replaced
    // by a recorder, so the keys really arrive at the headless shortcuts, in this order.
    EXPECT_EQ(shell().headless_shortcuts().registered(),
              (std::vector<std::string>{"F2", "F3", "F4", "Ctrl+H", "Ctrl+R"}));
}

TEST_F(ShellTest, AnUnreadableSettingsFileStopsStartUpWithCode101AndSaysWhichFileAndWhereInTheLog) {
    struct Case {
        const char* name;
        std::string text;
        std::uintmax_t size;  // the file is made this long (sparse), when longer than the text
        const char* reason;   // what the settings reader's text says
    };
    const Case cases[] = {
        {"not a record", "{\n  \"gamePath\": \"/games\",\n  \"hotkeys\": {\"unlockHuds\": \"F2\", 5: 1}\n}", 0,
         " at line 3 column "},
        // Never parsed: that alone took minutes and hundreds of megabytes.
        {"over 1 MiB", "{\"gamePath\":\"/games\"}", 50'000'000, "settings.json is larger than 1 MiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both cases use the same root, so it is emptied first; the log of the first case would
        // otherwise still be there when the second one is searched for its message.
        std::filesystem::remove_all(root());
        std::filesystem::create_directories(root());
        lrpm::testing::write_text_file(settings_file(), c.text);
        // The added part reads as zero bytes and the text stays at the front. The first case has
        // size 0 and keeps the length of its text.
        if (c.size > c.text.size()) std::filesystem::resize_file(settings_file(), c.size);
        // Taken after the resize, which changes the write time itself. Comparing it at the end
        // shows that start-up did not write the file again, not even with the same content.
        const auto written = std::filesystem::last_write_time(settings_file());
        int setup_steps_after_init = 0;
        // The panic hook comes after init_app_data and the opening of the log in the start-up
        // order, so a count of 0 shows that setup stopped before it.
        services_.startup.install_panic_hook = [&] { ++setup_steps_after_init; };
        ::testing::internal::CaptureStderr();
        // Goes through run() because the exit code and the final error line are what a user gets
        // to see of the failed start.
        const int code = run(runtime_, services_, {"lumenreach-pm"});
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(code, 101);
        EXPECT_EQ(setup_steps_after_init, 0);
        // The reason comes from a load made by the test, so the long message below follows the
        // wording of the settings reader, and only the fragment in c.reason is fixed here.
        const std::string reason = core::load_settings().error();
        EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
        const std::string text =
            "The settings file " + settings_file().string() + " cannot be read: " + reason +
            ". Fix the file, or move it elsewhere to start with default settings; it has been left as it is.";
        EXPECT_NE(err.find("error while running Lumenreach Plugin Manager: " + text), std::string::npos) << err;
        const std::string log = lrpm::testing::read_text_file(root() / "logs" / "manager.log");
        EXPECT_NE(log.find("[ERROR] " + text + "\n"), std::string::npos) << log;
        // The larger of the two sizes is what the file was given: 50,000,000 bytes in the second
        // case, the length of the text in the first.
        EXPECT_EQ(std::filesystem::file_size(settings_file()), std::max<std::uintmax_t>(c.size, c.text.size()));
        // Only the front is compared, because the enlarged file goes on with zero bytes after the
        // text.
        EXPECT_EQ(lrpm::testing::read_text_file(settings_file()).substr(0, c.text.size()), c.text);
        EXPECT_EQ(std::filesystem::last_write_time(settings_file()), written);
    }
}

TEST_F(ShellTest, OtherStartFailuresKeepTheirOwnText) {
    // A library folder that cannot be made: a file stands where it would be.
    std::filesystem::create_directories(root());
    lrpm::testing::write_text_file(root() / "library", "not a folder");
    ::testing::internal::CaptureStderr();
    const int code = run(runtime_, services_, {"lumenreach-pm"});
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 101);
    // The advice about the settings file is kept for settings that cannot be read. Another failure
    // ends with the same code 101 and is logged too, but must not send the user to a file that has
    // nothing to do with it.
    EXPECT_EQ(err.find("The settings file"), std::string::npos) << err;
    EXPECT_NE(lrpm::testing::read_text_file(root() / "logs" / "manager.log").find("[ERROR] "), std::string::npos);
}

TEST_F(ShellTest, WithoutAWindowIconTheTrayIsMissingAndSaysWhy) {
    // The tray takes its picture from the default window icon. Without one the start still
    // succeeds, and the missing tray shows only in the log line.
    config_.default_window_icon.reset();
    ::testing::internal::CaptureStderr();
    ASSERT_FALSE(start());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[ERROR] tray icon: missing window icon"), std::string::npos) << err;
    EXPECT_FALSE(shell().headless_tray().has_tray_icon("main-tray"));
}

TEST_F(ShellTest, TheTrayOffersShowAndQuitAndOpensItsMenuOnARightClickOnly) {
    ASSERT_FALSE(start());
    auto tray = shell().headless_tray().icon("main-tray");
    ASSERT_TRUE(tray);
    EXPECT_EQ(tray->tooltip, "Lumenreach Plugin Manager");
    ASSERT_EQ(tray->menu.size(), 2u);
    EXPECT_EQ(tray->menu[0].id, "tray-show");
    EXPECT_EQ(tray->menu[0].text, "Show Plugin Manager");
    EXPECT_EQ(tray->menu[1].id, "tray-quit");
    EXPECT_EQ(tray->menu[1].text, "Quit");
    EXPECT_FALSE(tray->menu_on_left_click);

    // Hidden first, so that each click below can be judged by whether the window has come back.
    ASSERT_TRUE(main_window()->hide());
    // The result tells whether the click opened the menu: true for the right button, false for
    // both halves of a left click.
    EXPECT_TRUE(shell().headless_tray().click("main-tray", click(MouseButton::Right)));
    EXPECT_FALSE(main_window()->state().visible);
    EXPECT_FALSE(shell().headless_tray().click("main-tray", click(MouseButton::Left, MouseButtonState::Down)));
    EXPECT_FALSE(main_window()->state().visible);  // only the release shows
    EXPECT_FALSE(shell().headless_tray().click("main-tray", click(MouseButton::Left)));
    EXPECT_TRUE(main_window()->state().visible);
}

TEST_F(ShellTest, ClosingTheMainWindowHidesItToTheTrayAndALeftClickBringsItBack) {
    ASSERT_FALSE(start());
    // Minimized before the close, so that bringing the window back has more to undo than the
    // hiding.
    ASSERT_TRUE(main_window()->minimize());
    ASSERT_TRUE(main_window()->close());
    ASSERT_TRUE(main_window());  // not destroyed
    auto hidden = main_window()->state();
    EXPECT_FALSE(hidden.visible);
    EXPECT_TRUE(hidden.skip_taskbar);

    shell().headless_tray().click("main-tray", click(MouseButton::Left));
    auto shown = main_window()->state();
    EXPECT_TRUE(shown.visible);
    EXPECT_FALSE(shown.minimized);
    EXPECT_TRUE(shown.focused);
    EXPECT_FALSE(shown.skip_taskbar);
    // Start-up and the hiding have left operations of their own, so only the last four are
    // compared. The focus comes last, when the window is already restored and visible.
    const std::vector<std::string> tail(shown.operations.end() - 4, shown.operations.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"set_skip_taskbar(false)", "unminimize", "show", "set_focus"}));
}

TEST_F(ShellTest, AnUnreadableSettingsFileCountsAsCloseToTaskbar) {
    ASSERT_FALSE(start());
    // Broken only after the start, which such a file would have stopped. The close reads the
    // settings again, cannot, and falls back to hiding, so the window can still be reached from
    // the tray.
    lrpm::testing::write_text_file(settings_file(), "{ broken");
    ASSERT_TRUE(main_window()->close());
    ASSERT_TRUE(main_window());
    EXPECT_FALSE(main_window()->state().visible);
}

TEST_F(ShellTest, AfterQuitFromTheTrayTheCloseIsNotPrevented) {
    ASSERT_FALSE(start());
    // The choice sets the quitting flag at once, while the exit itself waits for the main loop. A
    // close that arrives in between has to go through; if it were turned into hiding, the window
    // would stay behind in a program that is ending.
    shell().headless_tray().choose("main-tray", "tray-quit");
    EXPECT_TRUE(quitting());
    ASSERT_TRUE(main_window()->close());
    EXPECT_FALSE(main_window());
    shell().headless_main().run_until([&] { return shell().exited(); });
    EXPECT_EQ(shell().exit_code(), 0);
}

TEST_F(ShellTest, WithCloseToTaskbarOffTheMainWindowClosesOverlaysKeepTheProcessAliveAndTheTrayMakesItAgain) {
    core::Settings settings;
    settings.closeToTaskbar = false;
    store(settings);
    // Started with a link, so that the test can check later that a window made again does not get
    // this old link a second time.
    ASSERT_FALSE(start({"lumenreach-pm", "lumenreach://install/from-the-start"}));
    for (const char* label : {"plugin-a", "plugin-b"}) {
        platform::WindowOptions o;
        o.label = label;
        ASSERT_TRUE(shell().windows().create_window(o).ok());
    }
    ASSERT_TRUE(main_window()->close());
    EXPECT_FALSE(main_window());
    // Gives an exit that the close may have queued the chance to run; without this the check on
    // the next line would pass too early to mean anything.
    shell().headless_main().run_pending();
    EXPECT_FALSE(shell().exited());
    EXPECT_EQ(shell().windows().window_labels(), (std::vector<std::string>{"plugin-a", "plugin-b"}));

    // Each way back makes the window again, from the compiled-in configuration.
    const auto closed_and_brought_back = [&](const std::function<void()>& bring_back) {
        // In the first round the window is already closed. Each later round finds the one that the
        // round before brought back and has to close it first.
        if (main_window()) {
            EXPECT_TRUE(main_window()->close());
        }
        EXPECT_FALSE(main_window());
        bring_back();
        shell().headless_main().run_pending();
        auto main = main_window();
        if (!main) return false;
        EXPECT_EQ(main->state().options.url, "index.html");
        return main->state().visible;
    };
    EXPECT_TRUE(closed_and_brought_back([&] { shell().headless_tray().choose("main-tray", "tray-show"); }));
    // The link the closed page already had is not handed to the new one.
    EXPECT_EQ(shell().deep_links().current(), std::vector<std::string>{});
    EXPECT_TRUE(closed_and_brought_back([&] {
        platform::TrayEvent click;  // a left click, released
        on_tray_icon_event(shell(), click);
    }));
    EXPECT_TRUE(closed_and_brought_back([&] {
        // The program name and one link: this start has to make the window again and also leave
        // its link for the new page, which was not there to hear an event.
        shell().second_instance({"lumenreach-pm", "lumenreach://install/while-closed"}, "/");
    }));
    // The new page reads the link that came while there was no window.
    EXPECT_EQ(shell().deep_links().current(), std::vector<std::string>{"lumenreach://install/while-closed"});
    EXPECT_FALSE(shell().exited());
}

TEST_F(ShellTest, CloseRequestsOfOtherWindowsAreNotTouched) {
    ASSERT_FALSE(start());
    platform::WindowOptions o;
    o.label = "plugin-a";
    auto overlay = *shell().windows().create_window(o);
    // Hiding instead of closing is for the main window alone. With the same settings that hide the
    // main one, the overlay is really destroyed.
    ASSERT_TRUE(overlay->close());
    EXPECT_FALSE(shell().windows().find_window("plugin-a"));
}

TEST_F(ShellTest, ASecondStartWithADeepLinkAnnouncesItToTheMainPageAndShowsTheWindow) {
    ASSERT_FALSE(start());
    hide_main_window(shell());
    // A second runtime in the same process stands for the second start of the program. It meets
    // the one that is already running, so its start gives back an outcome instead of going on with
    // a shell of its own.
    platform::headless::HeadlessRuntime second;
    auto outcome = second.start(app_config(), make_app_handlers(default_shell_services(), {}),
                                {"lumenreach-pm", "lumenreach://install/catalog.plugin"});
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->kind, platform::RunOutcome::Kind::SecondInstance);
    // The first instance deals with the handed-over arguments on its main thread, so the queue is
    // run before the events and the window are looked at.
    shell().headless_main().run_pending();
    auto announced = shell().recorded_events().named("deep-link://new-url");
    ASSERT_EQ(announced.size(), 1u);
    EXPECT_EQ(announced[0].window_label, "main") << "a link goes to the main page alone";
    EXPECT_EQ(json::parse(announced[0].payload_json), json::array({"lumenreach://install/catalog.plugin"}));
    EXPECT_EQ(shell().deep_links().current(), (std::vector<std::string>{"lumenreach://install/catalog.plugin"}));
    EXPECT_TRUE(main_window()->state().visible);
}

TEST_F(ShellTest, ASecondStartWithTwoArgumentsOnlyShowsTheWindow) {
    ASSERT_FALSE(start());
    hide_main_window(shell());
    // Three arguments with the program name, so the link is not taken although its form is right.
    // In the next call the count fits but the scheme is not the program's own. Neither announces
    // anything, and the window is shown all the same.
    shell().second_instance({"lumenreach-pm", "lumenreach://install/x", "more"}, "/");
    shell().second_instance({"lumenreach-pm", "https://example.com"}, "/");
    shell().headless_main().run_pending();
    EXPECT_EQ(shell().recorded_events().count("deep-link://new-url"), 0u);
    EXPECT_TRUE(main_window()->state().visible);
}

TEST_F(ShellTest, ASecondStartEndsWithCodeZeroWithoutBuildingAnything) {
    ASSERT_FALSE(start());
    platform::headless::HeadlessRuntime second;
    auto services = default_shell_services();
    bool built = false;
    // init_app_data is the first step in the start-up order, so as long as it has not been called,
    // none of the later steps has been reached in the regular order either.
    services.startup.init_app_data = [&](plugins::Runtime&) {
        built = true;
        return core::Status{};
    };
    EXPECT_EQ(run(second, services, {"lumenreach-pm"}), 0);
    EXPECT_FALSE(built);
}

TEST_F(ShellTest, TheDeepLinkTheProcessStartedWithIsCurrent) {
    // The scheme in capitals is still recognised, and the link comes out with the scheme in lower
    // case.
    ASSERT_FALSE(start({"lumenreach-pm", "LUMENREACH://install/x"}));
    EXPECT_EQ(shell().deep_links().current(), (std::vector<std::string>{"lumenreach://install/x"}));
}

// The main page's hotkey field asks the hotkeys to let their keys go; they
// take them back when it says so or when that page is gone, whichever way.
TEST_F(ShellTest, HotkeysLetGoForTheHotkeyFieldComeBackWhenItStopsOrItsPageIsGone) {
    ASSERT_FALSE(start());
    const auto& keys = shell().headless_shortcuts();
    // Only the main page may ask for this. The call of a plugin page is refused by the access list
    // before it reaches the hotkeys, so a plugin cannot switch them off.
    EXPECT_EQ(call(kPluginPage, "set_hotkey_capture", {{"listening", true}}).error(),
              "Command set_hotkey_capture not allowed by ACL");
    EXPECT_FALSE(keys.suspended());
    // `ends` tells whether the event gives the keys back: true when the main page stops listening
    // or goes away, false for the reload of another page, which has no say in it.
    struct Case {
        const char* what;
        std::function<void()> end;
        bool ends;
    } cases[] = {
        {"a plugin window's page reloads", [&] { shell().page_gone("plugin-hud"); }, false},
        {"the field stops listening",
         [&] {
             (void)call(kMainPage, "set_hotkey_capture", {{"listening", false}});
         },
         true},
        {"the main page reloads", [&] { shell().page_gone("main"); }, true},
        {"the main window goes", [&] { (void)main_window()->destroy(); }, true},
    };
    for (const auto& c : cases) {
        // After a row that does not end the capture the keys are still let go, so asking again in
        // that state has to succeed as well.
        ASSERT_TRUE(call(kMainPage, "set_hotkey_capture", {{"listening", true}}).ok()) << c.what;
        EXPECT_TRUE(keys.suspended()) << c.what;
        EXPECT_FALSE(keys.registered().empty()) << c.what << ": the hotkeys are kept, only their keys let go";
        c.end();
        shell().headless_main().run_pending();
        // A later call is answered after what the page's leave queued.
        ASSERT_TRUE(call(kMainPage, "get_settings").ok()) << c.what;
        EXPECT_EQ(keys.suspended(), !c.ends) << c.what;
    }
}

// The page's request was on its way when the page went: it comes too late
// to let the keys go, whichever of the two the main thread takes first.
TEST_F(ShellTest, ARequestToListenThatItsPageSentJustBeforeGoingLetsNothingGo) {
    ASSERT_FALSE(start());
    // Atomic, so that the answer may be stored from another thread than the one that waits for it
    // below.
    std::atomic<bool> answered{false};
    auto reply = std::make_shared<platform::InvokeReply>(
        [&](const core::Result<platform::AnswerJson>&) { answered.store(true); });
    shell().handlers().invoke(
        shell(), platform::InvokeRequest{kMainPage, "set_hotkey_capture", json{{"listening", true}}, reply});
    reply.reset();
    // The page goes before the main loop has run at all since the request was sent, so both may be
    // waiting for it at the same time.
    shell().page_gone("main");
    // Waits for the answer first and then runs what is left in the queue. Checked any earlier, the
    // keys could still be let go afterwards by a request that had not had its turn.
    shell().headless_main().run_until([&] { return answered.load(); });
    shell().headless_main().run_pending();
    EXPECT_FALSE(shell().headless_shortcuts().suspended());
}

TEST_F(ShellTest, TheExitEventStopsThePresence) {
    int stops = 0;
    services_.startup.shutdown_presence = [&] { ++stops; };
    ASSERT_FALSE(start());
    ASSERT_TRUE(shell().request_exit(0));
    // request_exit only asks. The exit event comes while the loop handles the request, so the
    // count is read after the loop has reported the exit, and it must be exactly one.
    shell().headless_main().run_until([&] { return shell().exited(); });
    EXPECT_EQ(stops, 1);
}

// Capture knows nothing of the game state: what its thread hands on reaches
// the game state, and from there the pages, only because start-up connects
// them, in a step of its own: the step that makes the capture library usable
// is replaced here and the connection holds.
TEST_F(ShellTest, StartUpConnectsWhatTheCaptureThreadHandsOnToTheGameState) {
    // The sink belongs to the capture code and not to the shell under test, so it is emptied
    // first. One left from an earlier start would let this test pass even if start-up connected
    // nothing.
    capture::set_capture_sink({});
    services_.startup.ensure_npcap_on_path = [] {};
    ASSERT_FALSE(start());
    ASSERT_TRUE(call(kMainPage, "api_set_include_raw", json{{"includeRaw", true}}).ok());
    // Drops what start-up and the switch above have sent, so that exactly the two envelopes caused
    // through the sink are left to count.
    shell().recorded_events().clear();

    const capture::CaptureSink sink = capture::capture_sink();
    ASSERT_TRUE(sink.ingest_datagram && sink.idle_tick && sink.publish_capture_state && sink.publish_capture_stopped &&
                sink.publish_game_focus && sink.game_has_focus);
    const uint8_t datagram[] = {0x01, 0x02, 0x03};
    sink.ingest_datagram(datagram, core::DatagramDirection::Outbound);
    sink.publish_capture_stopped(false, "Capture stopped.");
    EXPECT_FALSE(sink.game_has_focus()) << "no game runs here";
    (void)call(kMainPage, "api_set_include_raw", json{{"includeRaw", false}});

    std::vector<json> envelopes;
    for (const auto& event : shell().recorded_events().named(core::page_events::kApi)) {
        envelopes.push_back(json::parse(event.payload_json));
    }
    ASSERT_EQ(envelopes.size(), 2u);
    EXPECT_EQ(envelopes[0]["event"], "raw");
    EXPECT_EQ(envelopes[0]["payload"]["direction"], "outbound");
    EXPECT_EQ(envelopes[0]["payload"]["payloadBase64"], "AQID");
    // dump() writes the keys in alphabetical order, however they were sent. The comparison
    // therefore fixes the fields and their values, and a field too many fails it, but it says
    // nothing about the order on the wire.
    EXPECT_EQ(envelopes[1].dump(),
              R"({"domain":"host","event":"capture","payload":{"capturing":false,"status":"Capture stopped."}})");
}

// What the shell was asked to do about a window's page after its process
// ended: every "load_page_again..." of its operations, in order.
std::vector<std::string> reloads(const platform::headless::HeadlessWindow& window) {
    std::vector<std::string> found;
    for (const auto& op : window.state().operations)
        if (op.starts_with("load_page_again")) found.push_back(op);
    return found;
}

// The record of page ends lives outside the fixture, so it is cleared before and after each test;
// ends left by another test would otherwise count towards the limit. Time moves only when a test
// advances the manual clock, which makes the waits exact.
class PageEndsTest : public ShellTest {
protected:
    PageEndsTest() { reset_page_ends_for_testing(); }
    ~PageEndsTest() override { reset_page_ends_for_testing(); }
    core::ManualClock clock_;
    // Declared after clock_, which it refers to: members are destroyed in reverse order, so it is
    // gone before the clock is.
    core::ScopedClock scoped_{clock_};
};

TEST_F(PageEndsTest, APageWhoseProcessEndsIsLoadedAgainAtOnceUntilItsThirdEndWithinAMinute) {
    ASSERT_FALSE(start());
    // Takes the time since the previous end, not since the start, and gives back the newest
    // reload. The ends below fall at 0, 10, 20, 61 and 85 s. The third waits 60 - 20 = 40 s; the
    // fourth waits for the end at 10 s to be a minute old, 70 - 61 = 9 s.
    const auto end_at = [&](std::chrono::seconds since_last) {
        clock_.advance(since_last);
        shell().end_page_process("main");
        return reloads(*main_window()).back();
    };
    EXPECT_EQ(end_at(std::chrono::seconds(0)), "load_page_again");
    EXPECT_EQ(end_at(std::chrono::seconds(10)), "load_page_again");
    // The third within a minute waits until the first is a minute old.
    EXPECT_EQ(end_at(std::chrono::seconds(10)), "load_page_again_after(40000ms)");
    // At 61 s the first has left the minute, the ends at 10 s and 20 s have not.
    EXPECT_EQ(end_at(std::chrono::seconds(41)), "load_page_again_after(9000ms)");
    // At 85 s only two lie within the minute.
    EXPECT_EQ(end_at(std::chrono::seconds(24)), "load_page_again");
    // One reload for each of the five ends: a delayed one takes the place of the immediate one and
    // does not come on top of it.
    EXPECT_EQ(reloads(*main_window()).size(), 5u);
}

TEST_F(PageEndsTest, APluginWindowPastTheBoundIsLeftToItsPluginAndAWindowMadeAgainStartsAfresh) {
    std::vector<std::pair<std::string, std::string>> closed;
    services_.close_failing_plugin = [&](plugins::Runtime&, platform::Shell&, std::string_view label,
                                         const std::string& error) {
        closed.emplace_back(std::string(label), error);
        // The result tells whether a plugin was closed. True leaves the window alone after its
        // third end; false makes the shell fall back to the delayed reload, so that a window
        // without a running plugin does not stay blank.
        return label == "plugin-a";  // plugin-x belongs to no running plugin
    };
    ASSERT_FALSE(start());
    const auto open = [&](const std::string& label) {
        platform::WindowOptions o;
        o.label = label;
        o.url = "qzplugin://localhost/" + label + "/index.html";
        o.url_is_external = true;
        ASSERT_TRUE(shell().windows().create_window(o).ok());
    };
    open("plugin-a");
    open("plugin-x");
    // The ends of the two windows alternate while the clock stands still. Each label has its own
    // count: with a shared one the limit would be reached in the second round already.
    for (int i = 0; i < 3; ++i) {
        shell().end_page_process("plugin-a", "exceeded its memory limit");
        shell().end_page_process("plugin-x");
    }
    const auto a = shell().headless_windows().headless_window("plugin-a");
    const auto x = shell().headless_windows().headless_window("plugin-x");
    EXPECT_EQ(reloads(*a), (std::vector<std::string>{"load_page_again", "load_page_again"}));
    // All three ends carry the same time, so the first needs the whole minute to grow old, and the
    // wait is the full 60000 ms.
    EXPECT_EQ(reloads(*x),
              (std::vector<std::string>{"load_page_again", "load_page_again", "load_page_again_after(60000ms)"}));
    // The reason passed with the end becomes part of the message; an end without one is reported
    // as a crash. Each window is reported once, at its third end and not before.
    EXPECT_EQ(closed, (std::vector<std::pair<std::string, std::string>>{
                          {"plugin-a", "The page's web process exceeded its memory limit 3 times within a minute"},
                          {"plugin-x", "The page's web process crashed 3 times within a minute"}}));

    // Destroying the window forgets its ends. The clock has not moved, so without that the next
    // end under this label would be the fourth within the minute and would be delayed instead of
    // reloading at once.
    ASSERT_TRUE(x->destroy());
    open("plugin-x");
    shell().end_page_process("plugin-x");
    EXPECT_EQ(reloads(*shell().headless_windows().headless_window("plugin-x")),
              std::vector<std::string>{"load_page_again"});
    // The end of a window that is gone changes nothing.
    shell().end_page_process("plugin-gone");
    // Still the two reports from the loop: neither the first end of the new window nor the label
    // without a window has asked for a plugin to be closed.
    EXPECT_EQ(closed.size(), 2u);
}

}  // namespace test_lifecycle
}  // namespace lrpm::shell::testing
