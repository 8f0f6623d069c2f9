#pragma once
// A headless shell with a fresh plugin runtime and running plugins, a
// temporary app-data folder, a scripted game window and the overlay code's
// short threads run by hand.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "temp_env.hpp"
#include "platform/headless/shell.hpp"
#include "plugins/focus_watcher.hpp"
#include "plugins/hidden_huds.hpp"
#include "plugins/hotkeys.hpp"
#include "plugins/layouts.hpp"
#include "plugins/overlay_visibility.hpp"
#include "plugins/plugin_map.hpp"
#include "plugins/runtime.hpp"
#include "plugins/settings_window.hpp"

namespace lrpm::plugins::testing {

class OverlayTest : public ::testing::Test {
protected:
    OverlayTest() : app_data_env_("LUMENREACH_PM_APPDATA", app_data_.path().string()) {
        install_game_probe(runtime_, {[this] { return game_; }, [this] { return game_running_; }});
    }

    RuntimeSeams seams() {
        RuntimeSeams seams;
        seams.run_detached = [this](std::function<void()> job) { jobs_.push_back(std::move(job)); };
        seams.sleep = [this](std::chrono::milliseconds d) {
            sleeps_.push_back(d);
            if (on_sleep_) on_sleep_();
        };
        return seams;
    }

    // What the runtime holds now.
    std::vector<PluginHotkey> plugin_hotkeys() { return *runtime_.plugin_hotkeys.lock(); }
    LayoutMap pending_layouts() { return *runtime_.pending_layouts.lock(); }

    // Runs the short threads started so far (and those they start), then
    // the main-thread jobs they posted.
    void run_jobs() {
        while (!jobs_.empty()) {
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            job();
            shell_.headless_main().run_pending();
        }
        shell_.headless_main().run_pending();
    }

    // Lets the window system carry out the position and size requests made
    // so far (their configure jobs on the main thread).
    void configure() { shell_.headless_main().run_pending(); }

    // A running plugin with its HUD window at a physical position.
    std::shared_ptr<platform::headless::HeadlessWindow> add_plugin(const std::string& folder_id,
                                                                   platform::PhysicalPosition at = {100, 100},
                                                                   platform::LogicalSize size = {520, 200},
                                                                   const std::string& manifest_id = {}) {
        LoadedPlugin plugin;
        plugin.id = manifest_id.empty() ? folder_id : manifest_id;
        plugin.name = folder_id;
        plugin.version = "1.0.0";
        plugin.path = (app_data_.path() / "plugins" / folder_id).string();
        plugin.windowLabel = hud_window_label(folder_id);
        plugin.configWindowLabel = config_window_label(folder_id);
        plugin_map(runtime_)->insert_or_assign(folder_id, plugin);
        return open_window(plugin.windowLabel, at, size);
    }

    std::shared_ptr<platform::headless::HeadlessWindow> open_window(const std::string& label,
                                                                    platform::PhysicalPosition at = {0, 0},
                                                                    platform::LogicalSize size = {280, 80}) {
        platform::WindowOptions options;
        options.label = label;
        options.visible = false;
        options.focusable = false;
        options.inner_size = size;
        options.position = at;
        auto created = shell_.windows().create_window(std::move(options));
        EXPECT_TRUE(created) << created.error();
        return shell_.headless_windows().headless_window(label);
    }

    // A part window listed in its plugin's entry.
    std::shared_ptr<platform::headless::HeadlessWindow> add_part(const std::string& folder_id, const std::string& slug,
                                                                 platform::PhysicalPosition at = {0, 0}) {
        const std::string label = plugin_window_label(folder_id, slug);
        plugin_map(runtime_)->at(folder_id).partWindowLabels.push_back(label);
        return open_window(label, at);
    }

    std::shared_ptr<platform::headless::HeadlessWindow> window(const std::string& label) {
        return shell_.headless_windows().headless_window(label);
    }

    std::vector<nlohmann::json> payloads(std::string_view event) {
        std::vector<nlohmann::json> out;
        for (const auto& e : shell_.recorded_events().named(event))
            out.push_back(nlohmann::json::parse(e.payload_json));
        return out;
    }

    lrpm::testing::TempDir app_data_;
    lrpm::testing::ScopedEnv app_data_env_;
    platform::headless::HeadlessShell shell_;
    // Made before, and so ended after, the jobs it hands out, which may
    // still hold what they took of it.
    Runtime runtime_{seams()};
    std::optional<GameWindowInfo> game_;
    bool game_running_ = false;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::chrono::milliseconds> sleeps_;
    std::function<void()> on_sleep_;
};

}  // namespace lrpm::plugins::testing
