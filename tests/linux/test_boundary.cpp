// The line between the manager and its plugins, in the program's own shell
// (compiled-in page, real dispatcher, plugin runtime and schemes) on a real
// X session: what a plugin page can reach by links, drops and addresses.
#include <glib.h>

#include <fstream>

#include "plugin_app_data.hpp"
#include "plugins/overlay_visibility.hpp"
#include "plugins/runtime.hpp"
#include "shell/app_config.hpp"
#include "shell/lifecycle.hpp"
#include "shell/run.hpp"
#include "shell_fixture.hpp"
#include "temp_env.hpp"

namespace lrpm::platform::gtk::test {
namespace test_boundary {

using nlohmann::json;

// Any file below `folder`.
bool holds_a_file(const std::filesystem::path& folder) {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_regular_file(ec)) return true;
    }
    return false;
}

// The main page with a probe beside it: it answers "test-ping" with where it
// is, hears deep links and keeps a value in its local storage.
constexpr const char* kMainProbe = R"JS(
  window.addEventListener('DOMContentLoaded', async () => {
    const B = window.__LRPM__;
    const report = (what, extra) => B.invoke('test_report', Object.assign({what}, extra || {}));
    localStorage.setItem('probe', 'main');
    await B.listen('deep-link://new-url', e => report('deep-link', {payload: e.payload}));
    await B.listen('test-ping', () => report('pong', {href: location.href}));
    report('ready', {href: location.href});
  });
)JS";

// A plugin page that reports where it runs and what the manager lets it do.
constexpr const char* kSecondPage = R"HTML(<!doctype html><html><body><script>
  const B = window.__LRPM__;
  B.invoke('get_settings').then(value => ({value}), error => ({error})).then(settings =>
    B.invoke('test_report', {what: 'second', href: location.href, settings}));
</script></body></html>)HTML";

class BoundaryTest : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        if (IsSkipped()) return;
        app_data_ = session.home() / ("boundary-app-data-" + std::to_string(identifier_counter++));
        std::filesystem::create_directories(app_data_);
        ::setenv("LUMENREACH_PM_APPDATA", app_data_.c_str(), 1);
        ::setenv("APPDATA", app_data_.c_str(), 1);
        // Where the toolkit keeps web data of its own accord, by program name.
        std::error_code ec;
        std::filesystem::remove_all(toolkit_data_dir(), ec);
    }

    static std::filesystem::path toolkit_data_dir() {
        return std::filesystem::path(g_get_user_data_dir()) / "lumenreach-plugin-manager";
    }

    void install(const std::vector<std::pair<std::string, std::string>>& plugins) {
        install_test_plugins(app_data_, plugins);
    }

    // The program's configuration and handlers, the main page carrying the probe.
    RunOutcome run_program(const std::function<void(Shell&)>& scenario) {
        auto config = shell::app_config();
        config.windows[0].webview.startup_scripts.push_back({kMainProbe, true});
        return run(config, program_handlers(&plugins_), scenario);
    }

    std::filesystem::path app_data_;
    std::shared_ptr<plugins::Runtime> plugins_;  // the program's plugin runtime
};

// A HUD that links its own second page, a large target for a drag, and
// says when a drag of it starts and ends.
constexpr const char* kLinkingHud = R"HTML(<!doctype html><html><body style="margin:0">
<a id="link" href="second.html" style="display:block;width:300px;height:120px;background:#2040c0;color:#fff;font:40px sans-serif">second</a>
<script>
  const B = window.__LRPM__;
  const report = (what, extra) => B.invoke('test_report', Object.assign({what}, extra || {}));
  document.addEventListener('dragstart', () => report('dragstart'));
  document.addEventListener('dragend', () => report('dragend'));
  B.listen('test-escape', () => {
    // Out of its own plugin, to another plugin's page, which would report.
    location.href = 'qzplugin://localhost/other/index.html';
    setTimeout(() => report('stayed', {href: location.href}), 1500);
  }).then(() => report('ready', {href: location.href}));
</script></body></html>)HTML";

TEST_F(BoundaryTest, ALinkDroppedOnTheMainWindowLoadsNothingThereAndPluginWindowsStayOnTheirPlugin) {
    install({{"linker", "Linker HUD"}});
    write_file(app_data_ / "plugins" / "other" / "index.html",
               R"(<!doctype html><script>window.__LRPM__.invoke('test_report', {what: 'escaped'});</script>)");
    write_file(app_data_ / "plugins" / "linker" / "index.html", kLinkingHud);
    write_file(app_data_ / "plugins" / "linker" / "second.html", kSecondPage);

    auto outcome = run_program([&](Shell& shell) {
        ASSERT_TRUE(reports_->wait("main", "ready"));
        ASSERT_TRUE(reports_->wait("plugin-linker", "ready")) << "the HUD never reported";
        auto main = shell.windows().find_window("main");
        ASSERT_TRUE(main);
        ASSERT_TRUE(main->set_position(LogicalPosition{300, 280}));
        // Unlocked HUDs take the mouse.
        plugins::set_huds_interactive(*plugins_, shell, true);
        std::optional<ScreenRect> hud_rect, main_rect;
        ASSERT_TRUE(eventually([&] {
            auto h = x_window("Linker HUD");
            auto m = x_window("Lumenreach Plugin Manager");
            hud_rect = h ? h->client_rect : std::nullopt;
            main_rect = m ? m->client_rect : std::nullopt;
            return hud_rect && main_rect && main_rect->x == 300 && main_rect->y == 280 && hud_rect->width >= 300;
        })) << "the windows never settled";
        ASSERT_LT(hud_rect->x + hud_rect->width, 800);

        // The user drags the link from the HUD onto the main window.
        const int from_x = hud_rect->x + 150, from_y = hud_rect->y + 60;
        const int to_x = 800, to_y = 700;
        run_output({"xdotool", "mousemove", std::to_string(from_x), std::to_string(from_y)});
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        run_output({"xdotool", "mousedown", "1"});
        for (int step = 1; step <= 20; ++step) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            run_output({"xdotool", "mousemove", std::to_string(from_x + (to_x - from_x) * step / 20),
                        std::to_string(from_y + (to_y - from_y) * step / 20)});
        }
        EXPECT_TRUE(reports_->wait("plugin-linker", "dragstart")) << "the link was never dragged";
        take_screenshot("link-dragged-over-main-window");
        run_output({"xdotool", "mousemove", std::to_string(to_x + 2), std::to_string(to_y + 2)});
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        run_output({"xdotool", "mouseup", "1"});
        ASSERT_TRUE(reports_->wait("plugin-linker", "dragend")) << "the drag never ended";

        // The linked page does not run in the main window (given the time a
        // load takes), and the main page is still there.
        if (auto second = reports_->wait("main", "second", std::chrono::seconds(5))) {
            ADD_FAILURE() << "the plugin's page ran in the main window: " << second->dump();
            EXPECT_TRUE((*second)["settings"].contains("error")) << "and was granted the manager's commands";
        }
        shell.events().emit_to("main", "test-ping", "null");
        auto pong = reports_->wait("main", "pong");
        ASSERT_TRUE(pong) << "the main window left its page";
        EXPECT_EQ((*pong)["href"], "lrpm://localhost/index.html");

        // A plugin page cannot take its own window out of its plugin either.
        shell.events().emit_to("plugin-linker", "test-escape", "null");
        auto stayed = reports_->wait("plugin-linker", "stayed");
        EXPECT_FALSE(reports_->has("plugin-linker", "escaped"));
        ASSERT_TRUE(stayed) << "the HUD left its page";
        EXPECT_EQ((*stayed)["href"], "qzplugin://localhost/linker/index.html");
    });
    EXPECT_EQ(outcome.kind, RunOutcome::Kind::Exited);
}

// The plugin whose files and storage another plugin must not reach.
constexpr const char* kVictimHud = R"HTML(<!doctype html><html><body><div style="width:100px;height:20px"></div><script>
  localStorage.setItem('token', 'victim-secret');
  fetch('secret.json').then(r => window.__LRPM__.invoke('test_report', {what: 'stored', own: r.status}));
</script></body></html>)HTML";

// The plugin that tries: on "test-probe" it asks for the victim's file by
// each form of address and reads its own storage.
constexpr const char* kCuriousHud =
    R"HTML(<!doctype html><html><body><div style="width:100px;height:20px"></div><script>
  const B = window.__LRPM__;
  const report = (what, extra) => B.invoke('test_report', Object.assign({what}, extra || {}));
  const heard = [];
  Promise.all([
    B.listen('deep-link://new-url', e => heard.push(e.payload)),
    B.listen('test-sync', () => report('synced', {heard})),
    B.listen('test-probe', async () => {
      const answers = {};
      for (const url of ['qzplugin://localhost/victim/secret.json', '../victim/secret.json', '/victim/secret.json',
                         'own.json']) {
        try {
          const r = await fetch(url);
          answers[url] = {status: r.status, body: await r.text()};
        } catch (e) {
          answers[url] = {error: String(e)};
        }
      }
      report('probed', {answers, token: localStorage.getItem('token')});
    }),
  ]).then(() => report('ready'));
</script></body></html>)HTML";

TEST_F(BoundaryTest, APluginReachesNeitherAnotherPluginsFilesNorItsStorageNorTheUsersLinks) {
    install({{"victim", "Victim HUD"}, {"curious", "Curious HUD"}});
    write_file(app_data_ / "plugins" / "victim" / "index.html", kVictimHud);
    write_file(app_data_ / "plugins" / "victim" / "secret.json", R"({"token":"victim-secret"})");
    write_file(app_data_ / "plugins" / "curious" / "index.html", kCuriousHud);
    write_file(app_data_ / "plugins" / "curious" / "own.json", R"({"mine":true})");

    auto outcome = run_program([&](Shell& shell) {
        ASSERT_TRUE(reports_->wait("main", "ready"));
        auto stored = reports_->wait("plugin-victim", "stored");
        ASSERT_TRUE(stored) << "the victim never reported";
        EXPECT_EQ((*stored)["own"], 200);
        ASSERT_TRUE(reports_->wait("plugin-curious", "ready"));

        shell.events().emit_to("plugin-curious", "test-probe", "null");
        auto probed = reports_->wait("plugin-curious", "probed");
        ASSERT_TRUE(probed);
        const auto& answers = (*probed)["answers"];
        for (const char* form :
             {"qzplugin://localhost/victim/secret.json", "../victim/secret.json", "/victim/secret.json"}) {
            EXPECT_EQ(answers[form]["status"], 404) << form << ": " << answers[form].dump();
            EXPECT_EQ(answers[form]["body"], "Asset not found: No such file or directory (os error 2)") << form;
        }
        EXPECT_EQ(answers["own.json"]["status"], 200) << answers.dump();
        EXPECT_TRUE((*probed)["token"].is_null()) << "the victim's storage was shared: " << probed->dump();

        // A link the user opens goes to the main page alone.
        ASSERT_TRUE(shell.main_thread().post([&shell] {
            shell::on_second_instance(shell, {"lumenreach-pm", "lumenreach://install/example-plugin"}, "/");
        }));
        auto link = reports_->wait("main", "deep-link");
        ASSERT_TRUE(link);
        EXPECT_EQ((*link)["payload"], json::array({"lumenreach://install/example-plugin"}));
        // Sent after the link: the plugin page has had every event sent before it.
        shell.events().emit_to("plugin-curious", "test-sync", "null");
        auto synced = reports_->wait("plugin-curious", "synced");
        ASSERT_TRUE(synced);
        EXPECT_EQ((*synced)["heard"], json::array()) << "a plugin heard the user's link";
    });
    EXPECT_EQ(outcome.kind, RunOutcome::Kind::Exited);

    // Web data is kept in the app-data folder, a folder per plugin and one for the main page.
    EXPECT_TRUE(eventually([&] { return holds_a_file(app_data_ / "webdata" / "plugins" / "victim"); }))
        << "no web data of the victim under " << (app_data_ / "webdata").string();
    EXPECT_TRUE(eventually([&] { return holds_a_file(app_data_ / "webdata" / "main"); }));
    EXPECT_FALSE(std::filesystem::exists(toolkit_data_dir())) << toolkit_data_dir().string();
}

// A HUD that keeps calling a command, a call at a time, and says how many
// were answered, how many failed and the longest wait for one (the call on
// its way included).
constexpr const char* kHeartbeatHud =
    R"HTML(<!doctype html><html><body><div style="width:100px;height:20px"></div><script>
  const B = window.__LRPM__;
  const report = (what, extra) => B.invoke('test_report', Object.assign({what}, extra || {}));
  let calls = 0, failed = 0, longest = 0, since = null;
  async function beat() {
    since = performance.now();
    try { await B.invoke('api_get_snapshot'); } catch (e) { failed++; }
    longest = Math.max(longest, performance.now() - since);
    since = null;
    if (++calls === 1) report('ready');
    setTimeout(beat, 20);
  }
  B.listen('test-heartbeat', e => report(e.payload, {
    calls, failed, longest: Math.max(longest, since === null ? 0 : performance.now() - since)
  })).then(beat);
</script></body></html>)HTML";

// A HUD that reads its own bridge token (as the bridge writes its message)
// and, on "test-attack", posts a message nested a million deep, a large
// byte payload and a large text, then one ordinary call.
constexpr const char* kHostileHud =
    R"HTML(<!doctype html><html><body><div style="width:100px;height:20px"></div><script>
  const B = window.__LRPM__;
  const report = (what, extra) => B.invoke('test_report', Object.assign({what}, extra || {}));
  const attempt = p => p.then(value => ({value}), error => ({error: String(error)}));
  const stringify = JSON.stringify;
  let token = null;
  JSON.stringify = function (value) {
    if (value && typeof value.token === 'string') token = value.token;
    return stringify.apply(JSON, arguments);
  };
  B.listen('test-attack', async () => {
    const handler = window.webkit.messageHandlers.lrpm;
    const deep = '{"token":' + stringify(token) + ',"id":1,"kind":"invoke","name":"api_get_snapshot","args":' +
                 '['.repeat(1e6) + ']'.repeat(1e6) + '}';
    const results = {token: token !== null};
    results.deep = await attempt(handler.postMessage(deep).then(() => null, e => JSON.parse(e.message)));
    results.bytes = await attempt(B.invoke('api_get_snapshot', new Uint8Array(20e6)));
    results.text = await attempt(B.invoke('api_get_snapshot', {text: 'x'.repeat(20e6)}));
    results.after = await attempt(B.invoke('api_get_snapshot').then(value => typeof value));
    report('attacked', results);
  }).then(() => report('ready'));
</script></body></html>)HTML";

// The most memory this process has held so far, in KiB (the program's
// shell runs in it).
long peak_resident_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

TEST_F(BoundaryTest, AHostilePagesHugeAndDeepMessagesAreRefusedToItAloneWhileAnotherPagesCallsGoOn) {
    install({{"hostile", "Hostile HUD"}, {"heartbeat", "Heartbeat HUD"}});
    write_file(app_data_ / "plugins" / "hostile" / "index.html", kHostileHud);
    write_file(app_data_ / "plugins" / "heartbeat" / "index.html", kHeartbeatHud);

    auto outcome = run_program([&](Shell& shell) {
        ASSERT_TRUE(reports_->wait("plugin-heartbeat", "ready")) << "the heartbeat never beat";
        ASSERT_TRUE(reports_->wait("plugin-hostile", "ready"));
        const long before = peak_resident_kib();
        shell.events().emit_to("plugin-heartbeat", "test-heartbeat", R"("beats-before")");
        auto beats_before = reports_->wait("plugin-heartbeat", "beats-before");
        ASSERT_TRUE(beats_before);

        shell.events().emit_to("plugin-hostile", "test-attack", "null");
        auto attacked = reports_->wait("plugin-hostile", "attacked", std::chrono::seconds(120));
        ASSERT_TRUE(attacked) << "the hostile page never heard back";
        EXPECT_EQ((*attacked)["token"], true);
        const std::string too_large = "message too large: this window's messages hold at most 65536 bytes";
        EXPECT_EQ((*attacked)["deep"]["value"], (json{{"ok", false}, {"error", too_large}})) << attacked->dump();
        EXPECT_EQ((*attacked)["bytes"]["error"], too_large);
        EXPECT_EQ((*attacked)["text"]["error"], too_large);
        EXPECT_EQ((*attacked)["after"]["value"], "object") << "the page's ordinary calls stopped";
        const long after = peak_resident_kib();

        shell.events().emit_to("plugin-heartbeat", "test-heartbeat", R"("beats-after")");
        auto beats_after = reports_->wait("plugin-heartbeat", "beats-after");
        ASSERT_TRUE(beats_after);
        // The other page was answered all along, each call within the deadline.
        EXPECT_GT((*beats_after)["calls"], (*beats_before)["calls"]);
        EXPECT_EQ((*beats_after)["failed"], 0);
        EXPECT_LT((*beats_after)["longest"].get<double>(), 2000.0) << beats_after->dump();
        // The attack sent about 60 MB of text, which the engine hands over
        // (a few copies of it at most); nothing of it was parsed or copied.
        EXPECT_LT(after - before, 400 * 1024) << "peak " << before << " KiB before, " << after << " KiB after";
    });
    EXPECT_EQ(outcome.kind, RunOutcome::Kind::Exited);

    // Three refusals, one note.
    const std::string log = lrpm::testing::read_text_file(app_data_ / "logs" / "manager.log");
    std::size_t notes = 0;
    for (auto at = log.find("[WARN] page bridge: refused a message from window plugin-hostile");
         at != std::string::npos; at = log.find("[WARN] page bridge: refused", at + 1))
        ++notes;
    EXPECT_EQ(notes, 1u) << log;
}

}  // namespace test_boundary
}  // namespace lrpm::platform::gtk::test
