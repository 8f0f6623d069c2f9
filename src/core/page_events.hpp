#pragma once
// The events the back end sends to pages: their names, and for each event the
// one builder of its payload text. Pages read the payloads by key; the keys
// come out in the order pages have always received them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lrpm::core::page_events {

// Every game-state envelope goes out under both names.
inline constexpr std::string_view kApi = "qz://api";
inline constexpr std::string_view kGameState = "__qz_game_state";

inline constexpr std::string_view kHotkey = "qz://hotkey";
inline constexpr std::string_view kHudInteractive = "qz://hud-interactive";
inline constexpr std::string_view kPluginHudHidden = "qz://plugin-hud-hidden";
inline constexpr std::string_view kPluginError = "qz://plugin-error";
// These two go only to the window being scaled.
inline constexpr std::string_view kPluginScale = "qz://plugin-scale";
inline constexpr std::string_view kPluginScaleEnd = "qz://plugin-scale-end";

// qz://hotkey: `key` and the members that key carries, the others left out.
struct Hotkey {
    std::string_view key{};
    std::optional<bool> hidden{};             // "toggle-overlays"
    std::optional<bool> interactive{};        // "hud-interactive", "reset-positions"
    std::optional<uint32_t> moved{};          // "reset-positions"
    std::optional<std::string_view> phase{};  // "reload-plugins": "start", then "done" with `count`
    std::optional<uint64_t> count{};
    std::optional<std::string_view> plugin_id{};  // a plugin's own hotkey
};
// Members in the order hidden, interactive, key, moved, phase, count, pluginId.
std::string hotkey(const Hotkey& event);

// qz://hud-interactive: {"interactive"}.
std::string hud_interactive(bool interactive);
// The form opening a plugin's settings sends, naming the plugin:
// {"id", "folderId", "pluginId", "interactive": true, "showConfig": false}.
std::string hud_interactive_for_settings(std::string_view folder_id, std::string_view plugin_id);

// qz://plugin-hud-hidden: {"id", "hidden"}.
std::string plugin_hud_hidden(std::string_view id, bool hidden);

// qz://plugin-error: {"id", "error"}.
std::string plugin_error(std::string_view id, std::string_view error);

// qz://plugin-scale: {"scale", "id", "folderId", "part"}, `part` null for a HUD.
std::string plugin_scale(double scale, std::string_view folder_id, const std::optional<std::string>& part);
// qz://plugin-scale-end: {"id", "folderId", "part"}.
std::string plugin_scale_end(std::string_view folder_id, const std::optional<std::string>& part);

}  // namespace lrpm::core::page_events
