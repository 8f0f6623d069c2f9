/*
 * Turns an installed plugin folder into a running HUD window and takes it down again, singly,
 * after a library change or in a reload. Opening checks the folder, manifest and window labels,
 * clears windows left from an earlier run, creates the HUD and then writes the plugin map entry;
 * closing removes the entry first and works from copies of its labels. Delayed work sleeps on a
 * detached worker and posts to the main thread, while pending_enables tracks enables on their way
 * and the reloading flag admits one reload at a time. These jobs hold the runtime and the shell by
 * reference, so both must outlive them.
 */
#include "plugins/enable.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>

#include "core/app_data.hpp"
#include "core/log.hpp"
#include "core/page_events.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "desktop/presence.hpp"
#include "library/registry.hpp"
#include "plugins/hidden_huds.hpp"
#include "plugins/hotkeys.hpp"
#include "plugins/layouts.hpp"
#include "plugins/manifest.hpp"
#include "plugins/overlay_visibility.hpp"
#include "plugins/part_windows.hpp"
#include "plugins/runtime.hpp"
#include "plugins/settings_window.hpp"
#include "plugins/window_script.hpp"

namespace lrpm::plugins {
namespace {

// Counts one scheduled enable of the folder as pending for as long as it lives.
std::shared_ptr<void> hold_pending_enable(Runtime& runtime, const std::string& folder_id) {
    {
        std::lock_guard lock(runtime.pending_enables_mutex);
        runtime.pending_enables.insert(folder_id);
    }
    // The pointer itself is null; the deleter is what matters. A shared_ptr runs its custom
    // deleter even for null once the last copy goes, so whoever still holds a copy keeps the
    // folder pending.
    return std::shared_ptr<void>(nullptr, [&runtime, folder_id](void*) {
        std::lock_guard lock(runtime.pending_enables_mutex);
        auto& pending = runtime.pending_enables;
        // Erasing by iterator takes out one entry; erasing by key would drop every equal one,
        // including those of other enables still waiting.
        if (auto it = pending.find(folder_id); it != pending.end()) pending.erase(it);
    });
}
// Lets follow_library pass over a folder whose enable is on its way but has no map entry yet.
bool enable_pending(Runtime& runtime, const std::string& folder_id) {
    std::lock_guard lock(runtime.pending_enables_mutex);
    return runtime.pending_enables.count(folder_id) > 0;
}

// A lister set in the seams takes the place of the mod library, for start-up, library changes and
// reloads alike.
core::Result<std::vector<ModInstallState>> list_mod_states(Runtime& runtime) {
    return runtime.seams.list_mods ? runtime.seams.list_mods() : library_mod_states();
}

void clear_discord_presence(Runtime& runtime) {
    if (runtime.seams.clear_presence) runtime.seams.clear_presence();
    else desktop::clear_presence();
}

// Leading slashes go in either mode, trailing ones only with both_ends: "/a/" becomes "a" with it
// and "a/" without. A text of slashes alone ends up empty.
std::string_view trim_slashes(std::string_view text, bool both_ends) {
    while (!text.empty() && text.front() == '/') text.remove_prefix(1);
    while (both_ends && !text.empty() && text.back() == '/') text.remove_suffix(1);
    return text;
}

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

// The error_code overload does not throw; a path that cannot be examined counts as absent.
bool directory_exists(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_directory(path, error);
}

bool regular_file_exists(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

platform::WindowOptions hud_window_options(const std::string& label, std::string url, const PluginManifest& manifest,
                                           size_t running_before, std::string script) {
    // Steps each new HUD down and to the right so that default places do not coincide: with none
    // running it starts at 48, 48, with one at 76, 84, with two at 104, 120.
    const double n = static_cast<double>(running_before);
    return overlay_window_options(label, std::move(url), manifest.name, {520, 200},
                                  platform::LogicalPosition{48 + 28 * n, 48 + 36 * n}, std::move(script));
}

}  // namespace

std::string plugin_page_address(std::string_view folder_id, std::string_view main) {
    return "qzplugin://localhost/" + std::string(trim_slashes(folder_id, true)) + "/" +
           std::string(trim_slashes(main, false));
}

void report_plugin_error(platform::Shell& app, const std::string& folder_id, const std::string& error) {
    app.events().emit_all(core::page_events::kPluginError, core::page_events::plugin_error(folder_id, error));
}

// The checks that can fail on the plugin's own files or labels come before anything is closed, so
// a broken manifest or missing main file leaves windows already open as they are.
core::Result<LoadedPlugin> enable_plugin(Runtime& runtime, platform::Shell& app, const std::string& folder_id) {
    auto root = core::app_data_dir();
    if (!root) return core::fail(root.error());
    const std::filesystem::path plugin_folder = *root / "plugins" / folder_id;
    if (!directory_exists(plugin_folder)) return core::fail("Plugin folder not found: " + plugin_folder.string());

    auto manifest = read_plugin_manifest(plugin_folder);
    if (!manifest) return core::fail(manifest.error());

    const std::filesystem::path main_file = plugin_folder / manifest->main;
    if (!regular_file_exists(main_file)) return core::fail("Plugin main file missing: " + main_file.string());

    // Every label this plugin's windows will have must be free of the other
    // running plugins' windows (my.hud and my-hud, meter-cfg beside meter).
    const std::string label = hud_window_label(folder_id);
    for (const std::string& own : {label, config_window_label(folder_id)}) {
        if (auto holder = label_held_by_other(runtime, own, folder_id))
            return core::fail(shared_label_text(folder_id, *holder, own));
    }

    // The old HUD window and every part window left under this label go.
    if (auto old = app.windows().find_window(label)) (void)old->destroy();
    // Only this plugin's own part windows: a prefix match on the label would
    // also take the HUD, settings and part windows of a plugin whose folder
    // id merely begins the same way (x and x-p-y).
    std::vector<std::string> stale_parts;
    {
        // The labels are copied and the map handle given up before the loop below, whose calls
        // work on the runtime's plugin records themselves and take labels off this very list.
        auto map = plugin_map(runtime);
        if (auto it = map->find(folder_id); it != map->end()) stale_parts = it->second.partWindowLabels;
    }
    for (const auto& part_label : stale_parts) {
        if (auto part = app.windows().find_window(part_label)) {
            // The layout is queued while the window still exists; after destroy there is no place
            // left to read.
            if (auto key = layout_key_for_label(runtime, part_label)) queue_window_layout(runtime, *key, *part);
            (void)part->destroy();
        }
        // Stands outside the window check so that a label whose window is already gone leaves the
        // record too.
        remove_part_label(runtime, folder_id, part_label);
    }
    // The page that registered them is gone with its window.
    if (plugin_map(runtime)->count(folder_id)) (void)release_plugin_hotkeys(runtime, app, folder_id);

    auto address = core::parse_url(plugin_page_address(folder_id, manifest->main));
    if (!address) return core::fail(address.error());

    // Counted before this plugin's entry is written. An entry the folder already has from an
    // earlier enable is counted as well, which moves the default place one step on.
    const size_t running_before = plugin_map(runtime)->size();

    auto options = hud_window_options(
        label, address->href(), *manifest, running_before,
        build_plugin_init_script(folder_id, *manifest, "hud", std::nullopt, runtime.huds_interactive.load()));
    // The same folder forget_plugin erases, so the two must go on using the same function and id.
    options.webview.data_dir = plugin_web_data_dir(folder_id);
    auto created = app.windows().create_window(std::move(options));
    if (!created) return core::fail("Failed to open plugin window: " + created.error());
    platform::WindowPtr window = std::move(created).value();

    const platform::Position placed = apply_saved_layout(runtime, app, *window, folder_id);

    // A fresh record, so no part window labels carry over from an earlier run. The map key is the
    // folder id while plugin.id comes from the manifest; the two may differ, which is why
    // disable_plugin searches by both.
    LoadedPlugin plugin;
    plugin.id = manifest->id;
    plugin.name = manifest->name;
    plugin.version = manifest->version;
    plugin.path = core::to_valid_utf8(plugin_folder.string());
    plugin.windowLabel = label;
    plugin.configWindowLabel = config_window_label(folder_id);
    (*plugin_map(runtime))[folder_id] = plugin;

    apply_click_through(*window, !runtime.huds_interactive.load());
    show_plugin_window(runtime, *window);
    queue_window_layout_at(runtime, folder_id, *window, placed);
    // The worker outlives this call, so it takes its own copy of the window pointer.
    run_detached(runtime, [&runtime, window] { relock_after_load(runtime, window); });
    return plugin;
}

void relock_after_load(Runtime& runtime, const platform::WindowPtr& window) {
    overlay_sleep(runtime, std::chrono::milliseconds(350));
    // The flag is read after the wait, not when the window opened: if the HUDs were made
    // interactive during those 350 ms, the window stays clickable.
    if (!runtime.huds_interactive.load()) apply_click_through(*window, true);
}

void enable_plugin_job(Runtime& runtime, platform::Shell& app, const std::string& folder_id) {
    core::log_info("enable_plugin(" + folder_id + ")");
    auto enabled = enable_plugin(runtime, app, folder_id);
    if (enabled) return;
    core::log_error("enable_plugin(" + folder_id + ") failed: " + enabled.error());
    // Noted before the pages hear of it, so a mod list they ask for shows it.
    (void)library::record_open_failure(folder_id, enabled.error());
    report_plugin_error(app, folder_id, enabled.error());
}

bool close_failing_plugin(Runtime& runtime, platform::Shell& app, std::string_view window_label,
                          const std::string& error) {
    auto owner = plugin_folder_of_window(runtime, window_label);
    if (!owner) return false;
    // The folder id and the error text are copied into the job, since it runs after this call has
    // returned. True therefore means that a plugin owns the window, not that it is closed yet.
    auto posted = app.main_thread().post([&runtime, &app, folder_id = *owner, error] {
        core::log_error("plugin " + folder_id + " closed: " + error);
        (void)disable_plugin(runtime, app, folder_id);
        // Noted before the pages hear of it, so a mod list they ask for shows it.
        (void)library::record_open_failure(folder_id, error);
        report_plugin_error(app, folder_id, error);
    });
    if (!posted) core::log_error("run_on_main_thread failed: " + posted.error());
    return true;
}

void schedule_enable(Runtime& runtime, platform::Shell& app, const std::string& folder_id) {
    // Pending until the job has run, or is dropped unrun.
    run_detached(runtime, [&runtime, &app, folder_id, pending = hold_pending_enable(runtime, folder_id)] {
        // Sleeps on the worker, so the main thread goes on handling its windows meanwhile.
        overlay_sleep(runtime, std::chrono::milliseconds(120));
        // The job carries its own copy of pending, because the worker's copy may go while the job
        // is still queued. If the post is refused, the copies die with the lambdas and the folder
        // stops being pending.
        auto posted = app.main_thread().post(
            [&runtime, &app, folder_id, pending] { enable_plugin_job(runtime, app, folder_id); });
        if (!posted) core::log_error("schedule_enable run_on_main_thread: " + posted.error());
    });
}

core::Status follow_library(Runtime& runtime, platform::Shell& app) {
    auto mods = list_mod_states(runtime);
    if (!mods) return core::fail(mods.error());
    std::set<std::string> installed;
    for (const auto& mod : *mods)
        if (mod.installed) installed.insert(mod.id);
    std::vector<std::string> running;
    {
        // Ids are copied out first: disable_plugin takes the map itself and erases from it, which
        // would upset a walk over the live entries.
        auto map = plugin_map(runtime);
        for (const auto& entry : *map) running.push_back(entry.first);
    }
    for (const auto& id : running)
        if (!installed.count(id)) (void)disable_plugin(runtime, app, id);
    for (const auto& mod : *mods) {
        // Pending must be tested before running. An enable writes its map entry while still
        // counted as pending, so one that finishes between the two tests is found in the map; in
        // the reverse order it could be missed by both and the plugin scheduled twice.
        if (!mod.installed || mod.open_failed || enable_pending(runtime, mod.id) || plugin_map(runtime)->count(mod.id))
            continue;
        schedule_enable(runtime, app, mod.id);
    }
    return {};
}

core::Status start_plugins(Runtime& runtime, platform::Shell& app) {
    auto mods = list_mod_states(runtime);
    if (!mods) return core::fail(mods.error());
    // Unlike follow_library, this looks at neither pending nor running plugins. Closing happens
    // within this call, while the enables come later from their workers.
    for (const auto& mod : *mods) {
        if (mod.installed && !mod.open_failed) schedule_enable(runtime, app, mod.id);
        else (void)disable_plugin(runtime, app, mod.id);
    }
    return {};
}

core::Status disable_plugin(Runtime& runtime, platform::Shell& app, const std::string& id) {
    std::string key;
    std::string hud_label;
    std::vector<std::string> part_labels;
    std::string settings_label;
    bool clears_presence = false;
    bool was_running = false;
    {
        auto map = plugin_map(runtime);
        // The exact folder id wins. Only without such an entry does the search accept a manifest
        // id or an equal HUD label, taking the first match in map order, so "my-hud" also finds a
        // running "my.hud".
        auto found = map->find(id);
        if (found == map->end()) {
            const std::string slug_label = hud_window_label(id);
            for (auto it = map->begin(); it != map->end(); ++it) {
                if (it->second.id == id || it->second.windowLabel == slug_label) {
                    found = it;
                    break;
                }
            }
        }
        if (found != map->end()) {
            was_running = true;
            key = found->first;
            // A reference into the entry, so everything needed later is copied before erase ends
            // its life.
            const LoadedPlugin& plugin = found->second;
            hud_label = plugin.windowLabel;
            part_labels = plugin.partWindowLabels;
            settings_label = plugin.configWindowLabel.empty() ? config_window_label(id) : plugin.configWindowLabel;
            clears_presence =
                plugin.id == kDiscordPresencePluginId || plugin.id.find("discordrpc") != std::string::npos;
            map->erase(found);
        } else {
            key = id;
            hud_label = hud_window_label(id);
            settings_label = config_window_label(id);
            // With no entry there is no manifest id to test, only the text passed in, and the test
            // is wider: "discord-status" counts here, whereas a running plugin needs "discordrpc"
            // in its manifest id.
            clears_presence = id.find("discord") != std::string::npos;
        }
    }
    // A plugin that is not running leaves nothing to close under a label a
    // running plugin's windows use (a folder x-cfg beside x's settings window).
    if (!was_running) {
        // An emptied label tells the blocks below to skip the lookup, so the other plugin's window
        // stays open.
        if (label_held_by_other(runtime, hud_label, key)) hud_label.clear();
        if (label_held_by_other(runtime, settings_label, key)) settings_label.clear();
    }

    if (auto hud = hud_label.empty() ? nullptr : app.windows().find_window(hud_label)) {
        // The HUD's place is queued before destroy and flushed at once, whereas the part windows
        // below leave theirs to a later flush.
        queue_window_layout(runtime, key, *hud);
        flush_pending_layouts(runtime);
        (void)hud->destroy();
    }
    const std::string part_prefix = hud_label + std::string(kPartLabelInfix);
    for (const auto& part_label : part_labels) {
        auto part = app.windows().find_window(part_label);
        if (!part) continue;
        // What follows the prefix is the part's name, which with the folder id forms its layout
        // key. A label of another shape is stored under "part".
        const std::string part_name =
            starts_with(part_label, part_prefix) ? part_label.substr(part_prefix.size()) : std::string("part");
        // Written by the focus watcher's next flush.
        queue_window_layout(runtime, part_layout_key(key, part_name), *part);
        (void)part->destroy();
    }
    if (auto settings = settings_label.empty() ? nullptr : app.windows().find_window(settings_label)) {
        set_config_open(runtime, settings_label, false);
        (void)settings->destroy();
    }
    if (clears_presence) clear_discord_presence(runtime);
    (void)release_plugin_hotkeys(runtime, app, key);
    return {};
}

void forget_plugin(Runtime& runtime, platform::Shell& app, const std::string& folder_id) {
    if (folder_id.empty()) return;
    if (auto web_data = plugin_web_data_dir(folder_id)) {
        // A failed erase is only logged; the layouts and the hidden state are still cleared.
        if (auto erased = app.erase_web_data(*web_data); !erased)
            core::log_warn("deleting the web data of " + folder_id + " failed: " + erased.error());
    }
    forget_plugin_layouts(runtime, folder_id);
    if (is_hud_hidden(runtime, folder_id)) set_hud_hidden(runtime, folder_id, false);
}

void start_reload_plugins(Runtime& runtime, platform::Shell& app) {
    // exchange sets the flag and returns its old value in one step, so of two simultaneous callers
    // just one goes on and the other leaves without sending events.
    if (runtime.reloading.exchange(true)) return;
    app.events().emit_all(core::page_events::kHotkey,
                          core::page_events::hotkey({.key = "reload-plugins", .phase = "start"}));
    run_detached(runtime, [&runtime, &app] {
        auto posted = app.main_thread().post([&runtime, &app] {
            const size_t count = reload_plugins_body(runtime, app);
            app.events().emit_all(
                core::page_events::kHotkey,
                core::page_events::hotkey({.key = "reload-plugins", .phase = "done", .count = count}));
            // Cleared after "done" is sent. Cleared earlier, another thread could start a reload
            // and have its "start" reach the pages before this "done".
            runtime.reloading.store(false);
        });
        if (!posted) core::log_error("run_on_main_thread failed: " + posted.error());
    });
}

size_t reload_plugins_body(Runtime& runtime, platform::Shell& app) {
    std::vector<std::string> ids;
    if (auto mods = list_mod_states(runtime)) {
        for (const auto& mod : *mods)
            if (mod.installed && !mod.open_failed) ids.push_back(mod.id);
    } else {
        core::log_error("reload list_mods failed: " + mods.error());
        // Without a mod list the reload falls back to the plugins running now; with one, it also
        // opens installed plugins that were not running.
        auto map = plugin_map(runtime);
        for (const auto& entry : *map) ids.push_back(entry.first);
    }
    core::log_info("reloading " + std::to_string(ids.size()) + " plugin(s)");
    // All are closed before the first opens again, so old windows neither hold labels nor count
    // towards the default places.
    for (const auto& id : ids) (void)disable_plugin(runtime, app, id);
    size_t enabled = 0;
    for (const auto& id : ids) {
        // One failure does not stop the rest: with three ids and one failing, the answer is 2. The
        // failure is handled as in enable_plugin_job.
        auto result = enable_plugin(runtime, app, id);
        if (result) {
            ++enabled;
            continue;
        }
        core::log_error("reload enable_plugin(" + id + ") failed: " + result.error());
        (void)library::record_open_failure(id, result.error());
        report_plugin_error(app, id, result.error());
    }
    return enabled;
}

core::Result<platform::WindowPtr> find_plugin_window(Runtime& runtime, platform::Shell& app,
                                                     const platform::PageCaller& caller,
                                                     const std::optional<std::string>& id) {
    // A plugin window always gets itself, whatever id it sends, so a plugin page cannot act on
    // another plugin's HUD. For other callers an id without a HUD is an error and does not fall
    // back to the calling window.
    const bool from_plugin = starts_with(caller.window_label, kPluginLabelPrefix);
    if (!from_plugin && id) {
        if (auto hud = find_hud_window(runtime, app, *id)) return hud;
        return core::fail("Plugin window not found: " + *id);
    }
    if (auto own = app.windows().find_window(caller.window_label)) return own;
    return core::fail("Plugin window not found: " + caller.window_label);
}

void emit_to_own_window(platform::Shell& app, const platform::Window& window, std::string_view event,
                        std::string payload_json) {
    app.events().emit_to(window.label(), event, std::move(payload_json));
}

core::Result<std::vector<ModInstallState>> library_mod_states() {
    auto mods = library::list_mods();
    if (!mods) return core::fail(mods.error());
    std::vector<ModInstallState> states;
    states.reserve(mods->size());
    // Only the presence of an open error is kept, not its text; that is enough to leave the plugin
    // closed.
    for (const auto& mod : *mods) states.push_back({mod.id, mod.installed, mod.openError.has_value()});
    return states;
}

bool reload_in_progress(Runtime& runtime) { return runtime.reloading.load(); }

}  // namespace lrpm::plugins
