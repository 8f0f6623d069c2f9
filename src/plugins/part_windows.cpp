/*
 * Opens, places and closes the small windows that each show one piece of a plugin's HUD. A request
 * is checked at once, then passed through a detached job to the main thread, which repeats the
 * checks that depend on the running plugins, as those may have changed. Opening records the window
 * label with the plugin first, then reuses or creates the window and runs one set of settling
 * steps for either case. Closing saves the place while the window still exists, destroys it and
 * drops the label. Label, layout key and page address are all built from the same slug.
 */
#include "plugins/part_windows.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/json_writer.hpp"
#include "core/log.hpp"
#include "core/page_events.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "plugins/window_script.hpp"
#include "plugins/layouts.hpp"
#include "plugins/manifest.hpp"
#include "plugins/overlay_visibility.hpp"
#include "plugins/plugin_map.hpp"
#include "plugins/runtime.hpp"

namespace lrpm::plugins {
namespace {

using namespace std::chrono_literals;

// Measured on the finished slug, which is plain ASCII, so 32 bytes are also 32 characters.
constexpr size_t kMaxPartSlugBytes = 32;

std::string strip_slashes(std::string_view text, bool both_ends) {
    while (!text.empty() && text.front() == '/') text.remove_prefix(1);
    while (both_ends && !text.empty() && text.back() == '/') text.remove_suffix(1);
    return std::string(text);
}

// A float in its shortest form that reads back the same (120 as 120.0).
std::string optional_number_text(std::optional<double> v) {
    if (!v) return "None";
    return "Some(" + core::json::dump_compact(nlohmann::json(*v)) + ")";
}

void send_interactive(Runtime& runtime, platform::Shell& app) {
    app.events().emit_all(core::page_events::kHudInteractive,
                          core::page_events::hud_interactive(runtime.huds_interactive.load()));
}

// The horizontal position of a window in logical pixels, when readable.
std::optional<double> logical_left(const platform::Window& window) {
    auto position = window.outer_position();
    if (!position) return std::nullopt;
    auto scale = window.scale_factor();
    // Window positions come in physical pixels: x 300 at a scale of 1.5 is 200 logical. An
    // unreadable scale counts as 1, while an unreadable position gives no answer.
    return position->x / (scale ? *scale : 1.0);
}

// The steps shared by a new window and a reused one, once it exists.
void settle_part_window(Runtime& runtime, platform::Shell& app, const std::string& hud_label, platform::Window& window,
                        const std::string& layout_key, const std::string& slug, std::optional<double> x,
                        std::optional<double> y) {
    // Placing comes before showing, so a hidden window is first seen at its final place. The
    // layout is queued from this returned place even when show_plugin_window decides to hide the
    // window.
    const platform::Position placed = place_part_window(runtime, app, hud_label, window, layout_key, slug, x, y);
    apply_click_through(window, !runtime.huds_interactive.load());
    show_plugin_window(runtime, window);
    make_topmost(window);
    queue_window_layout_at(runtime, layout_key, window, placed);
    send_interactive(runtime, app);
}

std::string too_many_parts_text() {
    return "This plugin already has " + std::to_string(kMaxPartWindowsPerPlugin) +
           " part windows open; close one before opening another.";
}

// Whether one more part window would pass the cap; a part already open
// (moved again) never counts as one more.
bool part_fits(const LoadedPlugin& plugin, const std::string& label) {
    const auto& labels = plugin.partWindowLabels;
    return std::find(labels.begin(), labels.end(), label) != labels.end() || labels.size() < kMaxPartWindowsPerPlugin;
}

}  // namespace

// " Cast Bar!" is slugged to "-Cast-Bar-" and ends as "cast-bar"; runs of '-' inside the name
// stay. Names that differ only in case or outer punctuation, such as "HP" and "hp!", share a slug
// and so mean the same window.
std::string part_slug(std::string_view part) {
    std::string slug = core::to_ascii_lower(plugin_label_slug(part));
    const auto first = slug.find_first_not_of('-');
    if (first == std::string::npos) return {};
    const auto last = slug.find_last_not_of('-');
    return slug.substr(first, last - first + 1);
}

// The named parts are stacked 28 pixels apart, "cast" for instance 84 below the HUD's top; any
// other slug starts level with it. Expects the lower-case form made by part_slug.
double part_vertical_offset(std::string_view slug) {
    if (slug == "hp") return 28;
    if (slug == "mp") return 56;
    if (slug == "cast") return 84;
    if (slug == "buffs") return 112;
    if (slug == "debuffs") return 140;
    return 0;
}

std::string part_page_address(std::string_view folder_id, std::string_view main, std::string_view slug) {
    return "qzplugin://localhost/" + strip_slashes(folder_id, true) + "/" + strip_slashes(main, false) +
           "?qzPart=" + std::string(slug);
}

// Success means that the job was handed over, not that the window exists: whatever fails later is
// logged and does not reach the caller.
core::Status request_part_window(Runtime& runtime, platform::Shell& app, const std::string& id, const std::string& part,
                                 bool open, std::optional<double> x, std::optional<double> y) {
    const std::string slug = part_slug(part);
    if (slug.empty() || slug.size() > kMaxPartSlugBytes) return core::fail("Invalid overlay part id");
    core::log_info("set_plugin_part_window id=" + id + " part=" + slug + " open=" + (open ? "true" : "false") +
                   " x=" + optional_number_text(x) + " y=" + optional_number_text(y));
    auto running = find_running_plugin(runtime, id);
    if (!running) return core::fail("That plugin is not running (id=" + id + "). Enable it, then decouple HUD parts.");
    const std::string label = plugin_window_label(running->folder_id, slug);
    if (open) {
        // Cap and label are checked for opening alone, so a part can still be closed when the
        // plugin is at its cap.
        if (!part_fits(running->plugin, label)) return core::fail(too_many_parts_text());
        if (auto holder = label_held_by_other(runtime, label, running->folder_id))
            return core::fail(shared_label_text(running->folder_id, *holder, label));
    }
    // The strings are captured by value because this call may return before the job runs; runtime
    // and app are captured by reference and must outlive it.
    run_detached(runtime, [&runtime, &app, folder_id = running->folder_id, slug, open, x, y] {
        auto posted = app.main_thread().post([&runtime, &app, folder_id, slug, open, x, y] {
            part_window_job(runtime, app, folder_id, slug, open, x, y);
        });
        if (!posted) core::log_error("run_on_main_thread failed: " + posted.error());
    });
    return {};
}

void part_window_job(Runtime& runtime, platform::Shell& app, const std::string& folder_id, const std::string& slug,
                     bool open, std::optional<double> x, std::optional<double> y) {
    if (!open) {
        close_part_window(runtime, app, folder_id, slug);
        return;
    }
    if (auto opened = open_part_window(runtime, app, folder_id, slug, x, y); !opened)
        core::log_error("open_part_window(" + folder_id + "/" + slug + ") failed: " + opened.error());
}

core::Status open_part_window(Runtime& runtime, platform::Shell& app, const std::string& folder_id,
                              const std::string& slug, std::optional<double> x, std::optional<double> y) {
    auto running = find_running_plugin(runtime, folder_id);
    if (!running) return core::fail("Plugin is not running.");
    const std::string label = plugin_window_label(folder_id, slug);
    const std::string layout_key = part_layout_key(folder_id, slug);
    // Checked again here: another plugin may have taken the label since.
    if (auto holder = label_held_by_other(runtime, label, folder_id))
        return core::fail(shared_label_text(folder_id, *holder, label));
    {
        // Checked again here: requests accepted together may pass the cap.
        auto map = plugin_map(runtime);
        // The cap check and the push share one lock, so two opens cannot both take the last free
        // slot. The label is recorded before the window exists, so lookups by label already know
        // the window while it is created and settled.
        if (auto it = map->find(folder_id); it != map->end()) {
            if (!part_fits(it->second, label)) return core::fail(too_many_parts_text());
            auto& labels = it->second.partWindowLabels;
            if (std::find(labels.begin(), labels.end(), label) == labels.end()) labels.push_back(label);
        }
    }
    const std::string& hud_label = running->plugin.windowLabel;

    // Asking for an open part again moves the window instead of making a second one or reloading
    // its page.
    if (auto existing = app.windows().find_window(label)) {
        (void)existing->set_focusable(true);
        settle_part_window(runtime, app, hud_label, *existing, layout_key, slug, x, y);
        return {};
    }

    auto manifest = read_plugin_manifest(running->plugin.path);
    if (!manifest) return core::fail(manifest.error());
    const std::string address = part_page_address(folder_id, manifest->main, slug);
    if (auto url = core::parse_url(address); !url) return core::fail(url.error());

    // Only a starting place: settle_part_window moves the window on to the asked-for or saved
    // place if one is usable.
    const auto start = default_part_position(app, hud_label, slug);
    platform::WindowOptions options = overlay_window_options(
        label, address, manifest->name + " \xE2\x80\x94 " + slug, {kPartWindowWidth, kPartWindowHeight},
        platform::LogicalPosition{start.x, start.y},
        build_plugin_init_script(folder_id, *manifest, "part", slug, runtime.huds_interactive.load()));
    options.webview.data_dir = plugin_web_data_dir(folder_id);

    auto created = app.windows().create_window(std::move(options));
    if (!created) return core::fail("Failed to open part window: " + created.error());
    platform::WindowPtr window = *created;
    (void)window->set_focusable(true);
    (void)window->set_size(platform::LogicalSize{kPartWindowWidth, kPartWindowHeight});
    settle_part_window(runtime, app, hud_label, *window, layout_key, slug, x, y);
    // The window pointer is captured by value because the job's waits, 880 ms in all, outlast this
    // function.
    run_detached(runtime, [&runtime, &app, window] { part_window_ready_job(runtime, app, window); });
    core::log_info("part window ready " + label);
    return {};
}

void close_part_window(Runtime& runtime, platform::Shell& app, const std::string& folder_id, const std::string& slug) {
    const std::string label = plugin_window_label(folder_id, slug);
    // Under another running plugin's label the window is that plugin's.
    auto window = label_held_by_other(runtime, label, folder_id) ? nullptr : app.windows().find_window(label);
    if (window) {
        // The place is queued from the live window and flushed before the window goes; after
        // destroy there would be nothing left to read it from.
        queue_window_layout(runtime, part_layout_key(folder_id, slug), *window);
        flush_pending_layouts(runtime);
        (void)window->destroy();
    }
    // Runs even when no window was found, so a leftover label does not keep using up one of the
    // plugin's part slots.
    remove_part_label(runtime, folder_id, label);
}

void remove_part_label(Runtime& runtime, const std::string& folder_id, const std::string& label) {
    auto map = plugin_map(runtime);
    if (auto it = map->find(folder_id); it != map->end()) std::erase(it->second.partWindowLabels, label);
}

// Tries the asked-for place, then the saved one, then the default. The first two count only if the
// window's centre would be on a screen, and x without y (or y without x) is ignored.
platform::Position place_part_window(Runtime& runtime, platform::Shell& app, const std::string& hud_label,
                                     platform::Window& window, const std::string& layout_key, const std::string& slug,
                                     std::optional<double> x, std::optional<double> y) {
    // Tests run on the places asked for: the window system moves the
    // window later, so reading it back would see the old place.
    if (x && y) {
        const platform::Position at = platform::LogicalPosition{*x, *y};
        (void)window.set_position(at);
        if (window_centre_on_screen_at(app, window, at)) return at;
    }
    if (saved_layout(layout_key)) {
        const platform::Position at = apply_saved_layout(runtime, app, window, layout_key);
        if (window_centre_on_screen_at(app, window, at)) {
            // A saved place that drifted onto or right of the HUD is stale.
            const double part_left = logical_position(window, at).x;
            auto hud = app.windows().find_window(hud_label);
            if (!hud) return at;
            auto hud_left = logical_left(*hud);
            // With the HUD's left edge at 400, a part saved at 380 or further left keeps its
            // place, while one saved at 381 goes to the default. If the HUD's position cannot be
            // read, the saved place stands.
            if (!hud_left || *hud_left - 20 >= part_left) return at;
        }
    }
    const auto fallback = default_part_position(app, hud_label, slug);
    const platform::Position at = platform::LogicalPosition{fallback.x, fallback.y};
    (void)window.set_position(at);
    return at;
}

platform::LogicalPosition default_part_position(platform::Shell& app, const std::string& hud_label,
                                                const std::string& slug) {
    const double offset = part_vertical_offset(slug);
    auto hud = app.windows().find_window(hud_label);
    if (!hud) return {80, 120 + offset};
    auto position = hud->outer_position();
    if (!position) return {80, 120 + offset};
    auto scale = hud->scale_factor();
    const double s = scale ? *scale : 1.0;
    // A HUD at 600, 300 physical pixels with scale 1.5 is at 400, 200 logical, so the "hp" part
    // gets 148, 228 before it is fitted to the monitor.
    const platform::LogicalPosition at{position->x / s - 252, position->y / s + offset};
    // A window is made where it is asked to be: beside a HUD at the screen's
    // left edge the part would stand mostly off the screen.
    auto bounds = monitor_bounds_of(*hud);
    return bounds ? kept_within(at, {kPartWindowWidth, kPartWindowHeight}, *bounds) : at;
}

// Runs as a job of its own because it sleeps. The window is shown and raised after 80 and 380 ms,
// and show_plugin_window decides anew each time whether to hide it instead. The event follows at
// 380 and 880 ms, so a page not yet listening the first time gets a second chance.
void part_window_ready_job(Runtime& runtime, platform::Shell& app, const platform::WindowPtr& window) {
    overlay_sleep(runtime, 80ms);
    show_plugin_window(runtime, *window);
    make_topmost(*window);
    overlay_sleep(runtime, 300ms);
    show_plugin_window(runtime, *window);
    make_topmost(*window);
    send_interactive(runtime, app);
    overlay_sleep(runtime, 500ms);
    send_interactive(runtime, app);
}

}  // namespace lrpm::plugins
