#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "overlay_fixture.hpp"
#include "plugins/layouts.hpp"

namespace lrpm::plugins {
namespace {

using platform::PhysicalPosition;

class FocusWatcherTest : public testing::OverlayTest {
protected:
    void SetUp() override {
        game_running_ = true;
        game_ = GameWindowInfo{100, 100, 800, 600, 77, false, true};
    }
    // The first sighting only records the game window.
    void sight() { follow_game_window(shell_); }
};

TEST_F(FocusWatcherTest, OverlaysOverTheGameTravelWithItAndAreSaved) {
    auto over = add_plugin("over", {850, 650}, {100, 100});  // overlaps the old client area
    auto edge = add_plugin("edge", {900, 300}, {50, 50});    // touches its right edge only
    auto away = add_plugin("away", {1200, 100}, {100, 100});
    auto part = add_part("over", "hp", {90, 90});  // overlaps the top-left corner
    auto settings = open_window(config_window_label("over"), {200, 200});
    sight();
    game_->x += 100;
    game_->y += 50;
    FocusWatcherState state;
    focus_watcher_pass(shell_, state);
    // The pass's flush wrote the new places before the window system moved
    // the windows.
    EXPECT_EQ(load_layouts(), (LayoutMap{{"over", {950, 700}}, {"over::part:hp", {190, 140}}}));
    configure();

    EXPECT_EQ(over->state().outer_position, (PhysicalPosition{950, 700}));
    EXPECT_EQ(part->state().outer_position, (PhysicalPosition{190, 140}));
    EXPECT_EQ(edge->state().outer_position, (PhysicalPosition{900, 300}));
    EXPECT_EQ(away->state().outer_position, (PhysicalPosition{1200, 100}));
    EXPECT_EQ(settings->state().outer_position, (PhysicalPosition{200, 200}));
}

TEST_F(FocusWatcherTest, ResizeOrReappearanceMovesNothing) {
    auto over = add_plugin("over", {150, 150});
    sight();
    game_->width = 1024;
    follow_game_window(shell_);
    game_.reset();
    follow_game_window(shell_);
    game_ = GameWindowInfo{500, 500, 800, 600, 77, false, true};
    follow_game_window(shell_);
    EXPECT_EQ(over->state().outer_position, (PhysicalPosition{150, 150}));
}

TEST_F(FocusWatcherTest, AnUnreadableWindowIsLeftWhereItIs) {
    auto over = add_plugin("over", {150, 150});
    over->set_failure("outer_size", "busy");
    sight();
    game_->x += 10;
    follow_game_window(shell_);
    EXPECT_EQ(over->state().outer_position, (PhysicalPosition{150, 150}));
}

TEST_F(FocusWatcherTest, MinimisingTheGameHidesLockedOverlaysUntilRestored) {
    auto hud = add_plugin("hud");
    auto part = add_part("hud", "hp");
    FocusWatcherState state;
    focus_watcher_pass(shell_, state);
    EXPECT_TRUE(state.shown);

    game_->minimized = true;
    focus_watcher_pass(shell_, state);
    EXPECT_FALSE(state.shown);
    EXPECT_FALSE(hud->state().visible);
    EXPECT_FALSE(part->state().visible);

    game_->minimized = false;
    focus_watcher_pass(shell_, state);
    EXPECT_TRUE(state.shown);
    EXPECT_TRUE(hud->state().visible);
    EXPECT_TRUE(part->state().visible);

    huds_interactive.store(true);
    game_->minimized = true;
    focus_watcher_pass(shell_, state);
    EXPECT_TRUE(state.shown) << "unlocked HUDs stay";
    EXPECT_TRUE(hud->state().visible);
}

TEST_F(FocusWatcherTest, EveryQuietPassRaisesOverlaysAndReshowsOpenSettings) {
    auto hud = add_plugin("hud");
    const std::string cfg = config_window_label("hud");
    auto settings = open_window(cfg);
    set_config_open(cfg, true);
    FocusWatcherState state;
    const auto raises = [&] {
        const auto ops = hud->state().operations;
        return std::count(ops.begin(), ops.end(), "raise_to_top");
    };
    for (int pass = 0; pass < 2; ++pass) {
        const auto before = raises();
        focus_watcher_pass(shell_, state);
        EXPECT_EQ(raises(), before + 1);
        EXPECT_FALSE(hud->state().visible) << "raising does not show";
        EXPECT_TRUE(settings->state().visible);
        EXPECT_FALSE(settings->state().ignore_cursor_events);
    }
}

TEST_F(FocusWatcherTest, HiddenOverlaysAreHiddenOnceAndThenLeftAlone) {
    auto hud = add_plugin("hud");
    FocusWatcherState state;
    overlays_hidden.store(true);
    focus_watcher_pass(shell_, state);
    EXPECT_FALSE(state.shown);
    const auto ops = hud->state().operations.size();
    focus_watcher_pass(shell_, state);
    EXPECT_EQ(hud->state().operations.size(), ops);
}

TEST_F(FocusWatcherTest, StartingTwiceStartsOneThreadThatEndsWhenStoppedAndCanStartAgain) {
    start_focus_watcher(shell_);
    start_focus_watcher(shell_);
    ASSERT_EQ(jobs_.size(), 1u);
    std::atomic<int> pauses{0};
    on_sleep_ = [&pauses] {
        ++pauses;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    std::thread watcher(std::move(jobs_.front()));
    jobs_.clear();
    while (pauses.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    // The watcher works on the shell it was started with: once stopped it
    // makes no further pass, so the shell may end.
    stop_focus_watcher();
    const int passes = pauses.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(pauses.load(), passes);
    watcher.join();

    start_focus_watcher(shell_);
    EXPECT_EQ(jobs_.size(), 1u);
    std::thread again(std::move(jobs_.front()));
    jobs_.clear();
    stop_focus_watcher();
    again.join();
}

}  // namespace
}  // namespace lrpm::plugins
