// A storm of commands in the program's own shell on a real X session: the
// main page enables and disables a plugin, saves the settings and resets the
// overlays' places while it polls the snapshot at 100 Hz; two HUDs register
// and release hotkeys, drag themselves and poll; a capture runs on `lo` with
// traffic of its own. Windows and web views come and go under calls still on
// their way: the program must come through with every page still answering.
#include <cstdlib>
#include <optional>
#include <thread>

#include "../capture/live_loopback.hpp"
#include "capture/capture.hpp"
#include "domain/pipeline.hpp"
#include "fight_script.hpp"
#include "loopback_pair.hpp"
#include "plugin_app_data.hpp"
#include "shell/app_config.hpp"
#include "shell/run.hpp"
#include "shell_fixture.hpp"
#include "zip_writer.hpp"

namespace lrpm::platform::gtk::test {
namespace test_storm {

using nlohmann::json;
namespace fight = lrpm::test_support::fight;

// How long the pages storm: a few seconds in CI, longer when asked for.
int storm_ms() {
    const char* asked = std::getenv("LRPM_STORM_SECONDS");
    const int seconds = asked ? std::atoi(asked) : 0;
    return 1000 * (seconds > 0 ? seconds : 6);
}

// The main page's storm, once both plugins are installed: for `ms` at
// least, and until it has polled the snapshot once for every 100 ms of it,
// toggled a plugin four times and seen that plugin's page load twice (the
// test tells it of each load, "test-storm-a-loaded"); twenty errors end it.
std::string main_storm(int ms, const std::filesystem::path& zips) {
    return "const kStormMs = " + std::to_string(ms) + ";\nconst kZips = " + json(zips.string()).dump() + ";\n" +
           R"JS(
  window.addEventListener('DOMContentLoaded', async () => {
    const B = window.__LRPM__;
    const report = (what, extra) => B.invoke('test_report', Object.assign({what}, extra || {}));
    const sleep = ms => new Promise(r => setTimeout(r, ms));
    await B.listen('test-ping', e => report('pong', {n: e.payload.n}));
    let loadsOfA = 0;
    await B.listen('test-storm-a-loaded', e => { loadsOfA = e.payload.n; });
    const counts = {toggles: 0, saves: 0, resets: 0, polls: 0, errors: []};
    const note = e => { if (counts.errors.length < 20) counts.errors.push(String(e)); };
    try {
      for (const id of ['storm-a', 'storm-b']) {
        await B.invoke('import_mod', {path: kZips + '/' + id + '.zip'});
        await B.invoke('install_mod', {id});
      }
      await B.invoke('start_capture', {device: 'lo'}).then(() => report('capturing'), e => report('no-capture', {error: String(e)}));
    } catch (e) {
      report('storm-done', {errors: [String(e)]});
      return;
    }
    const until = Date.now() + kStormMs;
    const poll = (async () => {
      while ((Date.now() < until || counts.polls < kStormMs / 100) && counts.errors.length < 20) {
        await B.invoke('api_get_snapshot').then(() => counts.polls++, note);
        await sleep(10);
      }
    })();
    const work = (async () => {
      let enabled = true;
      while ((Date.now() < until || counts.toggles < 4 || loadsOfA < 2) && counts.errors.length < 20) {
        const loadsBefore = loadsOfA;
        const toggled = await B.invoke(enabled ? 'uninstall_mod' : 'install_mod', {id: 'storm-a'})
          .then(() => { counts.toggles++; return true; }, e => { note(e); return false; });
        enabled = !enabled;
        // Long enough, now and then, for the enabled HUD's window to open and
        // its page to storm too; until it has loaded twice, every time.
        await sleep(enabled ? 200 + Math.random() * 1500 : Math.random() * 50);
        if (enabled && toggled && loadsOfA < 2) while (loadsOfA <= loadsBefore) await sleep(20);
        const settings = await B.invoke('get_settings');
        await B.invoke('save_settings', {settings}).then(() => counts.saves++, note);
        await B.invoke('reset_plugin_positions').then(() => counts.resets++, note);
      }
      if (!enabled) await B.invoke('install_mod', {id: 'storm-a'}).then(() => counts.toggles++, note);
    })();
    await Promise.all([poll, work]);
    report('storm-done', counts);
  });
)JS";
}

// A HUD's storm, from its load until its window goes: hotkeys registered and
// released, a scripted drag, the snapshot polled at 100 Hz; it reports what
// it got done every so often.
std::string hud_storm(int first_key) {
    return "<!doctype html><html><body style=\"margin:0\">"
           "<div style=\"width:160px;height:40px;background:#3060c0\"></div><script>\nconst kFirstKey = " +
           std::to_string(first_key) + ";\n" + R"JS(
  const B = window.__LRPM__;
  const P = window.__QZ_PLUGIN__;
  const report = (what, extra) => B.invoke('test_report', Object.assign({what}, extra || {}));
  const sleep = ms => new Promise(r => setTimeout(r, ms));
  const counts = {polls: 0, hotkeys: 0, drags: 0, events: 0, errors: []};
  const note = e => { if (counts.errors.length < 20) counts.errors.push(String(e)); };
  window.addEventListener('qz-api', () => counts.events++);
  let waiting = '';
  const call = (name, args) => { waiting = name; return B.invoke(name, args).finally(() => { waiting = ''; }); };
  B.listen('test-ping', e => report('pong', {n: e.payload.n, waiting, counts}));
  report('loaded');
  (async () => {
    for (;;) {
      await B.invoke('api_get_snapshot').then(() => counts.polls++, note);
      await sleep(10);
    }
  })();
  (async () => {
    for (let i = 1; ; i++) {
      const key = 'Ctrl+Alt+' + (kFirstKey + i % 4);
      await call('register_plugin_hotkey', {id: P.folderId, action: 'act' + (i % 4), accelerator: key})
        .then(() => counts.hotkeys++, note);
      await call('start_plugin_window_drag', {screenX: 200, screenY: 200}).then(() => counts.drags++, note);
      for (let k = 1; k <= 4; k++)
        await call('move_plugin_window_drag', {screenX: 200 + k * 7 + i % 30, screenY: 200 + k * 5}).catch(note);
      if (i % 3 === 0) await call('unregister_plugin_hotkeys', {id: P.folderId}).catch(note);
      if (i % 10 === 0) report('alive', counts);
    }
  })();
</script></body></html>)JS";
}

void write_plugin_zip(const std::filesystem::path& zip, const std::string& id, const std::string& page) {
    std::filesystem::create_directories(zip.parent_path());
    lrpm::testing::write_zip(
        zip, {lrpm::testing::stored("manifest.json",
                                    json{{"id", "test." + id}, {"name", "Storm " + id}, {"version", "1.0.0"}}.dump()),
              lrpm::testing::stored("index.html", page)});
}

class StormTest : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        if (IsSkipped()) return;
        app_data_ = use_fresh_app_data("storm-app-data-");
        write_file(
            app_data_ / "settings.json",
            R"({"gamePath":"","onboardingComplete":true,"acknowledgedAnnouncementId":"mods-overlays-policy-2026-08"})");
        zips_ = session.home() / ("storm-zips-" + std::to_string(identifier_counter++));
        write_plugin_zip(zips_ / "storm-a.zip", "storm-a", hud_storm(1));
        write_plugin_zip(zips_ / "storm-b.zip", "storm-b", hud_storm(5));
    }
    void TearDown() override {
        stop_running_capture();
        ShellTest::TearDown();
    }
    // Runs the storm; `hold_up` holds the main loop up once, a moment after
    // the storm began, for that long. Answers the main page's storm report.
    std::optional<json> storm(std::chrono::seconds hold_up = std::chrono::seconds(0)) {
        const int ms = storm_ms();
        auto config = shell::app_config();
        config.windows[0].webview.startup_scripts.push_back({main_storm(ms, zips_), true});
        std::optional<json> done;
        run(config, program_handlers(), [&](Shell& shell) {
            // A fight on `lo` for the capture, or straight into the pipeline
            // where this machine gives no capture right: the HUDs hear its envelopes.
            std::atomic<bool> storming{true};
            std::thread traffic([&] {
                eventually([&] {
                    return !storming || reports_->has("main", "capturing") || reports_->has("main", "no-capture");
                });
                // Traffic on lo would reach the other live captures: it waits
                // for its turn, and goes straight in without it.
                std::optional<lrpm::capture::live_loopback::LoopbackTurn> turn;
                if (reports_->has("main", "capturing")) turn.emplace();
                const bool capturing = turn && turn->held();
                lrpm::testing::LoopbackPair pair;
                const auto send = [&](const fight::Datagram& d) {
                    if (capturing) (void)pair.send(d.payload);
                    else
                        domain::ingest_datagram(d.payload, d.outbound ? core::DatagramDirection::Outbound
                                                                      : core::DatagramDirection::Inbound);
                };
                fight::FightScript script(fight::kPlayers, 40, true);
                uint32_t tick = 1000;
                for (const auto& d : script.opening(tick)) send(d);
                while (storming) {
                    send(script.next(++tick));
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            });
            // The main page hears of every load of the HUD that comes and goes.
            std::thread loads([&] {
                size_t told = 0;
                while (storming) {
                    if (const size_t seen = reports_->count("plugin-storm-a", "loaded"); seen > told) {
                        told = seen;
                        shell.events().emit_to("main", "test-storm-a-loaded", json{{"n", seen}}.dump());
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
            });
            if (hold_up.count() > 0 && reports_->wait("plugin-storm-b", "alive")) {
                (void)shell.main_thread().post([hold_up] { std::this_thread::sleep_for(hold_up); });
            }
            done = reports_->wait("main", "storm-done", std::chrono::seconds(60 + ms / 1000) + hold_up);
            storming = false;
            traffic.join();
            loads.join();
            if (!done) return;
            // The HUD that stayed goes on through its own rounds after the
            // main page's storm; on a loaded machine it may have reported
            // only once by now.
            eventually([&] { return reports_->count("plugin-storm-b", "alive") >= 2; });
            // The plugin that came and went ends enabled.
            EXPECT_TRUE(eventually([&] { return shell.windows().find_window("plugin-storm-a") != nullptr; }));

            // Every page still hears the back end and answers it (the plugin
            // enabled last may still be loading: it is asked until it answers).
            const std::vector<std::string> labels{"main", "plugin-storm-a", "plugin-storm-b"};
            int ping = 0;
            eventually([&] {
                shell.events().emit_all("test-ping", json{{"n", ++ping}}.dump());
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
                return std::all_of(labels.begin(), labels.end(),
                                   [&](const std::string& label) { return reports_->count(label, "pong") > 0; });
            });
            for (const auto& label : labels)
                EXPECT_GT(reports_->count(label, "pong"), 0u) << label << " never answered";
        });
        return done;
    }

    std::filesystem::path app_data_, zips_;
};

TEST_F(StormTest, EveryPageStillAnswersAfterPluginsComeAndGoUnderCallsOnTheirWay) {
    const auto done = storm();
    ASSERT_TRUE(done) << "the main page's storm never ended";
    EXPECT_EQ(done->value("errors", json::array()), json::array()) << done->dump();
    EXPECT_GE(done->value("toggles", 0), 4) << done->dump();
    EXPECT_GE(done->value("polls", 0), storm_ms() / 100) << done->dump();
    // Both HUDs stormed too, the one that came and went in more than one window.
    EXPECT_GE(reports_->count("plugin-storm-a", "loaded"), 2u);
    EXPECT_GE(reports_->count("plugin-storm-b", "alive"), 2u);
}

// Held up for longer than the web engine keeps its script context for
// replies idle (ten seconds), as a debugger or a stopped process holds it:
// the calls answered meanwhile reach their pages once the loop runs again,
// and the program goes on.
TEST_F(StormTest, CallsAnsweredWhileTheMainLoopWasHeldUpReachTheirPagesAndTheProgramGoesOn) {
    const auto done = storm(std::chrono::seconds(11));
    ASSERT_TRUE(done) << "the main page's storm never ended";
    EXPECT_EQ(done->value("errors", json::array()), json::array()) << done->dump();
}

}  // namespace test_storm
}  // namespace lrpm::platform::gtk::test
