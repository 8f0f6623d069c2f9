// Page calls through the headless shell: the dispatcher's road, the shell's
// own commands and the composite commands.
#include <gtest/gtest.h>

#include <thread>

#include "plugins/plugin_map.hpp"
#include "plugins/runtime.hpp"
#include "shell/dispatcher.hpp"
#include "shell/opener.hpp"
#include "shell_fixture.hpp"

namespace lrpm::shell::testing {
namespace test_commands {

using json = nlohmann::json;

class CommandTest : public ShellTest {
protected:
    // Reached through the running shell, so it may only be used after start().
    platform::headless::HeadlessDesktop& desktop() { return *shell().headless_desktop(); }
    std::vector<std::string> log;

    void wire_library_and_plugins() {
        auto& c = services_.commands;
        c.install_mod = [this](platform::Shell&, const std::string& id) -> core::Result<json> {
            log.push_back("install_mod " + id);
            if (id == "broken") return core::fail("Plugin zip not found");
            return json{{"id", id}, {"installed", true}};
        };
        c.uninstall_mod = [this](platform::Shell&, const std::string& id) -> core::Result<json> {
            log.push_back("uninstall_mod " + id);
            return json{{"id", id}, {"installed", false}};
        };
        c.install_catalog_mod = [this](plugins::Runtime&, platform::Shell&,
                                       const std::string& id) -> core::Result<json> {
            log.push_back("install_catalog_mod " + id);
            // The "lib-" in front tells the library's id from the catalog's, so the log shows
            // which of the two a later step was given. Only "already" is reported as installed.
            return json{{"id", "lib-" + id}, {"installed", id == "already"}};
        };
        c.update_catalog_mod = [this](plugins::Runtime&, platform::Shell&,
                                      const std::string& id) -> core::Result<json> {
            log.push_back("update_catalog_mod " + id);
            if (id == "unknown") return core::fail("Plugin is not in the catalog");
            return json{{"id", id}, {"installed", true}};
        };
        c.fetch_catalog = [](platform::Shell&) -> core::Result<json> {
            return json{{"mods", json::array({json{{"id", "a"}}})}, {"app", nullptr}};
        };
        c.schedule_enable = [this](plugins::Runtime&, platform::Shell&, const std::string& id) {
            log.push_back("schedule_enable " + id);
        };
        c.disable_plugin = [this](plugins::Runtime&, platform::Shell&, const std::string& id) -> core::Status {
            log.push_back("disable_plugin " + id);
            // Fails for any id, so a command that gets past this step has ignored the failure.
            return core::fail("not running");
        };
        c.set_huds_interactive = [this](plugins::Runtime&, platform::Shell&, bool interactive) {
            log.push_back(std::string("set_huds_interactive ") + (interactive ? "true" : "false"));
        };
        c.resize_overlay_window = [this](plugins::Runtime&, platform::Shell&, const platform::PageCaller& window,
                                         const std::string& id, double w, double h, std::optional<double> sx,
                                         std::optional<double> sy) {
            // Width and height are cut to whole numbers for the log only: 120.5 is written as 120.
            // A shift leaves a mark only when it holds a value.
            log.push_back("resize " + window.window_label + " " + id + " " + std::to_string(int(w)) + "x" +
                          std::to_string(int(h)) + (sx ? " sx" : "") + (sy ? " sy" : ""));
            return core::Status{};
        };
    }
};

TEST_F(CommandTest, ARefusedCallRunsNothingAndEveryPermittedCommandIsFound) {
    ASSERT_FALSE(start());
    EXPECT_EQ(call(kPluginPage, "quit_app").error(), "Command quit_app not allowed by ACL");
    // The refusal text alone would not prove that the body stayed unrun; the untouched quitting
    // flag does.
    EXPECT_FALSE(quitting());
    EXPECT_EQ(call(kPluginPage, "get_settings").error(), "Command get_settings not allowed by ACL");
    // Every command the permission table names now has a row.
    if (auto listed = call(kMainPage, "list_mods"); !listed) {
        // The call may fail for a reason of its own in this empty folder. Only the dispatcher's
        // "not found" would mean the row is missing.
        EXPECT_NE(listed.error(), "Command list_mods not found");
    }
    // An unknown skill is an answer, not an error: its own id serves as the name and the sprite is
    // null.
    EXPECT_EQ(call(kPluginPage, "sprites_resolve_skill", {{"skillId", "x"}})->dump(),
              R"({"displayName":"x","spriteId":null})");
    EXPECT_TRUE(call(kPluginPage, "api_get_snapshot").ok());
    // The permission check looks at the name first, so a name in the wrong case is refused there
    // and not reported as unknown.
    EXPECT_EQ(call(kMainPage, "GET_SETTINGS").error(), "Command GET_SETTINGS not allowed by ACL");
}

// The program's own bounds: room for a config file the main page saves, none
// of it for a plugin page; a plugin's call it may not make is refused
// before its payload is read.
TEST_F(CommandTest, TheMainPageMaySaveALargeConfigFileAndAPluginPageMaySendLittle) {
    ASSERT_FALSE(start());
    // 6u << 20 is 6291456 bytes, far above the 65536 a plugin page may send.
    const json large = {{"name", "Large.cfg"}, {"contents", std::string(6u << 20, 'k')}};
    // A complaint about the file, not about the size, proves that the large message reached the
    // command.
    EXPECT_EQ(call(kMainPage, "write_config_file", large).error(), "Config file 'Large.cfg' was not found.");
    // Plugin pages may not call this command either, yet the size is what is reported, so the
    // bound is applied before the permission check.
    EXPECT_EQ(call(kPluginPage, "write_config_file", large).error(),
              "message too large: this window's messages hold at most 65536 bytes");
    EXPECT_EQ(shell().call(kPluginPage, "get_settings", std::vector<std::uint8_t>(70000, 1)).error(),
              "message too large: this window's messages hold at most 65536 bytes");
    // Posts a raw message because the fault lies in its text: 999 is no byte value. The token has
    // to be the window's own.
    const auto unreadable = [&](const platform::PageCaller& caller) {
        return json::parse(shell().post_page_message(
            caller, R"({"token":")" + shell().page_token(caller.window_label) +
                        R"(","kind":"invoke","name":"get_settings","bytes":[999]})"))["error"];
    };
    // The same small message gives two errors. The plugin page is refused before the bytes are
    // looked at; the main page has the permission, so its bytes are read and found wrong.
    EXPECT_EQ(unreadable(kPluginPage), "Command get_settings not allowed by ACL");
    EXPECT_EQ(unreadable(kMainPage), "the page bridge takes bytes 0 to 255");
}

// Uses a dispatcher and two rows of its own, without starting the application, so that the bodies
// can record their order and their thread.
TEST_F(CommandTest, BodiesRunOneAtATimeInArrivalOrderOffTheMainThread) {
    std::vector<CommandRow> rows;
    std::vector<std::string> ran;
    std::thread::id body_thread;
    // The bodies capture locals by reference. Those are declared before the dispatcher and so are
    // destroyed after it.
    rows.emplace_back("get_settings", CommandSets::Manager, takes(), [&](const auto&) {
        body_thread = std::this_thread::get_id();
        ran.push_back("first");
        return core::Result<json>(json(1));
    });
    rows.emplace_back("get_logs_path", CommandSets::Manager, takes(), [&](const auto&) {
        ran.push_back("second");
        return core::Result<json>(json(2));
    });
    Dispatcher dispatcher{CommandTable(std::move(rows)), std::make_shared<plugins::Runtime>()};
    platform::headless::HeadlessShell headless;
    std::vector<core::Result<json>> answers;
    std::mutex answers_mutex;
    for (const char* name : {"get_settings", "get_logs_path", "get_settings"}) {
        auto reply = std::make_shared<platform::InvokeReply>([&](const core::Result<platform::AnswerJson>& a) {
            // Answers may arrive on the dispatcher's thread while this one is still sending, so
            // the vector needs the lock.
            std::lock_guard lock(answers_mutex);
            answers.push_back(a);
        });
        dispatcher.invoke(headless, platform::InvokeRequest{kMainPage, name, json::object(), reply});
    }
    // invoke() does not wait for the body. Without this line the checks below could read the
    // vectors while they are still being filled.
    dispatcher.wait_idle();
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "first"}));
    EXPECT_NE(body_thread, std::this_thread::get_id());
    ASSERT_EQ(answers.size(), 3u);
    // The answers keep the order of the calls too: the second one belongs to get_logs_path.
    EXPECT_EQ(*answers[1], json(2));
}

TEST_F(CommandTest, ABodyThatThrowsFailsItsCallAndTheNextCallStillRuns) {
    std::vector<CommandRow> rows;
    // The return type must be written out, since a body that only throws would otherwise be
    // deduced to return void.
    rows.emplace_back("get_settings", CommandSets::Manager, takes(),
                      [](const auto&) -> core::Result<json> { throw std::runtime_error("boom"); });
    rows.emplace_back("quit_app", CommandSets::Manager, takes(),
                      [](const auto&) { return core::Result<json>(json(nullptr)); });
    Dispatcher dispatcher{CommandTable(std::move(rows)), std::make_shared<plugins::Runtime>()};
    platform::headless::HeadlessShell headless;
    platform::AppHandlers handlers;
    // headless.call goes through the installed handlers, so this one line connects the shell to
    // the local dispatcher.
    handlers.invoke = [&](platform::Shell& s, platform::InvokeRequest r) { dispatcher.invoke(s, std::move(r)); };
    headless.set_handlers(handlers);
    ::testing::internal::CaptureStderr();
    auto failed = headless.call(kMainPage, "get_settings");
    auto next = headless.call(kMainPage, "quit_app");
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The caller gets an answer even though the body produced none; otherwise a page would wait
    // for ever.
    EXPECT_EQ(failed.error(), "command dropped without an answer");
    // The exception's own text goes to the error log and not to the page. Only a part of the
    // output is matched, so other text may surround it.
    EXPECT_NE(err.find("[ERROR] panic: panicked at unknown location:\nboom"), std::string::npos) << err;
    EXPECT_TRUE(next.ok());
}

TEST_F(CommandTest, OpenExternalUrlTrimsAndOpensOnlyLowerCaseHttpLinks) {
    ASSERT_FALSE(start());
    struct Case {
        const char* url;
        const char* opened;  // nullptr: refused
    } cases[] = {
        {"  https://example.com/a?b=1&c=2  ", "https://example.com/a?b=1&c=2"},
        {"http://", "http://"},
        {"HTTPS://example.com", nullptr},
        {"ftp://example.com", nullptr},
        {"example.com", nullptr},
        {"-https://x", nullptr},
    };
    for (const auto& c : cases) {
        // Counted afresh for each case, because the desktop keeps the programs started by earlier
        // ones.
        const size_t before = desktop().spawned().size();
        auto answer = call(kMainPage, "open_external_url", {{"url", c.url}});
        if (c.opened) {
            ASSERT_TRUE(answer.ok()) << c.url << answer.error();
            EXPECT_EQ(*answer, json(nullptr));
            // Stops here if nothing was started, since back() on an empty list is undefined.
            ASSERT_EQ(desktop().spawned().size(), before + 1);
            const auto started = desktop().spawned().back();
            EXPECT_EQ(started.program, "xdg-open");
            // The link is one whole argument, so its "&" is not read by a command shell.
            EXPECT_EQ(started.args, (std::vector<std::string>{c.opened}));
        } else {
            EXPECT_EQ(answer.error(), "Only http(s) links can be opened.") << c.url;
            // A refused link must start no program at all, not merely answer an error.
            EXPECT_EQ(desktop().spawned().size(), before);
        }
    }
}

TEST_F(CommandTest, OpenPathPassesThePathUnchangedButNeverAsAnOption) {
    ASSERT_FALSE(start());
    ASSERT_TRUE(call(kMainPage, "open_path", {{"path", " /tmp/a b "}}).ok());
    // Unlike a link, a path keeps its outer spaces, as they may be part of a file name.
    EXPECT_EQ(desktop().spawned().back().args, (std::vector<std::string>{" /tmp/a b "}));
    // A target that begins with a dash would be taken by the opening program as one of its
    // options, so it is refused before anything is started.
    EXPECT_EQ(call(kMainPage, "open_path", {{"path", "--help"}}).error(), std::string(kRefusedTargetText));
    desktop().set_spawn_failure("No such file or directory (os error 2)");
    // The system's own error text reaches the page without a prefix.
    EXPECT_EQ(call(kMainPage, "open_path", {{"path", "/tmp"}}).error(), "No such file or directory (os error 2)");
}

TEST_F(CommandTest, FolderPathsEndInTheirFolderEvenBeforeTheyExist) {
    ASSERT_FALSE(start());
    // Start-up has created the folder, so it is removed first to see what the command answers
    // without it.
    std::filesystem::remove_all(root() / "logs");
    auto logs = call(kMainPage, "get_logs_path");
    ASSERT_TRUE(logs.ok()) << logs.error();
    // Compared as paths, so a doubled separator in the answer would make no difference.
    EXPECT_EQ(std::filesystem::path(logs->get<std::string>()), root() / "logs");
    // Asking for the path must not bring the folder back.
    EXPECT_FALSE(std::filesystem::exists(root() / "logs"));
    EXPECT_EQ(std::filesystem::path(call(kMainPage, "get_plugins_path")->get<std::string>()), root() / "plugins");
}

TEST_F(CommandTest, QuitAppAnswersNullAndEndsTheLoopWithCodeZero) {
    ASSERT_FALSE(start());
    auto answer = call(kMainPage, "quit_app");
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(*answer, json(nullptr));
    // The answer comes first and the exit follows on the main loop, so the loop has to be run
    // until the shell has left it.
    shell().headless_main().run_until([&] { return shell().exited(); });
    EXPECT_TRUE(quitting());
    EXPECT_EQ(shell().exit_code(), 0);
}

// Two kinds of hotkey trouble are told apart. A key used by two actions is an error and nothing is
// written; a key held by another program is only a warning, and the record is stored all the same.
TEST_F(CommandTest, SaveSettingsChecksHotkeysBeforeWritingAndAnswersTheStoredRecordWhenAHotkeyIsTaken) {
    ASSERT_FALSE(start());
    auto stored = call(kMainPage, "get_settings");
    ASSERT_TRUE(stored.ok()) << stored.error();
    const std::string before = lrpm::testing::read_text_file(settings_file());

    // Starting from the stored record keeps the other fields valid, so the hotkey is the only
    // thing that can be refused.
    json twice = *stored;
    twice["hotkeys"]["hideHuds"] = "F2";
    auto duplicate = call(kMainPage, "save_settings", {{"settings", twice}});
    EXPECT_EQ(duplicate.error(), "F2 is already used by another action");
    // The unchanged file shows that the check for duplicates runs before the write.
    EXPECT_EQ(lrpm::testing::read_text_file(settings_file()), before);

    json changed = *stored;
    changed["hotkeys"]["hideHuds"] = "Ctrl+J";
    changed["catalogUrl"] = "https://catalog.example/";
    // The refusal comes from the system's side, so it is met only when the shell tries to register
    // the key.
    shell().headless_shortcuts().refuse("Ctrl+J", "HotKey already registered by another program");
    auto refused = call(kMainPage, "save_settings", {{"settings", changed}});
    ASSERT_TRUE(refused.ok()) << refused.error();
    EXPECT_EQ((*refused)["hotkeys"]["hideHuds"], "Ctrl+J");
    EXPECT_EQ((*refused)["catalogUrl"], "https://catalog.example/");
    // Keyed by the action's field name. The text joins the action's label, the key and the
    // system's reason.
    EXPECT_EQ((*refused)["hotkeyWarnings"],
              (json{{"hideHuds", "Hide HUDs (Ctrl+J): HotKey already registered by another program"}}));
    // Read again through its own command, to show that the refused key was really stored and not
    // just echoed.
    auto reread = call(kMainPage, "get_settings");
    ASSERT_TRUE(reread.ok());
    EXPECT_EQ((*reread)["hotkeys"]["hideHuds"], "Ctrl+J");
    // The others were registered all the same.
    EXPECT_EQ(shell().headless_shortcuts().registered(), (std::vector<std::string>{"F2", "F3", "F4", "Ctrl+R"}));

    // An empty reason lifts the refusal, and the same save now goes through without a warning.
    shell().headless_shortcuts().refuse("Ctrl+J", "");
    auto saved = call(kMainPage, "save_settings", {{"settings", changed}});
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ((*saved)["hotkeys"]["hideHuds"], "Ctrl+J");
    // With nothing refused the key is left out altogether, not sent as an empty object.
    EXPECT_FALSE(saved->contains("hotkeyWarnings"));
}

TEST_F(CommandTest, GetSettingsAnswersTheHotkeysTheStartUpRegistrationCouldNotTake) {
    // Another program holds F4 before the program starts.
    auto registered = services_.startup.register_host_hotkeys;
    // Wraps the real registration and must be in place before start(), which runs it. The refusal
    // is set inside the wrapper because there is no shell to set it on any earlier.
    services_.startup.register_host_hotkeys = [this, registered](plugins::Runtime& runtime, platform::Shell& app,
                                                                 const core::HotkeyBindings& bindings) {
        shell().headless_shortcuts().refuse("F4", "the key combination is taken by another program");
        return registered(runtime, app, bindings);
    };
    ASSERT_FALSE(start());
    auto loaded = call(kMainPage, "get_settings");
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    // The warning from start-up is remembered and added when the settings are read, although no
    // save has taken place.
    EXPECT_EQ((*loaded)["hotkeyWarnings"],
              (json{{"reloadPlugins", "Reload plugins (F4): the key combination is taken by another program"}}));
    EXPECT_EQ((*loaded)["hotkeys"]["reloadPlugins"], "F4");

    // Once a save registers F4, nothing is refused any more.
    shell().headless_shortcuts().refuse("F4", "");
    json record = *loaded;
    // The warnings belong to the answer and are not a setting, so they are taken out before the
    // record is sent back.
    record.erase("hotkeyWarnings");
    ASSERT_TRUE(call(kMainPage, "save_settings", {{"settings", record}}).ok());
    auto reloaded = call(kMainPage, "get_settings");
    ASSERT_TRUE(reloaded.ok()) << reloaded.error();
    // A save registers the keys anew and its outcome replaces the one kept from start-up; without
    // that the old warning would stay until the next start.
    EXPECT_FALSE(reloaded->contains("hotkeyWarnings")) << reloaded->dump();
}

TEST_F(CommandTest, InstallModSchedulesTheEnableOnlyAfterASuccessfulInstall) {
    wire_library_and_plugins();
    ASSERT_FALSE(start());
    auto entry = call(kMainPage, "install_mod", {{"id", "hud"}});
    ASSERT_TRUE(entry.ok());
    EXPECT_EQ((*entry)["id"], "hud");
    EXPECT_EQ(call(kMainPage, "install_mod", {{"id", "broken"}}).error(), "Plugin zip not found");
    // Nothing follows "install_mod broken": a plugin that failed to install must not be enabled.
    EXPECT_EQ(log, (std::vector<std::string>{"install_mod hud", "schedule_enable hud", "install_mod broken"}));
}

TEST_F(CommandTest, UninstallModGoesOnWhenTheDisableFails) {
    wire_library_and_plugins();
    ASSERT_FALSE(start());
    auto entry = call(kMainPage, "uninstall_mod", {{"id", "hud"}});
    ASSERT_TRUE(entry.ok());
    EXPECT_EQ((*entry)["installed"], false);
    EXPECT_EQ(log, (std::vector<std::string>{"disable_plugin hud", "uninstall_mod hud"}));
}

// Two steps in one command: fetch from the catalog, then install if needed. "new" comes back as
// "lib-new", not installed, so install_mod runs and its entry is the answer. "already" comes back
// installed, so that step is skipped and the catalog's entry is the answer.
TEST_F(CommandTest, InstallFromCatalogInstallsOnlyWhatIsNotInstalledAndAlwaysReopens) {
    wire_library_and_plugins();
    ASSERT_FALSE(start());
    auto fresh = call(kMainPage, "install_from_catalog", {{"id", "new"}});
    ASSERT_TRUE(fresh.ok());
    EXPECT_EQ(*fresh, (json{{"id", "lib-new"}, {"installed", true}}));
    auto again = call(kMainPage, "install_from_catalog", {{"id", "already"}});
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, (json{{"id", "lib-already"}, {"installed", true}}));
    // Both rounds end by scheduling the enable, and with the library's id rather than the one the
    // page sent.
    EXPECT_EQ(log,
              (std::vector<std::string>{"install_catalog_mod new", "install_mod lib-new", "schedule_enable lib-new",
                                        "install_catalog_mod already", "schedule_enable lib-already"}));
}

TEST_F(CommandTest, UpdateCatalogModLeavesTheWindowsClosedWhenTheUpdateFails) {
    wire_library_and_plugins();
    ASSERT_FALSE(start());
    EXPECT_EQ(call(kMainPage, "update_catalog_mod", {{"id", "unknown"}}).error(), "Plugin is not in the catalog");
    ASSERT_TRUE(call(kMainPage, "update_catalog_mod", {{"id", "hud"}}).ok());
    // The windows are closed before the update is tried. After the failed one no enable is
    // scheduled, so "unknown" has two entries and "hud" three.
    EXPECT_EQ(log, (std::vector<std::string>{"disable_plugin unknown", "update_catalog_mod unknown",
                                             "disable_plugin hud", "update_catalog_mod hud", "schedule_enable hud"}));
}

TEST_F(CommandTest, ListCatalogModsAnswersThePluginListAlone) {
    wire_library_and_plugins();
    ASSERT_FALSE(start());
    auto mods = call(kMainPage, "list_catalog_mods");
    ASSERT_TRUE(mods.ok());
    EXPECT_EQ(*mods, json::array({json{{"id", "a"}}}));
}

TEST_F(CommandTest, ClickThroughForAllAsksForTheOppositeInteractivity) {
    wire_library_and_plugins();
    ASSERT_FALSE(start());
    ASSERT_TRUE(call(kMainPage, "set_all_plugin_click_through", {{"ignore", true}}).ok());
    ASSERT_TRUE(call(kMainPage, "set_all_plugin_click_through", {{"ignore", false}}).ok());
    EXPECT_EQ(call(kPluginPage, "set_all_plugin_click_through", {{"ignore", true}}).error(),
              "Command set_all_plugin_click_through not allowed by ACL");
    // Ignoring the mouse means not interactive, so true becomes false and the other way round. The
    // plugin page's refused call leaves no third entry.
    EXPECT_EQ(log, (std::vector<std::string>{"set_huds_interactive false", "set_huds_interactive true"}));
}

TEST_F(CommandTest, ResizeHandsTheCallingWindowAndTheReadValuesOn) {
    wire_library_and_plugins();
    ASSERT_FALSE(start());
    // The calling window is the HUD of the running plugin it names.
    plugins::LoadedPlugin hud;
    hud.id = "com.example.hud";
    // The label has to match that of kPluginPage, "plugin-hud", for the caller to count as this
    // plugin's own window.
    hud.windowLabel = plugins::hud_window_label("hud");
    hud.configWindowLabel = plugins::config_window_label("hud");
    // The map key "hud" is the id the page sends below; the plugin's own id field is a different
    // text.
    plugins::plugin_map(plugins())->insert_or_assign("hud", hud);
    // A shift sent as null and a shift left out both arrive as no value, so the log shows neither
    // mark.
    ASSERT_TRUE(call(kPluginPage, "resize_plugin_window",
                     {{"id", "hud"}, {"width", 300}, {"height", 120.5}, {"shiftX", nullptr}})
                    .ok());
    EXPECT_EQ(call(kPluginPage, "resize_plugin_window", {{"id", "hud"}, {"width", "300"}, {"height", 1}}).error(),
              "invalid args `width` for command `resize_plugin_window`: invalid type: string \"300\", expected f64");
    // One entry only: the call with a string for the width failed while its arguments were read
    // and never reached the service.
    EXPECT_EQ(log, (std::vector<std::string>{"resize plugin-hud hud 300x120"}));
}

}  // namespace test_commands
}  // namespace lrpm::shell::testing

namespace lrpm::shell::testing {
namespace test_commands {

TEST_F(CommandTest, CaptureAndGameStateAnswersKeepTheirDeclaredKeyOrder) {
    ASSERT_FALSE(start());
    // Plain nlohmann::json sorts its keys by name, so call() could not show the declared order;
    // call_ordered keeps it.
    auto status = shell().call_ordered(kMainPage, "get_capture_status");
    ASSERT_TRUE(status) << status.error();
    // Only the first key is checked, as the text must begin with it. The values after it may
    // differ from run to run.
    EXPECT_EQ(status->dump().rfind("{\"running\":", 0), 0u) << status->dump();
    auto snapshot = shell().call_ordered(kPluginPage, "api_get_snapshot");
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_EQ(snapshot->dump().rfind("{\"capturing\":", 0), 0u) << snapshot->dump();
    // The main page may make this call, as the command is one of the four shared ones, so the
    // error is about the argument and not the permission.
    EXPECT_EQ(call(kMainPage, "api_set_include_raw", nlohmann::json{{"includeRaw", "yes"}}).error(),
              "invalid args `includeRaw` for command `api_set_include_raw`: invalid type: string \"yes\", expected a "
              "boolean");
    EXPECT_EQ(call(kPluginPage, "start_capture").error(), "Command start_capture not allowed by ACL");
}

}  // namespace test_commands
}  // namespace lrpm::shell::testing
