// A plugin's life in the library, in the program's own shell (its
// configuration, command table, plugin runtime and compiled-in page) on a
// real X session: the main page's calls import, enable, disable and remove
// plugins and move the library, and the plugin windows and what the program
// keeps for a plugin follow.
#include <atomic>
#include <filesystem>

#include "plugin_app_data.hpp"
#include "shell/app_config.hpp"
#include "shell/run.hpp"
#include "shell_fixture.hpp"
#include "zip_writer.hpp"

namespace lrpm::platform::gtk::test {
namespace test_what_follows_the_library {

using nlohmann::json;
namespace fs = std::filesystem;

// A file's text, empty when it cannot be read.
std::string text_of(const fs::path& path) { return read_file(path).value_or(""); }

// Beside the main page: on "test-invoke" {step, command, args} it makes the
// call and reports the answer (or the failure) under the step's name.
constexpr const char* kMainProbe = R"JS(
  window.addEventListener('DOMContentLoaded', async () => {
    const B = window.__LRPM__;
    await B.listen('test-invoke', async e => {
      const {step, command, args} = e.payload;
      try {
        B.invoke('test_report', {what: step, answer: await B.invoke(command, args)});
      } catch (error) {
        B.invoke('test_report', {what: step, error: String(error)});
      }
    });
    B.invoke('test_report', {what: 'ready'});
  });
)JS";

// A plugin page that reports what its local storage holds under "token",
// then keeps its own secret there.
constexpr const char* kVictimPage =
    R"HTML(<!doctype html><html><body><div style="width:100px;height:20px"></div><script>
  const before = localStorage.getItem('token');
  localStorage.setItem('token', 'victim-secret');
  window.__LRPM__.invoke('test_report', {what: before === null ? 'victim-stored' : 'victim-found', before});
</script></body></html>)HTML";

// Another author's plugin, zipped under the same file name: it only looks.
constexpr const char* kNewcomerPage =
    R"HTML(<!doctype html><html><body><div style="width:100px;height:20px"></div><script>
  window.__LRPM__.invoke('test_report', {what: 'newcomer-looked', token: localStorage.getItem('token')});
</script></body></html>)HTML";

// A plugin page that says it runs.
constexpr const char* kReadyPage = R"HTML(<!doctype html><html><body><div style="width:100px;height:20px"></div><script>
  window.__LRPM__.invoke('test_report', {what: 'ready'});
</script></body></html>)HTML";

class PluginLifeTest : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        if (IsSkipped()) return;
        app_data_ = use_fresh_app_data("plugin-life-");
    }
    void TearDown() override {
        stop_running_capture();
        ShellTest::TearDown();
    }

    // The program, its main page carrying the probe.
    void run_program(const std::function<void(Shell&)>& scenario) {
        auto config = shell::app_config();
        config.windows[0].webview.startup_scripts.push_back({kMainProbe, true});
        auto handlers = program_handlers();
        handlers.invoke = [this, real = handlers.invoke](Shell& shell, InvokeRequest request) {
            if (request.caller.window_label == "main" && request.command == "save_settings") ++page_saves_;
            real(shell, std::move(request));
        };
        auto outcome = run(config, handlers, [&](Shell& shell) {
            ASSERT_TRUE(reports_->wait("main", "ready")) << "the main page never reported";
            scenario(shell);
        });
        EXPECT_EQ(outcome.kind, RunOutcome::Kind::Exited);
    }

    // The main page's call of `command`; what it answered, or its failure as {error}.
    json invoke(Shell& shell, const std::string& command, json args) {
        const std::string step = "step-" + std::to_string(++steps_) + "-" + command;
        shell.events().emit_to("main", "test-invoke",
                               json{{"step", step}, {"command", command}, {"args", args}}.dump());
        auto answered = reports_->wait("main", step);
        if (!answered) return json{{"error", "no answer to " + step}};
        return answered->contains("error") ? json{{"error", (*answered)["error"]}} : (*answered)["answer"];
    }
    void expect_answer(Shell& shell, const std::string& command, json args) {
        const json answer = invoke(shell, command, args);
        EXPECT_FALSE(answer.is_object() && answer.contains("error")) << command << ": " << answer.dump();
    }

    // A plugin zip: its manifest and its page at the top.
    fs::path plugin_zip(const fs::path& path, const std::string& manifest_id, const std::string& page) {
        fs::create_directories(path.parent_path());
        lrpm::testing::write_zip(
            path, {lrpm::testing::stored("manifest.json",
                                         json{{"id", manifest_id}, {"name", manifest_id}, {"version", "1.0.0"}}.dump()),
                   lrpm::testing::stored("index.html", page)});
        return path;
    }

    fs::path app_data_;
    int steps_ = 0;
    // The main page's own save_settings calls: it stores the settings it
    // loaded (its capture choice) once it has started capture.
    std::atomic<int> page_saves_{0};
};

TEST_F(PluginLifeTest, APluginsWebDataStaysWhileItIsDisabledAndLeavesWithItsZip) {
    const fs::path victim_zip = plugin_zip(session.home() / "victim" / "hud.zip", "com.victim.hud", kVictimPage);
    const fs::path newcomer_zip = plugin_zip(session.home() / "newcomer" / "hud.zip", "org.other.hud", kNewcomerPage);
    const fs::path web_data = app_data_ / "webdata" / "plugins" / "hud";

    run_program([&](Shell& shell) {
        expect_answer(shell, "import_mod", {{"path", victim_zip.string()}});
        expect_answer(shell, "install_mod", {{"id", "hud"}});
        ASSERT_TRUE(reports_->wait("plugin-hud", "victim-stored")) << "the victim's page never ran";

        // Disabled and enabled again, the plugin finds what it kept.
        expect_answer(shell, "uninstall_mod", {{"id", "hud"}});
        expect_answer(shell, "install_mod", {{"id", "hud"}});
        auto found = reports_->wait("plugin-hud", "victim-found");
        ASSERT_TRUE(found) << "the victim lost its storage while it was disabled";
        EXPECT_EQ((*found)["before"], "victim-secret");

        // Disabled and removed from the library, nothing of it stays.
        expect_answer(shell, "uninstall_mod", {{"id", "hud"}});
        EXPECT_NE(text_of(app_data_ / "overlay-layouts.json").find("\"hud\""), std::string::npos)
            << "the disabled HUD's place is kept";
        expect_answer(shell, "remove_mod", {{"id", "hud"}});
        EXPECT_FALSE(fs::exists(web_data)) << "the removed plugin's web data is still on disk";
        EXPECT_EQ(text_of(app_data_ / "overlay-layouts.json").find("\"hud\""), std::string::npos)
            << "the removed HUD's place is kept: " << text_of(app_data_ / "overlay-layouts.json");

        // Another author's zip of the same name starts with nothing.
        expect_answer(shell, "import_mod", {{"path", newcomer_zip.string()}});
        expect_answer(shell, "install_mod", {{"id", "hud"}});
        auto looked = reports_->wait("plugin-hud", "newcomer-looked");
        ASSERT_TRUE(looked) << "the newcomer's page never ran";
        EXPECT_TRUE((*looked)["token"].is_null()) << "the newcomer read " << (*looked)["token"];
    });
}

TEST_F(PluginLifeTest, ThePluginWindowsFollowTheLibraryWhenItsFolderChanges) {
    // Three enabled plugins in the default library folder.
    json mods = json::array();
    const std::vector<std::string> ids = {"alpha", "beta", "gamma"};
    for (const std::string& id : ids) {
        write_file(app_data_ / "library" / (id + ".zip"), "PK");
        mods.push_back({{"id", id},
                        {"name", id},
                        {"zipFile", id + ".zip"},
                        {"installedAt", "2026-01-01T00:00:00Z"},
                        {"installedPaths", json::array()},
                        {"installRoot", "plugins/" + id}});
        write_file(app_data_ / "plugins" / id / "manifest.json",
                   json{{"id", "test." + id}, {"name", id}, {"version", "1.0.0"}}.dump());
        write_file(app_data_ / "plugins" / id / "index.html", kReadyPage);
    }
    write_file(app_data_ / "registry.json", json{{"mods", mods}}.dump());
    const fs::path elsewhere = session.home() / ("plugin-life-elsewhere-" + std::to_string(identifier_counter++));

    run_program([&](Shell& shell) {
        for (const std::string& id : ids) ASSERT_TRUE(reports_->wait("plugin-" + id, "ready")) << id;
        // Changed after the page stored what it loaded at its start (when
        // it starts capture), or its store would take the change back.
        (void)eventually([&] { return page_saves_.load() > 0; }, std::chrono::seconds(20));

        // The library moves to an empty folder, the zips stay: no row, no window.
        expect_answer(shell, "set_library_path", {{"path", elsewhere.string()}, {"moveFiles", false}});
        EXPECT_EQ(invoke(shell, "list_mods", json::object()), json::array());
        EXPECT_TRUE(eventually([&] {
            for (const std::string& id : ids)
                if (shell.windows().find_window("plugin-" + id)) return false;
            return true;
        })) << "plugins run that the library does not list";

        // Back in the folder that lists them installed, they run again.
        expect_answer(shell, "set_library_path", {{"path", ""}, {"moveFiles", false}});
        for (const std::string& id : ids) {
            EXPECT_TRUE(eventually([&] { return reports_->count("plugin-" + id, "ready") >= 2; }))
                << id << " did not open again";
        }
        const json listed = invoke(shell, "list_mods", json::object());
        ASSERT_EQ(listed.size(), ids.size()) << listed.dump();
        for (const json& entry : listed) EXPECT_TRUE(entry["installed"].get<bool>()) << entry.dump();
    });
}

}  // namespace test_what_follows_the_library
}  // namespace lrpm::platform::gtk::test
