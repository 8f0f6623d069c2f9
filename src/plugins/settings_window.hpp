#pragma once
// A plugin's settings window: the plugin's own page loaded again with the
// surface "config", in a focusable window beside its HUD. While a settings
// window is meant to be open its label is in the config-open set (lock
// "config open"), which the overlay visibility rules consult.
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/poisonable.hpp"
#include "core/result.hpp"
#include "platform/geometry.hpp"
#include "platform/shell.hpp"
#include "plugins/plugin_map.hpp"

namespace lrpm::plugins {

class Runtime;

inline constexpr std::string_view kConfigOpenPoisoned = "config open";
inline constexpr std::string_view kPluginNotRunningForSettings =
    "That plugin is not running. Enable it in the table, then open Settings.";

using ConfigOpenSet = std::set<std::string>;

// False when the label is not in the set or the lock is poisoned.
bool is_config_open(Runtime& runtime, std::string_view label);
void set_config_open(Runtime& runtime, std::string_view label, bool open);
// Empties the set (locking the HUDs closes every settings window).
void clear_config_open(Runtime& runtime);

// Command open_plugin_settings: looks the plugin up, then opens the window a
// moment later on the main thread; fails when the plugin is not running.
core::Status open_plugin_settings(Runtime& runtime, platform::Shell& app, const std::string& id);
// Main thread: unlocks and shows the HUD, then creates or reuses the window.
core::Status open_settings_window(Runtime& runtime, platform::Shell& app, const std::string& folder_id,
                                  const LoadedPlugin& record);
// 16 logical pixels right of the HUD window, top edges aligned; on its left
// when the HUD's monitor has no room on its right, and moved up from the
// monitor's bottom edge as far as it must. (160, 120) without a readable
// HUD window.
platform::LogicalPosition settings_window_position(platform::Shell& app, std::string_view hud_label);
// The same for a settings window of that size.
platform::LogicalPosition settings_window_position(platform::Shell& app, std::string_view hud_label,
                                                   platform::LogicalSize size);
// A settings window's page fits the window to its content (`size`): one that
// stands where it was put beside its HUD goes where that size puts it (on
// the HUD's left its right edge stays by the HUD; at the monitor's bottom it
// comes down to the HUD). One the user moved elsewhere stays there.
void keep_settings_window_beside_hud(Runtime& runtime, platform::Shell& app, platform::Window& window,
                                     const std::string& folder_id, platform::LogicalSize size);
// Body of close_plugin_config; also used when a HUD is hidden.
void close_plugin_settings(Runtime& runtime, platform::Shell& app, const std::string& id);
// Drops the label from the set and queues the window's destruction to the
// main thread (hides it when that cannot be queued).
void destroy_settings_window(Runtime& runtime, platform::Shell& app, const std::string& label);

}  // namespace lrpm::plugins
