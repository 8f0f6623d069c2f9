/*
 * Checks who may call what: which window label, page origin and command name together pass the
 * command table's permission check, and which built-in page facilities a plugin page may use. The
 * command tests build the real table from the default services, read the sets each row declares,
 * and compare them with lists written out by hand, so a changed row shows up as a difference here.
 * The later tests pass a label and origin pair as a PageCaller and compare the answer and, for
 * commands, the exact refusal text. No command body runs, and each test builds its own table, so
 * the tests share nothing but constants.
 */
#include <gtest/gtest.h>

#include <iterator>
#include <set>

#include "shell/acl.hpp"
#include "shell/command_table.hpp"

namespace lrpm::shell {
namespace test_acl {

using platform::PageCaller;
using platform::PageFacility;

// The application page's own origin, as a string that can fill a PageCaller. It grants nothing by
// itself: the window label "other" with this same origin is refused below.
const std::string kOwn(platform::kAppPageOrigin);

// The commands a plugin page may reach, as the overlay set lists them.
const std::set<std::string_view> kOverlaySet{
    "set_plugin_click_through",  "resize_plugin_window",   "start_plugin_window_drag",   "move_plugin_window_drag",
    "start_plugin_window_scale", "set_plugin_hud_hidden",  "close_plugin_config",        "open_plugin_settings",
    "set_plugin_part_window",    "api_get_snapshot",       "api_reset_encounter",        "api_get_skill_breakdown",
    "api_set_include_raw",       "register_plugin_hotkey", "unregister_plugin_hotkeys",  "sprites_resolve",
    "sprites_resolve_skill",     "sprites_resolve_class",  "sprites_resolve_class_name", "sprites_list_skills",
    "discord_set_presence",      "discord_clear_presence", "discord_presence_status",
};

// Sorts the rows by the sets they declare. The sets overlap: of 65 names, 23 are in the overlay
// set and 4 of those are also in the manager's, which leaves 42 for the manager alone. A new
// command therefore needs the total changed here, and the lists too if plugin pages may reach it.
TEST(PermissionSets, TheRowsHoldTheOverlaySetAndTheManagerSetWithFourShared) {
    // The sets below hold string views of the row names, so the table is kept in a local that
    // outlives them.
    const auto table = build_command_table(default_command_services());
    std::set<std::string_view> all, overlay, shared;
    for (const auto& row : table.rows()) {
        all.insert(row.name());
        if (holds(row.sets(), kAllowPluginOverlay)) overlay.insert(row.name());
        if (holds(row.sets(), kAllowManager) && holds(row.sets(), kAllowPluginOverlay)) shared.insert(row.name());
        // Every row not in the overlay set is in the manager's.
        EXPECT_TRUE(holds(row.sets(), kAllowManager) || holds(row.sets(), kAllowPluginOverlay)) << row.name();
    }
    // Compared as whole sets, so a row that joins the overlay set unnoticed fails just as one that
    // drops out does.
    EXPECT_EQ(overlay, kOverlaySet);
    EXPECT_EQ(shared, (std::set<std::string_view>{"set_plugin_hud_hidden", "open_plugin_settings",
                                                  "api_get_skill_breakdown", "api_set_include_raw"}));
    EXPECT_EQ(all.size(), 65u);
    for (auto name : all) {
        // The bounds are exact for names in the table: "quit_app" has 8 characters and
        // "set_all_plugin_click_through" has 28. A shorter or longer command name needs these
        // limits moved.
        EXPECT_GE(name.size(), 8u) << name;
        EXPECT_LE(name.size(), 28u) << name;
    }
}

// Guards against a default service that was never assigned. Such a gap would not stop the table
// from being built, so it is looked for member by member before the rows are counted.
TEST(CommandTable, TheRealDefaultServicesFillEveryMemberAndGiveAllSixtyFiveRows) {
    const CommandServices services = default_command_services();
    // A callable member converts to false while it is empty; the website address is a string, so
    // it is tested for text instead. A service added to the defaults has to be added here by hand
    // to be covered.
    const bool filled[] = {
        bool(services.get_settings),         bool(services.save_settings),          bool(services.app_data_dir),
        bool(services.exit_process),         !services.catalog_website_url.empty(), bool(services.install_mod),
        bool(services.uninstall_mod),        bool(services.install_catalog_mod),    bool(services.update_catalog_mod),
        bool(services.fetch_catalog),        bool(services.schedule_enable),        bool(services.disable_plugin),
        bool(services.set_huds_interactive), bool(services.resize_overlay_window),  bool(services.request_part_window),
    };
    // The number printed is the position in the array above, counted from 0: "service 4" is the
    // catalog website address.
    for (size_t i = 0; i < std::size(filled); ++i) EXPECT_TRUE(filled[i]) << "service " << i;
    const auto table = build_command_table(services);
    std::set<std::string_view> names;
    for (const auto& row : table.rows()) names.insert(row.name());
    EXPECT_EQ(table.rows().size(), 65u);
    // The row count and the count of distinct names must agree; two rows with one name would give
    // 65 rows but only 64 names.
    EXPECT_EQ(names.size(), 65u);
}

TEST(CommandTable, TheCommandsThatActOnTheirOwnWindowTakeTheCallingWindow) {
    auto table = build_command_table(default_command_services());
    std::set<std::string_view> take_window;
    for (const auto& row : table.rows())
        if (row.takes_calling_window()) take_window.insert(row.name());
    // An exact list: a command that starts to take the calling window must be added here. All five
    // are overlay commands, so a plugin page can reach them.
    EXPECT_EQ(take_window, (std::set<std::string_view>{"set_plugin_click_through", "resize_plugin_window",
                                                       "start_plugin_window_drag", "move_plugin_window_drag",
                                                       "start_plugin_window_scale"}));
    // Equality, not holds(): resizing belongs to the overlay set alone and quitting to the
    // manager's alone, so neither may become a shared row without failing here.
    EXPECT_EQ(table.find("resize_plugin_window")->sets(), CommandSets::Overlay);
    EXPECT_EQ(table.find("quit_app")->sets(), CommandSets::Manager);
    // The calling window is not read from the arguments.
    const auto& resize = table.find("resize_plugin_window")->args();
    // Stops the test before the fixed positions 0 and 4 are read from a shorter list. Had the
    // calling window been counted as an argument, there would be six.
    ASSERT_EQ(resize.size(), 5u);
    EXPECT_EQ(resize[0].key, "id");
    EXPECT_EQ(resize[4].key, "shiftY");
}

// Every row's own sets decide: the main page calls each, a plugin page the
// overlay rows alone, any other window none.
TEST(CommandPermission, EveryRowIsCalledByTheWindowsItsSetsName) {
    // The table is walked row by row, so a new command is checked against all three windows
    // without a change to this test.
    auto table = build_command_table(default_command_services());
    const PageCaller main{"main", kOwn};
    const PageCaller plugin{"plugin-hud", "qzplugin://localhost"};
    const PageCaller other{"other", kOwn};
    for (const auto& row : table.rows()) {
        EXPECT_TRUE(table.check_permission(main, row.name()).ok()) << row.name();
        // Comparing the answer with set membership checks both directions: "sprites_resolve" must
        // pass and "quit_app" must fail.
        EXPECT_EQ(table.check_permission(plugin, row.name()).ok(), kOverlaySet.count(row.name()) == 1) << row.name();
        // This caller has the application's own origin and still fails, so the window label has to
        // match as well.
        EXPECT_EQ(table.check_permission(other, row.name()).error(),
                  "Command " + std::string(row.name()) + " not allowed by ACL");
    }
}

// One question to the permission check and its expected answer. The label and the origin form the
// caller; neither decides without the other.
struct PermissionCase {
    const char* label;
    const char* origin;
    const char* command;
    bool allowed;
};

// Near misses matter most in this table. "plugin-hud" and "plugin_odd" count as plugin windows but
// "pluginx" does not, so the bare beginning "plugin" is not enough. A command name must match
// exactly: another case, a trailing space or a missing last letter is refused. A sprite origin
// works for a plugin window and is refused for the main one.
TEST(CommandPermission, FollowsTheWindowLabelAndThePageOrigin) {
    const PermissionCase cases[] = {
        {"main", "lrpm://localhost", "get_settings", true},
        {"main", "lrpm://localhost", "api_get_snapshot", true},
        {"main", "lrpm://localhost", "discord_set_presence", true},
        {"plugin-hud", "qzplugin://localhost", "get_settings", false},
        {"plugin-hud", "qzplugin://localhost", "quit_app", false},
        {"plugin-hud", "qzplugin://localhost", "launch_game", false},
        {"plugin-hud", "qzplugin://localhost", "list_mods", false},
        {"plugin-hud", "qzplugin://localhost", "discord_set_presence", true},
        {"plugin-hud", "qzplugin://localhost", "sprites_resolve", true},
        {"plugin-hud", "qzplugin://localhost", "open_plugin_settings", true},
        {"plugin-hud", "qzplugin://localhost", "set_plugin_hud_hidden", true},
        {"plugin-hud", "qzplugin://localhost", "api_get_skill_breakdown", true},
        {"plugin-hud", "qzplugin://localhost", "api_set_include_raw", true},
        {"plugin-hud-p-chart", "qzplugin://localhost", "resize_plugin_window", true},
        {"plugin-hud-cfg", "qzplugin://localhost", "close_plugin_config", true},
        {"plugin_odd", "qzplugin://localhost", "api_get_snapshot", true},
        {"plugin_odd", "qzplugin://localhost", "get_settings", false},
        {"pluginx", "qzplugin://localhost", "api_get_snapshot", false},
        {"other", "lrpm://localhost", "api_get_snapshot", false},
        // The main window's rights belong to the compiled-in page, not to
        // whatever page a drop or a link might put in that window.
        {"main", "qzplugin://localhost", "get_settings", false},
        {"main", "qzplugin://localhost", "save_settings", false},
        {"main", "qzplugin://localhost", "install_app_update", false},
        {"main", "qzplugin://localhost", "api_get_snapshot", false},
        {"main", "qzsprites://localhost", "get_settings", false},
        {"main", "http://qzsprites.localhost", "get_settings", false},
        {"main", "https://evil.example", "get_settings", false},
        {"main", "https://evil.example", "api_get_snapshot", false},
        {"plugin-hud", "http://localhost:8080", "api_get_snapshot", false},
        {"plugin-hud", "null", "api_get_snapshot", false},
        // Only origins something serves: nothing rewrites http://qzplugin.localhost,
        // which would be a web server on loopback port 80.
        {"plugin-hud", "http://qzplugin.localhost", "api_get_snapshot", false},
        {"main", "http://qzplugin.localhost", "get_settings", false},
        {"plugin-hud", "http://qzsprites.localhost", "api_get_snapshot", true},
        {"plugin-hud", "qzsprites://localhost", "api_get_snapshot", true},
        {"main", "lrpm://localhost", "Get_settings", false},
        {"main", "lrpm://localhost", "get_settings ", false},
        {"main", "lrpm://localhost", "get_setting", false},
        {"main", "lrpm://localhost", "no_such_command", false},
    };
    const auto table = build_command_table(default_command_services());
    for (const auto& c : cases) {
        auto status = table.check_permission(PageCaller{c.label, c.origin}, c.command);
        EXPECT_EQ(status.ok(), c.allowed) << c.label << " " << c.origin << " " << c.command;
        if (!c.allowed) {
            // An unknown command gets the same words as a forbidden one, so a page cannot learn
            // from the refusal whether a command exists.
            EXPECT_EQ(status.error(), std::string("Command ") + c.command + " not allowed by ACL");
        }
    }
}

// A listener cannot tell who sent an event, so the names the program itself uses must be closed to
// plugin pages when they emit, while the main page may still send them.
TEST(PageFacilities, PluginPagesMayNotForgeTheBackEndsEvents) {
    const PageCaller plugin{"plugin-hud", "qzplugin://localhost"};
    const PageCaller main{"main", kOwn};
    // "__qzanything" stands next to "__qz_game_state" to show that the beginning of the name is
    // what is reserved, not one particular event.
    for (const char* name :
         {"deep-link://new-url", "qz://api", "qz://plugin-error", "__qz_game_state", "__qzanything"}) {
        EXPECT_FALSE(check_page_facility(plugin, PageFacility::Emit, name).ok()) << name;
        EXPECT_TRUE(check_page_facility(main, PageFacility::Emit, name).ok()) << name;
    }
    EXPECT_TRUE(check_page_facility(plugin, PageFacility::Emit, "my-plugin-event").ok());
    EXPECT_TRUE(check_page_facility(plugin, PageFacility::Listen, "qz://api").ok());
    EXPECT_TRUE(check_page_facility(plugin, PageFacility::WindowStartDragging, "").ok());
}

TEST(PageFacilities, DialogsDeepLinksAndClosingBelongToTheMainWindow) {
    const PageCaller plugin{"plugin-hud", "qzplugin://localhost"};
    const PageCaller main{"main", kOwn};
    // Seven facilities that take no event name, hence the empty string. Starting a window drag is
    // absent because plugin pages may do that, as the test before this one shows.
    for (auto facility :
         {PageFacility::DialogOpen, PageFacility::DialogAsk, PageFacility::DialogMessage, PageFacility::DeepLinkCurrent,
          PageFacility::WindowClose, PageFacility::WindowMinimize, PageFacility::WindowToggleMaximize}) {
        EXPECT_TRUE(check_page_facility(main, facility, "").ok());
        EXPECT_FALSE(check_page_facility(plugin, facility, "").ok());
    }
    // Listening is open to plugin pages, so these refusals come from the caller and not from the
    // facility. A main window showing a foreign page, or even a plugin page, does not fall back to
    // a plugin's rights.
    EXPECT_FALSE(check_page_facility(PageCaller{"main", "https://evil.example"}, PageFacility::Listen, "x").ok());
    for (auto facility : {PageFacility::DialogAsk, PageFacility::DeepLinkCurrent, PageFacility::Listen}) {
        EXPECT_FALSE(check_page_facility(PageCaller{"main", "qzplugin://localhost"}, facility, "x").ok());
    }
    EXPECT_FALSE(check_page_facility(PageCaller{"other", kOwn}, PageFacility::Listen, "x").ok());
    EXPECT_FALSE(
        check_page_facility(PageCaller{"plugin-hud", "http://qzplugin.localhost"}, PageFacility::Listen, "x").ok());
}

}  // namespace test_acl
}  // namespace lrpm::shell
