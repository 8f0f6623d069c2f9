// Plugin overlays in the real program on a real X session: the program is
// started as it ships, with an app-data folder holding one installed test
// plugin, and looked at from outside (the X windows and overlay-layouts.json).
#include <fstream>
#include <regex>
#include <sstream>

#include "plugin_app_data.hpp"
#include "shell_fixture.hpp"
#include "status_notifier_host.hpp"
#include "x_client.hpp"

namespace lrpm::platform::gtk::test {
namespace test_overlay {

using nlohmann::json;

std::filesystem::path program() { return lrpm::testing::build_dir() / "bin" / "lumenreach-pm"; }

// The test plugin's page. Its content is a 100 x 20 block; when the plugin
// folder holds move.json it moves its own window by that much with the
// offset drag; when it holds settings.json it opens its settings window;
// when it holds drag.json a press on it starts the window system's own move.
constexpr const char* kPluginPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"></head>
<body style="margin:0"><div style="width:100px;height:20px;background:#c03030"></div>
<script>
  const plugin = window.__QZ_PLUGIN__;
  const B = window.__LRPM__;
  if (plugin && plugin.surface === 'hud') {
    fetch('move.json').then(r => r.ok ? r.json() : null).then(async move => {
      if (!move) return;
      await B.invoke('start_plugin_window_drag', {screenX: 1000, screenY: 1000});
      await B.invoke('move_plugin_window_drag', {screenX: 1000 + move.dx, screenY: 1000 + move.dy});
    }).catch(() => {});
    fetch('settings.json').then(r => {
      if (r.ok) return B.invoke('open_plugin_settings', {id: plugin.folderId});
    }).catch(() => {});
    fetch('drag.json').then(r => {
      if (r.ok) document.addEventListener('mousedown', () => B.window.startDragging());
    }).catch(() => {});
  }
</script></body></html>)HTML";

// A test plugin page that shows what it reached of the resources beside the
// program: 300 pixels wide when the sprite scheme served an image (else 150),
// 100 high when the skill catalog lists skills (else 30).
constexpr const char* kResourcePage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"></head>
<body style="margin:0"><div id="box" style="width:100px;height:20px;background:#3060c0"></div>
<script>
  (async () => {
    const sprite = await new Promise(done => {
      const image = new Image();
      image.onload = () => done(image.naturalWidth > 0);
      image.onerror = () => done(false);
      image.src = window.__QZ_SPRITES_BASE__ + 'fireball.png';
    });
    const skills = await window.__LRPM__.invoke('sprites_list_skills', {}).catch(() => []);
    const box = document.getElementById('box');
    box.style.width = (sprite ? 300 : 150) + 'px';
    box.style.height = (Array.isArray(skills) && skills.length > 0 ? 100 : 30) + 'px';
  })();
</script></body></html>)HTML";

class OverlayTest : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        if (IsSkipped()) return;
        if (!std::filesystem::exists(program())) GTEST_SKIP() << "lumenreach-pm is not built";
        app_data_ = use_fresh_app_data("overlay-app-data-");
        install_test_hud(app_data_, kPluginPage);
    }
    void TearDown() override {
        stop();
        ShellTest::TearDown();
    }

    std::filesystem::path plugin_dir() const { return test_hud_dir(app_data_); }
    std::filesystem::path layouts_file() const { return app_data_ / "overlay-layouts.json"; }

    void start(const std::filesystem::path& working_dir = {}) {
        pid_ = lrpm::testing::start_process({program().string()}, {}, working_dir);
        ASSERT_GT(pid_, 0);
    }
    void stop() {
        if (pid_ > 0) lrpm::testing::stop_process(pid_);
        pid_ = -1;
    }

    // The program's window of that title, as the desktop sees it now.
    std::optional<TopLevelWindow> program_window(const std::string& title) {
        for (const auto& w : desktop_.top_level_windows()) {
            if (w.title == title && w.process_id == static_cast<uint32_t>(pid_) && w.visible && w.client_rect) return w;
        }
        return std::nullopt;
    }

    std::optional<ScreenRect> hud_rect() {
        auto w = program_window("Test HUD");
        if (!w) return std::nullopt;
        return w->client_rect;
    }

    // Waits until the HUD window is `width` x `height`.
    ::testing::AssertionResult sized_to(int width, int height) {
        std::optional<ScreenRect> rect;
        const bool done = eventually([&] {
            rect = hud_rect();
            return rect && rect->width == width && rect->height == height;
        });
        if (done) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "HUD is " << (rect ? std::to_string(rect->width) + "x" + std::to_string(rect->height) : "missing");
    }

    // The HUD's saved place, once the file holds one.
    std::optional<std::pair<double, double>> saved_place() {
        auto text = read_file(layouts_file());
        if (!text) return std::nullopt;
        auto parsed = json::parse(*text, nullptr, false);
        if (!parsed.is_object() || !parsed.contains("hud")) return std::nullopt;
        return std::pair{parsed["hud"]["x"].get<double>(), parsed["hud"]["y"].get<double>()};
    }

    // Waits until the HUD window is at (x, y) and the file says so as well.
    ::testing::AssertionResult settles_at(int x, int y) {
        std::optional<ScreenRect> rect;
        std::optional<std::pair<double, double>> place;
        const bool done = eventually([&] {
            rect = hud_rect();
            place = saved_place();
            return rect && rect->x == x && rect->y == y && place && place->first == x && place->second == y;
        });
        if (done) return ::testing::AssertionSuccess();
        auto failure = ::testing::AssertionFailure()
                       << "wanted the HUD and its saved place at (" << x << ", " << y << ")";
        if (rect) failure << "; window at (" << rect->x << ", " << rect->y << ")";
        else failure << "; no HUD window";
        failure << "; file: " << read_file(layouts_file()).value_or("(none)");
        return failure;
    }

    std::filesystem::path app_data_;
    pid_t pid_ = -1;
};

TEST_F(OverlayTest, AMovedHudKeepsItsPlaceAcrossRestartsAndAResetIsWhatTheNextStartUses) {
    // Without a game window the cascade starts 48, 48 into the main window's monitor.
    write_file(plugin_dir() / "move.json", R"({"dx":300,"dy":200})");
    start();
    EXPECT_TRUE(settles_at(348, 248)) << "first start, moved by the page";
    stop();

    std::filesystem::remove(plugin_dir() / "move.json");
    for (int restart = 1; restart <= 2; ++restart) {
        start();
        EXPECT_TRUE(settles_at(348, 248)) << "restart " << restart;
        // The watcher saves again and again; the place must stay.
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        EXPECT_TRUE(settles_at(348, 248)) << "restart " << restart << ", a moment later";
        if (restart == 2) {
            // "Reset positions" through its hotkey.
            ASSERT_EQ(run_output({"xdotool", "key", "F3"}).find("rror"), std::string::npos);
            EXPECT_TRUE(settles_at(48, 48)) << "after the reset";
        }
        stop();
    }

    start();
    EXPECT_TRUE(settles_at(48, 48)) << "the start after the reset";
    take_screenshot("overlay-after-reset-and-restart");
}

TEST_F(OverlayTest, AHudTheWindowManagerMovesIsSavedOnceItSettlesAndOneMovedJustBeforeSigtermToo) {
    start();
    ASSERT_TRUE(settles_at(48, 48)) << "the first place, in the cascade";
    auto hud = program_window("Test HUD");
    ASSERT_TRUE(hud);
    const std::string id = std::to_string(hud->id);
    run_output({"xdotool", "windowmove", "--sync", id, "400", "300"});
    EXPECT_TRUE(settles_at(400, 300)) << "saved while the program runs";

    run_output({"xdotool", "windowmove", "--sync", id, "520", "360"});
    ASSERT_EQ(::kill(pid_, SIGTERM), 0);
    auto code = lrpm::testing::wait_exit(pid_);
    pid_ = -1;
    ASSERT_TRUE(code) << "the program did not end on SIGTERM";
    EXPECT_EQ(*code, 0);
    EXPECT_EQ(saved_place(), (std::pair<double, double>{520, 360})) << read_file(layouts_file()).value_or("(none)");

    start();
    EXPECT_TRUE(settles_at(520, 360)) << "the next start";
}

TEST_F(OverlayTest, AHudDraggedFromItsPageKeepsItsPlaceThroughTheTraysQuit) {
    write_file(plugin_dir() / "drag.json", "{}");
    WatcherStandIn watcher;
    ASSERT_TRUE(watcher.start()) << "the stand-in could not own org.kde.StatusNotifierWatcher";
    start();
    ASSERT_TRUE(settles_at(48, 48));
    auto item = watcher.wait_registration();
    ASSERT_TRUE(item) << "the program registered no tray item";
    HostSide host;
    ASSERT_TRUE(host.connected());

    // Unlocked HUDs take the mouse; the press starts the window system's move.
    run_output({"xdotool", "key", "F2"});
    std::optional<ScreenRect> moved;
    const bool dragged = eventually([&] {
        auto rect = hud_rect();
        if (!rect) return false;
        const int x = rect->x + 10, y = rect->y + 10;
        run_output({"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y), "mousedown", "1"});
        for (int step = 1; step <= 10; ++step)
            run_output({"xdotool", "mousemove", std::to_string(x + 30 * step), std::to_string(y + 20 * step)});
        run_output({"xdotool", "mouseup", "1"});
        // Where the drag left it, once the window manager is done with it.
        std::optional<ScreenRect> before;
        eventually(
            [&] {
                auto now = hud_rect();
                const bool still = now && before && now->x == before->x && now->y == before->y;
                before = now;
                return still;
            },
            std::chrono::seconds(5));
        if (before && (before->x != 48 || before->y != 48)) moved = before;
        return moved.has_value();
    });
    ASSERT_TRUE(dragged) << "the HUD never followed a drag";

    EXPECT_EQ(host.click_menu_entry(*item, "Quit"), "");
    auto code = lrpm::testing::wait_exit(pid_);
    pid_ = -1;
    ASSERT_TRUE(code) << "Quit did not end the program";
    EXPECT_EQ(*code, 0);
    EXPECT_EQ(saved_place(), (std::pair<double, double>{moved->x, moved->y}))
        << read_file(layouts_file()).value_or("(none)");
    take_screenshot("overlay-dragged-before-quit");
}

// The session's screen is 1280 x 1024; the HUD is 120 x 48 once it fits its
// content, 520 x 200 while it is made.
TEST_F(OverlayTest, AHudSavedAtAScreenEdgeOpensThereAtTheNextStartAndTheFileKeepsIt) {
    struct Case {
        const char* where;
        int x, y;
        bool written_by_hand;  // a place without a size, as older files hold it
    } cases[] = {
        {"near the right edge, with less room than the window has while it is made", 1000, 300, false},
        {"flush against the right edge", 1160, 300, false},
        {"flush against the bottom edge", 300, 976, false},
        {"in the bottom-right corner", 1160, 976, false},
        {"near the right edge, in a file without sizes", 1000, 300, true},
    };
    for (const auto& c : cases) {
        if (c.written_by_hand) {
            write_file(layouts_file(), json{{"hud", {{"x", c.x}, {"y", c.y}}}}.dump());
        } else {
            std::filesystem::remove(layouts_file());
            start();
            ASSERT_TRUE(sized_to(120, 48)) << c.where;
            auto hud = program_window("Test HUD");
            ASSERT_TRUE(hud) << c.where;
            run_output(
                {"xdotool", "windowmove", "--sync", std::to_string(hud->id), std::to_string(c.x), std::to_string(c.y)});
            ASSERT_TRUE(settles_at(c.x, c.y)) << c.where << ": moved there";
            stop();
        }
        start();
        EXPECT_TRUE(settles_at(c.x, c.y)) << c.where << ": the next start";
        EXPECT_TRUE(sized_to(120, 48)) << c.where;
        // At exit every HUD's place is written as it is then.
        stop();
        auto file = json::parse(read_file(layouts_file()).value_or(""), nullptr, false);
        ASSERT_TRUE(file.is_object() && file.contains("hud")) << c.where << ": " << file.dump();
        EXPECT_EQ(file["hud"], (json{{"x", c.x}, {"y", c.y}, {"width", 120}, {"height", 48}})) << c.where;
    }
}

TEST_F(OverlayTest, TheSettingsWindowOpensBesideItsHudAndOnTheScreenForAHudAtEveryEdge) {
    write_file(plugin_dir() / "settings.json", "{}");
    struct Case {
        const char* where;
        int x, y;
    } cases[] = {
        {"top-left", 48, 48},
        {"flush against the right edge", 1160, 300},
        {"in the bottom-left corner", 0, 976},
        {"in the bottom-right corner", 1160, 976},
    };
    for (const auto& c : cases) {
        write_file(layouts_file(), json{{"hud", {{"x", c.x}, {"y", c.y}, {"width", 120}, {"height", 48}}}}.dump());
        start();
        ASSERT_TRUE(settles_at(c.x, c.y)) << c.where;
        const ScreenRect hud{c.x, c.y, 120, 48};
        std::optional<ScreenRect> rect;
        const auto beside = [&](const ScreenRect& r) {
            const bool on_screen = r.x >= 0 && r.y >= 0 && r.x + r.width <= 1280 && r.y + r.height <= 1024;
            const bool next_to = r.x == hud.x + hud.width + 16 || r.x + r.width + 16 == hud.x;
            const bool level = r.y < hud.y + hud.height && hud.y < r.y + r.height;
            return on_screen && next_to && level;
        };
        // Its page fits it to its content (120 x 48) as well.
        const bool placed = eventually([&] {
            auto settings = program_window("Test HUD settings");
            rect = settings ? settings->client_rect : std::nullopt;
            return rect && rect->width == 120 && rect->height == 48 && beside(*rect);
        });
        EXPECT_TRUE(placed) << c.where << ": settings window "
                            << (rect ? std::to_string(rect->x) + "," + std::to_string(rect->y) + " " +
                                           std::to_string(rect->width) + "x" + std::to_string(rect->height)
                                     : std::string("missing"));
        stop();
    }
}

TEST_F(OverlayTest, AHudShrinksToItsContentAndStaysThere) {
    start();
    // The content is 100 x 20: the fit asks for the smallest HUD, 120 x 48.
    EXPECT_TRUE(sized_to(120, 48));
    // A fit that measured a box following the window would keep growing.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    auto rect = hud_rect();
    ASSERT_TRUE(rect);
    EXPECT_EQ(rect->width, 120);
    EXPECT_EQ(rect->height, 48);
}

TEST_F(OverlayTest, StartedFromTheRootFolderTheProgramFindsTheSpritesAndCatalogsBesideItself) {
    // As a launcher or the link handler would start it: from another folder.
    write_file(plugin_dir() / "index.html", kResourcePage);
    start("/");

    // The log names the sprite folder beside the program and the images in it.
    const std::regex indexed(R"(sprites indexed (\d+) pngs from (.*))");
    std::smatch found;
    std::string line;
    ASSERT_TRUE(eventually([&] {
        std::istringstream log(read_file(app_data_ / "logs" / "manager.log").value_or(""));
        while (std::getline(log, line))
            if (std::regex_search(line, found, indexed)) return true;
        return false;
    })) << "no sprite index line in the log";
    EXPECT_GT(std::stoi(found[1].str()), 0) << line;
    EXPECT_EQ(std::filesystem::path(found[2].str()), program().parent_path() / "resources" / "sprites") << line;

    // A page gets a sprite image and the skill catalog: the fit asks for its 300 x 100 block.
    EXPECT_TRUE(sized_to(308, 108));
}

TEST_F(OverlayTest, AnOpenSettingsWindowDoesNotTakeTheKeyboardFromAnotherWindow) {
    write_file(plugin_dir() / "settings.json", "{}");
    start();
    ASSERT_TRUE(eventually([&] { return program_window("Test HUD settings").has_value(); }))
        << "the settings window never opened";

    pid_t keeper = lrpm::testing::start_process({"xmessage", "-title", "keeper", "keep the keyboard here"});
    ASSERT_GT(keeper, 0);
    std::string id = run_output({"xdotool", "search", "--sync", "--name", "^keeper$"});
    id = id.substr(0, id.find('\n'));
    ASSERT_FALSE(id.empty());
    run_output({"xdotool", "windowactivate", "--sync", id});
    auto active = [] {
        auto text = run_output({"xdotool", "getactivewindow"});
        return text.substr(0, text.find('\n'));
    };
    EXPECT_TRUE(eventually([&] { return active() == id; }));

    // The focus watcher re-shows the open settings window four times a second.
    bool kept = true;
    for (int i = 0; i < 20 && kept; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        kept = active() == id;
    }
    EXPECT_TRUE(kept) << "the keyboard went to window " << active();
    lrpm::testing::stop_process(keeper);
}

// openbox writes its stacking order on the root window anew after every
// restack it makes, one that changes nothing included: the writes count the
// restacks the program asked of it.
TEST_F(OverlayTest, WhileNothingStandsAboveTheHudTheProgramAsksTheWindowManagerForNoRestack) {
    XClient x;
    ASSERT_TRUE(x.display());
    XSelectInput(x.display(), x.root(), PropertyChangeMask);
    const Atom stacking = x.atom("_NET_CLIENT_LIST_STACKING");
    const auto restacks = [&] { return x.writes_of(stacking); };
    start();
    ASSERT_TRUE(settles_at(48, 48));
    // Once the windows are up, six passes of the focus watcher in a row
    // (a second and a half) restack nothing.
    int last = -1;
    EXPECT_TRUE(eventually([&] {
        (void)restacks();
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        last = restacks();
        return last == 0;
    })) << last
        << " restacks in the last second and a half";
}

TEST_F(OverlayTest, AWindowThatComesOverTheHudIsUnderItAgainAfterThePassesThatFollow) {
    XClient x;
    ASSERT_TRUE(x.display());
    start();
    ASSERT_TRUE(settles_at(48, 48));
    const auto hud_window = program_window("Test HUD");
    ASSERT_TRUE(hud_window);
    const auto hud = static_cast<::Window>(hud_window->id);
    ASSERT_TRUE(eventually([&] { return x.kept_above(hud); }));

    struct Case {
        const char* what;
        bool cover_kept_above;  // the cover is in the HUD's layer from the start
        bool hud_loses_above;   // the HUD falls into the cover's layer
    } cases[] = {
        {"a window kept above as the HUD is, mapped after it", true, false},
        {"a plain window, mapped after the HUD lost its above state", false, true},
    };
    for (const auto& c : cases) {
        if (c.hud_loses_above) {
            x.take_above_state(hud);
            ASSERT_TRUE(eventually([&] { return !x.kept_above(hud); })) << c.what;
        }
        const ::Window cover = x.create_window(20, 20, 400, 300);
        if (c.cover_kept_above) x.set_atoms(cover, "_NET_WM_STATE", {x.atom("_NET_WM_STATE_ABOVE")});
        x.map(cover);
        ASSERT_TRUE(eventually([&] { return x.listed(cover); })) << c.what;
        EXPECT_TRUE(eventually([&] { return x.stands_above(hud, cover); })) << c.what << ": the HUD stayed under it";
        // The window manager writes the state after it restacks.
        EXPECT_TRUE(eventually([&] { return x.kept_above(hud); })) << c.what;
        x.destroy(cover);
    }
}

}  // namespace test_overlay
}  // namespace lrpm::platform::gtk::test
