/*
 * Checks how a plugin's settings window is opened, placed, refitted and closed, using a headless
 * shell. Tests that need a running plugin install and enable it through the fixture, call the
 * function under test, and then drain the headless main queue with run_pending, because window
 * work may still be queued when the call returns. Afterwards they read window state, recorded
 * events or the runtime's own flags. An assertion placed before the drain sees only what the call
 * did at once.
 */
#include "plugins/resize_drag_scale.hpp"
#include "test_enable_fixture.hpp"

namespace lrpm::plugins::testing {
namespace {

using SettingsWindow = RuntimeTest;

TEST_F(SettingsWindow, NotRunningFailsAndOpensNothing) {
    auto opened = open_plugin_settings(runtime_, shell_, "my-hud");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "That plugin is not running. Enable it in the table, then open Settings.");
    // Draining first matters: a window whose creation had only been queued would otherwise go
    // unnoticed by the next check.
    shell_.headless_main().run_pending();
    EXPECT_TRUE(shell_.windows().window_labels().empty());
}

TEST_F(SettingsWindow, OpensBesideTheHudUnlockedFocusedAndTopmost) {
    install("my-hud", "com.example.hud");
    ASSERT_TRUE(enable("my-hud"));
    open_window("main");
    auto hud = window("plugin-my-hud");
    // At scale 1.25 the HUD's 520 physical pixels at (300, 200) are 416 wide at (240, 160) in
    // logical units. The settings window starts 16 past the HUD's right edge, 240 + 416 + 16 =
    // 672, level with its top at 160.
    hud->set_scale_factor(1.25);
    ASSERT_TRUE(hud->set_size(platform::PhysicalSize{520, 250}));
    shell_.headless_main().run_pending();
    hud->user_move({300, 200});
    // Drops whatever the set-up recorded, so the payload check below sees only what opening sends.
    shell_.recorded_events().clear();

    // The HUD's window label is accepted here as well as the folder id that other tests pass.
    ASSERT_TRUE(open_plugin_settings(runtime_, shell_, "plugin-my-hud"));
    shell_.headless_main().run_pending();

    auto settings = window("plugin-my-hud-cfg");
    ASSERT_TRUE(settings);
    const auto state = settings->state();
    EXPECT_EQ(state.options.url, "qzplugin://localhost/my-hud/index.html");
    EXPECT_EQ(state.options.title, "My HUD settings");
    EXPECT_EQ(state.options.inner_size, (platform::LogicalSize{380, 640}));
    ASSERT_TRUE(state.options.position);
    EXPECT_EQ(std::get<platform::LogicalPosition>(*state.options.position), (platform::LogicalPosition{672, 160}));
    EXPECT_TRUE(state.options.focusable);
    EXPECT_TRUE(state.options.focused);
    EXPECT_TRUE(state.options.always_on_top);
    EXPECT_NE(state.options.webview.startup_scripts.at(0).source.find("\"config\""), std::string::npos);
    EXPECT_FALSE(state.ignore_cursor_events);
    EXPECT_TRUE(is_config_open(runtime_, "plugin-my-hud-cfg"));
    EXPECT_TRUE(runtime_.huds_interactive.load());
    EXPECT_FALSE(hud->state().ignore_cursor_events) << "the HUD is unlocked too";

    // The list is exact and ordered: first the event that names this plugin, then a general one
    // that names none.
    EXPECT_EQ(payloads("qz://hud-interactive"), (std::vector<nlohmann::json>{{{"id", "my-hud"},
                                                                              {"folderId", "my-hud"},
                                                                              {"pluginId", "com.example.hud"},
                                                                              {"interactive", true},
                                                                              {"showConfig", false}},
                                                                             {{"interactive", true}}}));
}

TEST_F(SettingsWindow, OpeningTwiceReusesAndRefocusesTheWindow) {
    install("my-hud", "com.example.hud");
    ASSERT_TRUE(enable("my-hud"));
    ASSERT_TRUE(open_plugin_settings(runtime_, shell_, "my-hud"));
    shell_.headless_main().run_pending();
    auto settings = window("plugin-my-hud-cfg");
    ASSERT_TRUE(settings);
    ASSERT_TRUE(settings->hide());
    // Set by the program rather than by user_move, so a changed position below proves that
    // reopening placed the window again.
    ASSERT_TRUE(settings->set_position(platform::PhysicalPosition{5, 5}));

    ASSERT_TRUE(open_plugin_settings(runtime_, shell_, "my-hud"));
    shell_.headless_main().run_pending();
    EXPECT_EQ(shell_.headless_windows().created_labels().size(), 2u) << "HUD and one settings window";
    EXPECT_TRUE(settings->state().visible);
    EXPECT_TRUE(settings->state().focused);
    EXPECT_NE(settings->state().outer_position, (platform::PhysicalPosition{5, 5}));
}

// Beside the HUD and wholly on its monitor, wherever the HUD stands.
TEST_F(SettingsWindow, OpensBesideItsHudAndOnItsMonitorAtEveryEdge) {
    install("my-hud", "com.example.hud");
    ASSERT_TRUE(enable("my-hud"));
    // The second monitor spans x from 1600 to 2880 and is 1024 high against 900, so the bottom
    // limit must come from the monitor the HUD stands on.
    shell_.headless_windows().set_monitors(
        {platform::Monitor{{}, {0, 0}, {1600, 900}, 1.0}, platform::Monitor{{}, {1600, 0}, {1280, 1024}, 1.0}});
    auto hud = window("plugin-my-hud");
    ASSERT_TRUE(hud->set_size(platform::PhysicalSize{224, 60}));
    shell_.headless_main().run_pending();
    // The settings window is 380 by 640 and the gap is 16. With room on the right, x is 300 + 224
    // + 16 = 540. Flush right, 1376 + 224 + 16 + 380 = 1996 passes the edge at 1600, so it goes
    // left: 1376 - 16 - 380 = 980. At the bottom, y is held to 900 - 640 = 260, or 1024 - 640 =
    // 384 on the second monitor.
    struct Case {
        const char* where;
        platform::PhysicalPosition hud;
        platform::LogicalPosition settings;
    } cases[] = {
        {"room on the right", {300, 200}, {540, 200}},
        {"flush against the right edge", {1376, 200}, {980, 200}},
        {"at the bottom-left corner", {0, 840}, {240, 260}},
        {"at the bottom-right corner", {1376, 840}, {980, 260}},
        {"at the top-left of the second monitor", {1600, 0}, {1840, 0}},
        {"at the bottom of the taller second monitor", {2000, 964}, {2240, 384}},
    };
    for (const auto& c : cases) {
        hud->user_move(c.hud);
        EXPECT_EQ(settings_window_position(shell_, "plugin-my-hud"), c.settings) << c.where;
    }
}

// Its page fits it to its content: left of the HUD its right edge stays by
// the HUD, and at the monitor's bottom it comes down to the HUD; once the
// user has moved it, it stays where it was put.
TEST_F(SettingsWindow, AFittedSettingsWindowStaysBesideItsHudUntilTheUserMovesIt) {
    install("my-hud", "com.example.hud");
    ASSERT_TRUE(enable("my-hud"));
    shell_.headless_windows().set_monitors({platform::Monitor{{}, {0, 0}, {1600, 900}, 1.0}});
    auto hud = window("plugin-my-hud");
    ASSERT_TRUE(hud->set_size(platform::PhysicalSize{224, 60}));
    shell_.headless_main().run_pending();
    hud->user_move({1376, 840});
    ASSERT_TRUE(open_plugin_settings(runtime_, shell_, "my-hud"));
    shell_.headless_main().run_pending();
    auto settings = window("plugin-my-hud-cfg");
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->state().outer_position, (platform::PhysicalPosition{980, 260}));

    const platform::PageCaller page{"plugin-my-hud-cfg", "qzplugin://localhost"};
    // The right edge, 980 + 380 = 1360, is kept, so a width of 200 puts x at 1160. The bottom
    // stays at 900, so a height of 300 puts y at 600.
    ASSERT_TRUE(resize_overlay_window(runtime_, shell_, page, "my-hud", 200, 300, {}, {}));
    shell_.headless_main().run_pending();
    EXPECT_EQ(settings->state().outer_position, (platform::PhysicalPosition{1160, 600}));

    // After a user move the same rule would give (1110, 580) for 250 by 320, so an unchanged (100,
    // 100) shows that fitting no longer moves the window.
    settings->user_move({100, 100});
    ASSERT_TRUE(resize_overlay_window(runtime_, shell_, page, "my-hud", 250, 320, {}, {}));
    shell_.headless_main().run_pending();
    EXPECT_EQ(settings->state().outer_position, (platform::PhysicalPosition{100, 100}));
}

TEST_F(SettingsWindow, PositionWithoutAHudWindowIsTheFixedCorner) {
    EXPECT_EQ(settings_window_position(shell_, "plugin-none"), (platform::LogicalPosition{160, 120}));
}

TEST_F(SettingsWindow, ABrokenManifestIsReportedAndLeavesTheLabelOpen) {
    install("my-hud", "com.example.hud");
    ASSERT_TRUE(enable("my-hud"));
    // Broken only after enabling, so the plugin still runs and the open call itself succeeds; the
    // failure arrives as an event once the queue is drained.
    lrpm::testing::write_text_file(plugins_dir() / "my-hud" / "manifest.json", "{");
    ASSERT_TRUE(open_plugin_settings(runtime_, shell_, "my-hud"));
    shell_.headless_main().run_pending();
    const auto errors = payloads("qz://plugin-error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["id"], "my-hud");
    // A result of 0 from rfind with position 0 means "starts with", which leaves the rest of the
    // message free.
    EXPECT_EQ(errors[0]["error"].get<std::string>().rfind("Invalid manifest.json: ", 0), 0u);
    EXPECT_FALSE(window("plugin-my-hud-cfg"));
    // An open label does not prove that a window exists: after a failed open both the label and
    // the unlocked HUDs remain.
    EXPECT_TRUE(is_config_open(runtime_, "plugin-my-hud-cfg"));
    EXPECT_TRUE(runtime_.huds_interactive.load());
}

TEST_F(SettingsWindow, CloseDropsTheLabelAndDestroysLater) {
    install("my-hud", "com.example.hud");
    ASSERT_TRUE(enable("my-hud"));
    ASSERT_TRUE(open_plugin_settings(runtime_, shell_, "my-hud"));
    shell_.headless_main().run_pending();
    // Closing goes by manifest id here. The label is dropped inside the call, while the window
    // lives until the queue is drained, so code running in between can still find the window.
    close_plugin_settings(runtime_, shell_, "com.example.hud");
    EXPECT_FALSE(is_config_open(runtime_, "plugin-my-hud-cfg"));
    EXPECT_TRUE(window("plugin-my-hud-cfg")) << "destroyed after the current call returns";
    shell_.headless_main().run_pending();
    EXPECT_FALSE(window("plugin-my-hud-cfg"));
}

}  // namespace
}  // namespace lrpm::plugins::testing
