/*
 * Finds running plugins by their various names and translates between folder ids, window labels
 * and layout keys. It all rests on the runtime's one locked map from folder id to LoadedPlugin,
 * which plugin_windows flattens into a list that the label lookups scan. Labels are built from
 * slugs, so two plugins can end up with the same one; plugin_window_identity then gives no answer,
 * and label_held_by_other lets a caller notice the clash beforehand.
 */
#include "plugins/plugin_map.hpp"

#include <algorithm>
#include <stdexcept>

#include "core/app_data.hpp"
#include "core/text.hpp"
#include "plugins/runtime.hpp"

namespace lrpm::plugins {
namespace {

// Plain range tests, unlike std::isalnum, do not depend on the C locale; bytes of non-ASCII
// characters are 0x80 or above and fail them all.
bool is_ascii_alnum(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Length of the UTF-8 sequence that starts at `text[i]`; 1 for a byte that
// does not start a valid sequence.
size_t utf8_sequence_length(std::string_view text, size_t i) {
    const core::Utf8Step step = core::next_utf8(text, i);
    return step.code_point ? step.length : 1;
}

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

}  // namespace

// The unnamed pointer serves to pick the overload by type; its value is not read.
const core::json::Record<LoadedPlugin>& json_record(const LoadedPlugin*) {
    using core::json::field;
    using core::json::Presence;
    static const core::json::Record<LoadedPlugin> record(
        "LoadedPlugin", {
                            field("id", &LoadedPlugin::id, Presence::Required),
                            field("name", &LoadedPlugin::name, Presence::Required),
                            field("version", &LoadedPlugin::version, Presence::Required),
                            field("path", &LoadedPlugin::path, Presence::Required),
                            field("windowLabel", &LoadedPlugin::windowLabel, Presence::Required),
                            field("configWindowLabel", &LoadedPlugin::configWindowLabel, Presence::Required),
                            field("partWindowLabels", &LoadedPlugin::partWindowLabels, Presence::Required),
                        });
    return record;
}

// The returned guard keeps the map locked for as long as it lives, so hold it in a small scope. A
// poisoned lock throws instead of giving access to the map.
PluginMapGuard plugin_map(Runtime& runtime) {
    auto guard = runtime.running_plugins.lock();
    if (guard.poisoned()) throw std::runtime_error(std::string(kPluginMapPoisoned));
    return guard;
}

// "Größe 2" becomes "Gr--e-2". This cannot be undone and is not unique: "my hud" and "my-hud" give
// the same slug.
std::string plugin_label_slug(std::string_view text) {
    std::string slug;
    slug.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (is_ascii_alnum(c)) {
            slug.push_back(static_cast<char>(c));
            ++i;
        } else {
            slug.push_back('-');
            // Steps over the whole character, so a two-byte "ö" leaves one '-' rather than two.
            i += utf8_sequence_length(text, i);
        }
    }
    return slug;
}

std::string hud_window_label(std::string_view folder_id) {
    return std::string(kPluginLabelPrefix) + plugin_label_slug(folder_id);
}

std::string config_window_label(std::string_view folder_id) {
    return hud_window_label(folder_id) + std::string(kConfigLabelSuffix);
}

std::string plugin_window_label(std::string_view folder_id, std::string_view part_slug) {
    return hud_window_label(folder_id) + std::string(kPartLabelInfix) + std::string(part_slug);
}

// Built from the folder id itself, not its slug, so plugins whose window labels clash still keep
// separate layouts.
std::string part_layout_key(std::string_view folder_id, std::string_view part_slug) {
    return std::string(folder_id) + std::string(kPartLayoutInfix) + std::string(part_slug);
}

// The last test also slugs the id, so "My Hud" matches a plugin whose HUD label was built from
// "My-Hud".
bool names_plugin(std::string_view id, std::string_view folder_id, const LoadedPlugin& plugin) {
    return folder_id == id || plugin.id == id || plugin.windowLabel == id || plugin.windowLabel == hud_window_label(id);
}

std::optional<RunningPlugin> find_running_plugin(Runtime& runtime, std::string_view id) {
    auto map = plugin_map(runtime);
    // An exact folder id wins; without this step, another plugin with the same text as its
    // manifest id could be found first.
    if (auto it = map->find(std::string(id)); it != map->end()) return RunningPlugin{it->first, it->second};
    for (const auto& [folder_id, plugin] : *map) {
        if (names_plugin(id, folder_id, plugin)) return RunningPlugin{folder_id, plugin};
    }
    return std::nullopt;
}

namespace {

// The windows one entry records, in the order of plugin_window_labels. A
// part's name is what follows the entry's own HUD label and "-p-", as the
// label was built.
void append_windows(std::vector<PluginWindow>& out, const std::string& folder_id, const LoadedPlugin& plugin) {
    out.push_back({plugin.windowLabel, {folder_id, PluginSurface::Hud, {}}});
    out.push_back({plugin.configWindowLabel, {folder_id, PluginSurface::Settings, {}}});
    const std::string prefix = plugin.windowLabel + std::string(kPartLabelInfix);
    for (const auto& label : plugin.partWindowLabels) {
        // After the HUD label and "-p-", the rest of the label is the part, such as "cast". A
        // label without that prefix gives an empty part, for which layout_key_for_label has no
        // key.
        std::string part = starts_with(label, prefix) ? label.substr(prefix.size()) : std::string();
        out.push_back({label, {folder_id, PluginSurface::Part, std::move(part)}});
    }
}

}  // namespace

std::vector<PluginWindow> plugin_windows(Runtime& runtime) {
    std::vector<PluginWindow> windows;
    auto map = plugin_map(runtime);
    for (const auto& [folder_id, plugin] : *map) append_windows(windows, folder_id, plugin);
    return windows;
}

std::optional<std::string> plugin_folder_of_window(Runtime& runtime, std::string_view label) {
    auto identity = plugin_window_identity(runtime, label);
    if (!identity) return std::nullopt;
    return std::move(identity->folder_id);
}

std::optional<std::filesystem::path> plugin_web_data_dir(std::string_view folder_id) {
    // One folder of its own, never the folder of every plugin's web data
    // (which forgetting a plugin deletes) nor one beside it.
    if (folder_id.empty() || folder_id == "." || folder_id == ".." || folder_id.find('/') != std::string_view::npos)
        return std::nullopt;
    auto web_data = core::web_data_dir();
    if (!web_data) return std::nullopt;
    return *web_data / "plugins" / std::string(folder_id);
}

std::vector<std::string> plugin_window_labels(Runtime& runtime) {
    std::vector<std::string> labels;
    for (auto& window : plugin_windows(runtime)) labels.push_back(std::move(window.label));
    return labels;
}

std::optional<PluginWindowIdentity> plugin_window_identity(Runtime& runtime, std::string_view label) {
    std::optional<PluginWindowIdentity> found;
    for (auto& window : plugin_windows(runtime)) {
        if (window.label != label) continue;
        // The scan goes on after the first hit to find this case: a label recorded twice does not
        // tell whose window it is, so it is treated as unknown rather than credited to the first
        // plugin.
        if (found) return std::nullopt;
        found = std::move(window.identity);
    }
    return found;
}

std::optional<std::string> own_plugin_folder_id(Runtime& runtime, std::string_view window_label, std::string_view id) {
    const auto owner = plugin_window_identity(runtime, window_label);
    if (!owner) return std::nullopt;
    // Locked only after plugin_window_identity has released its own lock, so the owner may have
    // stopped in between; the lookup further down allows for that.
    auto map = plugin_map(runtime);
    // As in find_running_plugin, an exact folder id means that folder alone. A plugin whose
    // manifest id equals another running plugin's folder id therefore cannot pass for it.
    if (map->count(std::string(id))) {
        if (id == owner->folder_id) return owner->folder_id;
        return std::nullopt;
    }
    auto it = map->find(owner->folder_id);
    if (it == map->end() || !names_plugin(id, it->first, it->second)) return std::nullopt;
    return owner->folder_id;
}

std::optional<std::string> label_held_by_other(Runtime& runtime, std::string_view label, std::string_view folder_id) {
    for (auto& window : plugin_windows(runtime)) {
        // The plugin's own window under this label is no clash, so reopening a part passes.
        if (window.label == label && window.identity.folder_id != folder_id)
            return std::move(window.identity.folder_id);
    }
    return std::nullopt;
}

std::string shared_label_text(std::string_view folder_id, std::string_view holder, std::string_view label) {
    return "The window label " + std::string(label) + " of plugin " + std::string(folder_id) +
           " is already used by plugin " + std::string(holder);
}

std::optional<std::string> layout_key_for_label(Runtime& runtime, std::string_view label) {
    auto identity = plugin_window_identity(runtime, label);
    if (!identity) return std::nullopt;
    switch (identity->surface) {
        case PluginSurface::Hud: return identity->folder_id;
        case PluginSurface::Part:
            if (identity->part.empty()) return std::nullopt;
            return part_layout_key(identity->folder_id, identity->part);
        case PluginSurface::Settings: return std::nullopt;
    }
    return std::nullopt;
}

nlohmann::ordered_json list_loaded_plugins(Runtime& runtime) {
    std::vector<LoadedPlugin> plugins;
    {
        // Records are copied under the lock and turned into JSON after its release, which keeps
        // the lock short. With no plugin running the answer is an empty array.
        auto map = plugin_map(runtime);
        for (const auto& entry : *map) plugins.push_back(entry.second);
    }
    nlohmann::ordered_json answer = nlohmann::ordered_json::array();
    for (const auto& plugin : plugins) answer.push_back(json_record(&plugin).write(plugin));
    return answer;
}

}  // namespace lrpm::plugins
