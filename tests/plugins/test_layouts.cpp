/*
 * Covers where overlay windows are placed and how those places are remembered. Places are stored
 * in logical pixels in one JSON file; moves are queued in memory and written on a flush. When a
 * plugin window is created, its saved place is used if the window's centre would land on a
 * monitor, and otherwise it takes a slot in a cascade. Resetting clears the file and sends every
 * overlay through that cascade again. Window moves become visible in the headless state only after
 * configure().
 */
#include <gtest/gtest.h>

#include "core/fs.hpp"
#include "overlay_fixture.hpp"
#include "plugins/layouts.hpp"

namespace lrpm::plugins {
namespace {

using platform::LogicalSize;
using platform::PhysicalPosition;
using platform::PhysicalSize;

// Gives the tests direct access to the layout file, so they can plant broken text and check
// exactly what was written.
class LayoutsTest : public testing::OverlayTest {
protected:
    std::filesystem::path file() const { return app_data_.path() / "overlay-layouts.json"; }
    void write(const std::string& text) { ASSERT_TRUE(core::write_file_atomic(file(), text)); }
    // The placeholder cannot be confused with saved JSON, which lets a test assert that nothing
    // has been written yet.
    std::string read() {
        auto text = core::read_file(file());
        return text ? *text : std::string("<missing>");
    }
};

TEST_F(LayoutsTest, FileTextIsPrettyWithWholeNumbersAsFloats) {
    EXPECT_EQ(layouts_text({}), "{}");
    // Whole numbers keep a decimal point, so 120 is written as 120.0.
    EXPECT_EQ(layouts_text({{"my-hud", {120, 0.1}}}), "{\n  \"my-hud\": {\n    \"x\": 120.0,\n    \"y\": 0.1\n  }\n}");
    // A known size follows the place.
    EXPECT_EQ(layouts_text({{"my-hud", {1376, 0, LogicalSize{224, 60.5}}}}),
              "{\n  \"my-hud\": {\n    \"x\": 1376.0,\n    \"y\": 0.0,\n    \"width\": 224.0,\n"
              "    \"height\": 60.5\n  }\n}");
}

TEST_F(LayoutsTest, ReadingAcceptsArraysExtrasAndLaterDuplicates) {
    // An expected nullopt means the whole text is refused, which differs from an empty map read
    // from a valid "{}".
    struct Case {
        const char* text;
        std::optional<LayoutMap> expected;
    };
    const Case cases[] = {
        {R"({"a":[100,200]})", LayoutMap{{"a", {100, 200}}}},
        {R"({"a":{"x":1.5,"y":-2,"w":9}})", LayoutMap{{"a", {1.5, -2}}}},
        {R"({"a":{"x":1,"y":2},"a":{"x":3,"y":4}})", LayoutMap{{"a", {3, 4}}}},
        {R"({"a":{"x":1,"y":2},"b":{"x":1}})", std::nullopt},  // one bad entry spoils all
        {R"({"a":[1,2,3]})", std::nullopt},
        {R"({"a":{"x":"1","y":2}})", std::nullopt},
        {R"({"a":[1,2]} x)", std::nullopt},
        {R"([])", std::nullopt},
        {"{}", LayoutMap{}},
        // A size is two positive numbers; anything else of it is ignored like any other member.
        {R"({"a":{"x":1,"y":2,"width":224,"height":60}})", LayoutMap{{"a", {1, 2, LogicalSize{224, 60}}}}},
        {R"({"a":{"x":1,"y":2,"width":224}})", LayoutMap{{"a", {1, 2}}}},
        {R"({"a":{"x":1,"y":2,"width":0,"height":60}})", LayoutMap{{"a", {1, 2}}}},
        {R"({"a":{"x":1,"y":2,"width":"224","height":60}})", LayoutMap{{"a", {1, 2}}}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_layouts(c.text), c.expected) << c.text;
}

TEST_F(LayoutsTest, SaveReplacesOneKeyAndUnreadableFileStartsOver) {
    ASSERT_TRUE(save_layout(runtime_, "a", 1, 2));
    ASSERT_TRUE(save_layout(runtime_, "b", 3, 4));
    // Saving an existing key replaces its entry and leaves the others alone.
    ASSERT_TRUE(save_layout(runtime_, "a", 5, 6));
    EXPECT_EQ(load_layouts(), (LayoutMap{{"a", {5, 6}}, {"b", {3, 4}}}));
    // A place saved without a size keeps the size saved before.
    ASSERT_TRUE(save_layout(runtime_, "b", OverlayLayout{3, 4, LogicalSize{224, 60}}));
    ASSERT_TRUE(save_layout(runtime_, "b", 9, 9));
    EXPECT_EQ(saved_layout("b"), (OverlayLayout{9, 9, LogicalSize{224, 60}}));

    // The entry for "b" is valid, but the broken "a" makes the whole file unreadable. The next
    // save then starts from an empty map, so only "c" remains.
    write(R"({"a":{"x":1},"b":{"x":1,"y":2}})");
    EXPECT_FALSE(saved_layout("b"));
    ASSERT_TRUE(save_layout(runtime_, "c", 7, 8));
    EXPECT_EQ(load_layouts(), (LayoutMap{{"c", {7, 8}}}));

    // Clearing writes an empty object and does not delete the file.
    ASSERT_TRUE(clear_layouts(runtime_));
    EXPECT_EQ(read(), "{}");
}

TEST_F(LayoutsTest, QueueKeepsTheLastPositionInLogicalPixelsUntilFlushed) {
    auto hud = add_plugin("my-hud", {300, 150});
    hud->set_scale_factor(1.5);
    queue_window_layout(runtime_, "my-hud", *hud);
    // The second queued place replaces the first, and nothing reaches the disk before the flush.
    // At scale 1.5 the physical (600, 300) is saved as (400, 200).
    hud->user_move({600, 300});
    queue_window_layout(runtime_, "my-hud", *hud);
    EXPECT_EQ(read(), "<missing>");
    flush_pending_layouts(runtime_);
    const OverlayLayout moved{400, 200, LogicalSize{520 / 1.5, 200 / 1.5}};  // sizes in logical pixels too
    EXPECT_EQ(load_layouts(), (LayoutMap{{"my-hud", moved}}));
    EXPECT_TRUE(pending_layouts().empty());

    // Without a position there is nothing worth saving, so no entry is queued.
    hud->set_failure("outer_position", "gone");
    queue_window_layout(runtime_, "other", *hud);
    EXPECT_TRUE(pending_layouts().empty());
    hud->set_failure("outer_position", "");
    // If only the scale is unknown, 1.0 is assumed and the physical numbers are kept as they are.
    hud->set_failure("scale_factor", "gone");
    queue_window_layout(runtime_, "other", *hud);
    EXPECT_EQ(pending_layouts().at("other"), (OverlayLayout{600, 300, LogicalSize{520, 200}}));

    // A zero scale would write a number the file cannot hold and lose every place.
    hud->set_failure("scale_factor", "");
    // Zero is treated like an unknown scale, so the place is stored undivided and the entry saved
    // earlier survives.
    hud->set_scale_factor(0.0);
    queue_window_layout(runtime_, "zero", *hud);
    flush_pending_layouts(runtime_);
    EXPECT_EQ(saved_layout("zero"), (OverlayLayout{600, 300, LogicalSize{520, 200}}));
    EXPECT_EQ(saved_layout("my-hud"), moved);
}

TEST_F(LayoutsTest, MonitorTestsUseTheCentreAndHalfOpenBounds) {
    shell_.headless_windows().set_monitors({platform::Monitor{{}, {0, 0}, {1920, 1080}, 1.0}});
    EXPECT_TRUE(point_on_monitor(shell_, 0, 0));
    // The left and top edges belong to the monitor and the right and bottom edges do not: 1919 is
    // inside a width of 1920, and 1920 is outside.
    EXPECT_TRUE(point_on_monitor(shell_, 1919, 1079));
    EXPECT_FALSE(point_on_monitor(shell_, 1920, 10));
    EXPECT_FALSE(point_on_monitor(shell_, -1, 10));

    // A 1x1 window is tested at its position + (1, 1).
    auto tiny = open_window("tiny", {1918, 1078}, {1, 1});
    EXPECT_TRUE(window_centre_on_screen(shell_, *tiny));
    // One pixel further right the tested point is x = 1920, just past the edge.
    tiny->user_move({1919, 1078});
    EXPECT_FALSE(window_centre_on_screen(shell_, *tiny));

    // A monitor near the top of the range does not wrap.
    shell_.headless_windows().set_monitors({platform::Monitor{{}, {INT32_MAX - 10, 0}, {100, 100}, 1.0}});
    // The right edge, INT32_MAX - 10 + 100, does not fit in 32 bits, so the bounds must be
    // computed in a wider type.
    EXPECT_TRUE(point_on_monitor(shell_, INT32_MAX - 1, 5));

    // With no monitors listed, or when listing them fails, every point counts as on screen, so a
    // saved place is not discarded for lack of information.
    shell_.headless_windows().set_monitors({});
    EXPECT_TRUE(point_on_monitor(shell_, -5000, -5000));
    shell_.headless_windows().set_monitors_failure("no monitors");
    EXPECT_TRUE(point_on_monitor(shell_, -5000, -5000));
}

TEST_F(LayoutsTest, ResetOriginPrefersAUsableGameWindowThenMonitors) {
    shell_.headless_windows().set_monitors(
        {platform::Monitor{{}, {10, 20}, {1920, 1080}, 1.0}, platform::Monitor{{}, {1930, 0}, {1920, 1080}, 1.0}});
    game_ = GameWindowInfo{500, 400, 1280, 720, 77, false, true};
    // A usable game window puts the origin 24 right of and 56 below its corner: 500 + 24 and 400 +
    // 56.
    EXPECT_EQ(reset_origin(runtime_, shell_), (PhysicalPosition{524, 456}));

    game_->width = 200;                                                     // too small to hold the cascade
    EXPECT_EQ(reset_origin(runtime_, shell_), (PhysicalPosition{58, 68}));  // primary monitor
    // The game window is large enough again but minimized, so it is still passed over. The main
    // window at x = 2000 lies on the second monitor, which gives 1930 + 48 and 0 + 48.
    game_->width = 1280;
    game_->minimized = true;
    open_window("main", {2000, 100}, {800, 600});
    EXPECT_EQ(reset_origin(runtime_, shell_), (PhysicalPosition{1978, 48}));  // the main window's monitor

    // With no game window, no monitor list and no monitor for the main window, the last resort is
    // a fixed (48, 48).
    game_.reset();
    shell_.headless_windows().set_monitors_failure("no monitors");
    window("main")->set_failure("current_monitor", "unknown");
    EXPECT_EQ(reset_origin(runtime_, shell_), (PhysicalPosition{48, 48}));
}

TEST_F(LayoutsTest, SavedPlaceIsKeptOnlyWhenItsCentreIsOnAMonitor) {
    add_plugin("one");
    add_plugin("two");
    auto fresh = open_window("plugin-three", {0, 0}, {520, 200});

    // No saved place: cascade slot n = running plugins.
    apply_saved_layout(runtime_, shell_, *fresh, "three");
    configure();
    // Each cascade slot moves 36 right and 48 down. Two plugins are running, so slot 2 adds 72 and
    // 96 to the origin.
    EXPECT_EQ(fresh->state().outer_position, (PhysicalPosition{48 + 72, 48 + 96}));

    ASSERT_TRUE(save_layout(runtime_, "three", 300.5, 200));
    // Saved places are logical, so at scale 2.0 the window goes to 300.5 * 2 = 601 and 200 * 2 =
    // 400.
    fresh->set_scale_factor(2.0);
    apply_saved_layout(runtime_, shell_, *fresh, "three");
    configure();
    EXPECT_EQ(fresh->state().outer_position, (PhysicalPosition{601, 400}));

    // This place is beyond every monitor, so the window falls back to the same cascade slot as
    // with no saved place.
    ASSERT_TRUE(save_layout(runtime_, "three", 5000, 200));
    apply_saved_layout(runtime_, shell_, *fresh, "three");
    configure();
    EXPECT_EQ(fresh->state().outer_position, (PhysicalPosition{48 + 72, 48 + 96}));
}

// A window is made 520 x 200 and fits its content later: a saved size is
// its size from the start, and its centre is the saved place's at that size.
TEST_F(LayoutsTest, ASavedSizeIsTheNewWindowsSizeAndDecidesWhetherItsPlaceIsOnTheScreen) {
    shell_.headless_windows().set_monitors({platform::Monitor{{}, {0, 0}, {1600, 900}, 1.0}});
    // The monitor is 1600 wide. A window 224 wide at x = 1376 has its centre at 1488 and is kept;
    // at x = 1490 the centre is 1602 and the place is dropped. Without a saved size the width is
    // 520, so even x = 1376 puts the centre at 1636, off the screen.
    struct Case {
        const char* where;
        OverlayLayout saved;
        bool kept;
    } cases[] = {
        {"flush against the right edge", {1376, 200, LogicalSize{224, 60}}, true},
        {"flush against the bottom edge", {300, 840, LogicalSize{224, 60}}, true},
        {"in the bottom-right corner", {1376, 840, LogicalSize{224, 60}}, true},
        {"its centre past the right edge", {1490, 200, LogicalSize{224, 60}}, false},
        {"flush right without a size, at the size it is made", {1376, 200}, false},
    };
    for (const auto& c : cases) {
        auto fresh = open_window("plugin-fresh", {0, 0}, {520, 200});
        ASSERT_TRUE(save_layout(runtime_, "fresh", c.saved));
        apply_saved_layout(runtime_, shell_, *fresh, "fresh");
        configure();
        const PhysicalPosition saved_place{static_cast<int32_t>(c.saved.x), static_cast<int32_t>(c.saved.y)};
        // No plugin is running here, so the fallback is slot 0, the cascade origin itself.
        const PhysicalPosition cascade{48, 48};
        EXPECT_EQ(fresh->state().outer_position, c.kept ? saved_place : cascade) << c.where;
        const PhysicalSize saved_size{224, 60}, made{520, 200};
        // A saved size is applied even when the place saved with it is rejected.
        EXPECT_EQ(fresh->state().inner_size, c.saved.size ? saved_size : made) << c.where;
        // The next case reuses the same label and key, so both the window and the saved entry must
        // be gone first.
        ASSERT_TRUE(fresh->destroy());
        ASSERT_TRUE(clear_layouts(runtime_));
    }
}

TEST_F(LayoutsTest, ResetCascadesOverlaysSkipsSettingsAndUnlocks) {
    ASSERT_TRUE(save_layout(runtime_, "stale", 1, 1));
    auto hud = add_plugin("my-hud", {900, 900});
    open_window(config_window_label("my-hud"), {5, 5});
    auto part = add_part("my-hud", "hp", {700, 700});
    game_ = GameWindowInfo{100, 100, 1280, 720, 77, false, true};

    // Two windows move, the HUD and its part; the settings window is not counted. The origin is
    // (100 + 24, 100 + 56), and the part takes the next slot at (124 + 36, 156 + 48).
    EXPECT_EQ(reset_overlay_positions(runtime_, shell_), 2u);
    // Saved where the windows were sent, before the window system moved them.
    EXPECT_EQ(load_layouts(), (LayoutMap{{"my-hud", {124, 156, LogicalSize{520, 200}}},
                                         {"my-hud::part:hp", {160, 204, LogicalSize{280, 80}}}}));
    configure();
    EXPECT_EQ(hud->state().outer_position, (PhysicalPosition{124, 156}));
    EXPECT_EQ(part->state().outer_position, (PhysicalPosition{160, 204}));
    EXPECT_EQ(window(config_window_label("my-hud"))->state().outer_position, (PhysicalPosition{5, 5}));
    EXPECT_TRUE(hud->state().visible);
    EXPECT_TRUE(runtime_.huds_interactive.load());
}

TEST_F(LayoutsTest, ResetWithNothingRunningStillClearsAndUnlocks) {
    ASSERT_TRUE(save_layout(runtime_, "stale", 1, 1));
    // Clearing the file and unlocking the HUDs do not depend on any window being moved.
    EXPECT_EQ(reset_overlay_positions(runtime_, shell_), 0u);
    EXPECT_EQ(read(), "{}");
    EXPECT_TRUE(runtime_.huds_interactive.load());
}

TEST_F(LayoutsTest, ALabelWithoutAWindowStillUsesUpItsCascadeSlot) {
    add_plugin("a");
    // This label has no window behind it. It still takes index 1, so the part lands at index 2,
    // while the returned count covers only the two windows that were moved.
    plugin_map(runtime_)->at("a").partWindowLabels.push_back(plugin_window_label("a", "gone"));
    auto part = add_part("a", "hp");
    EXPECT_EQ(reset_overlay_positions(runtime_, shell_), 2u);
    configure();
    EXPECT_EQ(part->state().outer_position, (PhysicalPosition{48 + 72, 48 + 96}));  // primary monitor origin, index 2
}

}  // namespace
}  // namespace lrpm::plugins
