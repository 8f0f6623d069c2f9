// The tray icon in an old-style (XEmbed) system tray: the program's own
// picture, a left click reported to the icon's handler, no menu on it.
#include <atomic>

#include "tray_fixture.hpp"

namespace lrpm::platform::gtk::test {
namespace test_tray {

using lrpm::testing::find_colour;
using lrpm::testing::Spot;

TEST_F(TrayTest, InAnXEmbedTrayTheIconIsOursAndALeftClickIsReportedNotAMenu) {
    auto left_clicks = std::make_shared<std::atomic<int>>(0);
    auto other_events = std::make_shared<std::atomic<int>>(0);
    run_idle([&](Shell& shell) {
        auto built = build_icon(shell, [=](const TrayEvent& event) {
            if (event.kind == TrayEvent::Kind::Click && event.button == MouseButton::Left) ++*left_clicks;
            else ++*other_events;
        });
        ASSERT_TRUE(built) << built.error();

        std::optional<Spot> spot;
        EXPECT_TRUE(eventually([&] {
            spot = find_colour(take_screenshot("xembed-tray"), kOrange);
            return spot.has_value();
        })) << "the program's own picture never appeared in the tray";
        if (spot) {
            const std::string x = std::to_string(spot->x), y = std::to_string(spot->y);
            run_output({"xdotool", "mousemove", "--sync", x, y, "click", "1"});
            EXPECT_TRUE(eventually([&] { return left_clicks->load() == 1; }));
            // The pointer is still on the icon: a synced move there would wait for a motion that never comes.
            run_output({"xdotool", "click", "3"});
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            run_output({"xdotool", "key", "Escape"});
            EXPECT_EQ(left_clicks->load(), 1);
            EXPECT_EQ(other_events->load(), 0);
        }
    });
}

}  // namespace test_tray
}  // namespace lrpm::platform::gtk::test
