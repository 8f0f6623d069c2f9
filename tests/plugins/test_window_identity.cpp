// A plugin window is what the running plugins' records say it is, never
// what its label looks like: folder ids may end in "-cfg" or hold "-p-", so
// one plugin's labels can spell another's.
#include "plugins/part_windows.hpp"
#include "test_enable_fixture.hpp"

namespace lrpm::plugins::testing {
namespace {

class WindowIdentity : public RuntimeTest {
protected:
    // Installs and enables each folder in turn, every one of them required to run.
    void run(std::initializer_list<const char*> folders) {
        for (const char* folder : folders) {
            install(folder, std::string("com.example.") + folder);
            auto enabled = enable(folder);
            ASSERT_TRUE(enabled) << folder << ": " << enabled.error();
        }
        shell_.headless_main().run_pending();
    }
    bool alive(const std::string& label) {
        auto w = window(label);
        return w && !w->state().destroyed;
    }
};

TEST_F(WindowIdentity, AHudWhoseFolderEndsInCfgStaysAHudThroughUnlockAndLock) {
    run({"meter-cfg"});
    ASSERT_EQ(plugin_window_identity(runtime_, "plugin-meter-cfg"),
              (PluginWindowIdentity{"meter-cfg", PluginSurface::Hud, {}}));

    set_huds_interactive(runtime_, shell_, true);
    shell_.headless_main().run_pending();
    EXPECT_TRUE(window("plugin-meter-cfg")->state().visible) << "unlocked, the HUD shows";
    EXPECT_FALSE(window("plugin-meter-cfg")->state().ignore_cursor_events);

    set_huds_interactive(runtime_, shell_, false);
    shell_.headless_main().run_pending();
    ASSERT_TRUE(alive("plugin-meter-cfg")) << "locking closes settings windows, not this HUD";
    EXPECT_TRUE(window("plugin-meter-cfg")->state().visible);
    EXPECT_TRUE(window("plugin-meter-cfg")->state().ignore_cursor_events);
    EXPECT_TRUE(find_running_plugin(runtime_, "meter-cfg"));
}

TEST_F(WindowIdentity, APluginWhoseWindowWouldShareAnotherRunningPluginsLabelIsRefused) {
    struct Case {
        const char* first;
        const char* second;
        const char* label;
    };
    const Case cases[] = {
        {"my.hud", "my-hud", "plugin-my-hud"},       // one HUD label
        {"meter", "meter-cfg", "plugin-meter-cfg"},  // a HUD on the other's settings label
        {"meter-cfg", "meter", "plugin-meter-cfg"},  // and the other way round
    };
    for (const auto& c : cases) {
        run({c.first});
        install(c.second, "com.example.second");
        const auto first_hud = window(hud_window_label(c.first));
        schedule_enable(runtime_, shell_, c.second);
        shell_.headless_main().run_pending();

        const std::string error = shared_label_text(c.second, c.first, c.label);
        ASSERT_FALSE(payloads("qz://plugin-error").empty()) << c.second << " was enabled beside " << c.first;
        EXPECT_EQ(payloads("qz://plugin-error").back(), (nlohmann::json{{"id", c.second}, {"error", error}}))
            << c.second;
        EXPECT_FALSE(plugin_map(runtime_)->count(c.second)) << c.second;
        EXPECT_EQ(window(hud_window_label(c.first)), first_hud) << "the first plugin's HUD is untouched";
        EXPECT_TRUE(alive(hud_window_label(c.first)));
        EXPECT_EQ(plugin_map(runtime_)->size(), 1u);
        ASSERT_TRUE(disable_plugin(runtime_, shell_, c.first));
        shell_.headless_main().run_pending();
    }
    EXPECT_EQ(shared_label_text("my-hud", "my.hud", "plugin-my-hud"),
              "The window label plugin-my-hud of plugin my-hud is already used by plugin my.hud");
}

TEST_F(WindowIdentity, APartWindowNeverTakesOrTouchesAnotherPluginsHud) {
    run({"x", "x-p-y"});
    auto other = window("plugin-x-p-y");
    const auto place = other->state().outer_position;

    EXPECT_EQ(request_part_window(runtime_, shell_, "x", "y", true, 5, 5).error(),
              shared_label_text("x", "x-p-y", "plugin-x-p-y"));
    // Even a job that reached the main thread (x-p-y enabled in between) refuses.
    part_window_job(runtime_, shell_, "x", "y", true, 5, 5);
    shell_.headless_main().run_pending();
    EXPECT_EQ(other->state().outer_position, place) << "x-p-y's HUD did not move";
    EXPECT_TRUE(find_running_plugin(runtime_, "x")->plugin.partWindowLabels.empty());

    ASSERT_TRUE(request_part_window(runtime_, shell_, "x", "y", false, {}, {}));
    shell_.headless_main().run_pending();
    EXPECT_TRUE(alive("plugin-x-p-y")) << "closing x's part y leaves x-p-y's HUD";
    EXPECT_EQ(plugin_window_identity(runtime_, "plugin-x-p-y"),
              (PluginWindowIdentity{"x-p-y", PluginSurface::Hud, {}}));

    // The other way round: x's part y is open, so x-p-y cannot run beside it.
    ASSERT_TRUE(disable_plugin(runtime_, shell_, "x-p-y"));
    ASSERT_TRUE(request_part_window(runtime_, shell_, "x", "y", true, {}, {}));
    shell_.headless_main().run_pending();
    ASSERT_TRUE(alive("plugin-x-p-y"));
    EXPECT_EQ(plugin_window_identity(runtime_, "plugin-x-p-y"), (PluginWindowIdentity{"x", PluginSurface::Part, "y"}));
    EXPECT_EQ(enable("x-p-y").error(), shared_label_text("x-p-y", "x", "plugin-x-p-y"));
}

// Names of plugins that do not run still close their own leftover windows,
// but never a window of a running plugin that merely has that label.
TEST_F(WindowIdentity, AnIdThatIsNotRunningReachesNoRunningPluginsWindow) {
    run({"x-cfg"});
    ASSERT_TRUE(disable_plugin(runtime_, shell_, "x"));
    close_plugin_settings(runtime_, shell_, "x");
    shell_.headless_main().run_pending();
    EXPECT_TRUE(alive("plugin-x-cfg")) << "x's settings label is x-cfg's HUD";
    // x-cfg's settings window has the HUD label of a folder "x-cfg-cfg".
    open_window("plugin-x-cfg-cfg");
    ASSERT_TRUE(window("plugin-x-cfg-cfg")->show());
    EXPECT_FALSE(find_hud_window(runtime_, shell_, "x-cfg-cfg"));
    ASSERT_TRUE(set_plugin_hud_hidden(runtime_, shell_, "x-cfg-cfg", true));
    shell_.headless_main().run_pending();
    EXPECT_TRUE(window("plugin-x-cfg-cfg")->state().visible);

    ASSERT_TRUE(disable_plugin(runtime_, shell_, "x-cfg"));
    run({"x"});
    ASSERT_TRUE(request_part_window(runtime_, shell_, "x", "y", true, {}, {}));
    shell_.headless_main().run_pending();
    ASSERT_TRUE(alive("plugin-x-p-y"));
    ASSERT_TRUE(disable_plugin(runtime_, shell_, "x-p-y"));
    shell_.headless_main().run_pending();
    EXPECT_TRUE(alive("plugin-x-p-y")) << "x's part y is not the HUD of a plugin x-p-y";
    EXPECT_EQ(find_running_plugin(runtime_, "x")->plugin.partWindowLabels, std::vector<std::string>{"plugin-x-p-y"});
}

TEST_F(WindowIdentity, EnablingARunningPluginAgainReleasesTheHotkeysOfItsOldPage) {
    run({"hud"});
    ASSERT_TRUE(register_plugin_hotkey(runtime_, shell_, "com.example.hud", "go", "Alt+G"));
    ASSERT_TRUE(register_plugin_hotkey(runtime_, shell_, "plugin-hud", "stop", "Alt+S"));
    ASSERT_TRUE(enable("hud"));
    EXPECT_TRUE(plugin_hotkeys().empty());
    EXPECT_EQ(shell_.headless_shortcuts().registered(),
              (std::vector<std::string>{"F2", "F3", "F4", "Ctrl+H", "Ctrl+R"}));
}

}  // namespace
}  // namespace lrpm::plugins::testing
