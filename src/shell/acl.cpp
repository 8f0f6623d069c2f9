#include "shell/acl.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "plugins/asset_scheme.hpp"
#include "plugins/plugin_map.hpp"

namespace lrpm::shell {
namespace {

using namespace std::string_view_literals;

constexpr std::array<std::string_view, 46> manager_set{
    "get_settings"sv,
    "save_settings"sv,
    "detect_game_path"sv,
    "is_game_running"sv,
    "launch_game"sv,
    "list_mods"sv,
    "import_mod"sv,
    "remove_mod"sv,
    "install_mod"sv,
    "uninstall_mod"sv,
    "open_path"sv,
    "get_library_path"sv,
    "set_library_path"sv,
    "get_plugins_path"sv,
    "get_logs_path"sv,
    "get_config_path"sv,
    "list_config_files"sv,
    "list_mod_config_files"sv,
    "read_config_file"sv,
    "write_config_file"sv,
    "get_npcap_status"sv,
    "open_npcap_download"sv,
    "open_external_url"sv,
    "check_catalog_updates"sv,
    "list_catalog_mods"sv,
    "install_from_catalog"sv,
    "update_catalog_mod"sv,
    "check_app_update"sv,
    "install_app_update"sv,
    "open_catalog_website"sv,
    "open_catalog_mod_page"sv,
    "get_capture_status"sv,
    "list_capture_devices"sv,
    "start_capture"sv,
    "stop_capture"sv,
    "list_loaded_plugins"sv,
    "set_all_plugin_click_through"sv,
    "reset_plugin_positions"sv,
    "toggle_plugin_overlays"sv,
    "set_plugin_hud_hidden"sv,
    "quit_app"sv,
    "open_plugin_settings"sv,
    "reload_enabled_plugins"sv,
    "api_get_skill_breakdown"sv,
    "api_set_include_raw"sv,
    "set_hotkey_capture"sv,
};

constexpr std::array<std::string_view, 23> overlay_set{
    "set_plugin_click_through"sv,   "resize_plugin_window"sv,
    "start_plugin_window_drag"sv,   "move_plugin_window_drag"sv,
    "start_plugin_window_scale"sv,  "set_plugin_hud_hidden"sv,
    "close_plugin_config"sv,        "open_plugin_settings"sv,
    "set_plugin_part_window"sv,     "api_get_snapshot"sv,
    "api_reset_encounter"sv,        "api_get_skill_breakdown"sv,
    "api_set_include_raw"sv,        "register_plugin_hotkey"sv,
    "unregister_plugin_hotkeys"sv,  "sprites_resolve"sv,
    "sprites_resolve_skill"sv,      "sprites_resolve_class"sv,
    "sprites_resolve_class_name"sv, "sprites_list_skills"sv,
    "discord_set_presence"sv,       "discord_clear_presence"sv,
    "discord_presence_status"sv,
};

bool contains(std::span<const std::string_view> set, std::string_view name) {
    return std::find(set.begin(), set.end(), name) != set.end();
}

}  // namespace

std::span<const std::string_view> allow_manager_commands() { return manager_set; }
std::span<const std::string_view> allow_plugin_overlay_commands() { return overlay_set; }

uint8_t permission_sets_of(std::string_view command) {
    uint8_t sets = 0;
    if (contains(manager_set, command)) sets |= kAllowManager;
    if (contains(overlay_set, command)) sets |= kAllowPluginOverlay;
    return sets;
}

bool is_own_origin(std::string_view origin) {
    if (origin == platform::kAppPageOrigin) return true;
    for (std::string_view scheme : {kPluginScheme, kSpriteScheme}) {
        if (origin == std::string(scheme) + "://localhost") return true;
    }
    // Only the sprite scheme is also served under http://<scheme>.localhost
    // (the web process rewrites that form); any other http origin is a real
    // web server, for example one on loopback port 80.
    return origin == "http://" + std::string(kSpriteScheme) + ".localhost";
}

WindowKind window_kind(std::string_view label) {
    if (label == "main") return WindowKind::Main;
    if (label.starts_with("plugin-") || label.starts_with("plugin_")) return WindowKind::Plugin;
    return WindowKind::Other;
}

WindowKind caller_kind(const platform::PageCaller& caller) {
    if (!is_own_origin(caller.origin)) return WindowKind::Other;
    const WindowKind kind = window_kind(caller.window_label);
    // The main window's rights belong to the compiled-in page alone: a page of
    // a plugin or sprite in that window is nobody's.
    if (kind == WindowKind::Main && caller.origin != platform::kAppPageOrigin) return WindowKind::Other;
    return kind;
}

uint8_t granted_sets(const platform::PageCaller& caller) {
    switch (caller_kind(caller)) {
        case WindowKind::Main: return kAllowManager | kAllowPluginOverlay;
        case WindowKind::Plugin: return kAllowPluginOverlay;
        case WindowKind::Other: return 0;
    }
    return 0;
}

core::Status check_command_permission(const platform::PageCaller& caller, std::string_view command) {
    if ((granted_sets(caller) & permission_sets_of(command)) != 0) return {};
    return core::fail("Command " + std::string(command) + " not allowed by ACL");
}

core::Result<std::string> check_plugin_id(const platform::PageCaller& caller, std::string_view id) {
    const std::string& label = caller.window_label;
    if (label == "main") return std::string(id);
    if (auto own = plugins::own_plugin_folder_id(label, id)) return std::move(*own);
    return core::fail("Plugin window " + label + " may only act on its own plugin, not on \"" + std::string(id) + "\"");
}

bool may_navigate(std::string_view window_label, std::string_view url) {
    switch (window_kind(window_label)) {
        case WindowKind::Main: return false;
        case WindowKind::Plugin: {
            const auto owner = plugins::plugin_folder_of_window(window_label);
            return owner && plugins::plugin_folder_of_page(url) == *owner;
        }
        case WindowKind::Other: return false;
    }
    return false;
}

bool is_backend_event_name(std::string_view event) {
    return event == "deep-link://new-url" || event.starts_with("qz://") || event.starts_with("__qz");
}

core::Status check_page_facility(const platform::PageCaller& caller, platform::PageFacility facility,
                                 std::string_view event) {
    using platform::PageFacility;
    const auto refused = [&](std::string_view what) {
        return core::Status(core::fail(std::string(what) + " not allowed by ACL"));
    };
    const auto kind = caller_kind(caller);
    if (kind == WindowKind::Other) return refused("Page bridge");
    switch (facility) {
        case PageFacility::Listen:
        case PageFacility::AppVersion:
        case PageFacility::WindowIsMaximized:
        case PageFacility::WindowStartDragging: return {};
        case PageFacility::Emit:
            if (kind == WindowKind::Plugin && is_backend_event_name(event))
                return refused("Emitting " + std::string(event));
            return {};
        case PageFacility::WindowMinimize:
        case PageFacility::WindowToggleMaximize:
        case PageFacility::WindowClose:
        case PageFacility::DialogOpen:
        case PageFacility::DialogMessage:
        case PageFacility::DialogAsk:
        case PageFacility::DeepLinkCurrent:
            if (kind == WindowKind::Main) return {};
            return refused("This window operation is");
    }
    return refused("Page bridge");
}

}  // namespace lrpm::shell
