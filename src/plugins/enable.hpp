#pragma once
// Opening and closing plugins. A plugin is enabled while its HUD window is
// open and its entry is in the plugin map. Window creation happens on the
// main thread: enable_plugin and the reload run there, and other threads
// reach them by posting (schedule_enable, start_reload_plugins).
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "platform/page_bridge.hpp"
#include "platform/shell.hpp"
#include "platform/window.hpp"
#include "plugins/plugin_map.hpp"

namespace lrpm::plugins {

class Runtime;

inline constexpr std::string_view kDiscordPresencePluginId = "local.lumenreach.discordrpc";

// "qzplugin://localhost/<folder>/<main>": the folder id without '/' at
// either end, the entry page without '/' at its start; nothing escaped.
std::string plugin_page_address(std::string_view folder_id, std::string_view main);

// Logs nothing; sends qz://plugin-error {id, error} to every page.
void report_plugin_error(platform::Shell& app, const std::string& folder_id, const std::string& error);

// Main thread. Builds the HUD window of plugins/<folder id> and records the plugin.
core::Result<LoadedPlugin> enable_plugin(Runtime& runtime, platform::Shell& app, const std::string& folder_id);
// Main thread. enable_plugin, with its failure logged, sent as
// qz://plugin-error and noted on the plugin's registry record.
void enable_plugin_job(Runtime& runtime, platform::Shell& app, const std::string& folder_id);
// Any thread; returns at once. The enable runs 120 ms later on the main thread.
void schedule_enable(Runtime& runtime, platform::Shell& app, const std::string& folder_id);
// Start-up: schedules an enable for every installed mod whose last open did
// not fail, closes the others.
core::Status start_plugins(Runtime& runtime, platform::Shell& app);
// Any thread, after the library changed (its folder, a zip added): closes
// every running plugin that the mod list does not show installed and
// schedules the enable of every installed entry that is not running, so
// that the plugins running are those the library lists installed, as at
// the next start. Nothing changes when the mod list cannot be read.
core::Status follow_library(Runtime& runtime, platform::Shell& app);
// Any thread. Closes every window of the plugin (folder id, manifest id, or a
// text whose HUD label is the plugin's) and forgets it. Always succeeds.
core::Status disable_plugin(Runtime& runtime, platform::Shell& app, const std::string& id);
// Any thread (off the main thread it waits for the web data to go). For a
// plugin that has left the library, whose windows are closed: deletes what
// the program kept for it beside its installed files (its pages' web data,
// its windows' places, its hidden state), so that a plugin added later
// under the same folder id starts with none of it.
void forget_plugin(Runtime& runtime, platform::Shell& app, const std::string& folder_id);
// Any thread; returns at once. One reload at a time.
void start_reload_plugins(Runtime& runtime, platform::Shell& app);
// Main thread. Disables and enables again every installed plugin; answers
// how many enabled again.
size_t reload_plugins_body(Runtime& runtime, platform::Shell& app);
// Main thread. A window of a running plugin whose page took its process down
// too often: the plugin is closed a moment later (not inside the window's
// own signal), with `error` logged, noted on its registry record and sent as
// qz://plugin-error, so its row tells why it stopped. False, and nothing
// happens, for a window no running plugin owns.
bool close_failing_plugin(Runtime& runtime, platform::Shell& app, std::string_view window_label,
                          const std::string& error);
// Own thread: sets click-through again once the page had time to load.
void relock_after_load(Runtime& runtime, const platform::WindowPtr& window);

// The plugin window a drag or scale command acts on: a calling plugin
// window itself, else the HUD of `id`, else the calling window.
core::Result<platform::WindowPtr> find_plugin_window(Runtime& runtime, platform::Shell& app,
                                                     const platform::PageCaller& caller,
                                                     const std::optional<std::string>& id);
// Only to the pages of that window; failures are ignored.
void emit_to_own_window(platform::Shell& app, const platform::Window& window, std::string_view event,
                        std::string payload_json);

// What the runtime needs of the mod list: each entry's id, installed flag
// and whether its last open failed (such a plugin stays closed at start-up
// and in a reload until it is installed again).
struct ModInstallState {
    std::string id;
    bool installed = false;
    bool open_failed = false;
};
using ModLister = std::function<core::Result<std::vector<ModInstallState>>()>;
// The mod library's list_mods, as the runtime reads it.
core::Result<std::vector<ModInstallState>> library_mod_states();

// Whether a reload is pending or running.
bool reload_in_progress(Runtime& runtime);

}  // namespace lrpm::plugins
