#pragma once
// A headless shell over a fresh app-data folder and a fresh plugin runtime,
// with the overlay threads run inline and their waits skipped, a fake mod
// list and a counted presence clear.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "temp_env.hpp"
#include "platform/headless/shell.hpp"
#include "plugins/enable.hpp"
#include "plugins/hidden_huds.hpp"
#include "plugins/hotkeys.hpp"
#include "plugins/layouts.hpp"
#include "plugins/overlay_visibility.hpp"
#include "plugins/plugin_map.hpp"
#include "plugins/runtime.hpp"
#include "plugins/settings_window.hpp"

namespace lrpm::plugins::testing {

class RuntimeTest : public ::testing::Test {
protected:
    RuntimeTest() : env_("LUMENREACH_PM_APPDATA", (dir_.path() / "appdata").string()) {
        std::filesystem::create_directories(plugins_dir());
    }
    ~RuntimeTest() override {
        flush_pending_layouts(runtime_);  // into this test's folder
    }

    RuntimeSeams seams() {
        RuntimeSeams seams;
        seams.list_mods = [this]() -> core::Result<std::vector<ModInstallState>> {
            if (!mods_failure_.empty()) return core::fail(mods_failure_);
            return mods_;
        };
        seams.clear_presence = [this] { ++presence_clears_; };
        seams.run_detached = [](const std::function<void()>& job) { job(); };
        seams.sleep = [](std::chrono::milliseconds) {};
        return seams;
    }
    std::vector<PluginHotkey> plugin_hotkeys() { return *runtime_.plugin_hotkeys.lock(); }

    std::filesystem::path app_data() const { return dir_.path() / "appdata"; }
    std::filesystem::path plugins_dir() const { return app_data() / "plugins"; }

    // plugins/<folder>/manifest.json and its entry page.
    void install(const std::string& folder, const std::string& id, const std::string& main = "index.html",
                 const std::string& name = "My HUD") {
        const auto root = plugins_dir() / folder;
        std::filesystem::create_directories(root);
        nlohmann::json manifest{{"id", id}, {"name", name}, {"version", "1.0.0"}, {"main", main}};
        lrpm::testing::write_text_file(root / "manifest.json", manifest.dump());
        std::filesystem::create_directories((root / main).parent_path());
        lrpm::testing::write_text_file(root / main, "<html></html>");
    }

    // Runs enable_plugin on the main thread (the test thread).
    core::Result<LoadedPlugin> enable(const std::string& folder) { return enable_plugin(runtime_, shell_, folder); }

    std::shared_ptr<platform::headless::HeadlessWindow> window(const std::string& label) {
        return shell_.headless_windows().headless_window(label);
    }
    // Creates a plain window on the main thread, as another part of the program would.
    void open_window(const std::string& label) {
        platform::WindowOptions options;
        options.label = label;
        ASSERT_TRUE(shell_.windows().create_window(options));
    }
    std::vector<nlohmann::json> payloads(std::string_view event) {
        std::vector<nlohmann::json> found;
        for (const auto& e : shell_.recorded_events().named(event))
            found.push_back(nlohmann::json::parse(e.payload_json));
        return found;
    }

    lrpm::testing::TempDir dir_;
    lrpm::testing::ScopedEnv env_;
    platform::headless::HeadlessShell shell_;
    std::vector<ModInstallState> mods_;
    std::string mods_failure_;
    std::atomic<int> presence_clears_{0};
    Runtime runtime_{seams()};
};

}  // namespace lrpm::plugins::testing
