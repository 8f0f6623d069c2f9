/*
 * Decides what a page may do from two facts: the label of its window and the origin of the page
 * shown there. caller_kind folds both into one WindowKind, and command grants, message bounds and
 * bridge facilities are all derived from that kind. check_plugin_id and may_navigate go by the
 * label instead and ask the plugin runtime which plugin owns the window. No answer is stored here,
 * so every question is settled afresh from its arguments.
 */
#include "shell/acl.hpp"

#include <string>

#include "plugins/asset_scheme.hpp"
#include "plugins/plugin_map.hpp"

namespace lrpm::shell {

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
    // The origin is tested before the label, so a foreign page gets nothing even in the window
    // labelled "main".
    if (!is_own_origin(caller.origin)) return WindowKind::Other;
    const WindowKind kind = window_kind(caller.window_label);
    // The main window's rights belong to the compiled-in page alone: a page of
    // a plugin or sprite in that window is nobody's.
    if (kind == WindowKind::Main && caller.origin != platform::kAppPageOrigin) return WindowKind::Other;
    return kind;
}

// The answer is a bit mask: 1 | 2 = 3 for the main window, 2 for a plugin window, 0 for anyone
// else.
uint8_t granted_sets(const platform::PageCaller& caller) {
    switch (caller_kind(caller)) {
        case WindowKind::Main: return kAllowManager | kAllowPluginOverlay;
        case WindowKind::Plugin: return kAllowPluginOverlay;
        case WindowKind::Other: return 0;
    }
    return 0;
}

core::Status check_command_permission(const platform::PageCaller& caller, std::string_view command,
                                      std::optional<CommandSets> sets) {
    // One shared bit is enough: a plugin window's 2 against ManagerAndOverlay's 3 leaves 2 and
    // passes, against Manager's 1 it leaves 0 and is refused.
    if (sets && (granted_sets(caller) & static_cast<uint8_t>(*sets)) != 0) return {};
    return core::fail("Command " + std::string(command) + " not allowed by ACL");
}

platform::PageMessageBounds page_message_bounds(const platform::PageCaller& caller) {
    return caller_kind(caller) == WindowKind::Main ? platform::kAppPageMessageBounds
                                                   : platform::kPluginPageMessageBounds;
}

core::Result<std::string> check_plugin_id(plugins::Runtime& plugins, const platform::PageCaller& caller,
                                          std::string_view id) {
    const std::string& label = caller.window_label;
    if (label == "main") return std::string(id);
    if (auto own = plugins::own_plugin_folder_id(plugins, label, id)) return std::move(*own);
    return core::fail("Plugin window " + label + " may only act on its own plugin, not on \"" + std::string(id) + "\"");
}

bool may_navigate(plugins::Runtime& plugins, std::string_view window_label, std::string_view url) {
    switch (window_kind(window_label)) {
        case WindowKind::Main: return false;
        case WindowKind::Plugin: {
            const auto owner = plugins::plugin_folder_of_window(plugins, window_label);
            // A window with no recorded owner is refused before the address is even looked at.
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
        // The event name is not examined for these four, so a plugin page may listen to back-end
        // events that it may not emit.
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
            // refused() appends " not allowed by ACL", which is why this text ends in "is".
            return refused("This window operation is");
    }
    // A facility value the switch does not list ends as a refusal, so extending the enum grants
    // nothing by itself.
    return refused("Page bridge");
}

}  // namespace lrpm::shell
