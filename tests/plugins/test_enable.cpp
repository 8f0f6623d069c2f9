/*
 * Runs plugin enabling, disabling, start-up, reload and removal against a headless shell, then
 * checks the windows, the plugin map, the saved files and the recorded events. Tests put plugin
 * folders on disk with install, then either call enable, which acts at once, or queue a job that
 * waits for run_pending on the headless main thread. The list_mods seam reads mods_ and
 * mods_failure_ when it is called, so a test sets them before the call they should affect. Windows
 * are looked up by label: "plugin-" and the folder name, with "-cfg" added for settings and "-p-"
 * plus a part name for parts.
 */
#include "core/settings.hpp"
#include "library/registry.hpp"
#include "library/testing/catalog.hpp"
#include "plugins/part_windows.hpp"
#include "test_enable_fixture.hpp"
#include "zip_writer.hpp"

namespace lrpm::plugins::testing {
namespace {

using Enable = RuntimeTest;

// The folder name and the manifest id differ on purpose here: the label and the page address are
// built from my-hud, while com.example.hud turns up in the running plugin's record alone.
TEST_F(Enable, ScheduledEnableOpensTheHudWindowOnTheMainThread) {
    install("my-hud", "com.example.hud", "pages/hud.html");
    schedule_enable(runtime_, shell_, "my-hud");
    EXPECT_FALSE(window("plugin-my-hud")) << "nothing before the main thread runs the job";
    shell_.headless_main().run_pending();

    auto hud = window("plugin-my-hud");
    // An assertion and not an expectation, since the next line dereferences the window.
    ASSERT_TRUE(hud);
    const auto state = hud->state();
    EXPECT_EQ(state.options.url, "qzplugin://localhost/my-hud/pages/hud.html");
    EXPECT_TRUE(state.options.url_is_external);
    EXPECT_EQ(state.options.title, "My HUD");
    // The manifest written by install gives no size and no layout is saved, so this is the size a
    // HUD gets by default.
    EXPECT_EQ(state.options.inner_size, (platform::LogicalSize{520, 200}));
    EXPECT_FALSE(state.options.resizable);
    EXPECT_FALSE(state.options.decorations);
    EXPECT_TRUE(state.options.transparent);
    EXPECT_TRUE(state.options.always_on_top);
    EXPECT_TRUE(state.options.skip_taskbar);
    // Focus is checked on the window and on its web view separately, because they are separate
    // options and either could take the keyboard.
    EXPECT_FALSE(state.options.focusable);
    EXPECT_FALSE(state.options.focused);
    EXPECT_FALSE(state.options.webview.focused);
    ASSERT_EQ(state.options.webview.startup_scripts.size(), 1u);
    EXPECT_TRUE(state.options.webview.startup_scripts[0].top_level_only);
    // The quotes are part of the search: "my-hud" in the script would not match, as no quote
    // stands directly before its hud.
    EXPECT_NE(state.options.webview.startup_scripts[0].source.find("\"hud\""), std::string::npos);
    EXPECT_TRUE(state.visible);
    EXPECT_TRUE(state.ignore_cursor_events) << "locked HUDs let the mouse through";

    auto running = find_running_plugin(runtime_, "my-hud");
    ASSERT_TRUE(running);
    EXPECT_EQ(running->plugin.id, "com.example.hud");
    EXPECT_EQ(running->plugin.path, (plugins_dir() / "my-hud").string());
    // The settings label is recorded at enable time, although no settings window has been opened
    // yet.
    EXPECT_EQ(running->plugin.configWindowLabel, "plugin-my-hud-cfg");
    EXPECT_TRUE(running->plugin.partWindowLabels.empty());
}

// The data folder is named after the plugin's folder and not its manifest id, and the HUD, the
// settings window and the parts share it. Two plugins run at once, so a folder common to all
// plugins would fail the last check.
TEST_F(Enable, EveryWindowOfAPluginKeepsItsWebDataInThatPluginsOwnFolder) {
    install("my-hud", "com.example.hud");
    install("other", "com.example.other");
    ASSERT_TRUE(enable("my-hud"));
    ASSERT_TRUE(enable("other"));
    // The settings window needs the loaded plugin's record, so the plugin has to be running first;
    // the enable asserted above makes this dereference valid.
    ASSERT_TRUE(open_settings_window(runtime_, shell_, "my-hud", find_running_plugin(runtime_, "my-hud")->plugin));
    ASSERT_TRUE(open_part_window(runtime_, shell_, "my-hud", "hp", std::nullopt, std::nullopt));
    const auto mine = app_data() / "webdata" / "plugins" / "my-hud";
    for (const char* label : {"plugin-my-hud", "plugin-my-hud-cfg", "plugin-my-hud-p-hp"}) {
        ASSERT_TRUE(window(label)) << label;
        EXPECT_EQ(window(label)->state().options.webview.data_dir, mine) << label;
    }
    EXPECT_EQ(window("plugin-other")->state().options.webview.data_dir, app_data() / "webdata" / "plugins" / "other");
}

// Covers the three checks in the order they can fail: the folder, its manifest, then the page the
// manifest names. The queued job has no caller to return an error to, so the event is where the
// failure shows.
TEST_F(Enable, EnableFailuresAreLoggedAndReportedAndLeaveTheMapAlone) {
    std::filesystem::create_directories(plugins_dir() / "no-manifest");
    install("no-main", "x");
    // install has written both files; removing the page leaves a valid manifest that points at
    // nothing.
    std::filesystem::remove(plugins_dir() / "no-main" / "index.html");
    struct Case {
        std::string folder;
        std::string error;
    };
    const Case cases[] = {
        {"absent", "Plugin folder not found: " + (plugins_dir() / "absent").string()},
        {"no-manifest", "Missing manifest.json in " + (plugins_dir() / "no-manifest").string() +
                            ": No such file or directory (os error 2)"},
        {"no-main", "Plugin main file missing: " + (plugins_dir() / "no-main" / "index.html").string()},
    };
    for (const auto& c : cases) {
        // Recorded events pile up over the loop, so without this the second case would count two
        // errors.
        shell_.recorded_events().clear();
        schedule_enable(runtime_, shell_, c.folder);
        shell_.headless_main().run_pending();
        const auto errors = payloads("qz://plugin-error");
        ASSERT_EQ(errors.size(), 1u) << c.folder;
        // The id reported is the folder name, even where a manifest could be read: the third case
        // gives "no-main", not its manifest id "x".
        EXPECT_EQ(errors[0], (nlohmann::json{{"id", c.folder}, {"error", c.error}}));
    }
    // Checked once after all the cases: a failed enable must leave neither a map entry nor a
    // half-made window.
    EXPECT_TRUE(plugin_map(runtime_)->empty());
    EXPECT_TRUE(shell_.windows().window_labels().empty());
}

TEST_F(Enable, EnablingAgainReplacesTheWindowAndClosesStalePartWindows) {
    install("my-hud", "com.example.hud");
    ASSERT_TRUE(enable("my-hud"));
    // The part window is made by hand, so its label also has to be added to the map entry, as
    // opening a part in the usual way would leave both.
    open_window("plugin-my-hud-p-hp");
    (*plugin_map(runtime_))["my-hud"].partWindowLabels.push_back("plugin-my-hud-p-hp");
    // Held across the second enable: a lookup by label would then find the new window, and the old
    // one's destroyed flag could not be read.
    auto first = window("plugin-my-hud");

    ASSERT_TRUE(enable("my-hud"));
    EXPECT_TRUE(first->state().destroyed);
    EXPECT_FALSE(window("plugin-my-hud-p-hp"));
    EXPECT_TRUE(find_running_plugin(runtime_, "my-hud")->plugin.partWindowLabels.empty());
    // The entry is keyed by folder, so enabling again overwrites it and does not add a second one.
    EXPECT_EQ(plugin_map(runtime_)->size(), 1u);
}

// Closing whatever label starts with plugin-x-p- would take plugin-x-p-hp, which is right, but
// also plugin-x-p-y and plugin-x-p-y-cfg, which belong to the other plugin.
TEST_F(Enable, EnablingLeavesThePluginWhoseIdOnlyBeginsTheSameWayAlone) {
    // "x-p-y" gives the HUD label plugin-x-p-y, which looks like part y of x.
    install("x", "com.example.x");
    install("x-p-y", "com.example.xpy");
    // The lookalike is started first, so it is already open during both enables of x.
    ASSERT_TRUE(enable("x-p-y"));
    open_window("plugin-x-p-y-cfg");
    ASSERT_TRUE(enable("x"));
    open_window("plugin-x-p-hp");
    (*plugin_map(runtime_))["x"].partWindowLabels.push_back("plugin-x-p-hp");
    auto other_hud = window("plugin-x-p-y");

    ASSERT_TRUE(enable("x"));
    EXPECT_FALSE(window("plugin-x-p-hp")) << "x's own part window goes";
    // Compares the window objects, not just the labels: a window closed and made again under the
    // same label would fail here.
    EXPECT_EQ(window("plugin-x-p-y"), other_hud);
    EXPECT_FALSE(other_hud->state().destroyed);
    EXPECT_TRUE(window("plugin-x-p-y-cfg"));
    EXPECT_TRUE(find_running_plugin(runtime_, "x-p-y"));
}

// The window system moves a window some time after it is asked to; a place
// read back at once would be the old one.
TEST_F(Enable, ASavedPlaceSurvivesRestartsAndAResetIsWhatTheNextStartUses) {
    const platform::LogicalSize kHudSize{520, 200};  // as the window is made
    install("my-hud", "com.example.hud");
    // Saved before the plugin has a window, and with a position alone; the size expected in the
    // loop joins it when the plugin is enabled.
    ASSERT_TRUE(save_layout(runtime_, "my-hud", 700, 400));
    // The second round starts from what the first one wrote. Had the first start saved the place
    // the window was created at, the second would open there and not at 700, 400.
    for (int start = 0; start < 2; ++start) {
        plugin_map(runtime_)->clear();  // as a new start finds it
        ASSERT_TRUE(enable("my-hud"));
        // Flushed before the main thread's pending work on purpose: the file must hold the place
        // asked for, although the window has not reached it yet.
        flush_pending_layouts(runtime_);
        EXPECT_EQ(saved_layout("my-hud"), (OverlayLayout{700, 400, kHudSize})) << "start " << start;
        shell_.headless_main().run_pending();
        EXPECT_EQ(window("plugin-my-hud")->state().outer_position, (platform::PhysicalPosition{700, 400}));
    }

    // The result is the number of overlays reset, here the single HUD. The reset changes the
    // position to 48, 48 and keeps the size.
    EXPECT_EQ(reset_overlay_positions(runtime_, shell_), 1u);
    EXPECT_EQ(saved_layout("my-hud"), (OverlayLayout{48, 48, kHudSize}));
    // Forgetting the running plugin makes the next enable take its place from the saved file, as a
    // real start would.
    plugin_map(runtime_)->clear();
    ASSERT_TRUE(enable("my-hud"));
    shell_.headless_main().run_pending();
    EXPECT_EQ(window("plugin-my-hud")->state().outer_position, (platform::PhysicalPosition{48, 48}));
}

// Slashes around the folder are dropped as well, so "/my-hud/" and "//index.html" meet with a
// single slash. The second pair shows that slashes inside the page path are kept.
TEST_F(Enable, LeadingSlashesOfMainDoNotReachTheAddress) {
    EXPECT_EQ(plugin_page_address("/my-hud/", "//index.html"), "qzplugin://localhost/my-hud/index.html");
    EXPECT_EQ(plugin_page_address("my-hud", "pages/hud.html"), "qzplugin://localhost/my-hud/pages/hud.html");
}

// Disables by manifest id, so the folder, and with it the labels to close, has to be found through
// the running plugin's record.
TEST_F(Enable, DisableClosesEveryWindowAndForgetsThePlugin) {
    install("my-hud", "com.example.hud");
    ASSERT_TRUE(enable("my-hud"));
    open_window("plugin-my-hud-p-hp");
    open_window("plugin-my-hud-cfg");
    (*plugin_map(runtime_))["my-hud"].partWindowLabels.push_back("plugin-my-hud-p-hp");
    // The open flag is kept apart from the window itself; left set, it would claim that a closed
    // settings window is still open.
    set_config_open(runtime_, "plugin-my-hud-cfg", true);

    ASSERT_TRUE(disable_plugin(runtime_, shell_, "com.example.hud"));
    EXPECT_TRUE(plugin_map(runtime_)->empty());
    EXPECT_TRUE(shell_.windows().window_labels().empty());
    EXPECT_FALSE(is_config_open(runtime_, "plugin-my-hud-cfg"));
    // This id has nothing to do with presence, so the counted seam must not be called.
    EXPECT_EQ(presence_clears_.load(), 0);
    EXPECT_TRUE(std::filesystem::exists(plugins_dir() / "my-hud" / "index.html")) << "files stay";
}

// With no running record to give the folder, the labels come from the id itself: "my.hud" becomes
// my-hud, which gives plugin-my-hud and plugin-my-hud-cfg.
TEST_F(Enable, DisableOfAnIdThatIsNotRunningStillClosesItsLabels) {
    open_window("plugin-my-hud");
    open_window("plugin-my-hud-cfg");
    set_config_open(runtime_, "plugin-my-hud-cfg", true);
    ASSERT_TRUE(disable_plugin(runtime_, shell_, "my.hud"));
    EXPECT_TRUE(shell_.windows().window_labels().empty());
    EXPECT_FALSE(is_config_open(runtime_, "plugin-my-hud-cfg"));
}

// A running plugin is judged by its manifest id, where discordrpc counts and discord-hud does not.
// When nothing runs, the id passed in is all there is to go by, and a looser match applies:
// my-discord-thing clears the presence, my-hud does not.
TEST_F(Enable, DiscordPresenceIsClearedOnlyForThePresencePlugin) {
    struct Case {
        std::string manifest_id;  // empty: not running
        std::string disable_id;
        bool clears;
    };
    const Case cases[] = {
        {"local.lumenreach.discordrpc", "rpc", true},
        {"com.someone.discordrpc.fork", "rpc", true},
        {"com.example.discord-hud", "rpc", false},
        {"", "my-discord-thing", true},
        {"", "my-hud", false},
    };
    for (const auto& c : cases) {
        // The counter adds up over the test, so it is reset to make each expectation exactly 0 or
        // 1.
        presence_clears_ = 0;
        if (!c.manifest_id.empty()) {
            install("rpc", c.manifest_id);
            ASSERT_TRUE(enable("rpc"));
        }
        // The running cases are disabled by folder name, "rpc", which works as well as the
        // manifest id. It also leaves nothing running for the two cases with an empty manifest id.
        ASSERT_TRUE(disable_plugin(runtime_, shell_, c.disable_id));
        EXPECT_EQ(presence_clears_.load(), c.clears ? 1 : 0) << c.manifest_id << " / " << c.disable_id;
    }
}

// The two halves happen at different times: windows of mods not installed are closed during the
// call, while the installed ones open later, when their queued jobs run.
TEST_F(Enable, StartPluginsEnablesInstalledModsAndClosesTheOthers) {
    install("on", "a");
    open_window("plugin-off");
    mods_ = {{"on", true}, {"off", false}};
    ASSERT_TRUE(start_plugins(runtime_, shell_));
    EXPECT_FALSE(window("plugin-off"));
    shell_.headless_main().run_pending();
    EXPECT_TRUE(window("plugin-on"));

    // A non-empty text makes the seam fail in place of returning mods_, and start_plugins passes
    // that error on unchanged.
    mods_failure_ = "registry broken";
    auto failed = start_plugins(runtime_, shell_);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "registry broken");
}

TEST_F(Enable, APluginThatFailsToOpenStaysClosedUntilItIsInstalledAgain) {
    // The real mod library in this app-data folder, its catalog unreachable.
    RuntimeSeams real_library = seams();
    // With the seam empty, the mod list comes from the library functions this test calls directly,
    // so an error stored when opening fails is visible to the next start.
    real_library.list_mods = nullptr;
    Runtime runtime(std::move(real_library));
    // The cached catalog outlives a single test, so it is dropped here to keep out an earlier
    // result, and again at the end to leave none behind.
    library::clear_catalog_cache_for_tests();
    core::Settings settings;
    settings.catalogUrl = "http://127.0.0.1:1";
    ASSERT_TRUE(core::store_settings(settings));
    std::filesystem::create_directories(app_data() / "library");
    // The manifest stops in the middle of the object. Installing still succeeds, which moves the
    // failure to the moment the plugin is opened.
    lrpm::testing::write_zip(app_data() / "library" / "badjson.zip",
                             {lrpm::testing::stored("manifest.json", R"({"id": "badjson", "name": )"),
                              lrpm::testing::stored("index.html", "<p>hud</p>")});
    auto installed = library::install_mod("badjson");
    ASSERT_TRUE(installed) << installed.error();
    // Reads the first mod listed, which works because badjson is the single mod in this library.
    const auto open_error = [] { return library::list_mods().value().front().openError; };

    // The call succeeds although the plugin cannot open: the failure arises in the queued job and
    // is reported through the event.
    ASSERT_TRUE(start_plugins(runtime, shell_));
    shell_.headless_main().run_pending();
    auto errors = payloads("qz://plugin-error");
    ASSERT_EQ(errors.size(), 1u);
    const std::string failure = errors[0]["error"];
    // The rest of the text comes from the JSON parser, so the test does not pin it down.
    EXPECT_TRUE(failure.starts_with("Invalid manifest.json: ")) << failure;
    EXPECT_EQ(open_error(), failure) << "shown as not running, with its error";
    EXPECT_TRUE(library::list_mods().value().front().installed) << "its files stay installed";

    // The next start, and a reload, leave it closed and say nothing.
    shell_.recorded_events().clear();
    ASSERT_TRUE(start_plugins(runtime, shell_));
    shell_.headless_main().run_pending();
    // The count is of plugins rebuilt; the stored error keeps badjson out, so there is nothing to
    // rebuild.
    EXPECT_EQ(reload_plugins_body(runtime, shell_), 0u);
    EXPECT_TRUE(payloads("qz://plugin-error").empty());
    EXPECT_FALSE(window("plugin-badjson"));

    // Enabling it again installs it anew and tries once more.
    auto again = library::install_mod("badjson");
    ASSERT_TRUE(again) << again.error();
    // Installing clears the stored error, and that is what lets the plugin be tried again.
    EXPECT_EQ(again->openError, std::nullopt);
    schedule_enable(runtime, shell_, "badjson");
    shell_.headless_main().run_pending();
    EXPECT_EQ(payloads("qz://plugin-error").size(), 1u);
    EXPECT_EQ(open_error(), failure);
    library::clear_catalog_cache_for_tests();
}

// Each folder stands for one state: running and still listed, running but no longer installed,
// queued, failed earlier, and never started. The third field in mods_ marks the failed one.
TEST_F(Enable, AfterALibraryChangeThePluginsRunningAreThoseItListsInstalled) {
    for (const char* folder : {"kept", "gone", "pending", "failed", "new"}) install(folder, folder);
    ASSERT_TRUE(enable("kept"));
    ASSERT_TRUE(enable("gone"));
    schedule_enable(runtime_, shell_, "pending");  // its job not run yet
    mods_ = {{"kept", true}, {"gone", false}, {"pending", true}, {"failed", true, true}, {"new", true}};
    ASSERT_TRUE(follow_library(runtime_, shell_));
    // Checked before run_pending: closing happens inside the call, while opening may wait for the
    // main thread.
    EXPECT_FALSE(window("plugin-gone")) << "not installed in the library now listed";
    EXPECT_FALSE(find_running_plugin(runtime_, "gone"));
    shell_.headless_main().run_pending();
    for (const char* folder : {"kept", "pending", "new"})
        EXPECT_TRUE(window(std::string("plugin-") + folder)) << folder;
    EXPECT_FALSE(window("plugin-failed")) << "a plugin that failed to open waits for its next install";
    // The creation log also keeps windows that were replaced, so it shows a plugin opened twice,
    // which a look at the open windows could not. kept must not be rebuilt, and pending must not
    // open both for its old job and for this call.
    const auto created = shell_.headless_windows().created_labels();
    for (const char* label : {"plugin-kept", "plugin-pending", "plugin-new"})
        EXPECT_EQ(std::count(created.begin(), created.end(), label), 1) << label << " opened more than once";

    // Without a mod list nothing changes.
    mods_failure_ = "registry broken";
    EXPECT_EQ(follow_library(runtime_, shell_).error(), "registry broken");
    EXPECT_TRUE(window("plugin-kept"));
}

// hud is a prefix of hud-2, so removing data by a bare prefix match would also take the other
// plugin's folder, places and hidden state.
TEST_F(Enable, AForgottenPluginLeavesNoWebDataPlaceOrHiddenStateAndOtherPluginsKeepTheirs) {
    const auto web_data = app_data() / "webdata" / "plugins";
    for (const char* folder : {"hud", "hud-2"}) {
        std::filesystem::create_directories(web_data / folder / "data");
        lrpm::testing::write_text_file(web_data / folder / "data" / "localstorage.sqlite3", "token");
    }
    lrpm::testing::write_text_file(
        app_data() / kLayoutsFileName,
        layouts_text({{"hud", {1, 2}}, {"hud::part:hp", {3, 4}}, {"hud-2", {5, 6}}, {"hud-2::part:hp", {7, 8}}}));
    // The mp part has no saved place, just one waiting to be written, so the pending queue is
    // tested apart from the file.
    open_window("plugin-hud-p-mp");
    queue_window_layout(runtime_, "hud::part:mp", *shell_.windows().find_window("plugin-hud-p-mp"));  // not flushed yet
    set_hud_hidden(runtime_, "hud", true);
    set_hud_hidden(runtime_, "hud-2", true);

    forget_plugin(runtime_, shell_, "hud");
    EXPECT_EQ(shell_.erased_web_data(), std::vector<std::filesystem::path>{web_data / "hud"});
    EXPECT_FALSE(std::filesystem::exists(web_data / "hud"));
    EXPECT_TRUE(std::filesystem::exists(web_data / "hud-2" / "data" / "localstorage.sqlite3"));
    // Had the queued hud::part:mp entry survived, this flush would write it back into the file
    // after the plugin was forgotten.
    flush_pending_layouts(runtime_);
    LayoutMap left = load_layouts();
    EXPECT_EQ(left, (LayoutMap{{"hud-2", {5, 6}}, {"hud-2::part:hp", {7, 8}}}));
    EXPECT_FALSE(is_hud_hidden(runtime_, "hud"));
    EXPECT_TRUE(is_hud_hidden(runtime_, "hud-2"));
    // The file is checked besides the memory state, or the HUD would be hidden again after a
    // restart.
    EXPECT_EQ(lrpm::testing::read_text_file(app_data() / kHiddenHudsFileName), hidden_huds_text({"hud-2"}));

    // An id that names no plugin folder of its own deletes nothing.
    for (const char* id : {"", "..", "."}) forget_plugin(runtime_, shell_, id);
    // Still the one erase from the first call. Joined to the web data path, an empty id or "."
    // would name the folder of all plugins, and ".." the one above it.
    EXPECT_EQ(shell_.erased_web_data().size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(web_data / "hud-2"));
}

// The in-progress flag is set when the reload is requested and not when the work begins, so a
// second request made before the main thread runs is dropped.
TEST_F(Enable, ReloadRebuildsInstalledPluginsOnceAtATime) {
    install("a", "a");
    install("b", "b");
    mods_ = {{"a", true}, {"b", true}, {"c", true}};  // c has no folder
    start_reload_plugins(runtime_, shell_);
    EXPECT_TRUE(reload_in_progress(runtime_));
    start_reload_plugins(runtime_, shell_);  // pending: nothing more happens
    EXPECT_EQ(payloads("qz://hotkey").size(), 1u);
    shell_.headless_main().run_pending();

    // The count is 2 although three mods are listed: c has no folder, fails to open and accounts
    // for the single plugin-error below.
    EXPECT_EQ(payloads("qz://hotkey"),
              (std::vector<nlohmann::json>{{{"key", "reload-plugins"}, {"phase", "start"}},
                                           {{"key", "reload-plugins"}, {"phase", "done"}, {"count", 2}}}));
    // Compares the raw text because equality of parsed objects ignores the order of their keys.
    EXPECT_EQ(shell_.recorded_events().named("qz://hotkey").back().payload_json,
              R"({"key":"reload-plugins","phase":"done","count":2})");
    EXPECT_EQ(payloads("qz://plugin-error").size(), 1u);
    EXPECT_FALSE(reload_in_progress(runtime_));
    EXPECT_TRUE(window("plugin-a") && window("plugin-b"));
}

// The fallback is the set of running plugins, so a is rebuilt and counted while b, which is on
// disk but not running, stays closed.
TEST_F(Enable, ReloadWithoutAModListRebuildsWhatRuns) {
    install("a", "a");
    install("b", "b");
    ASSERT_TRUE(enable("a"));
    mods_failure_ = "no list";
    EXPECT_EQ(reload_plugins_body(runtime_, shell_), 1u);
    EXPECT_TRUE(window("plugin-a"));
    EXPECT_FALSE(window("plugin-b"));
}

// The pair in braces is the caller's label and address. Without an id the caller's own window is
// the answer; with one, main gets the HUD of the running plugin that has that manifest id.
TEST_F(Enable, FindPluginWindowPrefersTheCallingPluginWindow) {
    install("my-hud", "com.example.hud");
    ASSERT_TRUE(enable("my-hud"));
    open_window("main");
    auto from_main = find_plugin_window(runtime_, shell_, {"main", "lrpm://localhost"}, std::nullopt);
    ASSERT_TRUE(from_main);
    EXPECT_EQ((*from_main)->label(), "main");
    auto by_id = find_plugin_window(runtime_, shell_, {"main", "lrpm://localhost"}, std::string("com.example.hud"));
    ASSERT_TRUE(by_id);
    EXPECT_EQ((*by_id)->label(), "plugin-my-hud");
    auto missing = find_plugin_window(runtime_, shell_, {"main", "lrpm://localhost"}, std::string("other"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Plugin window not found: other");
    // The same unknown id that failed for main is ignored here, as a plugin's window gets itself
    // whatever id it passes.
    auto own = find_plugin_window(runtime_, shell_, {"plugin-my-hud", "qzplugin://localhost"}, std::string("other"));
    ASSERT_TRUE(own);
    EXPECT_EQ((*own)->label(), "plugin-my-hud");
}

TEST_F(Enable, APluginWhosePageFailsTooOftenIsClosedAMomentLaterAndItsRecordSaysWhy) {
    install("my-hud", "com.example.hud");
    // The fixture's install writes just the plugin folder, so a registry record is added by hand;
    // without one the error would have nowhere to be stored.
    lrpm::testing::write_text_file(
        app_data() / "registry.json",
        R"({"mods":[{"id":"my-hud","name":"My HUD","zipFile":"my-hud.zip","installedAt":"2026-01-01T00:00:00Z",)"
        R"("installedPaths":[],"installRoot":""}]})");
    ASSERT_TRUE(enable("my-hud"));
    ASSERT_TRUE(open_part_window(runtime_, shell_, "my-hud", "hp", std::nullopt, std::nullopt));
    const std::string error = "The page's web process crashed 3 times within a minute";

    // The result says whether a running plugin owns the label, which is known at once; the closing
    // itself is queued.
    EXPECT_FALSE(close_failing_plugin(runtime_, shell_, "plugin-other", error)) << "no plugin owns it";
    // A part window's failure closes the whole plugin, outside the window's own signal.
    EXPECT_TRUE(close_failing_plugin(runtime_, shell_, "plugin-my-hud-p-hp", error));
    EXPECT_TRUE(window("plugin-my-hud-p-hp")) << "not closed while its own signal runs";
    shell_.headless_main().run_pending();

    EXPECT_FALSE(window("plugin-my-hud"));
    EXPECT_FALSE(window("plugin-my-hud-p-hp"));
    EXPECT_FALSE(find_running_plugin(runtime_, "my-hud"));
    // Loaded anew from the registry, to show that the error was stored and will still be there at
    // the next start.
    auto records = library::load_registry();
    ASSERT_TRUE(records);
    ASSERT_EQ(records->size(), 1u);
    EXPECT_EQ(records->front().openError, error);
    EXPECT_EQ(payloads("qz://plugin-error"), (std::vector<nlohmann::json>{{{"id", "my-hud"}, {"error", error}}}));
}

}  // namespace
}  // namespace lrpm::plugins::testing
