/*
 * Steps the focus watcher by hand over a fake game window and checks that the overlays follow,
 * hide, reappear and rise as they should. Tests change game_ and then call follow_game_window for
 * the movement alone or focus_watcher_pass for a whole pass. The game's last place is remembered
 * between calls, so one sighting has to come before a move can be noticed; FocusWatcherState
 * carries whether the overlays are shown from one pass to the next. The last test runs the actual
 * loop on threads.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <thread>

#include "overlay_fixture.hpp"
#include "plugins/layouts.hpp"

namespace lrpm::plugins {
namespace {

using platform::LogicalSize;
using platform::PhysicalPosition;

// Starts with a running game whose client area spans x 100 to 900 and y 100 to 700; the overlay
// positions in the tests are chosen against these edges.
class FocusWatcherTest : public testing::OverlayTest {
protected:
    void SetUp() override {
        game_running_ = true;
        game_ = GameWindowInfo{100, 100, 800, 600, 77, false, true};
    }
    // The first sighting only records the game window.
    void sight() { follow_game_window(runtime_, shell_); }
};

// What travels is decided by overlap with the old client area. over starts at 850, 650, inside the
// 900, 700 corner; edge starts exactly at x 900, which does not count; the part reaches from 90,
// 90 past the corner at 100, 100. The settings window lies over the game too but is no overlay, so
// it stays.
TEST_F(FocusWatcherTest, OverlaysOverTheGameTravelWithItAndAreSaved) {
    auto over = add_plugin("over", {850, 650}, {100, 100});  // overlaps the old client area
    auto edge = add_plugin("edge", {900, 300}, {50, 50});    // touches its right edge only
    auto away = add_plugin("away", {1200, 100}, {100, 100});
    auto part = add_part("over", "hp", {90, 90});  // overlaps the top-left corner
    auto settings = open_window(config_window_label("over"), {200, 200});
    sight();
    // Each overlay that follows moves by the same 100, 50: 850, 650 becomes 950, 700 and 90, 90
    // becomes 190, 140.
    game_->x += 100;
    game_->y += 50;
    FocusWatcherState state;
    focus_watcher_pass(runtime_, shell_, state);
    // The pass's flush wrote the new places before the window system moved
    // the windows.
    EXPECT_EQ(load_layouts(), (LayoutMap{{"over", {950, 700, LogicalSize{100, 100}}},
                                         {"over::part:hp", {190, 140, LogicalSize{280, 80}}}}));
    // Lets the window system carry out the requested moves, so the positions read below are the
    // new ones.
    configure();

    EXPECT_EQ(over->state().outer_position, (PhysicalPosition{950, 700}));
    EXPECT_EQ(part->state().outer_position, (PhysicalPosition{190, 140}));
    EXPECT_EQ(edge->state().outer_position, (PhysicalPosition{900, 300}));
    EXPECT_EQ(away->state().outer_position, (PhysicalPosition{1200, 100}));
    EXPECT_EQ(settings->state().outer_position, (PhysicalPosition{200, 200}));
}

// Only a move of a game window seen both before and after counts. Measured from the old place, the
// reappearance at 500, 500 would shift the overlay by 400, 400 to 550, 550.
TEST_F(FocusWatcherTest, ResizeOrReappearanceMovesNothing) {
    auto over = add_plugin("over", {150, 150});
    sight();
    game_->width = 1024;
    follow_game_window(runtime_, shell_);
    game_.reset();
    follow_game_window(runtime_, shell_);
    game_ = GameWindowInfo{500, 500, 800, 600, 77, false, true};
    follow_game_window(runtime_, shell_);
    EXPECT_EQ(over->state().outer_position, (PhysicalPosition{150, 150}));
}

// Without its size the overlay's overlap with the game cannot be worked out, so it is skipped and
// not moved on a guess.
TEST_F(FocusWatcherTest, AnUnreadableWindowIsLeftWhereItIs) {
    auto over = add_plugin("over", {150, 150});
    over->set_failure("outer_size", "busy");
    sight();
    game_->x += 10;
    follow_game_window(runtime_, shell_);
    EXPECT_EQ(over->state().outer_position, (PhysicalPosition{150, 150}));
}

// Parts are hidden and shown along with their HUD, and state.shown has to agree with the windows
// after each pass.
TEST_F(FocusWatcherTest, MinimisingTheGameHidesLockedOverlaysUntilRestored) {
    auto hud = add_plugin("hud");
    auto part = add_part("hud", "hp");
    FocusWatcherState state;
    focus_watcher_pass(runtime_, shell_, state);
    EXPECT_TRUE(state.shown);

    game_->minimized = true;
    focus_watcher_pass(runtime_, shell_, state);
    EXPECT_FALSE(state.shown);
    EXPECT_FALSE(hud->state().visible);
    EXPECT_FALSE(part->state().visible);

    game_->minimized = false;
    focus_watcher_pass(runtime_, shell_, state);
    EXPECT_TRUE(state.shown);
    EXPECT_TRUE(hud->state().visible);
    EXPECT_TRUE(part->state().visible);

    // Interactive means unlocked: the same minimising that hid the overlays above now leaves them
    // visible.
    runtime_.huds_interactive.store(true);
    game_->minimized = true;
    focus_watcher_pass(runtime_, shell_, state);
    EXPECT_TRUE(state.shown) << "unlocked HUDs stay";
    EXPECT_TRUE(hud->state().visible);
}

TEST_F(FocusWatcherTest, AQuietPassRaisesTheOverlaysOnlyWhenAnotherWindowStandsAboveOneAndReshowsOpenSettings) {
    auto hud = add_plugin("hud");
    auto part = add_part("hud", "hp");
    auto other_hud = add_plugin("other");
    const std::string cfg = config_window_label("hud");
    auto settings = open_window(cfg);
    // The flag, not the window's presence, tells the watcher that the settings are meant to be
    // open and should be shown again.
    set_config_open(runtime_, cfg, true);
    FocusWatcherState state;
    focus_watcher_pass(runtime_, shell_, state);  // shows the open settings window
    for (const auto& overlay : {hud, part, other_hud}) ASSERT_TRUE(overlay->show());
    // Zero stands for a window without a native id; two such windows would look alike in the
    // stacking lists, hence the checks below.
    const auto id = [](const auto& window) { return window->native_id().value_or(0); };
    ASSERT_NE(id(hud), 0u);
    ASSERT_NE(id(settings), 0u);
    const platform::NativeWindowId game = 1, main_window = 2;

    // One foreign window above one listed overlay is enough, and then all three rise: with the
    // game over the part alone, the two HUDs already on top are raised as well. The plugins' own
    // windows never count as foreign, and an overlay absent from the list gives no reason to
    // raise.
    struct Case {
        const char* what;
        std::vector<platform::NativeWindowId> stacking;  // topmost first
        bool raised;
    } cases[] = {
        {"the overlays over everything else", {id(other_hud), id(part), id(hud), game, main_window}, false},
        {"the plugins' own windows over one another", {id(settings), id(hud), id(part), id(other_hud), game}, false},
        {"the game over every overlay", {game, id(hud), id(part), id(other_hud)}, true},
        {"the game over one part only", {id(hud), id(other_hud), game, id(part)}, true},
        {"our own main window over a HUD", {id(part), main_window, id(hud), id(other_hud)}, true},
        {"an overlay the window manager does not list under the game", {id(hud), id(part), game}, false},
    };
    // Counts entries in the window's operation log, which keeps growing, so the cases compare the
    // count before and after a pass.
    const auto raises = [](const auto& window) {
        const auto ops = window->state().operations;
        return std::count(ops.begin(), ops.end(), "raise_to_top");
    };
    for (const auto& c : cases) {
        std::vector<platform::TopLevelWindow> listed;
        for (auto window : c.stacking) {
            platform::TopLevelWindow entry;
            entry.id = window;
            listed.push_back(entry);
        }
        shell_.headless_desktop()->set_windows(listed);
        const auto before = std::array{raises(hud), raises(part), raises(other_hud)};
        focus_watcher_pass(runtime_, shell_, state);
        const auto after = std::array{raises(hud), raises(part), raises(other_hud)};
        for (size_t i = 0; i < before.size(); ++i)
            EXPECT_EQ(after[i], before[i] + (c.raised ? 1 : 0)) << c.what << ", overlay " << i;
        // The settings window must stay usable whether or not the overlays were raised: visible,
        // and still taking the mouse.
        EXPECT_TRUE(settings->state().visible) << c.what;
        EXPECT_FALSE(settings->state().ignore_cursor_events) << c.what;
    }

    // A window manager that keeps no stacking order: every pass raises, as
    // it cannot tell.
    shell_.headless_desktop()->set_stacking_kept(false);
    const auto before = raises(hud);
    focus_watcher_pass(runtime_, shell_, state);
    EXPECT_EQ(raises(hud), before + 1);
}

// The second pass must add nothing to the operation log, not even a repeated hide, so the log's
// length is compared and not just the visibility.
TEST_F(FocusWatcherTest, HiddenOverlaysAreHiddenOnceAndThenLeftAlone) {
    auto hud = add_plugin("hud");
    FocusWatcherState state;
    runtime_.overlays_hidden.store(true);
    focus_watcher_pass(runtime_, shell_, state);
    EXPECT_FALSE(state.shown);
    const auto ops = hud->state().operations.size();
    focus_watcher_pass(runtime_, shell_, state);
    EXPECT_EQ(hud->state().operations.size(), ops);
}

// jobs_ collects the thread bodies without running them, so the test can count the starts and then
// run each body on a thread of its own.
TEST_F(FocusWatcherTest, StartingTwiceStartsOneThreadThatEndsWhenStoppedAndCanStartAgain) {
    start_focus_watcher(runtime_, shell_);
    start_focus_watcher(runtime_, shell_);
    ASSERT_EQ(jobs_.size(), 1u);
    std::atomic<int> pauses{0};
    // Called when the watcher pauses between passes, so the count shows its progress. It is set
    // before the thread starts, and the counter outlives both threads because they are joined
    // here.
    on_sleep_ = [&pauses] {
        ++pauses;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    std::thread watcher(std::move(jobs_.front()));
    jobs_.clear();
    while (pauses.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    // The watcher works on the shell it was started with: once stopped it
    // makes no further pass, so the shell may end.
    stop_focus_watcher(runtime_);
    // Read after the stop has returned: a pass still going on then would raise the count during
    // the 20 ms wait.
    const int passes = pauses.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(pauses.load(), passes);
    watcher.join();

    start_focus_watcher(runtime_, shell_);
    EXPECT_EQ(jobs_.size(), 1u);
    std::thread again(std::move(jobs_.front()));
    jobs_.clear();
    // The stop may arrive before the new thread has made its first pass; it must still end, or the
    // join would wait forever.
    stop_focus_watcher(runtime_);
    again.join();
}

}  // namespace
}  // namespace lrpm::plugins
