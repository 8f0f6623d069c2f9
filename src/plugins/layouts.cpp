/*
 * Keeps overlay window places in two stages: moves go into a map in the runtime under a short
 * lock, and a flush merges that map into the JSON file. A change to the file is a load, an edit
 * and a whole write under runtime.layouts_file_turn; where both locks are held, the file turn
 * comes first and the pending lock second. A new window gets its saved place if a monitor holds
 * its centre there, else a cascade slot. Saved values are logical pixels, so readings are divided
 * by the window's scale, and multiplied by it again for monitor tests.
 */
#include "plugins/layouts.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "core/app_data.hpp"
#include "core/fs.hpp"
#include "core/json_writer.hpp"
#include "core/json_reader.hpp"
#include "core/log.hpp"
#include "core/poisonable.hpp"
#include "plugins/focus_watcher.hpp"
#include "plugins/overlay_visibility.hpp"
#include "plugins/plugin_map.hpp"
#include "plugins/resize_drag_scale.hpp"
#include "plugins/runtime.hpp"

namespace lrpm::plugins {
namespace {

// Throws on a poisoned lock, so a caller that gets a guard may use the map at once. The lock lasts
// as long as the guard, hence the narrow scopes around its uses.
core::Poisonable<LayoutMap>::Guard lock_pending(Runtime& runtime) {
    auto guard = runtime.pending_layouts.lock();
    if (guard.poisoned()) throw std::runtime_error("pending layouts");
    return guard;
}

// Sums are made in 64 bits and then saturated here: 2147483640 + 24 gives 2147483647 instead of
// overflowing.
int32_t clamp_i32(int64_t v) {
    return static_cast<int32_t>(
        std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

// A scale factor that cannot be read counts as 1.0; so does one that would
// turn a position into a value the file cannot hold.
double usable_scale(const core::Result<double>& scale) {
    // NaN compares false with 0, so the sign test alone would let it through. The result is above
    // zero, which callers rely on when they divide by it.
    if (!scale || !std::isfinite(*scale) || *scale <= 0) return 1.0;
    return *scale;
}

// Integers and floats both become double; a string, boolean, null, array or object gives none.
// Integers beyond 2^53 may be rounded.
std::optional<double> number_of(const core::json::Value& v) {
    switch (v.kind) {
        case core::json::Kind::Unsigned: return static_cast<double>(v.unsigned_number);
        case core::json::Kind::Negative: return static_cast<double>(v.negative_number);
        case core::json::Kind::Float: return v.float_number;
        default: return std::nullopt;
    }
}

bool usable_extent(std::optional<double> v) { return v && std::isfinite(*v) && *v > 0; }

// Accepts both forms of an entry. [10, 20] gives x = 10, y = 20 and no size, while an array of any
// other length is refused.
std::optional<OverlayLayout> layout_of(const core::json::Value& v) {
    if (v.is_array()) {
        if (v.items.size() != 2) return std::nullopt;
        auto x = number_of(v.items[0]);
        auto y = number_of(v.items[1]);
        if (!x || !y) return std::nullopt;
        return OverlayLayout{*x, *y, std::nullopt};
    }
    if (!v.is_object()) return std::nullopt;
    std::optional<double> x, y, width, height;
    for (const auto& member : v.members) {
        // A width or height that is not a number only leaves the size unknown, whereas a bad x or
        // y refuses the entry. Of repeated members the last counts, even if it is a non-number
        // that clears an earlier width.
        if (member.key == "width") width = number_of(member.value);
        if (member.key == "height") height = number_of(member.value);
        if (member.key != "x" && member.key != "y") continue;
        auto n = number_of(member.value);
        if (!n) return std::nullopt;
        (member.key == "x" ? x : y) = n;
    }
    if (!x || !y) return std::nullopt;
    OverlayLayout layout{*x, *y, std::nullopt};
    // The size is taken whole or not at all: width 300 with height 0 gives a place without a size.
    if (usable_extent(width) && usable_extent(height)) layout.size = platform::LogicalSize{*width, *height};
    return layout;
}

// The window's outer size in logical pixels, when it can be read and is not empty.
std::optional<platform::LogicalSize> logical_outer_size(const platform::Window& window, double scale) {
    // `scale` must not be zero; callers pass it through usable_scale first. An outer size of 600 x
    // 300 at scale 1.5 becomes 400 x 200.
    auto size = window.outer_size();
    if (!size || size->width == 0 || size->height == 0) return std::nullopt;
    return platform::LogicalSize{size->width / scale, size->height / scale};
}

std::filesystem::path layouts_path(const std::filesystem::path& root) { return root / kLayoutsFileName; }

// Takes no lock itself. A caller that writes the map back must hold the file turn from before this
// load until after the write.
LayoutMap load_layouts_in(const std::filesystem::path& root) {
    auto text = core::read_file(layouts_path(root));
    if (!text) return {};
    return parse_layouts(*text).value_or(LayoutMap{});
}

core::Status write_layouts_in(const std::filesystem::path& root, const LayoutMap& layouts) {
    (void)core::create_dir_all(root);
    // A failure to create the folder is not reported by itself; the status returned is that of
    // this write.
    return core::write_file_atomic(layouts_path(root), layouts_text(layouts));
}

}  // namespace

std::string layouts_text(const LayoutMap& layouts) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    for (const auto& [key, layout] : layouts) {
        // A braced list of string-first pairs becomes a JSON object here, and ordered_json keeps x
        // before y. The outer keys come sorted from the std::map, so equal maps give equal text.
        nlohmann::ordered_json entry{{"x", layout.x}, {"y", layout.y}};
        if (layout.size) {
            entry["width"] = layout.size->width;
            entry["height"] = layout.size->height;
        }
        object[key] = std::move(entry);
    }
    return core::json::dump_pretty(object);
}

// One bad entry refuses the whole text. None therefore means a fault, while an empty map means a
// valid `{}`.
std::optional<LayoutMap> parse_layouts(std::string_view text) {
    auto parsed = core::json::parse(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    LayoutMap layouts;
    // A name given twice: the later member counts.
    for (const auto& member : parsed->members) {
        auto layout = layout_of(member.value);
        if (!layout) return std::nullopt;
        layouts[member.key] = *layout;
    }
    return layouts;
}

LayoutMap load_layouts() {
    auto root = core::app_data_dir();
    if (!root) return {};
    return load_layouts_in(*root);
}

// Looks only at the file: a place that is queued but not yet flushed is not seen here.
std::optional<OverlayLayout> saved_layout(std::string_view key) {
    auto layouts = load_layouts();
    auto it = layouts.find(std::string(key));
    if (it == layouts.end()) return std::nullopt;
    return it->second;
}

core::Status save_layout(Runtime& runtime, std::string_view key, const OverlayLayout& layout) {
    auto root = core::app_data_dir();
    if (!root) return core::fail(root.error());
    // Held across load, edit and write. Otherwise two savers could start from the same old map,
    // and the second write would drop the first one's entry.
    std::lock_guard turn(runtime.layouts_file_turn);
    auto layouts = load_layouts_in(*root);
    auto& entry = layouts[std::string(key)];
    // For a new key, [] has just made an entry without a size, so nothing is kept. If the file
    // holds 400 x 200 and (10, 20) is saved without a size, the result is (10, 20) at 400 x 200.
    const auto kept_size = entry.size;
    entry = layout;
    if (!entry.size) entry.size = kept_size;
    return write_layouts_in(*root, layouts);
}

core::Status save_layout(Runtime& runtime, std::string_view key, double x, double y) {
    return save_layout(runtime, key, OverlayLayout{x, y, std::nullopt});
}

// The file is overwritten with an empty object, not deleted. Entries still in the pending queue
// are not touched.
core::Status clear_layouts(Runtime& runtime) {
    auto root = core::app_data_dir();
    if (!root) return core::fail(root.error());
    std::lock_guard turn(runtime.layouts_file_turn);
    return write_layouts_in(*root, {});
}

void queue_window_layout(Runtime& runtime, std::string_view key, const platform::Window& window) {
    // Scale, position and size are all read before the pending lock is taken, because a window
    // read may have to wait for the main thread.
    const double scale = usable_scale(window.scale_factor());
    auto position = window.outer_position();
    if (!position) return;
    const auto size = logical_outer_size(window, scale);
    // At scale 1.5 a physical position of (300, 150) is queued as (200, 100). The new entry
    // replaces a queued one whole; if the size could not be read, the flush falls back to the size
    // in the file.
    auto pending = lock_pending(runtime);
    (*pending)[std::string(key)] = OverlayLayout{position->x / scale, position->y / scale, size};
}

// A logical position passes through unchanged; only a physical one needs the window's scale, and
// with it a window read.
platform::LogicalPosition logical_position(const platform::Window& window, const platform::Position& at) {
    if (const auto* logical = std::get_if<platform::LogicalPosition>(&at)) return *logical;
    const auto& physical = std::get<platform::PhysicalPosition>(at);
    const double scale = usable_scale(window.scale_factor());
    return {physical.x / scale, physical.y / scale};
}

void queue_window_layout_at(Runtime& runtime, std::string_view key, const platform::Window& window,
                            const platform::Position& at) {
    // Converted before locking, since a physical position makes this read the window's scale.
    const auto position = logical_position(window, at);
    std::optional<platform::LogicalSize> size;
    {
        // This first lock only fetches a queued size, which spares the window read when there is
        // one. It ends with the block, before the window may be read.
        auto pending = lock_pending(runtime);
        if (auto it = pending->find(std::string(key)); it != pending->end()) size = it->second.size;
    }
    // Read without the lock: a read from another thread waits for the main thread.
    if (!size) size = logical_outer_size(window, usable_scale(window.scale_factor()));
    // Locked a second time to store the entry; for one key the latest queued place wins.
    auto pending = lock_pending(runtime);
    (*pending)[std::string(key)] = OverlayLayout{position.x, position.y, size};
}

void flush_pending_layouts(Runtime& runtime) {
    auto root = core::app_data_dir();
    // Taken and written in one turn of the file, so that places forgotten
    // meanwhile are not written back.
    std::lock_guard turn(runtime.layouts_file_turn);
    LayoutMap taken;
    {
        // The swap empties the queue and needs the lock only for a moment. Places queued while the
        // file is being written land in the fresh map and wait for the next flush.
        auto pending = lock_pending(runtime);
        taken.swap(*pending);
    }
    // The queue has been emptied by now, so without an app-data folder the taken entries are
    // dropped.
    if (taken.empty() || !root) return;
    LayoutMap layouts = load_layouts_in(*root);
    for (const auto& [key, layout] : taken) {
        // Same merge as in save_layout: keys not taken keep their file entry, and a place without
        // a size keeps the saved one. It is repeated here so that all entries go out in one write,
        // under the turn already held.
        auto& entry = layouts[key];
        const auto kept_size = entry.size;
        entry = layout;
        if (!entry.size) entry.size = kept_size;
    }
    (void)write_layouts_in(*root, layouts);
}

void forget_plugin_layouts(Runtime& runtime, std::string_view folder_id) {
    const std::string hud_key(folder_id);
    // The HUD's key is the folder id alone, and part keys continue with the infix. Matching on id
    // plus infix avoids taking another plugin's key merely because its id begins with the same
    // letters.
    const std::string part_prefix = hud_key + std::string(kPartLayoutInfix);
    const auto is_plugins = [&](const std::string& key) { return key == hud_key || key.starts_with(part_prefix); };
    auto root = core::app_data_dir();
    // Taken before the queue is cleaned. A flush holds the same turn from its swap to its write,
    // so it cannot be holding this plugin's entries and write them back after the erase below.
    std::lock_guard turn(runtime.layouts_file_turn);
    {
        auto pending = lock_pending(runtime);
        std::erase_if(*pending, [&](const auto& entry) { return is_plugins(entry.first); });
    }
    if (!root) return;
    LayoutMap layouts = load_layouts_in(*root);
    // The file is rewritten only when an entry was really removed.
    if (std::erase_if(layouts, [&](const auto& entry) { return is_plugins(entry.first); }) > 0)
        (void)write_layouts_in(*root, layouts);
}

void queue_moved_window(Runtime& runtime, platform::Shell& app, std::string_view label) {
    auto key = layout_key_for_label(runtime, label);
    if (!key) return;
    if (auto window = app.windows().find_window(label)) queue_window_layout(runtime, *key, *window);
}

void save_overlay_places(Runtime& runtime, platform::Shell& app) {
    for (const auto& label : plugin_window_labels(runtime)) {
        // Visibility that cannot be read counts as hidden, so such a window is not queued.
        auto window = app.windows().find_window(label);
        // A hidden window keeps the place it was last seen at.
        if (!window || !window->is_visible().value_or(false)) continue;
        queue_moved_window(runtime, app, label);
    }
    // Runs even if no window was visible, so that moves queued earlier still reach the file.
    flush_pending_layouts(runtime);
}

bool point_on_monitor(platform::Shell& app, int32_t x, int32_t y) {
    auto monitors = app.windows().available_monitors();
    // With no monitor list there is nothing to judge by, so the point counts as visible and
    // callers leave the window where it is.
    if (!monitors || monitors->empty()) return true;
    for (const auto& m : *monitors) {
        const int64_t left = m.position.x;
        const int64_t top = m.position.y;
        // Edges are half open: a monitor at 0 with width 1920 covers 0 to 1919, and 1920 belongs
        // to its neighbour. The cap also means that a coordinate saturated to the int32 maximum
        // lies on no monitor.
        const int64_t right = std::min<int64_t>(left + m.size.width, std::numeric_limits<int32_t>::max());
        const int64_t bottom = std::min<int64_t>(top + m.size.height, std::numeric_limits<int32_t>::max());
        if (left <= x && x < right && top <= y && y < bottom) return true;
    }
    return false;
}

std::optional<LogicalBounds> monitor_bounds_of(const platform::Window& window) {
    auto monitor = window.current_monitor();
    // Two separate cases: the read failed, or it succeeded and found no monitor.
    if (!monitor || !monitor->has_value()) return std::nullopt;
    const platform::Monitor& m = **monitor;
    // The window's scale is used so that the bounds share units with its logical positions. At
    // scale 2 a monitor at x = 1920 and 2560 wide spans 960 to 2240.
    const double scale = usable_scale(window.scale_factor());
    const double left = m.position.x / scale, top = m.position.y / scale;
    return LogicalBounds{left, top, left + m.size.width / scale, top + m.size.height / scale};
}

platform::LogicalPosition kept_within(platform::LogicalPosition at, platform::LogicalSize size,
                                      const LogicalBounds& bounds) {
    // The inner max keeps the upper limit from falling below the lower one, which std::clamp does
    // not allow. In bounds 0 to 1000, a window 300 wide at 900 moves to 700; one 1200 wide goes to
    // 0.
    at.x = std::clamp(at.x, bounds.left, std::max(bounds.left, bounds.right - size.width));
    at.y = std::clamp(at.y, bounds.top, std::max(bounds.top, bounds.bottom - size.height));
    return at;
}

namespace {

bool centre_of_on_screen(platform::Shell& app, platform::PhysicalPosition position, platform::PhysicalSize size) {
    // At least one pixel, so that even an empty size tests a point inside the corner. A window at
    // x = 100 and 401 wide is tested at 100 + 200 = 300.
    const int64_t hx = std::max<int64_t>(size.width / 2, 1);
    const int64_t hy = std::max<int64_t>(size.height / 2, 1);
    return point_on_monitor(app, clamp_i32(position.x + hx), clamp_i32(position.y + hy));
}

bool centre_on_screen(platform::Shell& app, const platform::Window& window, platform::PhysicalPosition position) {
    auto size = window.outer_size();
    // Without a size the top-left corner stands in for the centre.
    if (!size) return point_on_monitor(app, position.x, position.y);
    return centre_of_on_screen(app, position, *size);
}

int32_t whole(double v) {
    if (!std::isfinite(v)) return 0;
    // The inner clamp keeps the value within int64 range, because converting a double beyond it is
    // undefined. Halves round away from zero: 12.5 gives 13 and -2.5 gives -3.
    return clamp_i32(static_cast<int64_t>(std::clamp(std::round(v), -9.0e18, 9.0e18)));
}

uint32_t whole_extent(double v) {
    if (!std::isfinite(v) || v <= 0) return 0;
    // 4.0e9 lies below the uint32 maximum, so the cast is defined for every value that gets here.
    return static_cast<uint32_t>(std::min(std::round(v), 4.0e9));
}

// Within what an overlay window may be.
platform::LogicalSize overlay_extent(const platform::LogicalSize& size) {
    // A size from the file is only known to be positive and finite, so 0.2 is raised to 1 and huge
    // values are cut to the overlay limits.
    return {std::clamp(size.width, 1.0, kMaxOverlayWidth), std::clamp(size.height, 1.0, kMaxOverlayHeight)};
}

}  // namespace

bool window_centre_on_screen(platform::Shell& app, const platform::Window& window) {
    auto position = window.outer_position();
    // A window whose position cannot be read counts as on screen.
    if (!position) return true;
    return centre_on_screen(app, window, *position);
}

bool window_centre_on_screen_at(platform::Shell& app, const platform::Window& window, const platform::Position& at) {
    if (const auto* physical = std::get_if<platform::PhysicalPosition>(&at))
        return centre_on_screen(app, window, *physical);
    const auto& logical = std::get<platform::LogicalPosition>(at);
    const double scale = usable_scale(window.scale_factor());
    return centre_on_screen(app, window, {whole(logical.x * scale), whole(logical.y * scale)});
}

platform::PhysicalPosition reset_origin(Runtime& runtime, platform::Shell& app) {
    // A game window that is minimised, or 200 pixels or less on either side, is passed over. One
    // at (100, 50) gives the origin (124, 106).
    if (auto game = probe_game_window(runtime); game && game->width >= 201 && game->height >= 201 && !game->minimized)
        return {clamp_i32(int64_t{game->x} + 24), clamp_i32(int64_t{game->y} + 56)};
    const auto near_corner = [](const platform::Monitor& m) {
        return platform::PhysicalPosition{clamp_i32(int64_t{m.position.x} + 48), clamp_i32(int64_t{m.position.y} + 48)};
    };
    if (auto main = app.windows().find_window("main")) {
        if (auto monitor = main->current_monitor(); monitor && monitor->has_value()) return near_corner(**monitor);
    }
    if (auto primary = app.windows().primary_monitor(); primary && primary->has_value()) return near_corner(**primary);
    return {48, 48};
}

namespace {

platform::PhysicalPosition cascade_position(platform::PhysicalPosition origin, size_t index) {
    // The index is capped before the signed conversion, and the products are made in 64 bits. From
    // origin (48, 48), index 2 gives (120, 144).
    const auto n = static_cast<int64_t>(std::min<size_t>(index, std::numeric_limits<int32_t>::max()));
    return {clamp_i32(origin.x + kCascadeStepX * n), clamp_i32(origin.y + kCascadeStepY * n)};
}

}  // namespace

platform::Position apply_saved_layout(Runtime& runtime, platform::Shell& app, platform::Window& window,
                                      std::string_view key) {
    if (auto saved = saved_layout(key)) {
        const platform::Position at = platform::LogicalPosition{saved->x, saved->y};
        bool on_screen = false;
        if (saved->size) {
            // Made at its saved size before it is shown: the page is laid out
            // at that size, and the window manager has no reason to push a
            // window that was on screen back onto it.
            const auto size = overlay_extent(*saved->size);
            (void)window.set_size(size);
            // Computed from the requested values, not read back from the window, which may not
            // have carried them out yet. Place (100, 50) with size 400 x 200 at scale 1.5 becomes
            // (150, 75) with 600 x 300, so the tested centre is (450, 225).
            const double scale = usable_scale(window.scale_factor());
            on_screen = centre_of_on_screen(app, {whole(saved->x * scale), whole(saved->y * scale)},
                                            {whole_extent(size.width * scale), whole_extent(size.height * scale)});
        }
        (void)window.set_position(at);
        // The place has already been requested at this point; if its centre is off screen, the
        // cascade below replaces it with a second request. Without a saved size the window's
        // present outer size is used for the test.
        if (saved->size ? on_screen : window_centre_on_screen_at(app, window, at)) return at;
    }
    size_t running = 0;
    {
        // Only the count is taken under the map lock, which is released before reset_origin asks
        // for the game window and the monitors.
        auto map = plugin_map(runtime);
        running = map->size();
    }
    const platform::Position at = cascade_position(reset_origin(runtime, app), running);
    (void)window.set_position(at);
    return at;
}

uint32_t reset_overlay_positions(Runtime& runtime, platform::Shell& app) {
    (void)clear_layouts(runtime);
    // Found once, so that all windows step away from the same point even if the game window moves
    // meanwhile.
    const auto origin = reset_origin(runtime, app);
    std::vector<std::string> labels;
    // Settings windows are left where they are and use up no cascade slot.
    for (auto& window : plugin_windows(runtime))
        if (window.identity.surface != PluginSurface::Settings) labels.push_back(std::move(window.label));

    uint32_t moved = 0;
    for (size_t i = 0; i < labels.size(); ++i) {
        auto window = app.windows().find_window(labels[i]);
        if (!window) continue;  // still uses up its index
        const platform::Position at = cascade_position(origin, i);
        (void)window->set_position(at);
        show_plugin_window(runtime, *window);
        make_topmost(*window);
        if (auto key = layout_key_for_label(runtime, labels[i])) queue_window_layout_at(runtime, *key, *window, at);
        ++moved;
    }
    // The file was cleared at the start, so this writes the new cascade places with none of the
    // old saved sizes merged in.
    flush_pending_layouts(runtime);
    apply_hud_visibility(runtime, app, true);
    // Also clears overlays_hidden. While that flag is set, the show calls above hide the windows
    // instead, so this is the step that brings them back.
    set_huds_interactive(runtime, app, true);
    core::log_info("reset overlay positions: moved=" + std::to_string(moved) + " origin=(" + std::to_string(origin.x) +
                   ", " + std::to_string(origin.y) + ")");
    return moved;
}

}  // namespace lrpm::plugins
