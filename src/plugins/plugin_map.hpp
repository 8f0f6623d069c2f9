#pragma once
// The running plugins: the runtime's map from folder id (the name of the
// plugin's folder under "plugins") to its LoadedPlugin, and the naming scheme
// that ties every plugin window to its plugin (labels) and to its saved place
// (layout keys).
//
// The map lock is held only for the lookup or update at hand: results are
// copied out, and no window work, file access, event or other lock happens
// while it is held. A poisoned map lock is fatal: every operation that takes
// it throws std::runtime_error("plugin map poisoned").
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_reader.hpp"
#include "core/poisonable.hpp"

namespace lrpm::plugins {

class Runtime;

inline constexpr std::string_view kPluginLabelPrefix = "plugin-";
inline constexpr std::string_view kConfigLabelSuffix = "-cfg";
inline constexpr std::string_view kPartLabelInfix = "-p-";
inline constexpr std::string_view kPartLayoutInfix = "::part:";
inline constexpr std::string_view kPluginMapPoisoned = "plugin map poisoned";

// One running plugin, fields in JSON key order.
struct LoadedPlugin {
    std::string id;       // the manifest's id
    std::string name;     // the manifest's name
    std::string version;  // the manifest's version
    std::string path;     // full path of the plugin folder, as valid UTF-8
    std::string windowLabel;
    std::string configWindowLabel;
    std::vector<std::string> partWindowLabels;  // open part windows, in the order added
    bool operator==(const LoadedPlugin&) const = default;
};

const core::json::Record<LoadedPlugin>& json_record(const LoadedPlugin*);

// Keyed by folder id.
using PluginMap = std::map<std::string, LoadedPlugin>;
using PluginMapGuard = core::Poisonable<PluginMap>::Guard;

// The runtime's locked plugin map; throws when poisoned.
PluginMapGuard plugin_map(Runtime& runtime);

// A running plugin found by one of its names: its folder id and a copy of its record.
struct RunningPlugin {
    std::string folder_id;
    LoadedPlugin plugin;
};

// Every character (Unicode scalar; an invalid byte counts as one) that is not
// an ASCII letter or digit becomes one '-'; nothing is trimmed or collapsed.
std::string plugin_label_slug(std::string_view text);

// "plugin-" + slug(folder id): the HUD window's label.
std::string hud_window_label(std::string_view folder_id);
// HUD label + "-cfg".
std::string config_window_label(std::string_view folder_id);
// HUD label + "-p-" + part slug.
std::string plugin_window_label(std::string_view folder_id, std::string_view part_slug);
// folder id + "::part:" + part slug.
std::string part_layout_key(std::string_view folder_id, std::string_view part_slug);

// Whether `id` is one of the names of the entry: its folder id, its manifest
// id, its HUD label, or a text whose HUD label is the entry's.
bool names_plugin(std::string_view id, std::string_view folder_id, const LoadedPlugin& plugin);

// By folder id (the map key), else the first entry that names_plugin(id).
std::optional<RunningPlugin> find_running_plugin(Runtime& runtime, std::string_view id);

// What a plugin window is. Labels follow a pattern, but a label's shape says
// nothing about its window: the HUD of a folder "x-cfg" has the label of x's
// settings window, and x's part "y" the label of folder "x-p-y"'s HUD. So a
// window is known only by the running plugins' own records: the entry whose
// windowLabel, configWindowLabel or partWindowLabels holds its label.
enum class PluginSurface { Hud, Settings, Part };
struct PluginWindowIdentity {
    std::string folder_id;
    PluginSurface surface = PluginSurface::Hud;
    std::string part;  // a part window's part slug; empty for the others
    bool operator==(const PluginWindowIdentity&) const = default;
};
// None for a label no running plugin records, or one that two records share.
std::optional<PluginWindowIdentity> plugin_window_identity(Runtime& runtime, std::string_view label);

// For a plugin window: the folder id of the running plugin that owns it,
// when `id` names that plugin. An id that is another running plugin's folder
// id names that one, whatever any manifest claims; none then, and none for a
// window no running plugin owns.
std::optional<std::string> own_plugin_folder_id(Runtime& runtime, std::string_view window_label, std::string_view id);

// The running plugin, other than `folder_id`, whose records hold `label`.
// A window under such a label is that plugin's, never `folder_id`'s.
std::optional<std::string> label_held_by_other(Runtime& runtime, std::string_view label, std::string_view folder_id);
// The refusal when a window of `folder_id` would take a label `holder` uses.
std::string shared_label_text(std::string_view folder_id, std::string_view holder, std::string_view label);

// The folder id of the one running plugin that owns the window labelled
// `label` (its HUD, settings or part window), from the plugin records; none
// when no entry, or more than one, claims the label.
std::optional<std::string> plugin_folder_of_window(Runtime& runtime, std::string_view label);

// Where the web data of the plugin in folder `folder_id` is kept, shared by
// its HUD, part and settings windows and by no other plugin:
// "webdata/plugins/<folderId>" in the app-data folder; none when the
// app-data folder cannot be had or the folder id is not one folder name
// (the data is then kept in memory only).
std::optional<std::filesystem::path> plugin_web_data_dir(std::string_view folder_id);

// For every entry: its window label, its settings label, then its part labels.
std::vector<std::string> plugin_window_labels(Runtime& runtime);
// The same windows, each with what it is.
struct PluginWindow {
    std::string label;
    PluginWindowIdentity identity;
};
std::vector<PluginWindow> plugin_windows(Runtime& runtime);

// The HUD label gives the folder id; a part label listed in its entry gives
// "<folder id>::part:<part>"; a settings label and anything else give none.
std::optional<std::string> layout_key_for_label(Runtime& runtime, std::string_view label);

// Body of list_loaded_plugins: every entry as its JSON record, in map order.
nlohmann::ordered_json list_loaded_plugins(Runtime& runtime);

}  // namespace lrpm::plugins
