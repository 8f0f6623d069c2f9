// The plugin author's road of the README, in the program's own start-up
// (its configuration, setup, command table and compiled-in page): the
// example HUD of docs/minimal-hud is zipped as it stands, imported and
// enabled from the main window's page, fed a fight through the datagram
// pipeline, then given its settings window, scaled, moved and reset with the
// mouse. What its pages draw is seen from the window sizes they ask for.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "../capture/live_loopback.hpp"
#include "capture/adapters.hpp"
#include "core/settings.hpp"
#include "domain/commands.hpp"
#include "domain/pipeline.hpp"
#include "fight_script.hpp"
#include "loopback_pair.hpp"
#include "shell/app_config.hpp"
#include "shell/run.hpp"
#include "shell_fixture.hpp"
#include "tool_binaries.hpp"
#include "x_client.hpp"
#include "zip_writer.hpp"

namespace lrpm::platform::gtk::test {
namespace test_minimal_hud {

using nlohmann::json;
namespace fight = lrpm::test_support::fight;

const std::filesystem::path kExample = LRPM_MINIMAL_HUD_DIR;

// The example's rows and its bar are 18 pixels high and its padding 12; the
// window fit adds 8. An empty meter shows one line.
int hud_height(std::size_t rows) { return 12 + 18 + 18 * static_cast<int>(std::max<std::size_t>(rows, 1)) + 8; }

// `folder` zipped under a top folder of its own name, every file as it stands,
// as `zip -r <name>.zip <name>` does.
void zip_folder(const std::filesystem::path& folder, const std::filesystem::path& zip) {
    std::vector<lrpm::testing::ZipMember> members;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream data;
        data << in.rdbuf();
        const auto name = folder.filename() / std::filesystem::relative(entry.path(), folder);
        members.push_back(lrpm::testing::stored(name.generic_string(), data.str()));
    }
    lrpm::testing::write_zip(zip, members);
}

// Every command a plugin window called, with its arguments.
class PluginCalls {
public:
    void add(const std::string& label, const std::string& command, json args) {
        std::lock_guard lock(mutex_);
        calls_.push_back({label, command, std::move(args)});
    }
    bool called(const std::string& label, const std::string& command) {
        std::lock_guard lock(mutex_);
        return std::any_of(calls_.begin(), calls_.end(),
                           [&](const Call& c) { return c.label == label && c.command == command; });
    }
    // The height the window's last fit asked for, 0 before any.
    int last_height(const std::string& label) {
        std::lock_guard lock(mutex_);
        for (auto it = calls_.rbegin(); it != calls_.rend(); ++it) {
            if (it->label == label && it->command == "resize_plugin_window") return it->args.value("height", 0);
        }
        return 0;
    }

private:
    struct Call {
        std::string label, command;
        json args;
    };
    std::mutex mutex_;
    std::vector<Call> calls_;
};

// The shell's desktop, counting how often the pointer was read: a scale
// gesture reads where the pointer starts from once it has begun.
class PointerReadsCounted final : public Desktop {
public:
    explicit PointerReadsCounted(Desktop& real) : real_(real) {}
    int reads() const { return reads_.load(); }

    std::vector<TopLevelWindow> top_level_windows() const override { return real_.top_level_windows(); }
    std::vector<TopLevelWindow> top_level_windows_titled(
        const std::function<bool(std::string_view, uint32_t)>& wanted) const override {
        return real_.top_level_windows_titled(wanted);
    }
    std::optional<std::vector<NativeWindowId>> stacking_order() const override { return real_.stacking_order(); }
    std::optional<ForegroundWindow> foreground_window() const override { return real_.foreground_window(); }
    uint32_t current_process_id() const override { return real_.current_process_id(); }
    core::Result<std::vector<ProcessInfo>> processes() const override { return real_.processes(); }
    core::Result<uint32_t> spawn(const SpawnRequest& request) override { return real_.spawn(request); }
    core::Status open_with_default_handler(std::string_view target) override {
        return real_.open_with_default_handler(target);
    }
    std::optional<std::string> env(std::string_view name) const override { return real_.env(name); }
    core::Status set_env(std::string_view name, std::string_view value) override { return real_.set_env(name, value); }
    std::optional<std::filesystem::path> executable_path() const override { return real_.executable_path(); }
    core::Result<PhysicalPosition> cursor_position() const override {
        ++reads_;
        return real_.cursor_position();
    }
    bool left_button_down() const override { return real_.left_button_down(); }
    core::Result<std::vector<RouteEntry>> ipv4_routes() const override { return real_.ipv4_routes(); }

private:
    Desktop& real_;
    mutable std::atomic<int> reads_{0};
};

// The main window's page imports the zip and enables what it imported; on
// the test's word it opens the plugin's settings.
std::string import_script(const std::filesystem::path& zip) {
    return "const kZip = " + json(zip.string()).dump() + ";\n" + R"JS(
  window.addEventListener('DOMContentLoaded', async () => {
    const B = window.__LRPM__;
    await B.listen('test-open-settings', (e) => B.invoke('open_plugin_settings', {id: e.payload}));
    try {
      const imported = await B.invoke('import_mod', {path: kZip});
      const enabled = await B.invoke('install_mod', {id: imported.id});
      B.invoke('test_report', {what: 'enabled', imported, enabled});
    } catch (error) {
      B.invoke('test_report', {what: 'enabled', error: String(error)});
    }
  });
)JS";
}

// The program's handlers, with every command a plugin window invokes
// written down in `calls` before it runs.
platform::AppHandlers app_handlers_recording(const std::shared_ptr<PluginCalls>& calls) {
    auto handlers = program_handlers();
    handlers.invoke = [calls, real = handlers.invoke](Shell& shell, InvokeRequest request) {
        if (request.caller.window_label.starts_with("plugin-")) {
            const json* args = std::get_if<json>(&request.args);
            calls->add(request.caller.window_label, request.command, args ? *args : json());
        }
        real(shell, std::move(request));
    };
    return handlers;
}

class MinimalHudTest : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        if (IsSkipped()) return;
        app_data_ = use_fresh_app_data("minimal-hud-app-data-");
    }
    // The capture the main page starts must not outlive the test.
    void TearDown() override {
        stop_running_capture();
        ShellTest::TearDown();
    }

    // One datagram through the pipeline the capture thread feeds.
    void feed(const fight::Datagram& d) { domain::ingest_datagram(d.payload, d.direction()); }
    std::size_t leaderboard_rows() { return json::parse(domain::api_get_snapshot())["leaderboard"].size(); }

    std::filesystem::path app_data_;
    PointerReadsCounted pointer_{desktop_};
};

TEST_F(MinimalHudTest, TheExampleZippedAsItStandsDrawsTheSnapshotAndTheFeedAndMovesScalesAndHasSettings) {
    const auto zip = session.home() / "minimal-hud.zip";
    zip_folder(kExample, zip);

    auto config = shell::app_config();
    config.windows[0].webview.startup_scripts.push_back({import_script(zip), true});
    auto calls = std::make_shared<PluginCalls>();
    auto handlers = app_handlers_recording(calls);
    const std::string hud = "plugin-minimal-hud";
    runtime_desktop_ = &pointer_;
    XClient pager;
    ASSERT_TRUE(pager.display());
    pager.hear_window_manager_requests();

    run(config, handlers, [&](Shell& shell) {
        // Before the HUD opens, the local player and three others hit (the
        // local client's own requests tell the game state which player is local).
        fight::FightScript script(fight::kPlayers, 40, true);
        uint32_t tick = 1000;
        for (const fight::Datagram& d : script.opening(tick)) feed(d);
        for (int i = 0; i < 40; ++i) feed(script.local_traffic(++tick));
        for (int attacker = 0; attacker < 4; ++attacker) feed(script.raid_hit(attacker, ++tick));
        const std::size_t before = leaderboard_rows();
        ASSERT_GE(before, 4u) << domain::api_get_snapshot();

        auto enabled = reports_->wait("main", "enabled");
        ASSERT_TRUE(enabled) << "the main page never reported";
        ASSERT_FALSE(enabled->contains("error")) << enabled->dump();
        // The plugin folder and the library row come from the zip's file name.
        EXPECT_EQ((*enabled)["enabled"]["id"], "minimal-hud");
        EXPECT_EQ((*enabled)["imported"]["name"], "Minimal Hud");
        EXPECT_TRUE(std::filesystem::is_regular_file(app_data_ / "plugins" / "minimal-hud" / "manifest.json"));

        // The page pulled the snapshot and drew its rows; nothing was fed meanwhile.
        EXPECT_TRUE(eventually([&] { return calls->last_height(hud) == hud_height(before); }))
            << "the HUD asked for " << calls->last_height(hud) << " pixels, not " << hud_height(before) << " for "
            << before << " rows";
        EXPECT_TRUE(calls->called(hud, "api_get_snapshot"));

        // Every player hits: the envelopes alone bring the new rows.
        for (int attacker = 0; attacker < script.players(); ++attacker) feed(script.raid_hit(attacker, ++tick));
        const std::size_t after = leaderboard_rows();
        ASSERT_GT(after, before + 10) << domain::api_get_snapshot();
        EXPECT_TRUE(eventually([&] { return calls->last_height(hud) == hud_height(after); }))
            << "the HUD asked for " << calls->last_height(hud) << " pixels, not " << hud_height(after) << " for "
            << after << " rows";
        take_screenshot("minimal-hud-meter");

        // The settings window loads the same page as "config": settings, not a second meter.
        const std::string settings = hud + "-cfg";
        shell.events().emit_all("test-open-settings", json("minimal-hud").dump());
        EXPECT_TRUE(eventually([&] { return calls->last_height(settings) > 0; }))
            << "the settings page never fitted its window";
        EXPECT_FALSE(calls->called(settings, "api_get_snapshot")) << "the settings window drew a second HUD";
        EXPECT_LT(calls->last_height(settings), hud_height(after));
        take_screenshot("minimal-hud-settings");

        // Unlocked now, the HUD scales: its scale button held and dragged 100
        // pixels right and down doubles it.
        auto window = x_window("Minimal HUD");
        ASSERT_TRUE(window && window->client_rect);
        const auto& rect = *window->client_rect;
        // The button ends the bar: 8 pixels of fit and 8 of padding from the right edge.
        const std::string x = std::to_string(rect.x + rect.width - 24), y = std::to_string(rect.y + 15);
        // The gesture counts from where the pointer is when it starts: the
        // pointer moves once the back end has read where it starts from, and
        // the button is released at the end.
        const int reads_before = pointer_.reads();
        run_output({"xdotool", "mousemove", x, y, "mousedown", "1"});
        EXPECT_TRUE(eventually([&] { return calls->called(hud, "start_plugin_window_scale"); }));
        EXPECT_TRUE(eventually([&] { return pointer_.reads() > reads_before; })) << "the gesture never began";
        run_output({"xdotool", "mousemove_relative", "--", "100", "100"});
        const int doubled = 2 * (hud_height(after) - 8) + 8;
        EXPECT_TRUE(eventually([&] { return calls->last_height(hud) == doubled; }))
            << "the HUD asked for " << calls->last_height(hud) << " pixels, not " << doubled;
        run_output({"xdotool", "mouseup", "1"});
        take_screenshot("minimal-hud-scaled");

        // Its bar held and dragged moves it. The window system's move counts
        // from where the pointer is when the program asks for it, once the
        // press has reached the page: the pointer stays until then.
        const int bar_x = rect.x + 40, bar_y = rect.y + 20;
        run_output({"xdotool", "mousemove", std::to_string(bar_x), std::to_string(bar_y), "mousedown", "1"});
        const auto from = pager.move_requested(static_cast<::Window>(window->id));
        EXPECT_EQ(from, (std::pair<long, long>{bar_x, bar_y})) << "the bar's press asked for no move from there";
        // The window manager follows the pointer once it holds it, from the
        // first motion it sees then: the pointer goes on moving until the window is there.
        std::optional<TopLevelWindow> moved;
        EXPECT_TRUE(eventually([&] {
            for (int dx : {149, 150})
                run_output({"xdotool", "mousemove", std::to_string(bar_x + dx), std::to_string(bar_y + 100)});
            moved = x_window("Minimal HUD");
            return moved && moved->client_rect && moved->client_rect->x == rect.x + 150 &&
                   moved->client_rect->y == rect.y + 100;
        })) << "the HUD is at "
            << (moved && moved->client_rect
                    ? std::to_string(moved->client_rect->x) + ", " + std::to_string(moved->client_rect->y)
                    : std::string("(none)"));

        // The settings' reset button tells the HUD, which shrinks back.
        auto settings_window = x_window("Minimal HUD settings");
        ASSERT_TRUE(settings_window && settings_window->client_rect);
        const auto& panel = *settings_window->client_rect;
        run_output({"xdotool", "mouseup", "1"});
        run_output({"xdotool", "mousemove", std::to_string(panel.x + 60), std::to_string(panel.y + 45), "click", "1"});
        EXPECT_TRUE(eventually([&] { return calls->last_height(hud) == hud_height(after); }))
            << "the HUD asked for " << calls->last_height(hud) << " pixels, not " << hud_height(after);
    });
}

// The README's road without the game: the program captures on the loopback
// device, chosen in its Capture tab, while the sample capture is played onto
// it; the example HUD, enabled before, draws every row of the meter from the
// envelopes the live capture fed it.
TEST_F(MinimalHudTest, TheSampleCapturePlayedOntoLoopbackReachesTheExampleThroughLiveCapture) {
    SKIP_UNLESS_LOOPBACK_CAPTURE();
    const auto sample = session.home() / "busy-fight.pcap";
    int written = -1;
    const std::string made = run_output(
        {lrpm::testing::tool_binary("make-sample-capture").string(), "--datagrams", "300", sample.string()}, &written);
    ASSERT_EQ(written, 0) << made;
    // "<file>: <n> datagrams, ..."
    const std::size_t datagrams = std::stoul(made.substr(made.find(": ") + 2));
    const auto zip = session.home() / "minimal-hud.zip";
    zip_folder(kExample, zip);
    // What choosing the loopback device in the Capture tab stores.
    auto settings = core::default_settings();
    settings.preferredCaptureDevice = std::string(capture::kLoopbackDescription);
    ASSERT_TRUE(core::store_settings(settings));

    auto config = shell::app_config();
    config.windows[0].webview.startup_scripts.push_back({import_script(zip), true});
    auto calls = std::make_shared<PluginCalls>();
    auto handlers = app_handlers_recording(calls);
    const std::string hud = "plugin-minimal-hud";

    run(config, handlers, [&](Shell&) {
        auto enabled = reports_->wait("main", "enabled");
        ASSERT_TRUE(enabled && !enabled->contains("error")) << (enabled ? enabled->dump() : "no report");
        const std::string capturing = "Capturing on " + std::string(capture::kLoopbackDescription);
        ASSERT_TRUE(eventually([&] {
            const auto status = capture::capture_status(*capture::capture_state());
            return status.running && status.message.starts_with(capturing);
        })) << capture::capture_status(*capture::capture_state()).message;
        // The device is named before the capture is open: empty datagrams,
        // which the pipeline drops, until one is counted.
        const lrpm::testing::LoopbackPair probe;
        ASSERT_TRUE(probe.ok());
        ASSERT_TRUE(eventually([&] {
            (void)probe.send(std::string_view());
            return capture::capture_status(*capture::capture_state()).udp_packets > 0;
        })) << "the capture on lo never counted a datagram";
        // The HUD has drawn its empty meter from the snapshot before anything is played.
        ASSERT_TRUE(eventually([&] { return calls->last_height(hud) == hud_height(0); })) << calls->last_height(hud);

        // A probe or two may still be counted after this: the rows below wait for the whole fight.
        const std::size_t probes = capture::capture_status(*capture::capture_state()).udp_packets;
        int played = -1;
        const std::string summary = run_output(
            {lrpm::testing::tool_binary("play-capture").string(), "--speed", "20", sample.string()}, &played);
        ASSERT_EQ(played, 0) << summary;
        EXPECT_NE(summary.find("play-capture: sent " + std::to_string(datagrams) + " datagrams"), std::string::npos)
            << summary;
        EXPECT_TRUE(eventually([&] {
            return capture::capture_status(*capture::capture_state()).udp_packets >= probes + datagrams;
        })) << capture::capture_status(*capture::capture_state()).udp_packets
            << " counted, " << probes << " of them before the play";

        // The count may have been reached before the last of the fight's
        // datagrams went through the pipeline.
        std::size_t rows = 0;
        ASSERT_TRUE(eventually([&] {
            rows = leaderboard_rows();
            return rows >= 15u;
        })) << rows
            << " rows: " << domain::api_get_snapshot();
        EXPECT_TRUE(eventually([&] { return calls->last_height(hud) == hud_height(rows); }))
            << "the HUD asked for " << calls->last_height(hud) << " pixels, not " << hud_height(rows) << " for " << rows
            << " rows";
        take_screenshot("minimal-hud-played-capture");
    });
}

}  // namespace test_minimal_hud
}  // namespace lrpm::platform::gtk::test
