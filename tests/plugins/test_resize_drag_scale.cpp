/*
 * Checks the three ways a page changes its window: resizing, dragging and scaling. A call from a
 * plugin window acts on that window, while one from the main window names its target by id. A drag
 * with offsets keeps its state in runtime_.drag_session, set by the start call and used by later
 * moves. A scale gesture is a queued job that polls the cursor and the mouse button and sends
 * events to the page. Calls use logical pixels and window states hold physical ones, so the scale
 * factor enters into many expected numbers.
 */
#include <gtest/gtest.h>

#include "overlay_fixture.hpp"
#include "plugins/layouts.hpp"
#include "plugins/resize_drag_scale.hpp"

namespace lrpm::plugins {
namespace {

using platform::PhysicalPosition;
using platform::PhysicalSize;

class ResizeDragScaleTest : public testing::OverlayTest {
protected:
    // The HUD and its part start at different places, so a call that reaches the wrong one shows
    // in the positions.
    void SetUp() override {
        hud_ = add_plugin("my-hud", {400, 300});
        part_ = add_part("my-hud", "hp", {100, 100});
    }
    // Makes the caller look like the page of the given window; the label is what picks the target.
    platform::PageCaller from(const std::shared_ptr<platform::headless::HeadlessWindow>& w) {
        return {w->label(), "qzplugin://localhost"};
    }
    // The window label of the offset drag in progress, if any.
    std::optional<std::string> drag_label() {
        // The session is read under its lock and the label is returned as a copy, so nothing
        // refers to the session after the lock is gone.
        auto session = runtime_.drag_session.lock();
        if (!*session) return std::nullopt;
        return (*session)->window_label;
    }
    const platform::PageCaller main_ = {"main", "http://tauri.localhost"};
    std::shared_ptr<platform::headless::HeadlessWindow> hud_, part_;
};

TEST_F(ResizeDragScaleTest, SizesAreLimitedByWindowKind) {
    struct Case {
        bool part;
        double w, h;
        PhysicalSize expected;
    };
    // A part is held to at least 80x32, a HUD to at least 1x1 and at most 3840x2160. Fractions are
    // not kept: 300.4 becomes 300.
    const Case cases[] = {
        {true, 10, 10, {80, 32}},
        {false, 10000, 5000, {3840, 2160}},
        {false, 0.5, 0.5, {1, 1}},
        {true, 300.4, 90, {300, 90}},
    };
    for (const auto& c : cases) {
        auto& target = c.part ? part_ : hud_;
        ASSERT_TRUE(resize_overlay_window(runtime_, shell_, from(target), "", c.w, c.h, {}, {}));
        configure();
        EXPECT_EQ(target->state().inner_size, c.expected) << c.w << "x" << c.h;
    }
}

TEST_F(ResizeDragScaleTest, AShiftAboveHalfAPixelMovesBothAxes) {
    // Exactly 0.5 is not above the limit, so neither axis moves.
    ASSERT_TRUE(resize_overlay_window(runtime_, shell_, from(hud_), "", 100, 100, 0.5, 0.4));
    configure();
    EXPECT_EQ(hud_->state().outer_position, (PhysicalPosition{400, 300}));
    hud_->set_scale_factor(1.5);
    // The 0.6 on x is enough to move y by its 0.4 as well. Shifts are subtracted and scaled: 400 -
    // 0.6 * 1.5 = 399.1 and 300 - 0.4 * 1.5 = 299.4, which give 399 and 299.
    ASSERT_TRUE(resize_overlay_window(runtime_, shell_, from(hud_), "", 100, 100, 0.6, 0.4));
    configure();
    EXPECT_EQ(hud_->state().outer_position, (PhysicalPosition{399, 299}));
    // A negative shift moves the window right: 399 + 2 * 1.5 = 402. The missing y counts as no
    // shift.
    ASSERT_TRUE(resize_overlay_window(runtime_, shell_, from(hud_), "", 100, 100, -2.0, std::nullopt));
    configure();
    EXPECT_EQ(hud_->state().outer_position, (PhysicalPosition{402, 299}));
}

TEST_F(ResizeDragScaleTest, ResizeFromTheMainWindowFindsTheHudOrDoesNothing) {
    ASSERT_TRUE(resize_overlay_window(runtime_, shell_, main_, "my-hud", 200, 100, {}, {}));
    configure();
    EXPECT_EQ(hud_->state().inner_size, (PhysicalSize{200, 100}));
    // An unknown id is a success that does nothing, whereas an error from the window itself, as
    // below, is passed on to the caller.
    EXPECT_TRUE(resize_overlay_window(runtime_, shell_, main_, "nobody", 200, 100, {}, {}));
    hud_->set_failure("set_size", "refused");
    EXPECT_EQ(resize_overlay_window(runtime_, shell_, main_, "my-hud", 50, 50, {}, {}).error(), "refused");
}

TEST_F(ResizeDragScaleTest, OffsetDragMovesOnlyTheSessionWindowAndQueuesIt) {
    hud_->set_scale_factor(2.0);  // position 400,300 physical = 200,150 logical
    // The start fixes the distance from pointer to window: 210,160 less 200,150 is 10,10. Later
    // moves subtract it.
    ASSERT_TRUE(start_plugin_window_drag(runtime_, shell_, from(hud_), std::nullopt, 210.0, 160.0));
    EXPECT_FALSE(hud_->state().ignore_cursor_events);
    EXPECT_EQ(drag_label(), hud_->label());

    ASSERT_TRUE(move_plugin_window_drag(runtime_, shell_, from(hud_), std::nullopt, 260.0, 200.0));

    configure();
    // 260,200 less 10,10 is 250,190 logical, or 500,380 physical at scale 2. The queued layout
    // below keeps the logical numbers.
    EXPECT_EQ(hud_->state().outer_position, (PhysicalPosition{500, 380}));
    EXPECT_EQ(pending_layouts().at("my-hud"), (OverlayLayout{250, 190, platform::LogicalSize{260, 100}}));

    // The session belongs to the HUD, so a move from the part reports success but leaves the part
    // where it is.
    ASSERT_TRUE(move_plugin_window_drag(runtime_, shell_, from(part_), std::nullopt, 0, 0));

    configure();
    EXPECT_EQ(part_->state().outer_position, (PhysicalPosition{100, 100}));

    // The session outlives the button; the next move still moves.
    ASSERT_TRUE(move_plugin_window_drag(runtime_, shell_, main_, std::string("my-hud"), 270.0, 200.0));
    configure();
    EXPECT_EQ(hud_->state().outer_position, (PhysicalPosition{520, 380}));
}

TEST_F(ResizeDragScaleTest, DragWithoutBothCoordinatesIsTheSystemMove) {
    ASSERT_TRUE(start_plugin_window_drag(runtime_, shell_, from(hud_), std::nullopt, 210.0, 160.0));
    // One coordinate is not enough for an offset drag, so the part is handed to the system move
    // and the HUD's session must survive.
    ASSERT_TRUE(start_plugin_window_drag(runtime_, shell_, from(part_), std::nullopt, 5.0, std::nullopt));
    EXPECT_TRUE(part_->state().dragging);
    EXPECT_EQ(drag_label(), hud_->label()) << "session untouched";

    EXPECT_EQ(start_plugin_window_drag(runtime_, shell_, main_, std::string("ghost"), 1.0, 1.0).error(),
              "Plugin window not found: ghost");
    // An offset drag needs the window's position to work out the distance, so a failed read ends
    // the start with that error.
    part_->set_failure("outer_position", "unreadable");
    EXPECT_EQ(start_plugin_window_drag(runtime_, shell_, from(part_), std::nullopt, 1.0, 1.0).error(), "unreadable");
}

TEST(ScaleForPointer, StartsFromTheStartAndStaysInRange) {
    // The movement is divided by 200 times the dpi and added to the start: 1.0 + 100 / 200 = 1.5.
    // The result is held between 0.5 and 2.5. In the last row, 60 / 300 adds 0.2.
    EXPECT_DOUBLE_EQ(scale_for_pointer(1.0, 100, 0, 1.0), 1.5);
    EXPECT_DOUBLE_EQ(scale_for_pointer(2.5, 100, 100, 1.0), 2.5);
    EXPECT_DOUBLE_EQ(scale_for_pointer(1.0, -1000, 0, 1.0), 0.5);
    EXPECT_DOUBLE_EQ(scale_for_pointer(1.0, 50, 0, 0.25), 1.5) << "dpi below 0.5 counts as 0.5";
    EXPECT_DOUBLE_EQ(scale_for_pointer(1.0, 60, 0, 1.5), 1.2);
}

TEST_F(ResizeDragScaleTest, ScaleGestureStreamsToItsOwnWindowWhileTheButtonIsHeld) {
    auto* desktop = shell_.headless_desktop();
    desktop->set_cursor(PhysicalPosition{500, 500});
    desktop->set_left_button_down(true);
    int steps = 0;
    // Each sleep of the polling loop runs this hook, which plays the user: the first moves the
    // cursor and the second lets go of the button, which ends the gesture.
    on_sleep_ = [&] {
        if (++steps == 1) desktop->set_cursor(PhysicalPosition{600, 600});
        if (steps == 2) desktop->set_left_button_down(false);
    };
    ASSERT_TRUE(start_plugin_window_scale(runtime_, shell_, from(part_), std::string(""), 3.0));
    EXPECT_FALSE(part_->state().ignore_cursor_events);
    ASSERT_EQ(jobs_.size(), 1u) << "the gesture runs on its own thread";
    run_jobs();

    const auto scale = shell_.recorded_events().named("qz://plugin-scale");
    // One event comes from the start and one from the cursor move. The given start of 3.0 is
    // already limited to 2.5 in the first.
    ASSERT_EQ(scale.size(), 2u);
    EXPECT_EQ(scale[0].window_label, part_->label());
    EXPECT_EQ(nlohmann::json::parse(scale[0].payload_json),
              (nlohmann::json{{"scale", 2.5}, {"id", "my-hud"}, {"folderId", "my-hud"}, {"part", "hp"}}));
    EXPECT_EQ(nlohmann::json::parse(scale[1].payload_json)["scale"], 2.5) << "2.5 + 1.0 limited";
    const auto end = payloads("qz://plugin-scale-end");
    ASSERT_EQ(end.size(), 1u);
    EXPECT_EQ(end[0], (nlohmann::json{{"id", "my-hud"}, {"folderId", "my-hud"}, {"part", "hp"}}));
}

TEST_F(ResizeDragScaleTest, ScaleWithTheButtonAlreadyUpOnlyEnds) {
    ASSERT_TRUE(start_plugin_window_scale(runtime_, shell_, from(hud_), std::nullopt, 1.0));
    run_jobs();
    // The button does not go down, so the job sleeps 40 times before it gives up. It still sends
    // the end event, so the page learns that the gesture is over.
    EXPECT_EQ(sleeps_.size(), 40u);
    EXPECT_EQ(shell_.recorded_events().count("qz://plugin-scale"), 0u);
    const auto end = payloads("qz://plugin-scale-end");
    ASSERT_EQ(end.size(), 1u);
    EXPECT_EQ(end[0], (nlohmann::json{{"id", "my-hud"}, {"folderId", "my-hud"}, {"part", nullptr}}));

    shell_.headless_desktop()->set_cursor(std::nullopt);
    ASSERT_TRUE(start_plugin_window_scale(runtime_, shell_, from(hud_), std::nullopt, 1.0));
    run_jobs();
    // The count of 1 is left from the first run; the gesture without a cursor adds none.
    EXPECT_EQ(shell_.recorded_events().count("qz://plugin-scale-end"), 1u) << "no cursor: nothing sent";
}

TEST_F(ResizeDragScaleTest, EachWindowRunsOneScaleGestureAtATime) {
    // Repeated calls succeed without effect, so a page need not know whether its gesture is still
    // running.
    for (int call = 0; call < 50; ++call)
        ASSERT_TRUE(start_plugin_window_scale(runtime_, shell_, from(hud_), std::nullopt, 1.0));
    ASSERT_EQ(jobs_.size(), 1u) << "calls made while a gesture runs start no thread";
    ASSERT_TRUE(start_plugin_window_scale(runtime_, shell_, from(part_), std::nullopt, 1.0));
    ASSERT_EQ(jobs_.size(), 2u) << "another window has its own gesture";

    run_jobs();
    EXPECT_EQ(shell_.recorded_events().count("qz://plugin-scale-end"), 2u);
    ASSERT_TRUE(start_plugin_window_scale(runtime_, shell_, from(hud_), std::nullopt, 1.0));
    EXPECT_EQ(jobs_.size(), 1u) << "once a gesture ended, the next one starts";

    // Throws the job away without running it. The window's claim must therefore end when the job
    // is destroyed, not only when it finishes, or the next start would be ignored.
    jobs_.clear();
    ASSERT_TRUE(start_plugin_window_scale(runtime_, shell_, from(hud_), std::nullopt, 1.0));
    EXPECT_EQ(jobs_.size(), 1u) << "a gesture whose thread never ran does not hold its window";
}

}  // namespace
}  // namespace lrpm::plugins
