// The Settings tab's hotkey field against the program's own global hotkeys,
// in the real shell with the compiled-in page and the real back end: keys
// typed with xdotool, HUDs looked at as X windows.
#include "plugin_app_data.hpp"
#include "shell/app_config.hpp"
#include "shell/run.hpp"
#include "shell_fixture.hpp"

namespace lrpm::platform::gtk::test {
namespace test_hotkey_field {

using nlohmann::json;

// The driver's steps, after the page helpers: reports the page's start,
// every qz://hotkey it hears and every text of the hotkey error line; on the
// test's word it starts a capture for "Unlock HUDs" or reloads itself.
constexpr const char* kDriverSteps = R"JS(
    new MutationObserver(() => {
      const text = $('hotkey-error').textContent;
      if (text) report('hotkey-error', {text});
    }).observe($('hotkey-error'), {childList: true, characterData: true, subtree: true});
    (async () => {
      await B.listen('qz://hotkey', (event) => report('hotkey', {payload: event.payload}));
      await B.listen('test-event', (event) => {
        const order = event.payload && event.payload.do;
        if (order === 'listen') {
          $('tab-settings').click();
          $('hotkey-unlockHuds').click();
          report('listening', {focused: document.hasFocus(), button: $('hotkey-unlockHuds').textContent});
        } else if (order === 'reload') {
          location.reload();
        }
      });
      await until(startedUp);
      report('ready');
    })();
  });
)JS";

// The test HUD: a block; on the test's word it registers a hotkey of its own.
constexpr const char* kHudPage = R"HTML(<!doctype html>
<html><body style="margin:0"><div style="width:100px;height:20px;background:#c03030"></div>
<script>
  const B = window.__LRPM__;
  B.listen('test-event', async (event) => {
    if (!event.payload || event.payload.do !== 'register') return;
    const outcome = await B.invoke('register_plugin_hotkey', {id: 'hud', action: 'ping', accelerator: 'Ctrl+Alt+P'})
      .then(() => 'ok', (error) => String(error));
    B.invoke('test_report', {what: 'registered', outcome});
  });
</script></body></html>)HTML";

class HotkeyFieldTest : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        if (IsSkipped()) return;
        app_data_ = use_fresh_app_data("hotkey-field-");
        install_test_hud(app_data_, kHudPage);
        write_file(app_data_ / "settings.json", json{{"gamePath", "/games/Lumenreach"},
                                                     {"onboardingComplete", true},
                                                     {"acknowledgedAnnouncementId", "mods-overlays-policy-2026-08"}}
                                                    .dump());
    }
    void TearDown() override {
        stop_running_capture();
        ShellTest::TearDown();
    }

    bool hud_shown() {
        for (const auto& w : desktop_.top_level_windows())
            if (w.title == "Test HUD" && w.process_id == static_cast<uint32_t>(::getpid()) && w.visible) return true;
        return false;
    }

    static bool holds(Shell& shell, const std::string& accelerator) {
        const auto registered = shell.shortcuts().registered();
        return std::find(registered.begin(), registered.end(), accelerator) != registered.end();
    }

    // The qz://hotkey reports whose key is `key` (and whose `field` is `value`, when given).
    size_t hotkey_reports(const std::string& key, const char* field = nullptr, bool value = false) {
        return reports_->count("main", "hotkey", [&](const json& report) {
            const json& payload = report["payload"];
            if (!payload.is_object() || payload.value("key", "") != key) return false;
            return !field || (payload.contains(field) && payload[field] == value);
        });
    }

    // Waits until the hotkeys are suspended, or not, and their grabs have
    // reached the X server: the flag changes on the main thread before the
    // grabs do, and a round trip there comes after them.
    static bool hotkeys_suspended(Shell& shell, bool suspended) {
        return eventually([&] { return shell.shortcuts().suspended() == suspended; }) && x_events_handled(shell);
    }

    // Types Ctrl+H and waits until Hide HUDs has run with that outcome.
    ::testing::AssertionResult hide_huds_runs(bool hidden) {
        const size_t before = hotkey_reports("toggle-overlays", "hidden", hidden);
        run_output({"xdotool", "key", "ctrl+h"});
        if (!eventually([&] { return hotkey_reports("toggle-overlays", "hidden", hidden) > before; }))
            return ::testing::AssertionFailure() << "Ctrl+H did not " << (hidden ? "hide" : "show") << " the HUDs";
        if (!eventually([&] { return hud_shown() != hidden; }))
            return ::testing::AssertionFailure() << "the HUD window is " << (hidden ? "still shown" : "still hidden");
        return ::testing::AssertionSuccess();
    }

    std::filesystem::path app_data_;
};

TEST_F(HotkeyFieldTest, ABoundComboReachesTheListeningFieldAndTheHotkeysComeBackWhenItStopsOrItsPageGoes) {
    auto config = shell::app_config();
    ASSERT_FALSE(config.windows.empty());
    config.windows[0].webview.startup_scripts.push_back(
        {std::string("window.addEventListener('DOMContentLoaded', () => {") + kPageDriverHelpers + kDriverSteps, true});
    auto handlers = program_handlers();
    run(config, handlers, [&](Shell& shell) {
        ASSERT_TRUE(reports_->wait("main", "ready")) << "the page never finished its start";
        ASSERT_TRUE(x_window("Test HUD")) << "the HUD never showed";
        auto main = x_window("Lumenreach Plugin Manager");
        ASSERT_TRUE(main);
        use_test_keyboard(shell);
        run_output({"xdotool", "windowactivate", "--sync", std::to_string(main->id)});
        ASSERT_TRUE(eventually([&] { return holds(shell, "Ctrl+H"); })) << "Hide HUDs was never registered";

        // Listening: Ctrl+H reaches the field, which says it is taken; the HUDs stay.
        shell.events().emit_all("test-event", R"({"do":"listen"})");
        auto listening = reports_->wait("main", "listening");
        ASSERT_TRUE(listening);
        EXPECT_EQ((*listening)["button"], "Press keys\u2026");
        EXPECT_TRUE((*listening)["focused"].get<bool>()) << "the main window does not have the keyboard";
        EXPECT_TRUE(hotkeys_suspended(shell, true)) << "the hotkeys still hold their keys while the field listens";
        EXPECT_TRUE(holds(shell, "Ctrl+H")) << "suspended, not unregistered";
        run_output({"xdotool", "key", "ctrl+h"});
        auto taken = reports_->wait("main", "hotkey-error");
        ASSERT_TRUE(taken) << "the field never heard Ctrl+H";
        EXPECT_EQ((*taken)["text"], "Ctrl+H is already used.");
        // A grab would have had the press by now (the runs of Hide HUDs that
        // follow show that it never had).
        EXPECT_TRUE(x_events_handled(shell));
        EXPECT_EQ(hotkey_reports("toggle-overlays"), 0u) << "Hide HUDs ran while the field listened";
        EXPECT_TRUE(hud_shown());

        // Escape ends the capture: Ctrl+H hides the HUDs again.
        run_output({"xdotool", "key", "Escape"});
        ASSERT_TRUE(hotkeys_suspended(shell, false)) << "the hotkeys did not come back after Escape";
        EXPECT_TRUE(hide_huds_runs(true)) << "after Escape";

        // A plugin hotkey registered while the field listens, then the page
        // reloads without ending the capture: every hotkey holds its key again.
        shell.events().emit_all("test-event", R"({"do":"listen"})");
        ASSERT_TRUE(hotkeys_suspended(shell, true));
        shell.events().emit_all("test-event", R"({"do":"register"})");
        auto registered = reports_->wait("plugin-hud", "registered");
        ASSERT_TRUE(registered) << "the HUD page never registered its hotkey";
        EXPECT_EQ((*registered)["outcome"], "ok");
        EXPECT_TRUE(holds(shell, "Ctrl+Alt+P"));
        EXPECT_TRUE(shell.shortcuts().suspended()) << "a plugin's registration ended the suspension";
        shell.events().emit_all("test-event", R"({"do":"reload"})");
        ASSERT_TRUE(eventually([&] { return reports_->count("main", "ready") == 2; })) << "the page did not come back";
        ASSERT_TRUE(hotkeys_suspended(shell, false)) << "the reloaded page's suspension outlived it";
        run_output({"xdotool", "key", "ctrl+alt+p"});
        EXPECT_TRUE(eventually([&] { return hotkey_reports("ping") == 1; }))
            << "the plugin hotkey registered meanwhile holds no key";
        EXPECT_TRUE(hide_huds_runs(false)) << "after the reload";
        // Hide HUDs ran for the presses after Escape and after the reload, and for no other.
        EXPECT_EQ(hotkey_reports("toggle-overlays"), 2u) << "Hide HUDs ran while the field listened";
    });
}

}  // namespace test_hotkey_field
}  // namespace lrpm::platform::gtk::test
