// Pages whose web process dies, in the program's own shell (compiled-in
// page, real dispatcher and plugin runtime) on a real X session: killed from
// outside, a page loads again and hears events again; one that dies on every
// load stops after the bound, closed, and its plugin's row says why.
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "library/registry.hpp"
#include "platform/linux/testing/web_process.hpp"
#include "plugin_app_data.hpp"
#include "plugins/plugin_map.hpp"
#include "plugins/runtime.hpp"
#include "shell/app_config.hpp"
#include "shell/lifecycle.hpp"
#include "shell/run.hpp"
#include "shell/testing/lifecycle.hpp"
#include "shell_fixture.hpp"

namespace lrpm::platform::gtk::test {
namespace test_web_process {

using nlohmann::json;

// The main page with a probe beside it: it answers "test-ping" and reports
// the error line its plugin rows show.
constexpr const char* kMainProbe = R"JS(
  window.addEventListener('DOMContentLoaded', async () => {
    const B = window.__LRPM__;
    const report = (what, extra) => B.invoke('test_report', Object.assign({what}, extra || {}));
    await B.listen('test-ping', e => report('pong', {n: e.payload.n}));
    await B.listen('qz://plugin-error', e => {
      const shown = () => {
        const line = [...document.querySelectorAll('#mod-list .open-error-line')].find(l => !l.hidden);
        if (line) report('row-error', {text: line.textContent, error: e.payload.error});
        else setTimeout(shown, 100);
      };
      shown();
    });
    report('ready');
  });
)JS";

constexpr const char* kHud = R"HTML(<!doctype html><html><body style="margin:0">
<div style="width:100px;height:20px;background:#30c030"></div>
<script>
  const B = window.__LRPM__;
  const report = (what, extra) => B.invoke('test_report', Object.assign({what}, extra || {}));
  B.listen('test-ping', e => report('pong', {n: e.payload.n})).then(() => report('ready'));
</script></body></html>)HTML";

// A live child process of ours (not yet reaped, not a zombie).
bool live_child(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos || close + 4 > text.size()) return false;
    std::istringstream rest(text.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    return state != 'Z' && parent == ::getpid();
}

class PageProcessTest : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        if (IsSkipped()) return;
        shell::reset_page_ends_for_testing();  // the ends of an earlier run in this process
        app_data_ = session.home() / ("page-process-" + std::to_string(identifier_counter++));
        std::filesystem::create_directories(app_data_);
        ::setenv("LUMENREACH_PM_APPDATA", app_data_.c_str(), 1);
        ::setenv("APPDATA", app_data_.c_str(), 1);
        install_test_hud(app_data_, kHud);
        write_file(
            app_data_ / "settings.json",
            R"({"gamePath":"","onboardingComplete":true,"acknowledgedAnnouncementId":"mods-overlays-policy-2026-08"})");
    }

    RunOutcome run_program(const std::function<void(Shell&)>& scenario) {
        auto config = shell::app_config();
        config.windows[0].webview.startup_scripts.push_back({kMainProbe, true});
        return run(config, program_handlers(&plugins_), scenario);
    }
    std::shared_ptr<plugins::Runtime> plugins_;  // the program's plugin runtime

    // The web process the page of `label` runs in, once it has said which
    // (it does so when its page is created), other than `not_this` (one that
    // is known to have ended); 0 when none comes.
    static pid_t web_process_of(Shell& shell, const std::string& label, pid_t not_this = 0) {
        pid_t found = 0;
        eventually([&] {
            found = static_cast<pid_t>(web_process_id_for_testing(shell, label).value_or(0));
            return found != 0 && found != not_this;
        });
        return found != not_this ? found : 0;
    }

    // Kills a page's process from outside, as the system or a user would.
    static void kill_page_process(pid_t pid) {
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(live_child(pid)) << pid << " is no web process of ours";
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
    }

    size_t pongs(const std::string& label, int n) {
        return reports_->count(label, "pong", [n](const json& r) { return r.value("n", 0) == n; });
    }

    std::string log() const { return read_file(app_data_ / "logs" / "manager.log").value_or(""); }

    std::filesystem::path app_data_;
};

TEST_F(PageProcessTest, AHudAndTheMainWindowWhoseProcessesAreKilledLoadAgainAndHearEventsAgain) {
    auto outcome = run_program([&](Shell& shell) {
        ASSERT_TRUE(reports_->wait("main", "ready")) << "the main page never reported";
        ASSERT_TRUE(reports_->wait("plugin-hud", "ready")) << "the HUD never reported";
        const pid_t hud = web_process_of(shell, "plugin-hud");
        const pid_t main = web_process_of(shell, "main");
        ASSERT_NE(hud, main);
        shell.events().emit_all("test-ping", R"({"n":1})");
        ASSERT_TRUE(eventually([&] { return pongs("plugin-hud", 1) == 1 && pongs("main", 1) == 1; }));

        kill_page_process(hud);
        ASSERT_TRUE(eventually([&] { return reports_->count("plugin-hud", "ready") == 2; }))
            << "the HUD's page never loaded again";
        const pid_t hud_again = web_process_of(shell, "plugin-hud", hud);
        EXPECT_NE(hud_again, 0);
        EXPECT_TRUE(plugins::find_running_plugin(*plugins_, "hud")) << "the plugin is still running";
        shell.events().emit_all("test-ping", R"({"n":2})");
        EXPECT_TRUE(eventually([&] { return pongs("plugin-hud", 2) == 1; })) << "the HUD hears events no more";
        // The main page's answer too, before its process is ended.
        EXPECT_TRUE(eventually([&] { return pongs("main", 2) == 1; })) << "the main page heard nothing";
        EXPECT_NE(log().find("[WARN] window plugin-hud: its web process (pid " + std::to_string(hud) +
                             ") crashed; its page is loaded again\n"),
                  std::string::npos)
            << log();

        kill_page_process(main);
        ASSERT_TRUE(eventually([&] { return reports_->count("main", "ready") == 2; }))
            << "the main page never loaded again";
        EXPECT_NE(web_process_of(shell, "main", main), 0);
        shell.events().emit_all("test-ping", R"({"n":3})");
        EXPECT_TRUE(eventually([&] { return pongs("main", 3) == 1 && pongs("plugin-hud", 3) == 1; }))
            << "the pages hear events no more";
        EXPECT_NE(log().find("[WARN] window main: its web process (pid " + std::to_string(main) +
                             ") crashed; its page is loaded again\n"),
                  std::string::npos)
            << log();
        // Each page heard every event once, in its new process as in its old one.
        EXPECT_EQ(pongs("plugin-hud", 2) + pongs("main", 1) + pongs("main", 2), 3u);
    });
    EXPECT_EQ(outcome.kind, RunOutcome::Kind::Exited);
}

TEST_F(PageProcessTest, AHudWhoseProcessDiesOnEveryLoadStaysClosedAfterTheBoundAndItsRowSaysWhy) {
    const std::string error =
        "The page's web process crashed " + std::to_string(shell::kPageEndsAllowed) + " times within a minute";
    auto outcome = run_program([&](Shell& shell) {
        ASSERT_TRUE(reports_->wait("main", "ready")) << "the main page never reported";
        pid_t last = 0;
        for (size_t load = 1; load <= shell::kPageEndsAllowed; ++load) {
            ASSERT_TRUE(eventually([&] { return reports_->count("plugin-hud", "ready") == load; }))
                << "load " << load << " of the HUD never reported";
            last = web_process_of(shell, "plugin-hud", last);
            kill_page_process(last);
        }
        auto row = reports_->wait("main", "row-error");
        ASSERT_TRUE(row) << "the main page never showed the plugin's error";
        EXPECT_EQ((*row)["error"], error);
        EXPECT_EQ((*row)["text"], "Not running: " + error);
        EXPECT_FALSE(shell.windows().find_window("plugin-hud")) << "the HUD was not closed";
        EXPECT_FALSE(plugins::find_running_plugin(*plugins_, "hud"));
        EXPECT_EQ(reports_->count("plugin-hud", "ready"), shell::kPageEndsAllowed) << "the HUD was loaded again";
        auto mods = library::list_mods();
        ASSERT_TRUE(mods);
        ASSERT_EQ(mods->size(), 1u);
        EXPECT_EQ((*mods)[0].openError, error);
        EXPECT_NE(log().find("[ERROR] plugin hud closed: " + error + "\n"), std::string::npos) << log();
    });
    EXPECT_EQ(outcome.kind, RunOutcome::Kind::Exited);
}

}  // namespace test_web_process
}  // namespace lrpm::platform::gtk::test
