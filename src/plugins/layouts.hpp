#pragma once
// Saved places of overlay windows (overlay-layouts.json in the app-data
// folder) and the cascade that places windows without one.
//
// Moves only queue a window's logical position (the runtime's pending
// layouts, one short lock); a flush writes the queued entries to the file.
// The file has no copy in memory: every read goes to disk; every write takes
// the runtime's turn of the file.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "platform/geometry.hpp"
#include "platform/shell.hpp"
#include "platform/window.hpp"

namespace lrpm::plugins {

class Runtime;

// One saved place: the outer frame's top-left corner in logical pixels,
// and the frame's size when it was known. A window made again at its saved
// size is where the window manager leaves it, and whether its centre is on
// a monitor is known before its page has drawn it.
struct OverlayLayout {
    OverlayLayout() = default;
    OverlayLayout(double x_, double y_, std::optional<platform::LogicalSize> size_ = std::nullopt)
        : x(x_), y(y_), size(size_) {}
    double x = 0;
    double y = 0;
    std::optional<platform::LogicalSize> size;
    bool operator==(const OverlayLayout&) const = default;
};

using LayoutMap = std::map<std::string, OverlayLayout>;

inline constexpr const char* kLayoutsFileName = "overlay-layouts.json";
// Cascade step per window, physical pixels.
inline constexpr int32_t kCascadeStepX = 36;
inline constexpr int32_t kCascadeStepY = 48;

// The file's text form: pretty-printed, two-space indent, `{}` when empty,
// no trailing newline; each entry's members x, y, then width and height
// when the size is known.
std::string layouts_text(const LayoutMap& layouts);
// Reads the file's text: an object of {x, y} objects or [x, y] arrays; any
// fault gives none. Members besides x and y are ignored, but for a width
// and a height that are both positive numbers, which give the size.
std::optional<LayoutMap> parse_layouts(std::string_view text);

// Empty when the folder or file cannot be read or the text does not parse.
LayoutMap load_layouts();
std::optional<OverlayLayout> saved_layout(std::string_view key);
// Sets one key; a layout without a size keeps the size the file holds for it.
core::Status save_layout(Runtime& runtime, std::string_view key, const OverlayLayout& layout);
core::Status save_layout(Runtime& runtime, std::string_view key, double x, double y);
core::Status clear_layouts(Runtime& runtime);

// Queues the window's current logical position and size under `key`;
// nothing when the position cannot be read.
void queue_window_layout(Runtime& runtime, std::string_view key, const platform::Window& window);
// Queues the place a position request of ours sends the window to. The
// window system carries a move out later, so a window just moved still
// reads at its old place: code that has just moved a window queues where it
// sent it, not what it reads back. The size is the one already queued for
// the key (a drag queues a place at every step), else the window's own.
void queue_window_layout_at(Runtime& runtime, std::string_view key, const platform::Window& window,
                            const platform::Position& at);
// Writes every queued entry through save_layout.
void flush_pending_layouts(Runtime& runtime);
// Forgets the places of a plugin's HUD and part windows, queued and saved.
void forget_plugin_layouts(Runtime& runtime, std::string_view folder_id);
// A window the window system moved (a native drag, the window manager) is
// queued at its new place like every other move, when it has a layout key.
void queue_moved_window(Runtime& runtime, platform::Shell& app, std::string_view label);
// At exit: every shown overlay window's current place, queued and written.
void save_overlay_places(Runtime& runtime, platform::Shell& app);

// Places a newly created overlay window at its saved place when that
// place's centre is on a monitor, else in the cascade (n = running plugins);
// answers the position it asked for. A saved size is the window's size from
// the start, and the centre is that of the saved place at that size.
platform::Position apply_saved_layout(Runtime& runtime, platform::Shell& app, platform::Window& window,
                                      std::string_view key);
bool window_centre_on_screen(platform::Shell& app, const platform::Window& window);
// The same test for the window placed at `at` (a position just asked for).
bool window_centre_on_screen_at(platform::Shell& app, const platform::Window& window, const platform::Position& at);
// A requested position in the window's logical pixels.
platform::LogicalPosition logical_position(const platform::Window& window, const platform::Position& at);
bool point_on_monitor(platform::Shell& app, int32_t x, int32_t y);

// A monitor's area in a window's logical pixels.
struct LogicalBounds {
    double left = 0, top = 0, right = 0, bottom = 0;
};
// The monitor holding most of `window`; none when it is off every monitor
// or that cannot be read.
std::optional<LogicalBounds> monitor_bounds_of(const platform::Window& window);
// `at` moved as little as a window of `size` needs to lie within `bounds`
// (to their top-left corner when it is the larger).
platform::LogicalPosition kept_within(platform::LogicalPosition at, platform::LogicalSize size,
                                      const LogicalBounds& bounds);
// The cascade origin in physical pixels: over the game's client area, else
// near the main window's monitor, else the primary monitor, else (48, 48).
platform::PhysicalPosition reset_origin(Runtime& runtime, platform::Shell& app);
// Forgets every saved place, lays every overlay out again in the cascade,
// unlocks the HUDs; answers the number of windows moved.
uint32_t reset_overlay_positions(Runtime& runtime, platform::Shell& app);

}  // namespace lrpm::plugins
