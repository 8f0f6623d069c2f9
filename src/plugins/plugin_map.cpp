#include "plugins/plugin_map.hpp"
#include "plugins/testing/plugin_map.hpp"

#include <algorithm>
#include <stdexcept>

#include "core/app_data.hpp"

namespace lrpm::plugins {
namespace {

core::Poisonable<PluginMap>& plugin_map_cell() {
    static core::Poisonable<PluginMap> cell;
    return cell;
}

bool is_ascii_alnum(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Length of the UTF-8 sequence that starts at `text[i]`; 1 for a byte that
// does not start a valid sequence.
size_t utf8_sequence_length(std::string_view text, size_t i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    size_t length = 0;
    char32_t low = 0;
    if (lead >= 0xC2 && lead <= 0xDF) length = 2, low = 0x80;
    else if (lead >= 0xE0 && lead <= 0xEF) length = 3, low = 0x800;
    else if (lead >= 0xF0 && lead <= 0xF4) length = 4, low = 0x10000;
    else return 1;
    if (i + length > text.size()) return 1;
    char32_t code = lead & (0xFF >> (length + 1));
    for (size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xC0) != 0x80) return 1;
        code = (code << 6) | (next & 0x3F);
    }
    if (code < low || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 1;
    return length;
}

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

}  // namespace

const core::json::Record<LoadedPlugin>& json_record(const LoadedPlugin*) {
    using core::json::field;
    using core::json::Presence;
    static const core::json::Record<LoadedPlugin> record("LoadedPlugin", {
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

PluginMapGuard plugin_map() {
    auto guard = plugin_map_cell().lock();
    if (guard.poisoned()) throw std::runtime_error(std::string(kPluginMapPoisoned));
    return guard;
}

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

std::string part_layout_key(std::string_view folder_id, std::string_view part_slug) {
    return std::string(folder_id) + std::string(kPartLayoutInfix) + std::string(part_slug);
}

bool is_settings_window_label(std::string_view label) {
    return label.size() >= kConfigLabelSuffix.size() &&
           label.substr(label.size() - kConfigLabelSuffix.size()) == kConfigLabelSuffix;
}

std::optional<RunningPlugin> find_running_plugin(std::string_view id) {
    const std::string slug_label = hud_window_label(id);
    auto map = plugin_map();
    if (auto it = map->find(std::string(id)); it != map->end()) return RunningPlugin{it->first, it->second};
    for (const auto& [folder_id, plugin] : *map) {
        if (plugin.id == id || plugin.windowLabel == id || plugin.windowLabel == slug_label)
            return RunningPlugin{folder_id, plugin};
    }
    return std::nullopt;
}

std::optional<std::string> plugin_folder_of_window(std::string_view label) {
    std::optional<std::string> owner;
    auto map = plugin_map();
    for (const auto& [folder_id, plugin] : *map) {
        const auto& parts = plugin.partWindowLabels;
        if (plugin.windowLabel != label && plugin.configWindowLabel != label &&
            std::find(parts.begin(), parts.end(), label) == parts.end())
            continue;
        if (owner) return std::nullopt;  // two plugins share the label: it belongs to neither
        owner = folder_id;
    }
    return owner;
}

std::optional<std::filesystem::path> plugin_web_data_dir(std::string_view folder_id) {
    auto web_data = core::web_data_dir();
    if (!web_data) return std::nullopt;
    return *web_data / "plugins" / std::string(folder_id);
}

std::vector<std::string> plugin_window_labels() {
    std::vector<std::string> labels;
    auto map = plugin_map();
    for (const auto& [folder_id, plugin] : *map) {
        labels.push_back(plugin.windowLabel);
        labels.push_back(plugin.configWindowLabel);
        labels.insert(labels.end(), plugin.partWindowLabels.begin(), plugin.partWindowLabels.end());
    }
    return labels;
}

std::optional<std::string> layout_key_for_label(std::string_view label) {
    auto map = plugin_map();
    for (const auto& [folder_id, plugin] : *map) {
        if (plugin.windowLabel == label) return folder_id;
        if (plugin.configWindowLabel == label) continue;
        const std::string prefix = hud_window_label(folder_id) + std::string(kPartLabelInfix);
        for (const auto& part_label : plugin.partWindowLabels) {
            if (part_label == label && starts_with(label, prefix))
                return part_layout_key(folder_id, label.substr(prefix.size()));
        }
    }
    return std::nullopt;
}

nlohmann::ordered_json list_loaded_plugins() {
    std::vector<LoadedPlugin> plugins;
    {
        auto map = plugin_map();
        for (const auto& entry : *map) plugins.push_back(entry.second);
    }
    nlohmann::ordered_json answer = nlohmann::ordered_json::array();
    for (const auto& plugin : plugins) answer.push_back(json_record(&plugin).write(plugin));
    return answer;
}

void clear_plugin_map_for_testing() { plugin_map()->clear(); }

}  // namespace lrpm::plugins
