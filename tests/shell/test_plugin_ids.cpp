// A plugin window acts only on its own plugin: every plugin id it passes is
// held to the running plugin that owns the calling window.
#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>

#include "plugins/hidden_huds.hpp"
#include "plugins/plugin_map.hpp"
#include "plugins/runtime.hpp"
#include "shell/acl.hpp"
#include "shell/command_table.hpp"
#include "shell_fixture.hpp"

namespace lrpm::shell::testing {
namespace test_plugin_ids {

using json = nlohmann::json;
using platform::PageCaller;

// The origin given to the plugin windows' calls here; the main window's calls carry the app page
// origin instead.
const std::string kPluginOrigin = "qzplugin://localhost";

// Puts a running plugin in the runtime's plugin map, named as the runtime names it.
void run_plugin(plugins::Runtime& runtime, const std::string& folder_id, const std::string& manifest_id,
                const std::vector<std::string>& part_slugs = {}) {
    // Only the map record is made, no window. For folder alpha with the part chart, the three
    // label functions give plugin-alpha, plugin-alpha-cfg and plugin-alpha-p-chart, the labels the
    // tests below call from.
    plugins::LoadedPlugin plugin;
    plugin.id = manifest_id;
    plugin.name = folder_id;
    plugin.version = "1.0.0";
    plugin.path = "/plugins/" + folder_id;
    plugin.windowLabel = plugins::hud_window_label(folder_id);
    plugin.configWindowLabel = plugins::config_window_label(folder_id);
    for (const auto& slug : part_slugs)
        plugin.partWindowLabels.push_back(plugins::plugin_window_label(folder_id, slug));
    // The key is the folder id, so two plugins may share a manifest id, while running the same
    // folder id again replaces its record.
    plugins::plugin_map(runtime)->insert_or_assign(folder_id, plugin);
}

// The expected error text. Label and id stand as the caller passed them: a call naming
// com.example.beta is answered with that name, not with the folder id beta.
std::string refusal(const std::string& label, const std::string& id) {
    return "Plugin window " + label + " may only act on its own plugin, not on \"" + id + "\"";
}

// Calls the check functions on a bare runtime, mostly with no shell started. Two plugins run from
// the start: alpha with one part window, chart, and beta with none. Tests that need clashing names
// add further records to the same map.
class PluginIdCheck : public ::testing::Test {
protected:
    PluginIdCheck() {
        run_plugin(*runtime_, "alpha", "com.example.alpha", {"chart"});
        run_plugin(*runtime_, "beta", "com.example.beta");
    }

    // Keeps only whether the check passed. The folder id it resolves to is dropped here, and the
    // tests that care about it read the result themselves.
    bool allowed(const std::string& label, const std::string& id) {
        return check_plugin_id(*runtime_, PageCaller{label, kPluginOrigin}, id).ok();
    }
    // Shared because the last test hands the same runtime to the shell's services. The initializer
    // runs before the constructor body, which already fills the map.
    std::shared_ptr<plugins::Runtime> runtime_ = std::make_shared<plugins::Runtime>();
};

TEST_F(PluginIdCheck, APluginWindowNamesItsOwnPluginByAnyNameAndNoOther) {
    struct Case {
        const char* label;
        const char* id;
        bool allowed;
    };
    // Each row needs two answers: which plugin owns the label, and whether the id is one of that
    // plugin's names. A folder id, a manifest id and a HUD label all count as names, so
    // plugin-alpha-p-chart may say com.example.alpha. A row is refused when the label has no
    // owner, even if the id is right, as with plugin-alpha-p-other naming alpha.
    const Case cases[] = {
        // The HUD, settings and listed part windows of alpha are alpha's.
        {"plugin-alpha", "alpha", true},
        {"plugin-alpha", "com.example.alpha", true},
        {"plugin-alpha", "plugin-alpha", true},
        {"plugin-alpha-cfg", "alpha", true},
        {"plugin-alpha-p-chart", "com.example.alpha", true},
        // Another running plugin, by any of its names.
        {"plugin-alpha", "beta", false},
        {"plugin-alpha", "com.example.beta", false},
        {"plugin-alpha", "plugin-beta", false},
        {"plugin-alpha-cfg", "beta", false},
        {"plugin-alpha-p-chart", "beta", false},
        // Names of no running plugin: installed but not running, wrong case, empty.
        {"plugin-alpha", "gamma", false},
        {"plugin-alpha", "ALPHA", false},
        {"plugin-alpha", "", false},
        // Windows no running plugin owns: a part window not listed, a
        // "plugin_" label, a closed plugin's label.
        {"plugin-alpha-p-other", "alpha", false},
        {"plugin_alpha", "alpha", false},
        {"plugin-gamma", "gamma", false},
    };
    for (const auto& c : cases) EXPECT_EQ(allowed(c.label, c.id), c.allowed) << c.label << " naming " << c.id;
    EXPECT_EQ(check_plugin_id(*runtime_, PageCaller{"plugin-alpha", kPluginOrigin}, "beta").error(),
              refusal("plugin-alpha", "beta"));
}

TEST_F(PluginIdCheck, TheMainWindowNamesAnyPlugin) {
    // Even gamma, which does not run, and the empty id pass from the main window: for it the check
    // does not look for a running plugin.
    const PageCaller main{"main", std::string(platform::kAppPageOrigin)};
    for (const char* id : {"alpha", "beta", "com.example.beta", "gamma", ""})
        EXPECT_TRUE(check_plugin_id(*runtime_, main, id).ok()) << id;
}

TEST_F(PluginIdCheck, AManifestIdAnotherPluginClaimsStillNamesTheCallerAndOnlyIt) {
    // mallory copies beta's manifest id: from each of the two windows the id
    // names the caller's own plugin, and the call acts on its folder id.
    run_plugin(*runtime_, "mallory", "com.example.beta");
    // Shows the id the command would go on with, or a marker for a refusal, so one comparison
    // covers both outcomes.
    const auto acts_on = [this](const std::string& label, const std::string& id) {
        return check_plugin_id(*runtime_, PageCaller{label, kPluginOrigin}, id).value_or("(refused)");
    };
    // After mallory is added, com.example.beta matches two records. The owner of the calling
    // window decides: plugin-beta gets beta, plugin-mallory gets mallory.
    EXPECT_EQ(acts_on("plugin-beta", "com.example.beta"), "beta");
    EXPECT_EQ(acts_on("plugin-mallory", "com.example.beta"), "mallory");
    EXPECT_EQ(acts_on("plugin-beta", "beta"), "beta");
    EXPECT_EQ(acts_on("plugin-alpha-p-chart", "plugin-alpha"), "alpha");
    EXPECT_EQ(acts_on("plugin-mallory", "beta"), "(refused)") << "a folder id names only its own plugin";
    // The main window's ids pass unchanged.
    EXPECT_EQ(check_plugin_id(*runtime_, PageCaller{"main", std::string(platform::kAppPageOrigin)}, "com.example.beta")
                  .value(),
              "com.example.beta");
    // A folder "alpha-cfg" has the HUD label of alpha's settings window: that
    // window belongs to neither record (enabling refuses such a pair).
    run_plugin(*runtime_, "alpha-cfg", "com.example.alpha-cfg");
    EXPECT_FALSE(allowed("plugin-alpha-cfg", "alpha"));
    EXPECT_FALSE(allowed("plugin-alpha-cfg", "alpha-cfg"));
    // Only the shared label lost its owner. The label plugin-alpha still belongs to one record, so
    // alpha's HUD keeps working.
    EXPECT_TRUE(allowed("plugin-alpha", "alpha"));
}

// Reads the command table instead of calling commands, so an overlay command whose id is declared
// as an ordinary argument fails here by name, even if no other test calls it.
TEST(PluginIdRows, EveryOverlayCommandThatTakesAnIdHoldsItToTheCaller) {
    const auto table = build_command_table(default_command_services());
    size_t checked = 0;
    for (const auto& row : table.rows()) {
        // Commands that plugin overlays are not allowed to call are skipped; their ids need not be
        // held to a calling plugin.
        if (!holds(row.sets(), kAllowPluginOverlay)) continue;
        for (const auto& spec : row.args()) {
            if (spec.key != "id") continue;
            EXPECT_TRUE(spec.kind == ArgKind::PluginId || spec.kind == ArgKind::OptionalPluginId) << row.name();
            ++checked;
        }
    }
    // Without the count, the test would also pass if the loop matched nothing. It has to change
    // when an overlay command with an id is added or removed. Eleven is also the number of
    // different commands in the next test's table, where register_plugin_hotkey stands twice.
    EXPECT_EQ(checked, 11u);
}

// Sends commands through the started shell, so argument reading, the id check and the command body
// all take part, unlike PluginIdCheck, which calls the check alone.
class PluginIdCommands : public ShellTest {};

TEST_F(PluginIdCommands, AlphaNamingBetaIsRefusedBeforeAnyBodyRuns) {
    // start() gives a value that tests false on success. The plugins are put in the map
    // afterwards, straight into the shell's own runtime.
    ASSERT_FALSE(start());
    run_plugin(plugins(), "alpha", "com.example.alpha", {"chart"});
    run_plugin(plugins(), "beta", "com.example.beta");
    struct Case {
        const char* command;
        json args;
    };
    // The id is left out here and added in the loop. The other arguments have to be complete,
    // because an unreadable argument is reported before the id is checked and would hide the
    // refusal this test looks for.
    const Case cases[] = {
        {"set_plugin_click_through", {{"ignore", false}}},
        {"resize_plugin_window", {{"width", 300}, {"height", 100}}},
        {"start_plugin_window_drag", {{"screenX", 10}, {"screenY", 10}}},
        {"move_plugin_window_drag", {{"screenX", 10}, {"screenY", 10}}},
        {"start_plugin_window_scale", {{"startScale", 1.0}}},
        {"set_plugin_hud_hidden", {{"hidden", true}}},
        {"open_plugin_settings", json::object()},
        {"close_plugin_config", json::object()},
        {"set_plugin_part_window", {{"part", "chart"}, {"open", true}}},
        {"register_plugin_hotkey", {{"action", "fire"}, {"accelerator", "A"}}},
        {"register_plugin_hotkey", {{"action", "fire"}, {"accelerator", "Ctrl+Shift+F9"}}},
        {"unregister_plugin_hotkeys", json::object()},
    };
    // Attempts are compared with a count taken beforehand, so keys tried during startup do not
    // matter. Counting attempts also catches a grab that was tried and failed.
    const auto attempts_before = shell().headless_shortcuts().attempts();
    // Three windows of alpha, three names of beta and twelve calls make 108 refusals. A command
    // that checked only the HUD window, or only the folder id, would fail in some of them.
    for (const char* label : {"plugin-alpha", "plugin-alpha-cfg", "plugin-alpha-p-chart"}) {
        for (const char* beta : {"beta", "com.example.beta", "plugin-beta"}) {
            for (const auto& c : cases) {
                json args = c.args;
                args["id"] = beta;
                auto answer = call(PageCaller{label, kPluginOrigin}, c.command, args);
                ASSERT_FALSE(answer.ok()) << label << " " << c.command << " " << beta;
                // Comparing the whole text matters: a command that failed later, for instance
                // because beta has no window here, would also give an error, but not this one.
                EXPECT_EQ(answer.error(), refusal(label, beta)) << c.command;
            }
        }
    }
    // Nothing of beta's changed: not hidden (nor saved so), no key grabbed,
    // no window opened.
    EXPECT_FALSE(plugins::is_hud_hidden(plugins(), "beta"));
    // The hidden state is also kept on disk, so a body that saved before failing would leave this
    // file behind.
    EXPECT_FALSE(std::filesystem::exists(root() / "overlay-hidden.json"));
    EXPECT_EQ(shell().headless_shortcuts().attempts(), attempts_before);
    EXPECT_FALSE(shell().windows().find_window("plugin-beta-cfg"));
    EXPECT_FALSE(shell().windows().find_window("plugin-beta-p-chart"));
}

// aaa's manifest claims beta's manifest id and sorts first in the map: an
// id resolved by name alone would reach aaa from beta's window.
TEST_F(PluginIdCommands, ACallNamingItsOwnPluginByAClaimedManifestIdActsOnTheCaller) {
    ASSERT_FALSE(start());
    run_plugin(plugins(), "aaa", "com.example.beta");
    run_plugin(plugins(), "beta", "com.example.beta");
    auto hidden = call(PageCaller{"plugin-beta", kPluginOrigin}, "set_plugin_hud_hidden",
                       {{"id", "com.example.beta"}, {"hidden", true}});
    ASSERT_TRUE(hidden.ok()) << hidden.error();
    // Both records carry the id that was sent, so the pair of checks shows that the command body
    // received the caller's folder id and not the shared manifest id.
    EXPECT_TRUE(plugins::is_hud_hidden(plugins(), "beta"));
    EXPECT_FALSE(plugins::is_hud_hidden(plugins(), "aaa"));

    auto key = call(PageCaller{"plugin-beta-cfg", kPluginOrigin}, "register_plugin_hotkey",
                    {{"id", "com.example.beta"}, {"action", "fire"}, {"accelerator", "Alt+F9"}});
    ASSERT_TRUE(key.ok()) << key.error();
    // The whole list is compared: one entry, stored under the folder id beta although the call
    // named com.example.beta. This call came from the settings window, so the owner is found from
    // that label too.
    EXPECT_EQ(*plugins().plugin_hotkeys.lock(), (std::vector<plugins::PluginHotkey>{{"beta", "fire", "Alt+F9"}}));
}

TEST_F(PluginIdCommands, AnIdlessDragOrScaleAndOwnIdsPassTheCheck) {
    ASSERT_FALSE(start());
    run_plugin(plugins(), "alpha", "com.example.alpha");
    run_plugin(plugins(), "beta", "com.example.beta");
    const PageCaller alpha{"plugin-alpha", kPluginOrigin};
    // Without an id the drag acts on the calling window: the check has nothing to hold.
    auto drag = call(alpha, "move_plugin_window_drag", {{"screenX", 1}, {"screenY", 2}});
    // The drag may fail for other reasons, so its result is left open. Only the ownership refusal
    // is ruled out.
    if (!drag) {
        EXPECT_EQ(drag.error().find("may only act on its own plugin"), std::string::npos) << drag.error();
    }
    auto hidden = call(alpha, "set_plugin_hud_hidden", {{"id", "com.example.alpha"}, {"hidden", true}});
    ASSERT_TRUE(hidden.ok()) << hidden.error();
    EXPECT_TRUE(plugins::is_hud_hidden(plugins(), "alpha"));
    // The main window may name any plugin.
    auto shown = call(kMainPage, "set_plugin_hud_hidden", {{"id", "beta"}, {"hidden", true}});
    ASSERT_TRUE(shown.ok()) << shown.error();
    EXPECT_TRUE(plugins::is_hud_hidden(plugins(), "beta"));
    // An unreadable argument is still reported first.
    EXPECT_EQ(call(alpha, "set_plugin_hud_hidden", {{"id", "beta"}}).error(),
              "invalid args `hidden` for command `set_plugin_hud_hidden`: command set_plugin_hud_hidden missing "
              "required key hidden");
}

TEST_F(PluginIdCheck, APluginWindowsPageGoesOnlyToItsOwnPluginsPagesAndTheMainPageNowhere) {
    run_plugin(*runtime_, "my.hud", "com.example.dot");  // shares the HUD label plugin-my-hud with my-hud
    run_plugin(*runtime_, "my-hud", "com.example.dash");
    struct Case {
        const char* label;
        const char* url;
        bool allowed;
    };
    // The owner is found from the label, then the address must lie under that plugin's folder on
    // the plugin origin. The folder has to match as a whole segment: alphabet begins with alpha
    // but is refused. Steps out of the folder are refused both as ../ and with the slash written
    // as %2F. Main's rows are all false, its own page included; loading that again is allowed by
    // the shell, as the next test shows.
    const Case cases[] = {
        {"plugin-alpha", "qzplugin://localhost/alpha/second.html", true},
        {"plugin-alpha", "qzplugin://localhost/alpha/index.html?x=1#top", true},
        {"plugin-alpha", "qzplugin://localhost/alpha", true},
        {"plugin-alpha-cfg", "qzplugin://localhost/alpha/index.html", true},
        {"plugin-alpha-p-chart", "qzplugin://localhost/alpha/index.html?qzPart=chart", true},
        {"plugin-alpha", "qzplugin://localhost/beta/index.html", false},
        {"plugin-alpha", "qzplugin://localhost/alphabet/index.html", false},
        {"plugin-alpha", "qzplugin://localhost/alpha/../beta/index.html", false},
        {"plugin-alpha", "qzplugin://localhost/alpha/..%2Fbeta/index.html", false},
        {"plugin-alpha", "qzplugin://elsewhere/alpha/index.html", false},
        {"plugin-alpha", "lrpm://localhost/index.html", false},
        {"plugin-alpha", "file:///etc/passwd", false},
        {"plugin-alpha", "https://example.com/", false},
        {"plugin-alpha", "http://qzsprites.localhost/skill_1.png", false},
        {"plugin-alpha", "about:blank", false},
        {"plugin-alpha-p-other", "qzplugin://localhost/alpha/index.html", false},  // not a listed part
        {"plugin-gamma", "qzplugin://localhost/gamma/index.html", false},          // no such plugin
        {"plugin-my-hud", "qzplugin://localhost/my-hud/index.html", false},        // two plugins claim it
        {"main", "lrpm://localhost/index.html?x", false},
        {"main", "qzplugin://localhost/alpha/second.html", false},
        {"main", "https://example.com/", false},
        {"other", "qzplugin://localhost/alpha/index.html", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(may_navigate(*runtime_, c.label, c.url), c.allowed) << c.label << " " << c.url;
}

TEST_F(PluginIdCheck, EveryShellLetsAWindowLoadItsOwnAddressAgainAndRulesTheRestByTheTable) {
    platform::headless::HeadlessShell shell;
    ShellServices services = default_shell_services();
    // The handlers share the fixture's runtime, so clearing its map later in the test changes what
    // they allow.
    services.plugins = runtime_;
    shell.set_handlers(make_app_handlers(std::move(services), {}));
    platform::WindowOptions plugin;
    plugin.label = "plugin-alpha";
    plugin.url = "qzplugin://localhost/alpha/index.html";
    plugin.url_is_external = true;
    ASSERT_TRUE(shell.windows().create_window(plugin));
    platform::WindowOptions main;
    main.label = "main";
    main.url = "index.html";
    ASSERT_TRUE(shell.windows().create_window(main));
    // Reads the page the window shows now, so a refused navigation can be seen to leave it in
    // place.
    auto page_of = [&](const char* label) { return shell.headless_windows().headless_window(label)->state().page_url; };

    // Only the fragment differs from main's own address, so this counts as loading it again. The
    // table alone would refuse it, since main may go nowhere by it.
    EXPECT_TRUE(shell.navigate("main", "lrpm://localhost/index.html#plugins"));
    EXPECT_FALSE(shell.navigate("main", "qzplugin://localhost/alpha/second.html"));
    EXPECT_EQ(page_of("main"), "lrpm://localhost/index.html#plugins");
    EXPECT_FALSE(shell.navigate("plugin-alpha", "qzplugin://localhost/beta/index.html"));
    EXPECT_EQ(page_of("plugin-alpha"), "qzplugin://localhost/alpha/index.html");
    EXPECT_TRUE(shell.navigate("plugin-alpha", "qzplugin://localhost/alpha/second.html"));
    EXPECT_EQ(page_of("plugin-alpha"), "qzplugin://localhost/alpha/second.html");
    // Gone from the plugin map, the window keeps only its own address.
    plugins::plugin_map(*runtime_)->clear();
    // The own address is the one the window was created with, not the page it shows. The window is
    // at second.html now, yet loading that again is refused, while index.html still passes.
    EXPECT_FALSE(shell.navigate("plugin-alpha", "qzplugin://localhost/alpha/second.html"));
    EXPECT_TRUE(shell.navigate("plugin-alpha", "qzplugin://localhost/alpha/index.html"));
    // No window has this label, so there is no own address to fall back on, and the emptied map
    // gives no owner either.
    EXPECT_FALSE(shell.navigate("plugin-none", "qzplugin://localhost/alpha/index.html"));
}

}  // namespace test_plugin_ids
}  // namespace lrpm::shell::testing
