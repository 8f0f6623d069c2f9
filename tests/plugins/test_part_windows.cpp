/*
 * Follows a part window from request to closing. request_part_window checks a request and queues a
 * job, run_jobs() carries it out, and open_part_window creates the window or reuses it;
 * close_part_window saves its place and drops its label. The running plugin's record holds the
 * labels of its part windows, which is what the limit of sixteen counts. Tests that call
 * open_part_window directly run configure() before they read positions.
 */
#include <gtest/gtest.h>

#include "core/fs.hpp"
#include "overlay_fixture.hpp"
#include "plugins/layouts.hpp"
#include "plugins/part_windows.hpp"

namespace lrpm::plugins {
namespace {

using namespace std::chrono_literals;
using platform::PhysicalPosition;

class PartWindowsTest : public testing::OverlayTest {
protected:
    // Opening a part reads the plugin's folder, so the running HUD also needs a manifest and a
    // page on disk. The manifest id differs from the folder id, which lets tests ask by either
    // name.
    void SetUp() override {
        hud_ = add_plugin("my-hud", {600, 300}, {520, 200}, "com.example.hud");
        const auto folder = app_data_.path() / "plugins" / "my-hud";
        ASSERT_TRUE(core::create_dir_all(folder));
        ASSERT_TRUE(core::write_file_atomic(folder / "manifest.json",
                                            R"({"id":"com.example.hud","name":"My HUD","version":"1.0.0"})"));
        ASSERT_TRUE(core::write_file_atomic(folder / "index.html", "<p>hud</p>"));
    }
    // Gives null when no window has the part's label, which tests use to show that a part is
    // closed or was not opened.
    std::shared_ptr<platform::headless::HeadlessWindow> part(const std::string& slug) {
        return window(plugin_window_label("my-hud", slug));
    }
    // Reads the labels from the plugin's record, not from the windows, so the two can be compared.
    // at() throws if the plugin has left the map.
    std::vector<std::string> part_labels() { return plugin_map(runtime_)->at("my-hud").partWindowLabels; }

    std::shared_ptr<platform::headless::HeadlessWindow> hud_;
};

TEST(PartSlug, NamesBecomeShortLowerCaseLabelParts) {
    // Names are lowered, other characters become dashes, and dashes at both ends are cut. "- -"
    // turns into three dashes and so into nothing, which a request refuses.
    const std::pair<const char*, const char*> cases[] = {
        {"HP", "hp"},
        {"--Cast--", "cast"},
        {"Buffs List", "buffs-list"},
        {"a\xC3\xA9z", "a-z"},  // one '-' per character, whatever its length
        {"x--y", "x--y"},       // inner runs stay
        {"- -", ""},
        {"", ""},
    };
    for (const auto& [part, slug] : cases) EXPECT_EQ(part_slug(part), slug) << part;
    EXPECT_EQ(part_vertical_offset("cast"), 84);
    EXPECT_EQ(part_vertical_offset("buffs-list"), 0);
    // Extra slashes around the folder and before the page are dropped, so the address has single
    // slashes between its parts.
    EXPECT_EQ(part_page_address("/my-hud/", "//pages/hud.html", "hp"),
              "qzplugin://localhost/my-hud/pages/hud.html?qzPart=hp");
}

TEST_F(PartWindowsTest, RequestsAreCheckedBeforeAnythingHappens) {
    // The check is made on the slug, and " - " leaves an empty one. On the long side 33 characters
    // are refused and 32, further down, are accepted.
    EXPECT_EQ(request_part_window(runtime_, shell_, "my-hud", " - ", true, {}, {}).error(), "Invalid overlay part id");
    EXPECT_EQ(request_part_window(runtime_, shell_, "my-hud", std::string(33, 'a'), true, {}, {}).error(),
              "Invalid overlay part id");
    EXPECT_EQ(request_part_window(runtime_, shell_, "nope", "hp", true, {}, {}).error(),
              "That plugin is not running (id=nope). Enable it, then decouple HUD parts.");
    // A refused request must leave nothing queued. This stands before the accepted request, which
    // would add a job.
    EXPECT_TRUE(jobs_.empty());
    EXPECT_TRUE(request_part_window(runtime_, shell_, "my-hud", std::string(32, 'a'), true, {}, {}));
}

TEST_F(PartWindowsTest, OpeningCreatesAnOverlayBesideTheHud) {
    // Asks by manifest id and with capitals; the label, the address and the record below use the
    // folder id and the slug "hp".
    ASSERT_TRUE(request_part_window(runtime_, shell_, "com.example.hud", "HP", true, {}, {}));
    EXPECT_EQ(shell_.windows().find_window(plugin_window_label("my-hud", "hp")), nullptr) << "opened later";
    run_jobs();

    auto hp = part("hp");
    ASSERT_NE(hp, nullptr);
    const auto s = hp->state();
    EXPECT_EQ(s.options.url, "qzplugin://localhost/my-hud/index.html?qzPart=hp");
    EXPECT_TRUE(s.options.url_is_external);
    EXPECT_EQ(s.options.title, "My HUD \xE2\x80\x94 hp");
    // The window is created hidden and without focus, and shown afterwards: the option stays false
    // while the state's `visible` is true.
    EXPECT_FALSE(s.options.visible);
    EXPECT_FALSE(s.options.focusable);
    ASSERT_EQ(s.options.webview.startup_scripts.size(), 1u);
    EXPECT_EQ(s.inner_size, (platform::PhysicalSize{280, 80}));
    // Starts from the HUD's place at 600,300: 252 to the left and 28 down for "hp", which gives
    // 348,328.
    EXPECT_EQ(s.outer_position, (PhysicalPosition{600 - 252, 300 + 28}));
    EXPECT_TRUE(s.visible);
    EXPECT_TRUE(s.ignore_cursor_events) << "HUDs are locked";
    EXPECT_EQ(part_labels(), std::vector<std::string>{"plugin-my-hud-p-hp"});
    EXPECT_EQ(sleeps_, (std::vector{80ms, 300ms, 500ms})) << "the late re-shows ran";
    EXPECT_EQ(payloads("qz://hud-interactive").size(), 3u);
    // The new place is only pending here, under the part's own key, so it does not overwrite the
    // layout of the HUD.
    EXPECT_EQ(pending_layouts().count("my-hud::part:hp"), 1u);
}

TEST_F(PartWindowsTest, AGivenPlaceOnScreenWinsThenTheSavedPlaceThenTheDefault) {
    ASSERT_TRUE(save_layout(runtime_, "my-hud::part:cast", 100, 100));
    ASSERT_TRUE(open_part_window(runtime_, shell_, "my-hud", "cast", 400.0, 500.0));
    configure();
    EXPECT_EQ(part("cast")->state().outer_position, (PhysicalPosition{400, 500}));

    // An x of 9000 is off the screen, so the whole given place is dropped, y included, and the
    // saved 100,100 is used.
    ASSERT_TRUE(open_part_window(runtime_, shell_, "my-hud", "cast", 9000.0, 500.0));
    configure();
    EXPECT_EQ(part("cast")->state().outer_position, (PhysicalPosition{100, 100})) << "saved, 20+ left of the HUD";

    // The HUD is at x 600, so a saved x above 580 is too close to it. 590 is dropped along with
    // its y, and the default applies: 600 - 252 = 348 and 300 + 84 = 384.
    ASSERT_TRUE(save_layout(runtime_, "my-hud::part:cast", 590, 100));  // less than 20 left of the HUD
    ASSERT_TRUE(open_part_window(runtime_, shell_, "my-hud", "cast", {}, {}));
    configure();
    EXPECT_EQ(part("cast")->state().outer_position, (PhysicalPosition{348, 384}));
}

TEST_F(PartWindowsTest, ReopeningMovesAndResendsButKeepsTheWindow) {
    ASSERT_TRUE(open_part_window(runtime_, shell_, "my-hud", "hp", {}, {}));
    // Drops the job and, below, the events of the first opening, so that what is counted later
    // comes from the second one.
    jobs_.clear();
    auto hp = part("hp");
    shell_.recorded_events().clear();
    // Unlocking by the flag alone leaves the window as it was, so reopening has to bring it up to
    // date.
    runtime_.huds_interactive.store(true);
    ASSERT_TRUE(open_part_window(runtime_, shell_, "my-hud", "hp", 10.0, 20.0));
    configure();
    EXPECT_EQ(part("hp"), hp);
    EXPECT_EQ(hp->state().outer_position, (PhysicalPosition{10, 20}));
    EXPECT_FALSE(hp->state().ignore_cursor_events);
    EXPECT_EQ(payloads("qz://hud-interactive"), (std::vector<nlohmann::json>{{{"interactive", true}}}));
    EXPECT_TRUE(jobs_.empty()) << "no ready job for a reused window";
    EXPECT_EQ(part_labels().size(), 1u);
}

TEST_F(PartWindowsTest, ClosingSavesThePlaceAndDropsTheLabel) {
    ASSERT_TRUE(open_part_window(runtime_, shell_, "my-hud", "hp", 30.0, 40.0));
    configure();
    close_part_window(runtime_, shell_, "my-hud", "hp");
    EXPECT_EQ(part("hp"), nullptr);
    EXPECT_TRUE(part_labels().empty());
    // The size is saved with the place, although the caller gave only a place.
    EXPECT_EQ(saved_layout("my-hud::part:hp"), (OverlayLayout{30, 40, platform::LogicalSize{280, 80}}));

    // No "mp" window exists and its label is listed twice. Closing must still remove both entries
    // and leave the unrelated "x".
    plugin_map(runtime_)->at("my-hud").partWindowLabels = {"plugin-my-hud-p-mp", "x", "plugin-my-hud-p-mp"};
    close_part_window(runtime_, shell_, "my-hud", "mp");
    EXPECT_EQ(part_labels(), std::vector<std::string>{"x"});
}

TEST_F(PartWindowsTest, APluginHasAtMostSixteenPartWindows) {
    for (int i = 0; i < 16; ++i)
        ASSERT_TRUE(request_part_window(runtime_, shell_, "my-hud", "p" + std::to_string(i), true, {}, {}));
    run_jobs();
    ASSERT_EQ(part_labels().size(), 16u);
    const std::string refused = "This plugin already has 16 part windows open; close one before opening another.";
    EXPECT_EQ(request_part_window(runtime_, shell_, "my-hud", "one-more", true, {}, {}).error(), refused);
    // "P3" has the slug "p3", which is already open, so the limit does not apply.
    EXPECT_TRUE(request_part_window(runtime_, shell_, "my-hud", "P3", true, 10.0, 10.0))
        << "moving an open one is not one more";
    EXPECT_TRUE(request_part_window(runtime_, shell_, "my-hud", "one-more", false, {}, {})) << "closing never counts";

    // Requests accepted before the windows exist are held to the cap on the main thread.
    ASSERT_TRUE(request_part_window(runtime_, shell_, "my-hud", "p0", false, {}, {}));
    run_jobs();
    ASSERT_TRUE(request_part_window(runtime_, shell_, "my-hud", "late-a", true, {}, {}));
    ASSERT_TRUE(request_part_window(runtime_, shell_, "my-hud", "late-b", true, {}, {}));
    run_jobs();
    EXPECT_EQ(part_labels().size(), 16u);
    EXPECT_TRUE(part("late-a"));
    EXPECT_FALSE(part("late-b"));
    EXPECT_EQ(open_part_window(runtime_, shell_, "my-hud", "late-b", {}, {}).error(), refused);
}

TEST_F(PartWindowsTest, WithoutAHudTheDefaultIsFixed) {
    // With no HUD to stand beside, the place starts from 80,120 and adds the part's own offset: 28
    // for "hp", 0 for an unknown name.
    EXPECT_EQ(default_part_position(shell_, "plugin-gone", "hp"), (platform::LogicalPosition{80, 148}));
    EXPECT_EQ(default_part_position(shell_, "plugin-gone", "other"), (platform::LogicalPosition{80, 120}));
    hud_->set_scale_factor(2.0);
    // Positions are logical here: at scale 2 the HUD's 600,300 counts as 300,150, while the 252
    // and 56 are not scaled.
    EXPECT_EQ(default_part_position(shell_, hud_->label(), "mp"), (platform::LogicalPosition{300 - 252, 150 + 56}));
    // Beside a HUD at the monitor's left edge it stays on the monitor.
    shell_.headless_windows().set_monitors({platform::Monitor{{}, {0, 0}, {1600, 900}, 1.0}});
    // The HUD is now at logical 20,100. 20 - 252 would be left of the monitor, so x is held at 0
    // while y keeps its offset.
    hud_->user_move({40, 200});
    EXPECT_EQ(default_part_position(shell_, hud_->label(), "hp"), (platform::LogicalPosition{0, 100 + 28}));
}

TEST_F(PartWindowsTest, FailuresOnTheMainThreadAreOnlyLogged) {
    EXPECT_EQ(open_part_window(runtime_, shell_, "nope", "hp", {}, {}).error(), "Plugin is not running.");
    std::filesystem::remove(app_data_.path() / "plugins" / "my-hud" / "manifest.json");
    auto failed = open_part_window(runtime_, shell_, "my-hud", "hp", {}, {});
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("Missing manifest.json in ")) << failed.error();
    EXPECT_EQ(part_labels(), std::vector<std::string>{"plugin-my-hud-p-hp"}) << "the label is recorded first";
    shell_.headless_windows().set_create_failure("no display");
    // The manifest has to be back before this call; otherwise the open would fail at reading it
    // and not reach the window creation that is set to fail.
    ASSERT_TRUE(core::write_file_atomic(app_data_.path() / "plugins" / "my-hud" / "manifest.json",
                                        R"({"id":"a","name":"A","version":"1"})"));
    EXPECT_EQ(open_part_window(runtime_, shell_, "my-hud", "hp", {}, {}).error(),
              "Failed to open part window: no display");
}

}  // namespace
}  // namespace lrpm::plugins
