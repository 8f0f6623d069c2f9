// The tray icon on desktops with an indicator host: the program registers a
// StatusNotifierItem with the session's watcher (here a stand-in of the
// test's own on the private bus), even when the watcher comes later; the
// host's left click (Activate) and the menu's "Show Plugin Manager" bring
// the hidden main window back; the item carries the program's own picture.
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <variant>

#include "shell/app_config.hpp"
#include "shell/run.hpp"
#include "status_notifier_host.hpp"
#include "tray_fixture.hpp"

namespace lrpm::platform::gtk::test {
namespace {

using lrpm::testing::find_colour;

// The program's own icon as RGBA bytes, read by ImageMagick.
std::string program_icon_rgba(const std::filesystem::path& folder) {
    const auto png = folder / "program-icon.png";
    std::ofstream(png, std::ios::binary) << shell::default_window_icon().png;
    return run_output({"convert", png.string(), "-depth", "8", "rgba:-"});
}

// Whether a menu is up and has the keyboard: shown in its popup window and
// holding the toolkit's grab. Main thread only.
bool menu_holds_the_keyboard() {
    bool up = false;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w && !up; w = w->next) {
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(w->data));
        up = child && GTK_IS_MENU(child) && gtk_widget_get_mapped(child) && gtk_widget_has_grab(child);
    }
    g_list_free(windows);
    return up;
}

class StatusNotifierTest : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        if (IsSkipped()) return;
        app_data_ = session.home() / ("sni-app-data-" + std::to_string(identifier_counter++));
        std::filesystem::create_directories(app_data_);
        ::setenv("LUMENREACH_PM_APPDATA", app_data_.c_str(), 1);
        ::setenv("APPDATA", app_data_.c_str(), 1);
    }
    std::filesystem::path app_data_;
};

constexpr const char* kReadyScript = R"JS(
  window.addEventListener('DOMContentLoaded', () => window.__LRPM__.invoke('test_report', {what: 'ready'}));
)JS";

TEST_F(StatusNotifierTest, AWatcherThatComesLaterGetsTheItemWhoseLeftClickAndMenuShowTheHiddenMainWindow) {
    auto config = shell::app_config();
    config.windows[0].webview.startup_scripts.push_back({kReadyScript, true});
    auto handlers = program_handlers();
    const std::string icon_rgba = program_icon_rgba(app_data_);
    ASSERT_FALSE(icon_rgba.empty());

    run(config, handlers, [&](Shell& shell) {
        ASSERT_TRUE(reports_->wait("main", "ready"));
        auto main = shell.windows().find_window("main");
        ASSERT_TRUE(main);
        auto hide = [&] {
            EXPECT_TRUE(main->hide());
            return eventually([&] { return !main->is_visible().value_or(true); });
        };
        auto shown = [&] { return eventually([&] { return main->is_visible().value_or(false); }); };

        // The tray was built at start-up, before any watcher ran.
        WatcherStandIn watcher;
        ASSERT_TRUE(watcher.start()) << "the stand-in could not own org.kde.StatusNotifierWatcher";
        auto item = watcher.wait_registration();
        ASSERT_TRUE(item) << "no item was registered with a watcher that started later";
        HostSide host;
        ASSERT_TRUE(host.connected());

        EXPECT_EQ(host.text_property(*item, "Category"), "ApplicationStatus");
        EXPECT_EQ(host.text_property(*item, "Id"), "main-tray");
        EXPECT_EQ(host.text_property(*item, "Title"), "Lumenreach Plugin Manager");
        EXPECT_EQ(host.text_property(*item, "Status"), "Active");
        std::string why;
        if (GVariant* is_menu = host.property(*item, "ItemIsMenu", why)) {
            EXPECT_FALSE(g_variant_get_boolean(is_menu)) << "hosts would open the menu on a left click";
            g_variant_unref(is_menu);
        } else {
            ADD_FAILURE() << "ItemIsMenu: " << why;
        }
        if (GVariant* tip = host.property(*item, "ToolTip", why)) {
            const gchar* title = nullptr;
            g_variant_get_child(tip, 2, "&s", &title);
            EXPECT_STREQ(title, "Lumenreach Plugin Manager");
            g_variant_unref(tip);
        } else {
            ADD_FAILURE() << "ToolTip: " << why;
        }

        // The picture is the program's own, pixel for pixel (ARGB, network order).
        if (GVariant* pixmaps = host.property(*item, "IconPixmap", why)) {
            ASSERT_TRUE(g_variant_is_of_type(pixmaps, G_VARIANT_TYPE("a(iiay)")));
            ASSERT_EQ(g_variant_n_children(pixmaps), 1u);
            gint32 width = 0, height = 0;
            GVariant* bytes = nullptr;
            g_variant_get_child(pixmaps, 0, "(ii@ay)", &width, &height, &bytes);
            gsize size = 0;
            const auto* argb = static_cast<const unsigned char*>(g_variant_get_fixed_array(bytes, &size, 1));
            EXPECT_EQ(width, 64);
            EXPECT_EQ(height, 64);
            ASSERT_EQ(size, icon_rgba.size());
            size_t differing = 0;
            for (size_t i = 0; i + 3 < size; i += 4) {
                const auto* rgba = reinterpret_cast<const unsigned char*>(icon_rgba.data()) + i;
                if (argb[i] != rgba[3] ||
                    (rgba[3] != 0 && (argb[i + 1] != rgba[0] || argb[i + 2] != rgba[1] || argb[i + 3] != rgba[2])))
                    ++differing;
            }
            EXPECT_EQ(differing, 0u);
            g_variant_unref(bytes);
            g_variant_unref(pixmaps);
        } else {
            ADD_FAILURE() << "IconPixmap: " << why;
        }

        // A left click on an indicator host.
        ASSERT_TRUE(hide());
        EXPECT_EQ(host.invoke(*item, "Activate", g_variant_new("(ii)", 10, 10)), "");
        EXPECT_TRUE(shown()) << "Activate did not show the main window";

        // The menu, as the host reads and clicks it.
        const std::string menu_path = host.text_property(*item, "Menu");
        ASSERT_EQ(menu_path.rfind('/', 0), 0u) << menu_path;
        std::string why_no_menu;
        std::vector<std::string> labels;
        for (const auto& [id, label] : host.menu_entries(*item, why_no_menu)) labels.push_back(label);
        EXPECT_EQ(why_no_menu, "");
        EXPECT_EQ(labels, (std::vector<std::string>{"Show Plugin Manager", "Quit"}));
        ASSERT_TRUE(hide());
        EXPECT_EQ(host.click_menu_entry(*item, "Show Plugin Manager"), "");
        EXPECT_TRUE(shown()) << "\"Show Plugin Manager\" from the host's menu did not show the main window";

        // A middle click and a scroll are answered; a host that leaves the
        // menu to the item gets it where it asks, and it works from the keyboard.
        EXPECT_EQ(host.invoke(*item, "SecondaryActivate", g_variant_new("(ii)", 10, 10)), "");
        EXPECT_EQ(host.invoke(*item, "Scroll", g_variant_new("(is)", 1, "vertical")), "");
        ASSERT_TRUE(hide());
        EXPECT_EQ(host.invoke(*item, "ContextMenu", g_variant_new("(ii)", 40, 40)), "");
        EXPECT_TRUE(eventually([&] {
            const auto up = run_on_main_and_wait(shell.main_thread(), [] { return menu_holds_the_keyboard(); });
            return up && *up;
        })) << "the item's own menu never came up";
        EXPECT_TRUE(x_events_handled(shell));
        take_screenshot("status-notifier-context-menu");
        run_output({"xdotool", "key", "Down", "Return"});
        EXPECT_TRUE(shown()) << "\"Show Plugin Manager\" from the item's own menu did not show the main window";

        // A watcher that restarts is given the item again.
        watcher.stop();
        WatcherStandIn restarted;
        ASSERT_TRUE(restarted.start());
        auto again = restarted.wait_registration();
        ASSERT_TRUE(again) << "the item was not registered again with a restarted watcher";
        ASSERT_TRUE(hide());
        EXPECT_EQ(host.invoke(*again, "Activate", g_variant_new("(ii)", 0, 0)), "");
        EXPECT_TRUE(shown());
    });
}

// With both an XEmbed tray and a watcher the icon is shown once, by the
// watcher's host; when the watcher goes, the XEmbed icon takes over.
TEST_F(TrayTest, TheXEmbedIconStandsInOnlyWhileNoWatcherHasTheItem) {
    run_idle([&](Shell& shell) {
        WatcherStandIn watcher;
        ASSERT_TRUE(watcher.start());
        auto built = build_icon(shell);
        ASSERT_TRUE(built) << built.error();
        ASSERT_TRUE(watcher.wait_registration());
        // Time for an icon the XEmbed tray should not get to show up all the same.
        std::this_thread::sleep_for(std::chrono::seconds(3));
        EXPECT_FALSE(find_colour(take_screenshot("tray-with-watcher"), kOrange)) << "the icon is shown twice";

        watcher.stop();
        EXPECT_TRUE(eventually([&] { return find_colour(take_screenshot("tray-watcher-gone"), kOrange).has_value(); }))
            << "no XEmbed icon after the watcher went";
    });
}

}  // namespace
}  // namespace lrpm::platform::gtk::test
