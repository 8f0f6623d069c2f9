/*
 * Checks when overlay windows are shown, hidden, locked against the mouse or unlocked, using
 * headless windows whose recorded state is read back. The calls are steered by shared state in
 * runtime_: the overlays_hidden and huds_interactive flags, the hidden HUDs and the set of open
 * settings windows. Tests put that state in place first, then call the function, then look at both
 * the windows and the flags. Events sent to pages are read back with payloads().
 */
#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "overlay_fixture.hpp"

namespace lrpm::plugins {
namespace {

using namespace std::chrono_literals;

class OverlayVisibilityTest : public testing::OverlayTest {};

TEST_F(OverlayVisibilityTest, ClickThroughLocksOrUnlocksMouseAndActivation) {
    auto hud = add_plugin("my-hud");
    // True locks the window: it ignores the mouse and also cannot take focus. False must undo
    // both, so the same window can be switched back and forth.
    apply_click_through(*hud, true);
    EXPECT_TRUE(hud->state().ignore_cursor_events);
    EXPECT_FALSE(hud->state().focusable);
    apply_click_through(*hud, false);
    EXPECT_FALSE(hud->state().ignore_cursor_events);
    EXPECT_TRUE(hud->state().focusable);
}

TEST_F(OverlayVisibilityTest, ShowHonoursHiddenOverlaysAndHiddenHuds) {
    auto hud = add_plugin("my-hud");
    auto part = add_part("my-hud", "hp");
    show_plugin_window(runtime_, *hud);
    EXPECT_TRUE(hud->state().visible);
    EXPECT_FALSE(hud->state().focused) << "overlays are shown without activation";
    EXPECT_TRUE(hud->state().always_on_top);

    // The HUD is visible at this point, so the next show call has to hide it actively; returning
    // early would leave it on screen.
    runtime_.overlays_hidden.store(true);
    show_plugin_window(runtime_, *hud);
    EXPECT_FALSE(hud->state().visible);
    // Cleared so that the block below tests the hidden HUD alone and not the global flag.
    runtime_.overlays_hidden.store(false);

    // Hiding is recorded for the plugin, so it covers the part window as well as the HUD.
    set_hud_hidden(runtime_, "my-hud", true);
    show_plugin_window(runtime_, *part);
    show_plugin_window(runtime_, *hud);
    EXPECT_FALSE(part->state().visible);
    EXPECT_FALSE(hud->state().visible);
}

TEST_F(OverlayVisibilityTest, ToggleIgnoresASecondPressWithin280ms) {
    core::ManualClock clock;
    // Puts the manual clock in place while this test runs, so the presses are timed exactly and
    // without waiting.
    core::ScopedClock scoped(clock);
    auto hud = add_plugin("my-hud");
    show_plugin_window(runtime_, *hud);

    // The result tells whether overlays are hidden after the call: true here, and false for the
    // press that shows them again.
    EXPECT_TRUE(toggle_plugin_overlays(runtime_, shell_));
    EXPECT_FALSE(hud->state().visible);
    clock.advance(100ms);
    EXPECT_TRUE(toggle_plugin_overlays(runtime_, shell_)) << "bounce: state unchanged";
    clock.advance(179ms);
    EXPECT_TRUE(toggle_plugin_overlays(runtime_, shell_)) << "279 ms after the toggle that was carried out";
    // Time is now 300 ms after the first press but only 21 ms after the last ignored one. The
    // press works, so ignored presses do not restart the 280 ms.
    clock.advance(21ms);
    EXPECT_FALSE(toggle_plugin_overlays(runtime_, shell_));
    EXPECT_TRUE(hud->state().visible);
}

TEST_F(OverlayVisibilityTest, ShouldShowHudsOnlyHidesForAMinimisedRunningGame) {
    struct Case {
        bool interactive;
        bool running;
        std::optional<bool> minimized;  // none: no game window
        bool expected;
    };
    // The first row, locked with a running and minimised game, is the one that hides. Each later
    // row changes one input of it, which shows that all the conditions are needed together.
    const Case cases[] = {
        {false, true, true, false}, {true, true, true, true},          {false, false, true, true},
        {false, true, false, true}, {false, true, std::nullopt, true},
    };
    for (const auto& c : cases) {
        runtime_.huds_interactive.store(c.interactive);
        game_running_ = c.running;
        // Without the reset, the last row would still see the game window of the row before it
        // instead of none.
        game_.reset();
        if (c.minimized) game_ = GameWindowInfo{0, 0, 800, 600, 7, *c.minimized, false};
        EXPECT_EQ(should_show_huds(runtime_), c.expected)
            << c.interactive << c.running << (c.minimized ? int(*c.minimized) : -1);
        // The focus watcher's form, with the window it has just probed.
        EXPECT_EQ(should_show_huds(runtime_, game_), c.expected)
            << c.interactive << c.running << (c.minimized ? int(*c.minimized) : -1);
    }
}

TEST_F(OverlayVisibilityTest, ClickThroughCommandPicksItsTargetAndRespectsUnlock) {
    auto hud = add_plugin("my-hud");
    auto other = add_plugin("other");

    // From a plugin window: that window, whatever the id says.
    set_plugin_click_through(runtime_, shell_, {hud->label(), "qzplugin://localhost"}, "other", true);
    EXPECT_TRUE(hud->state().ignore_cursor_events);
    EXPECT_FALSE(other->state().ignore_cursor_events);
    EXPECT_TRUE(hud->state().visible);

    // From the main window: the HUD of the id; an unknown id touches nothing.
    set_plugin_click_through(runtime_, shell_, {"main", ""}, "other", true);
    EXPECT_TRUE(other->state().ignore_cursor_events);
    // The HUD is already locked by the first call, so its flags could not show a second lock
    // reaching it. The length of its operation list can.
    const auto before = hud->state().operations.size();
    set_plugin_click_through(runtime_, shell_, {"main", ""}, "not-running", true);
    EXPECT_EQ(hud->state().operations.size(), before);

    // While unlocked a plugin cannot make itself click-through.
    runtime_.huds_interactive.store(true);
    // The request is turned round, not just dropped: the HUD was locked by the first call, and
    // setting the flag alone did not touch its window, yet it ends up unlocked.
    set_plugin_click_through(runtime_, shell_, {hud->label(), ""}, "", true);
    EXPECT_FALSE(hud->state().ignore_cursor_events);
    EXPECT_TRUE(hud->state().focusable);
}

TEST_F(OverlayVisibilityTest, UnlockingShowsOverlaysAndSendsTheStateOncePerOverlayPlusOnce) {
    auto a = add_plugin("a");
    add_plugin("b");
    add_plugin("c");
    set_hud_hidden(runtime_, "c", true);
    // Set directly, so the unlock below has a hidden state to clear and must bring the windows
    // back itself.
    runtime_.overlays_hidden.store(true);

    set_all_plugin_click_through(runtime_, shell_, false);
    EXPECT_TRUE(runtime_.huds_interactive.load());
    EXPECT_FALSE(runtime_.overlays_hidden.load());
    EXPECT_TRUE(a->state().visible);
    EXPECT_FALSE(a->state().ignore_cursor_events);
    EXPECT_FALSE(window("plugin-c")->state().visible) << "a hidden HUD stays hidden";
    const auto sent = payloads("qz://hud-interactive");
    // Three overlays and one extra send make 4. The hidden HUD "c" counts too, so its page also
    // learns the new state.
    ASSERT_EQ(sent.size(), 4u);
    for (const auto& p : sent) EXPECT_EQ(p, (nlohmann::json{{"interactive", true}}));
}

TEST_F(OverlayVisibilityTest, LockingClosesEverySettingsWindow) {
    auto hud = add_plugin("my-hud");
    const std::string cfg = config_window_label("my-hud");
    open_window(cfg);
    // Opening the window and marking it open are separate steps. Both are done here because
    // locking must undo both: the mark and the window are checked one by one.
    set_config_open(runtime_, cfg, true);
    runtime_.huds_interactive.store(true);

    set_all_plugin_click_through(runtime_, shell_, true);
    shell_.headless_main().run_pending();  // the destroy request goes through the queue
    EXPECT_FALSE(runtime_.huds_interactive.load());
    EXPECT_FALSE(is_config_open(runtime_, cfg));
    EXPECT_EQ(shell_.windows().find_window(cfg), nullptr);
    EXPECT_TRUE(hud->state().ignore_cursor_events);
}

TEST_F(OverlayVisibilityTest, HudVisibilityShowsSettingsOnlyWhenOpenAndNotHidden) {
    auto hud = add_plugin("my-hud");
    const std::string cfg = config_window_label("my-hud");
    auto settings = open_window(cfg);
    // The settings window exists but is not marked open, so showing the HUDs must pass it by. A
    // window's existence is not enough.
    apply_hud_visibility(runtime_, shell_, true);
    EXPECT_TRUE(hud->state().visible);
    EXPECT_FALSE(settings->state().visible) << "not in the config-open set";

    set_config_open(runtime_, cfg, true);
    apply_hud_visibility(runtime_, shell_, true);
    EXPECT_TRUE(settings->state().visible);

    // The settings window was marked open just above, and hiding still takes it away together with
    // its HUD.
    apply_hud_visibility(runtime_, shell_, false);
    EXPECT_FALSE(hud->state().visible);
    EXPECT_FALSE(settings->state().visible);
}

TEST_F(OverlayVisibilityTest, FindHudWindowByAnyNameOrBySlug) {
    auto hud = add_plugin("my-hud", {0, 0}, {520, 200}, "com.example.hud");
    EXPECT_EQ(find_hud_window(runtime_, shell_, "com.example.hud"), hud);
    // "my.hud" is neither the folder id nor the manifest id. It matches because its dot becomes a
    // dash in the slug, giving "my-hud".
    EXPECT_EQ(find_hud_window(runtime_, shell_, "my.hud"), hud);
    // No plugin "idle" is in the map, so this window can be found only by the label built from the
    // name.
    open_window("plugin-idle");
    EXPECT_NE(find_hud_window(runtime_, shell_, "idle"), nullptr)
        << "a window under the slug label, plugin not running";
    EXPECT_EQ(find_hud_window(runtime_, shell_, "nothing"), nullptr);
}

}  // namespace
}  // namespace lrpm::plugins
