/*
 * Opens, places and closes the settings window of a running plugin, and keeps the set of labels
 * meant to be open. Opening looks the plugin up, then goes through a short thread to the main
 * thread, where an existing window is reused or a new one is built from the manifest. Placement is
 * worked out from the HUD's position, size and monitor, and is repeated when the page resizes its
 * window. Closing drops the label from the set first and then queues the window's destruction.
 */
#include "plugins/settings_window.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/log.hpp"
#include "core/page_events.hpp"
#include "core/url.hpp"
#include "plugins/enable.hpp"
#include "plugins/layouts.hpp"
#include "plugins/manifest.hpp"
#include "plugins/overlay_visibility.hpp"
#include "plugins/runtime.hpp"
#include "plugins/window_script.hpp"

namespace lrpm::plugins {
namespace {

// Changes to the set throw on a poisoned lock, whereas is_config_open merely answers false.
core::Poisonable<ConfigOpenSet>::Guard locked_for_change(Runtime& runtime) {
    auto guard = runtime.config_open_labels.lock();
    if (guard.poisoned()) throw std::runtime_error(std::string(kConfigOpenPoisoned));
    return guard;
}

// The recorded label comes first; an empty one is replaced by the label derived from the folder
// id.
std::string settings_label_of(const LoadedPlugin& record, std::string_view id) {
    return record.configWindowLabel.empty() ? config_window_label(id) : record.configWindowLabel;
}

// Used when the HUD is not found or its position cannot be read.
constexpr platform::LogicalPosition kDefaultSettingsPosition{160, 120};
constexpr platform::LogicalSize kSettingsWindowSize{380, 640};
// Between the HUD and its settings window, logical pixels.
constexpr double kSettingsGap = 16;

}  // namespace

bool is_config_open(Runtime& runtime, std::string_view label) {
    auto set = runtime.config_open_labels.lock();
    if (set.poisoned()) return false;
    return set->find(std::string(label)) != set->end();
}

void set_config_open(Runtime& runtime, std::string_view label, bool open) {
    auto set = locked_for_change(runtime);
    if (open) set->insert(std::string(label));
    else set->erase(std::string(label));
}

void clear_config_open(Runtime& runtime) { locked_for_change(runtime)->clear(); }

platform::LogicalPosition settings_window_position(platform::Shell& app, std::string_view hud_label) {
    return settings_window_position(app, hud_label, kSettingsWindowSize);
}

// Works in logical pixels. A HUD at physical x 1800, 600 wide, on scale 1.5 spans 1200 to 1600, so
// the window goes to 1616. If the monitor ends at 1920, a width of 380 would reach 1996, so it
// goes to the left instead: 1200 - 16 - 380 = 804. The top edges line up unless the monitor's
// bounds force a change.
platform::LogicalPosition settings_window_position(platform::Shell& app, std::string_view hud_label,
                                                   platform::LogicalSize window_size) {
    auto hud = app.windows().find_window(hud_label);
    if (!hud) return kDefaultSettingsPosition;
    auto scale_read = hud->scale_factor();
    // A missing, zero or negative scale counts as 1, since it is divided by below.
    const double scale = scale_read && *scale_read > 0 ? *scale_read : 1.0;
    auto position = hud->outer_position();
    if (!position) return kDefaultSettingsPosition;
    auto size = hud->outer_size();
    // An unreadable size counts as width 0, which puts the window 16 pixels from the HUD's left
    // edge.
    const double width = size ? static_cast<double>(size->width) : 0.0;
    const double hud_left = position->x / scale;
    platform::LogicalPosition at{hud_left + width / scale + kSettingsGap, position->y / scale};

    // Over a screen edge the window would stand where the window manager
    // pushed it, on its HUD or far from it: it goes on the HUD's left when
    // there is no room on its right, and stays on the HUD's monitor.
    auto bounds = monitor_bounds_of(*hud);
    // Without monitor bounds neither the side nor the limits can be checked, so the place on the
    // right stands.
    if (!bounds) return at;
    if (at.x + window_size.width > bounds->right) at.x = hud_left - kSettingsGap - window_size.width;
    return kept_within(at, window_size, *bounds);
}

namespace {

// None for an unreadable or empty size, so callers never place a window by a zero width or height.
std::optional<platform::LogicalSize> logical_size_of(const platform::Window& window, double scale) {
    auto size = window.outer_size();
    if (!size || size->width == 0 || size->height == 0) return std::nullopt;
    return platform::LogicalSize{size->width / scale, size->height / scale};
}

double scale_of(const platform::Window& window) {
    auto scale = window.scale_factor();
    return scale && *scale > 0 ? *scale : 1.0;
}

}  // namespace

// Call this before the window takes `size`, as the test relies on its present size. It does
// nothing when the plugin is not running or the window's place or size cannot be read.
void keep_settings_window_beside_hud(Runtime& runtime, platform::Shell& app, platform::Window& window,
                                     const std::string& folder_id, platform::LogicalSize size) {
    auto running = find_running_plugin(runtime, folder_id);
    if (!running) return;
    const std::string& hud_label = running->plugin.windowLabel;
    const double scale = scale_of(window);
    auto position = window.outer_position();
    auto current = logical_size_of(window, scale);
    if (!position || !current) return;
    // Moved away from where it was put: the user's place, kept.
    const auto placed = settings_window_position(app, hud_label, *current);
    // The expected place is recomputed from the HUD as it is now, so a HUD that has moved since
    // also leaves the window where it is. One logical pixel of difference is allowed, for the
    // rounding between physical and logical positions.
    if (std::abs(placed.x - position->x / scale) > 1 || std::abs(placed.y - position->y / scale) > 1) return;
    // The new size matters mostly on the HUD's left: beside a HUD at 1200, growing from 380 to 500
    // wide moves the window from 804 to 684, which keeps the gap at 16.
    const auto beside = settings_window_position(app, hud_label, size);
    if (beside != placed) (void)window.set_position(beside);
}

core::Status open_settings_window(Runtime& runtime, platform::Shell& app, const std::string& folder_id,
                                  const LoadedPlugin& record) {
    // Set before anything else because the startup script of a new window is built from this
    // switch further down.
    runtime.huds_interactive.store(true);

    if (auto hud = app.windows().find_window(record.windowLabel)) {
        apply_click_through(*hud, false);
        show_plugin_window(runtime, *hud);
        // Every page hears it; the plugin script keeps it to this plugin's windows.
        app.events().emit_all(core::page_events::kHudInteractive,
                              core::page_events::hud_interactive_for_settings(folder_id, record.id));
    }

    const std::string label = settings_label_of(record, folder_id);
    // Recorded before the window is shown or created, so is_config_open already answers true for
    // it during those steps.
    set_config_open(runtime, label, true);

    if (auto existing = app.windows().find_window(label)) {
        core::log_info("reusing settings window " + label);
        (void)existing->set_ignore_cursor_events(false);
        // The reused window may have been resized by its page, so its own size decides the place;
        // 380 by 640 is the fallback.
        const auto size = logical_size_of(*existing, scale_of(*existing)).value_or(kSettingsWindowSize);
        (void)existing->set_position(settings_window_position(app, record.windowLabel, size));
        apply_click_through(*existing, false);
        (void)existing->show();
        make_topmost(*existing);
        (void)existing->set_focus();
    } else {
        // Only a new window needs the manifest, so a reused one opens even if the file can no
        // longer be read.
        auto manifest = read_plugin_manifest(record.path);
        if (!manifest) return core::fail(manifest.error());
        auto address = core::parse_url(plugin_page_address(folder_id, manifest->main));
        if (!address) return core::fail(address.error());

        platform::WindowOptions options;
        // The label must be the one noted in the open set: closing and reuse both find the window
        // by it.
        options.label = label;
        options.url = address->href();
        options.url_is_external = true;
        options.title = manifest->name + " settings";
        options.inner_size = kSettingsWindowSize;
        // This form assumes the default 380 by 640, which is the inner size set just above.
        options.position = settings_window_position(app, record.windowLabel);
        options.visible = true;
        options.focused = true;
        options.focusable = true;
        options.resizable = false;
        options.decorations = false;
        options.shadow = false;
        options.transparent = true;
        options.always_on_top = true;
        options.background_color = platform::Rgba{0, 0, 0, 0};
        options.skip_taskbar = true;
        options.webview.transparent = true;
        options.webview.focused = true;
        options.webview.background_color = platform::Rgba{0, 0, 0, 0};
        options.webview.startup_scripts.push_back(
            {build_plugin_init_script(folder_id, *manifest, "config", std::nullopt, runtime.huds_interactive.load()),
             true});
        options.webview.data_dir = plugin_web_data_dir(folder_id);
        auto created = app.windows().create_window(std::move(options));
        if (!created) return core::fail("Failed to open settings window: " + created.error());
        (void)(*created)->set_ignore_cursor_events(false);
        make_topmost(**created);
        core::log_info("created settings window " + label);
    }

    // Unlike the earlier event for this plugin's settings, this one announces the general switch,
    // and it is sent only while the main window exists.
    if (app.windows().find_window("main"))
        app.events().emit_all(core::page_events::kHudInteractive, core::page_events::hud_interactive(true));
    core::log_info("settings window ready for " + folder_id);
    return {};
}

// Success means the plugin was found and the job handed over, not that a window opened. Later
// failures reach the log, and those of the opening itself are also passed to report_plugin_error.
core::Status open_plugin_settings(Runtime& runtime, platform::Shell& app, const std::string& id) {
    auto running = find_running_plugin(runtime, id);
    if (!running) return core::fail(std::string(kPluginNotRunningForSettings));
    core::log_info("open_plugin_settings id=" + id + " folder=" + running->folder_id +
                   " label=" + running->plugin.configWindowLabel);
    // The thread only posts to the main thread, where the window work is done. Folder id and
    // record are captured as copies, so the plugin may leave the map meanwhile; `runtime` and
    // `app` are references and must outlive both steps.
    run_detached(runtime, [&runtime, &app, folder_id = running->folder_id, record = running->plugin] {
        auto posted = app.main_thread().post([&runtime, &app, folder_id, record] {
            if (auto opened = open_settings_window(runtime, app, folder_id, record); !opened) {
                core::log_error("open_plugin_settings(" + folder_id + ") failed: " + opened.error());
                report_plugin_error(app, folder_id, opened.error());
            }
        });
        if (!posted) core::log_error("run_on_main_thread failed: " + posted.error());
    });
    return {};
}

// A running plugin's recorded label is used directly. Otherwise the label is derived from `id`, so
// a window left by a plugin that is no longer running can still be closed: "x" gives
// "plugin-x-cfg".
void close_plugin_settings(Runtime& runtime, platform::Shell& app, const std::string& id) {
    auto running = find_running_plugin(runtime, id);
    if (running && !running->plugin.configWindowLabel.empty()) {
        destroy_settings_window(runtime, app, running->plugin.configWindowLabel);
        return;
    }
    // An id that names no running plugin never closes a window that a
    // running plugin's records hold (folder x-cfg's HUD for a closed x).
    const std::string label = config_window_label(id);
    // The plugin's own folder id is passed when it is running, so that its own records do not
    // count as another holder.
    if (label_held_by_other(runtime, label, running ? running->folder_id : id)) return;
    destroy_settings_window(runtime, app, label);
}

void destroy_settings_window(Runtime& runtime, platform::Shell& app, const std::string& label) {
    // The label is dropped even when no window exists, so the set does not keep it as open.
    set_config_open(runtime, label, false);
    auto window = app.windows().find_window(label);
    if (!window) return;
    // Always through the queue, so the window goes after the current call returns.
    auto queued = app.main_thread().post([window] { (void)window->destroy(); });
    // If the queue refuses the job, the window is at least taken off the screen. The queued job
    // holds its own pointer, which keeps the window object alive until it runs.
    if (!queued) (void)window->hide();
}

}  // namespace lrpm::plugins
