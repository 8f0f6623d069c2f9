#include <gtest/gtest.h>

#include <iterator>
#include <set>

#include "shell/acl.hpp"
#include "shell/command_table.hpp"

namespace lrpm::shell {
namespace test_acl {

using platform::PageCaller;
using platform::PageFacility;

const std::string kOwn(platform::kAppPageOrigin);

TEST(PermissionSets, HoldTheSixtyFiveCommandsWithFourShared) {
    const auto manager = allow_manager_commands();
    const auto overlay = allow_plugin_overlay_commands();
    EXPECT_EQ(manager.size(), 46u);
    EXPECT_EQ(overlay.size(), 23u);
    std::set<std::string_view> all(manager.begin(), manager.end());
    EXPECT_EQ(all.size(), 46u);  // no name twice
    std::set<std::string_view> shared;
    for (auto name : overlay) {
        if (all.count(name)) shared.insert(name);
        all.insert(name);
    }
    EXPECT_EQ(all.size(), 65u);
    EXPECT_EQ(shared, (std::set<std::string_view>{"set_plugin_hud_hidden", "open_plugin_settings",
                                                  "api_get_skill_breakdown", "api_set_include_raw"}));
    for (auto name : all) {
        EXPECT_GE(name.size(), 8u) << name;
        EXPECT_LE(name.size(), 28u) << name;
    }
}

TEST(CommandTable, TheRealDefaultServicesFillEveryMemberAndGiveAllSixtyFiveRows) {
    const CommandServices services = default_command_services();
    const bool filled[] = {
        bool(services.get_settings),         bool(services.save_settings),          bool(services.app_data_dir),
        bool(services.exit_process),         !services.catalog_website_url.empty(), bool(services.install_mod),
        bool(services.uninstall_mod),        bool(services.install_catalog_mod),    bool(services.update_catalog_mod),
        bool(services.fetch_catalog),        bool(services.schedule_enable),        bool(services.disable_plugin),
        bool(services.set_huds_interactive), bool(services.resize_overlay_window),  bool(services.request_part_window),
    };
    for (size_t i = 0; i < std::size(filled); ++i) EXPECT_TRUE(filled[i]) << "service " << i;
    const auto table = build_command_table(services);
    std::set<std::string_view> names;
    for (const auto& row : table.rows()) names.insert(row.name);
    EXPECT_EQ(table.rows().size(), 65u);
    EXPECT_EQ(names.size(), 65u);
    for (auto name : allow_manager_commands()) EXPECT_TRUE(table.find(name)) << name;
    for (auto name : allow_plugin_overlay_commands()) EXPECT_TRUE(table.find(name)) << name;
}

TEST(PermissionSets, EveryRowOfTheTableIsInASet) {
    auto table = build_command_table(default_command_services());
    EXPECT_EQ(table.rows().size(), 65u);  // every command has its body
    for (const auto& row : table.rows()) {
        EXPECT_NE(row.permission_sets, 0) << row.name;
        EXPECT_EQ(row.permission_sets, permission_sets_of(row.name)) << row.name;
    }
    EXPECT_TRUE(table.find("resize_plugin_window")->takes_calling_window);
    EXPECT_EQ(table.find("resize_plugin_window")->permission_sets, kAllowPluginOverlay);
    EXPECT_EQ(table.find("quit_app")->permission_sets, kAllowManager);
}

struct PermissionCase {
    const char* label;
    const char* origin;
    const char* command;
    bool allowed;
};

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
    for (const auto& c : cases) {
        auto status = check_command_permission(PageCaller{c.label, c.origin}, c.command);
        EXPECT_EQ(status.ok(), c.allowed) << c.label << " " << c.origin << " " << c.command;
        if (!c.allowed) {
            EXPECT_EQ(status.error(), std::string("Command ") + c.command + " not allowed by ACL");
        }
    }
}

TEST(PageFacilities, PluginPagesMayNotForgeTheBackEndsEvents) {
    const PageCaller plugin{"plugin-hud", "qzplugin://localhost"};
    const PageCaller main{"main", kOwn};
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
    for (auto facility :
         {PageFacility::DialogOpen, PageFacility::DialogAsk, PageFacility::DialogMessage, PageFacility::DeepLinkCurrent,
          PageFacility::WindowClose, PageFacility::WindowMinimize, PageFacility::WindowToggleMaximize}) {
        EXPECT_TRUE(check_page_facility(main, facility, "").ok());
        EXPECT_FALSE(check_page_facility(plugin, facility, "").ok());
    }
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
