#pragma once
// Which window may call which command, and which bridge facilities a page
// may use: the compiled-in grants, matched by window label and page origin.
// The sets each command stands in are a column of the command table.
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/result.hpp"
#include "platform/page_bridge.hpp"
#include "platform/page_messages.hpp"

namespace lrpm::plugins {
class Runtime;
}

namespace lrpm::shell {

enum PermissionSet : uint8_t {
    kAllowManager = 1,        // "allow-manager"
    kAllowPluginOverlay = 2,  // "allow-plugin-overlay"
};

// The permission sets a command stands in, declared by its row of the
// command table: one set or both, never none.
enum class CommandSets : uint8_t {
    Manager = kAllowManager,                                  // the main window alone may call it
    Overlay = kAllowPluginOverlay,                            // plugin windows and the main window
    ManagerAndOverlay = kAllowManager | kAllowPluginOverlay,  // the same windows, named by both sets
};

constexpr bool holds(CommandSets sets, PermissionSet set) { return (static_cast<uint8_t>(sets) & set) != 0; }

// The schemes this application serves its own pages and files through.
inline constexpr std::string_view kPluginScheme = "qzplugin";
inline constexpr std::string_view kSpriteScheme = "qzsprites";

// True for pages the application serves itself: the compiled-in page, its
// own URI schemes and the http://qzsprites.localhost form of the sprite scheme.
bool is_own_origin(std::string_view origin);

enum class WindowKind { Main, Plugin, Other };
// "main"; labels matching "plugin-*" or "plugin_*"; everything else.
WindowKind window_kind(std::string_view label);

// Who is calling, by window and page: the main window only while it shows
// the compiled-in page; a plugin window while it shows a page this
// application serves; anyone else is Other.
WindowKind caller_kind(const platform::PageCaller& caller);

// The sets a caller is granted: none for a foreign origin or another label.
uint8_t granted_sets(const platform::PageCaller& caller);

// "Command <name> not allowed by ACL" unless a grant of the caller holds one
// of the command's sets; a name no command bears (no sets) is refused.
core::Status check_command_permission(const platform::PageCaller& caller, std::string_view command,
                                      std::optional<CommandSets> sets);

// How much one message from the caller's page may hold: the main page's
// generous bound for the compiled-in page, the small one for every other.
platform::PageMessageBounds page_message_bounds(const platform::PageCaller& caller);

// A plugin window acts only on its own plugin: every plugin id it passes
// must name the running plugin that owns the calling window (its HUD,
// settings or part window, by the runtime's records), by folder id, manifest
// id or window label; another running plugin's folder id names that plugin.
// Answers the id the command acts on: the owner's folder id for a plugin
// window, so that no other plugin claiming the same manifest id is reached;
// the id unchanged for the main window, which may name any plugin.
core::Result<std::string> check_plugin_id(plugins::Runtime& plugins, const platform::PageCaller& caller,
                                          std::string_view id);

// The bridge's own facilities: both kinds of window may listen, emit (a
// plugin page not the back end's own event names) and start a native drag;
// the main window alone has dialogs, the deep link, close, minimise and
// maximise. Pages from other origins, and other labels, have none.
core::Status check_page_facility(const platform::PageCaller& caller, platform::PageFacility facility,
                                 std::string_view event);

// Where a window's page may go besides the address it was created with: the
// main window never leaves the compiled-in page; a plugin window stays on
// its own plugin's pages (qzplugin://localhost/<its folder>/...); every
// other address, and every other window, stays where it is.
bool may_navigate(plugins::Runtime& plugins, std::string_view window_label, std::string_view url);

// The back end's own event names, which only the main page may emit.
bool is_backend_event_name(std::string_view event);

}  // namespace lrpm::shell
