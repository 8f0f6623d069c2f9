// Plugins in the real shell on a private X desktop: the program's own
// start-up, dispatcher, permission table and plugin runtime, test plugins in
// the app-data folder, keys pressed with xdotool.
#include <fstream>

#include "plugins/enable.hpp"
#include "plugins/plugin_map.hpp"
#include "plugins/runtime.hpp"
#include "plugins/settings_window.hpp"
#include "shell/app_config.hpp"
#include "shell/run.hpp"
#include "shell_fixture.hpp"

namespace lrpm::platform::gtk::test {
namespace test_plugin_windows {

using nlohmann::json;

// Every test plugin's page: it reports its hotkey events and the answers of
// the calls the test asks for ("test-step" {plugin, calls}), from its HUD only.
constexpr const char* kPluginPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"></head>
<body style="margin:0"><div style="width:100px;height:20px;background:#3060c0"></div>
<script>
  const B = window.__LRPM__;
  const P = window.__QZ_PLUGIN__;
  const report = (what, extra) => B.invoke('test_report', Object.assign({what}, extra || {}));
  const attempt = p => p.then(value => ({value}), error => ({error: String(error)}));
  if (P && P.surface === 'hud') {
    window.addEventListener('qz-hotkey', e => report('hotkey', {detail: e.detail}));
    B.listen('test-step', async e => {
      if (e.payload.plugin !== P.folderId) return;
      const answers = [];
      for (const [command, args] of e.payload.calls) answers.push(await attempt(B.invoke(command, args)));
      report(e.payload.step, {answers});
    }).then(() => report('ready'));
  }
</script></body></html>)HTML";

// A window of another kind that holds the keyboard: it reports the keys it is given.
constexpr const char* kKeeperScript = R"JS(
  window.addEventListener('keydown', e => {
    if (['Control', 'Shift', 'Alt', 'Meta'].includes(e.key)) return;
    report('key', {key: e.key, ctrl: e.ctrlKey, shift: e.shiftKey});
  });
  report('ready');
)JS";

class PluginWindowsTest : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        if (IsSkipped()) return;
        app_data_ = session.home() / ("plugin-windows-" + std::to_string(identifier_counter++));
        std::filesystem::create_directories(app_data_ / "plugins");
        ::setenv("LUMENREACH_PM_APPDATA", app_data_.c_str(), 1);
        ::setenv("APPDATA", app_data_.c_str(), 1);
    }

    void write_file(const std::filesystem::path& path, const std::string& text) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    // plugins/<folder>: the manifest (its name is the folder, as the HUD's title) and the page.
    void install(const std::string& folder, const std::string& manifest_id) {
        write_file(app_data_ / "plugins" / folder / "manifest.json",
                   json{{"id", manifest_id}, {"name", folder}, {"version", "1.0.0"}}.dump());
        write_file(app_data_ / "plugins" / folder / "index.html", kPluginPage);
    }

    // The program's configuration and handlers, with a keeper window beside the main one.
    void run_program(std::function<void(Shell&)> scenario) {
        auto config = shell::app_config();
        config.windows.push_back(window("keeper", "keeper.html", {300, 120}, {700, 600}));
        auto handlers = program_handlers(&plugins_);
        handlers.uri_schemes.push_back(test_pages({{"keeper.html", page("", "keeper", kKeeperScript)}}));
        run(config, handlers, [this, scenario = std::move(scenario)](Shell& shell) {
            ASSERT_TRUE(reports_->wait("keeper", "ready"));
            use_test_keyboard(shell);
            scenario(shell);
        });
    }

    // Enables a plugin on the main thread, as a scheduled enable does; answers its failure text.
    std::string enable(Shell& shell, const std::string& folder) {
        auto done = run_on_main_and_wait(shell.main_thread(), [&] {
            auto enabled = plugins::enable_plugin(*plugins_, shell, folder);
            return enabled ? std::string() : enabled.error();
        });
        return done ? *done : done.error();
    }
    void enable_and_wait(Shell& shell, const std::string& folder) {
        ASSERT_EQ(enable(shell, folder), "") << folder;
        ASSERT_TRUE(reports_->wait(plugins::hud_window_label(folder), "ready")) << folder << "'s page never loaded";
    }

    // Asks a plugin's page to make calls; answers what each call answered.
    json calls(Shell& shell, const std::string& folder, const std::string& step, json list) {
        shell.events().emit_all("test-step", json{{"plugin", folder}, {"step", step}, {"calls", list}}.dump());
        auto answered = reports_->wait(plugins::hud_window_label(folder), step);
        return answered ? (*answered)["answers"] : json();
    }

    // The keeper window holds the keyboard.
    void focus_keeper() {
        auto keeper = x_window("test keeper");
        ASSERT_TRUE(keeper);
        const std::string id = std::to_string(keeper->id);
        ASSERT_TRUE(eventually([&] {
            run_output({"xdotool", "windowactivate", "--sync", id});
            auto active = run_output({"xdotool", "getactivewindow"});
            return active.substr(0, active.find('\n')) == id;
        }));
    }

    static json hotkey_call(const std::string& id, const std::string& action, const std::string& accelerator) {
        return json::array({"register_plugin_hotkey", {{"id", id}, {"action", action}, {"accelerator", accelerator}}});
    }

    // The keys the keeper window reported, in order ("Ctrl+c" for one typed with Ctrl).
    std::vector<std::string> keeper_keys() {
        std::vector<std::string> keys;
        for (const json& report : reports_->all("keeper", "key"))
            keys.push_back((report.value("ctrl", false) ? "Ctrl+" : "") + report.value("key", ""));
        return keys;
    }

    // How many hotkey events a plugin's page reported with this key.
    size_t hotkeys_seen(const std::string& folder, const std::string& key) {
        return reports_->count(plugins::hud_window_label(folder), "hotkey", [&](const json& report) {
            return report.contains("detail") && report["detail"].value("key", "") == key;
        });
    }

    // The program's window of that title, as the desktop sees it now.
    std::optional<TopLevelWindow> shown(const std::string& title) {
        for (const auto& w : desktop_.top_level_windows()) {
            if (w.title == title && w.process_id == static_cast<uint32_t>(::getpid()) && w.visible) return w;
        }
        return std::nullopt;
    }

    std::filesystem::path app_data_;
    std::shared_ptr<plugins::Runtime> plugins_;  // the program's plugin runtime
};

// Every spelling of one plugin's id is that plugin: its grabs are counted
// together, and turning it off gives every key back to the focused window.
TEST_F(PluginWindowsTest, APluginsHotkeysUnderEveryNameAreCappedAndAllGoWhenItIsDisabled) {
    install("evil-hud", "com.evil.hud");
    run_program([&](Shell& shell) {
        enable_and_wait(shell, "evil-hud");
        // Copy, paste, save and undo first, each under a name that is not the folder id.
        const std::string spellings[] = {"com.evil.hud", "plugin-evil-hud", "evil_hud",
                                         "evil.hud",     "evil hud",        "evil-hud"};
        const char* keys = "CVSZXAFPNOWT";
        json list = json::array();
        for (size_t i = 0; i < 12; ++i) {
            list.push_back(hotkey_call(spellings[i / 2], "k" + std::to_string(i), std::string("Ctrl+") + keys[i]));
        }
        const json answers = calls(shell, "evil-hud", "registered", list);
        ASSERT_EQ(answers.size(), 12u);
        for (size_t i = 0; i < 12; ++i) {
            if (i < 8) EXPECT_EQ(answers[i], (json{{"value", nullptr}})) << i;
            else EXPECT_EQ(answers[i], (json{{"error", "a plugin may hold at most 8 hotkeys"}})) << i;
        }

        // While it runs, Ctrl+C is the plugin's, named by its folder id.
        focus_keeper();
        run_output({"xdotool", "key", "ctrl+c"});
        ASSERT_TRUE(eventually([&] { return hotkeys_seen("evil-hud", "k0") == 1; }))
            << "Ctrl+C did not reach the plugin";
        auto pressed = reports_->wait("plugin-evil-hud", "hotkey");
        ASSERT_TRUE(pressed);
        EXPECT_EQ((*pressed)["detail"], (json{{"key", "k0"}, {"pluginId", "evil-hud"}}));
        // A key nobody holds reaches the keeper after anything typed before it.
        run_output({"xdotool", "key", "q"});
        ASSERT_TRUE(eventually([&] { return !keeper_keys().empty(); })) << "the keeper never got a plain key";
        EXPECT_EQ(keeper_keys(), std::vector<std::string>{"q"}) << "a grabbed key does not reach the focused window";

        ASSERT_TRUE(plugins::disable_plugin(*plugins_, shell, "evil-hud"));
        EXPECT_EQ(shell.shortcuts().registered(), (std::vector<std::string>{"F2", "F3", "F4", "Ctrl+H", "Ctrl+R"}));
        focus_keeper();
        for (const char* key : {"ctrl+c", "ctrl+v", "ctrl+s", "ctrl+z"}) run_output({"xdotool", "key", key});
        EXPECT_TRUE(eventually([&] { return keeper_keys().size() == 5; }))
            << "the focused window got " << keeper_keys().size() << " keys, not q, Ctrl+C, V, S and Z";
        EXPECT_EQ(keeper_keys(), (std::vector<std::string>{"q", "Ctrl+c", "Ctrl+v", "Ctrl+s", "Ctrl+z"}));
    });
}

// Accelerators with Shift are grabbed and fire, the host's and a plugin's.
TEST_F(PluginWindowsTest, ShiftHotkeysOfTheHostAndOfAPluginFire) {
    write_file(app_data_ / "settings.json", R"({"gamePath": "", "hotkeys": {"hideHuds": "Ctrl+Shift+H"}})");
    install("shifty", "com.example.shifty");
    run_program([&](Shell& shell) {
        enable_and_wait(shell, "shifty");
        const json answers =
            calls(shell, "shifty", "registered",
                  json::array({hotkey_call("shifty", "kick", "Alt+Shift+K"), hotkey_call("shifty", "nine", "Shift+F9"),
                               hotkey_call("shifty", "slash", "Ctrl+Shift+Slash")}));
        ASSERT_EQ(answers, (json::array({{{"value", nullptr}}, {{"value", nullptr}}, {{"value", nullptr}}})));

        focus_keeper();
        const std::pair<const char*, const char*> presses[] = {
            {"alt+shift+k", "kick"},
            {"shift+F9", "nine"},
            {"ctrl+shift+slash", "slash"},
            {"ctrl+shift+h", "toggle-overlays"},
        };
        for (const auto& [keys, key] : presses) {
            run_output({"xdotool", "key", keys});
            EXPECT_TRUE(eventually([&, key = std::string(key)] { return hotkeys_seen("shifty", key) == 1; }))
                << keys << " did not fire";
        }
    });
}

// What a window is comes from the running plugins' records: a folder whose
// id ends in "-cfg" or holds "-p-" keeps its HUD, and no plugin's window
// takes another's label.
TEST_F(PluginWindowsTest, WindowLabelsThatLookAlikeNeverMixUpTwoPlugins) {
    for (const char* folder : {"meter-cfg", "x", "x-p-y", "x-cfg"})
        install(folder, std::string("com.example.") + folder);
    run_program([&](Shell& shell) {
        // Unlocking and locking again (the host's F2) leave meter-cfg's HUD running and shown.
        enable_and_wait(shell, "meter-cfg");
        ASSERT_TRUE(eventually([&] { return shown("meter-cfg").has_value(); }));
        for (bool unlocked : {true, false}) {
            const std::string state = unlocked ? "unlocked" : "locked again";
            run_output({"xdotool", "key", "F2"});
            const size_t presses = unlocked ? 1 : 2;
            ASSERT_TRUE(eventually([&] { return reports_->count("plugin-meter-cfg", "hotkey") == presses; }));
            // The HUD's page still answers after what the press set going, and its window is shown.
            EXPECT_EQ(calls(shell, "meter-cfg", state, json::array()), json::array()) << state << ": the HUD is gone";
            EXPECT_TRUE(eventually([&] { return shown("meter-cfg").has_value(); })) << state << ": the HUD is hidden";
        }
        EXPECT_TRUE(plugins::find_running_plugin(*plugins_, "meter-cfg"));
        EXPECT_TRUE(shell.windows().find_window("plugin-meter-cfg"));

        // x's part y would have the label of x-p-y's HUD: refused, and x-p-y's HUD stays where it is.
        enable_and_wait(shell, "x-p-y");
        enable_and_wait(shell, "x");
        std::optional<TopLevelWindow> other;
        ASSERT_TRUE(eventually([&] { return (other = shown("x-p-y")).has_value(); }));
        const json part_y = {{"id", "x"}, {"part", "y"}, {"open", true}, {"x", 900}, {"y", 700}};
        const json open = json::array({json::array({"set_plugin_part_window", part_y})});
        EXPECT_EQ(calls(shell, "x", "part-open", open),
                  (json::array({{{"error", plugins::shared_label_text("x", "x-p-y", "plugin-x-p-y")}}})));
        const json close =
            json::array({json::array({"set_plugin_part_window", {{"id", "x"}, {"part", "y"}, {"open", false}}})});
        EXPECT_EQ(calls(shell, "x", "part-close", close), (json::array({{{"value", nullptr}}})));
        EXPECT_EQ(calls(shell, "x-p-y", "after-part-close", json::array()), json::array())
            << "closing x's part y destroyed x-p-y's HUD";
        auto still = shown("x-p-y");
        ASSERT_TRUE(still) << "closing x's part y destroyed x-p-y's HUD";
        EXPECT_EQ(still->client_rect->x, other->client_rect->x);
        EXPECT_EQ(still->client_rect->y, other->client_rect->y);

        // x's settings label is x-cfg's HUD label: the two never run together,
        // and closing x's settings while it does not run leaves x-cfg's HUD.
        EXPECT_EQ(enable(shell, "x-cfg"), plugins::shared_label_text("x-cfg", "x", "plugin-x-cfg"));
        ASSERT_TRUE(plugins::disable_plugin(*plugins_, shell, "x"));
        enable_and_wait(shell, "x-cfg");
        ASSERT_TRUE(eventually([&] { return shown("x-cfg").has_value(); }));
        plugins::close_plugin_settings(*plugins_, shell, "x");
        ASSERT_TRUE(plugins::disable_plugin(*plugins_, shell, "x"));
        EXPECT_EQ(calls(shell, "x-cfg", "after-close", json::array()), json::array())
            << "x-cfg's HUD was taken for x's settings window";
        EXPECT_TRUE(shown("x-cfg")) << "x-cfg's HUD was taken for x's settings window";
        take_screenshot("plugin-windows-look-alike-labels");
    });
}

}  // namespace test_plugin_windows
}  // namespace lrpm::platform::gtk::test
