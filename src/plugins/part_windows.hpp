#pragma once
// Part windows: pieces of a plugin's HUD (a health bar, a cast bar ...) in
// small overlay windows of their own, opened and closed by the page. A part
// window shows the plugin's main page again with `?qzPart=<slug>`.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "platform/geometry.hpp"
#include "platform/shell.hpp"
#include "platform/window.hpp"

namespace lrpm::plugins {

class Runtime;

inline constexpr double kPartWindowWidth = 280;
inline constexpr double kPartWindowHeight = 80;
// Part windows one plugin may have open at once; opening one more fails.
inline constexpr size_t kMaxPartWindowsPerPlugin = 16;

// The part name as a label part: ASCII letters lower-cased, digits kept,
// every other character one '-', leading and trailing '-' removed. May be
// empty or longer than 32 bytes; the caller rejects those.
std::string part_slug(std::string_view part);
// Default vertical offset below the HUD's top edge, logical pixels.
double part_vertical_offset(std::string_view slug);
// "qzplugin://localhost/<folder>/<main>?qzPart=<slug>".
std::string part_page_address(std::string_view folder_id, std::string_view main, std::string_view slug);

// set_plugin_part_window: checks the part and the plugin, then opens or
// closes the window a moment later on the main thread.
core::Status request_part_window(Runtime& runtime, platform::Shell& app, const std::string& id, const std::string& part,
                                 bool open, std::optional<double> x, std::optional<double> y);
// Main thread: open_part_window (failure logged) or close_part_window.
void part_window_job(Runtime& runtime, platform::Shell& app, const std::string& folder_id, const std::string& slug,
                     bool open, std::optional<double> x, std::optional<double> y);
core::Status open_part_window(Runtime& runtime, platform::Shell& app, const std::string& folder_id,
                              const std::string& slug, std::optional<double> x, std::optional<double> y);
// Saves the window's place, destroys it, drops its label.
void close_part_window(Runtime& runtime, platform::Shell& app, const std::string& folder_id, const std::string& slug);
// Removes every copy of `label` from the plugin's partWindowLabels.
void remove_part_label(Runtime& runtime, const std::string& folder_id, const std::string& label);
// Positions a part window; answers the position it asked for.
platform::Position place_part_window(Runtime& runtime, platform::Shell& app, const std::string& hud_label,
                                     platform::Window& window, const std::string& layout_key, const std::string& slug,
                                     std::optional<double> x, std::optional<double> y);
platform::LogicalPosition default_part_position(platform::Shell& app, const std::string& hud_label,
                                                const std::string& slug);
// Shows and raises the new window again once its page had time to load.
void part_window_ready_job(Runtime& runtime, platform::Shell& app, const platform::WindowPtr& window);

}  // namespace lrpm::plugins
