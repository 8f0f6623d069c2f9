#pragma once
// A shell started on the headless platform, in a fresh app-data folder, with
// a fresh plugin runtime.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "temp_env.hpp"
#include "core/settings.hpp"
#include "platform/headless/shell.hpp"
#include "shell/app_config.hpp"
#include "shell/lifecycle.hpp"
#include "shell/run.hpp"
#include "shell/testing/lifecycle.hpp"

namespace lrpm::shell::testing {

inline const platform::PageCaller kMainPage{"main", std::string(platform::kAppPageOrigin)};
inline const platform::PageCaller kPluginPage{"plugin-hud", "qzplugin://localhost"};

class ShellTest : public ::testing::Test {
protected:
    // The map-id catalog lives in the user's own app-data folder, whatever
    // LUMENREACH_PM_APPDATA says: keep that one temporary too.
    ShellTest()
        : env_("LUMENREACH_PM_APPDATA", root().string()), user_env_("APPDATA", (dir_.path() / "user").string()) {
        reset_quitting_for_testing();
        services_ = default_shell_services();
        // The focus watcher's thread would go on using this test's shell
        // after it is gone: the application ends it, a test does not.
        services_.startup.start_focus_watcher = [](plugins::Runtime&, platform::Shell&) {};
    }
    ~ShellTest() override {
        reset_quitting_for_testing();
        core::set_game_path_detector(nullptr);
    }

    std::filesystem::path root() const { return dir_.path() / "appdata"; }
    std::filesystem::path settings_file() const { return root() / "settings.json"; }

    // Builds the application; answers the early outcome when there is one.
    std::optional<platform::RunOutcome> start(std::vector<std::string> args = {"lumenreach-pm"}) {
        auto handlers = make_app_handlers(services_, args);
        return runtime_.start(config_, std::move(handlers), std::move(args));
    }
    platform::headless::HeadlessShell& shell() { return *runtime_.shell(); }
    // The plugin runtime the application runs with.
    plugins::Runtime& plugins() { return *services_.plugins; }
    std::shared_ptr<platform::headless::HeadlessWindow> main_window() {
        return shell().headless_windows().headless_window("main");
    }
    core::Result<nlohmann::json> call(const platform::PageCaller& caller, std::string command,
                                      nlohmann::json args = nlohmann::json::object()) {
        return shell().call(caller, std::move(command), std::move(args));
    }
    void store(const core::Settings& settings) {
        std::filesystem::create_directories(root());
        lrpm::testing::write_text_file(settings_file(), core::settings_file_text(settings));
    }

    lrpm::testing::TempDir dir_;
    lrpm::testing::ScopedEnv env_;
    lrpm::testing::ScopedEnv user_env_;
    platform::AppConfig config_ = app_config();
    ShellServices services_;
    platform::headless::HeadlessRuntime runtime_;
};

}  // namespace lrpm::shell::testing
