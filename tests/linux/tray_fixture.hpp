#pragma once
// Tray tests in an old-style (XEmbed) system tray: trayer at the bottom
// right of the screen, a window with an idle page, and a plain orange
// picture for the icon that is easy to find on a screenshot.
#include <functional>
#include <string>

#include "platform/main_thread.hpp"
#include "shell_fixture.hpp"

namespace lrpm::platform::gtk::test {

class TrayTest : public ShellTest {
protected:
    static constexpr Rgb kOrange{255, 128, 0};

    void SetUp() override {
        ShellTest::SetUp();
        if (IsSkipped()) return;
        if (!lrpm::testing::on_path("trayer")) GTEST_SKIP() << "trayer is not installed";
        tray_host_ = lrpm::testing::start_process(
            {"trayer", "--edge", "bottom", "--align", "right", "--widthtype", "request", "--height", "32"});
        ASSERT_GT(tray_host_, 0);
        int png_exit = -1;
        png_ = run_output({"convert", "-size", "32x32", "xc:#ff8000", "png:-"}, &png_exit);
        ASSERT_EQ(png_exit, 0);
    }
    void TearDown() override { lrpm::testing::stop_process(tray_host_); }

    // Runs `scenario` once the idle page is up.
    void run_idle(const std::function<void(Shell&)>& scenario) {
        AppConfig config;
        config.windows.push_back(window("main", "idle.html", {200, 100}, {20, 20}));
        AppHandlers handlers;
        handlers.uri_schemes.push_back(test_pages({{"idle.html", page("", "idle", "report('ready');")}}));
        run(config, handlers, [&](Shell& shell) {
            ASSERT_TRUE(reports_->wait("main", "ready"));
            scenario(shell);
        });
    }

    // Builds the orange icon on the main thread.
    core::Status build_icon(Shell& shell, std::function<void(const TrayEvent&)> on_event = {}) {
        auto built = run_on_main_and_wait(shell.main_thread(), [&] {
            TrayIconOptions tray;
            tray.id = "main-tray";
            tray.icon = Icon{png_};
            tray.tooltip = "Lumenreach Plugin Manager";
            tray.menu = {{"tray-show", "Show Plugin Manager", true, std::nullopt}};
            tray.on_event = on_event;
            return shell.tray().create_tray_icon(tray);
        });
        if (!built) return core::fail("the main thread did not answer");
        return *built;
    }

    pid_t tray_host_ = -1;
    std::string png_;
};

}  // namespace lrpm::platform::gtk::test
