// The tray icon in an old-style (XEmbed) system tray: the program's own
// picture, a left click reported to the icon's handler, no menu on it.
#include <atomic>
#include <sstream>

#include "platform/main_thread.hpp"
#include "shell_fixture.hpp"

namespace lrpm::platform::gtk::test {
namespace tray_test {

using TrayTest = ShellTest;

// A point to click, in pixels from the top left of the screenshot, which covers the whole root
// window, so xdotool can use it as it is.
struct Spot {
    int x = 0, y = 0;
};

// Where the first pixel of `colour` is on the screen, if anywhere.
std::optional<Spot> find_colour(const lrpm::testing::Screenshot& shot, Rgb colour) {
    // Rows are scanned from the top and each from the left, so the match is the top left corner of
    // a plain square. The tolerance of 8 takes 120 to 136 for a green of 128. Four pixels are
    // added to land inside the picture: a match at (1240, 990) gives (1244, 994).
    for (int y = 0; y < shot.height; ++y)
        for (int x = 0; x < shot.width; ++x)
            if (near(shot.at(x, y), colour, 8)) return Spot{x + 4, y + 4};
    return std::nullopt;
}

TEST_F(TrayTest, InAnXEmbedTrayTheIconIsOursAndALeftClickIsReportedNotAMenu) {
    if (!lrpm::testing::on_path("trayer")) GTEST_SKIP() << "trayer is not installed";
    pid_t tray_host = lrpm::testing::start_process(
        {"trayer", "--edge", "bottom", "--align", "right", "--widthtype", "request", "--height", "32"});
    ASSERT_GT(tray_host, 0);
    int png_exit = -1;
    const std::string png = run_output({"convert", "-size", "32x32", "xc:#ff8000", "png:-"}, &png_exit);
    ASSERT_EQ(png_exit, 0);

    AppConfig config;
    config.windows.push_back(window("main", "idle.html", {200, 100}, {20, 20}));
    AppHandlers handlers;
    handlers.uri_schemes.push_back(test_pages({{"idle.html", page("", "idle", "report('ready');")}}));
    // The handler copies these pointers, so the counters live as long as it does. They are atomic
    // because the handler and the polling below may run on different threads.
    auto left_clicks = std::make_shared<std::atomic<int>>(0);
    auto other_events = std::make_shared<std::atomic<int>>(0);
    run(config, handlers, [&](Shell& shell) {
        ASSERT_TRUE(reports_->wait("main", "ready"));
        auto built = run_on_main_and_wait(shell.main_thread(), [&] {
            TrayIconOptions tray;
            tray.id = "main-tray";
            tray.icon = Icon{png};
            tray.tooltip = "Lumenreach Plugin Manager";
            tray.menu = {{"tray-show", "Show Plugin Manager", true, std::nullopt}};
            tray.on_event = [=](const TrayEvent& event) {
                if (event.kind == TrayEvent::Kind::Click && event.button == MouseButton::Left) ++*left_clicks;
                else ++*other_events;
            };
            return shell.tray().create_tray_icon(tray);
        });
        // The outer result says whether the main thread answered, the inner one whether the icon
        // was created.
        ASSERT_TRUE(built && *built);

        std::optional<Spot> spot;
        EXPECT_TRUE(eventually([&] {
            // Each poll takes a new screenshot under the same name, so the last one stays on disk.
            spot = find_colour(take_screenshot("xembed-tray"), Rgb{255, 128, 0});
            return spot.has_value();
        }, std::chrono::seconds(20))) << "the program's own picture never appeared in the tray";
        if (spot) {
            const std::string x = std::to_string(spot->x), y = std::to_string(spot->y);
            run_output({"xdotool", "mousemove", "--sync", x, y, "click", "1"});
            EXPECT_TRUE(eventually([&] { return left_clicks->load() == 1; }, std::chrono::seconds(10)));
            run_output({"xdotool", "mousemove", "--sync", x, y, "click", "3"});
            // An event that must not come cannot be polled for, so a fixed pause gives a wrong one
            // time to arrive before the counters are read.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            run_output({"xdotool", "key", "Escape"});
            EXPECT_EQ(left_clicks->load(), 1);
            EXPECT_EQ(other_events->load(), 0);
        }
    });
    lrpm::testing::stop_process(tray_host);
}

}  // namespace
}  // namespace lrpm::platform::gtk::test
