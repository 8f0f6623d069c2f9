/*
 * Keeps the set of folder ids whose plugin windows stay out of sight, mirrors it to a JSON file
 * and carries a change over to open windows. Access to the set goes through hidden_huds, which
 * turns a poisoned lock into an exception. set_plugin_hud_hidden first settles the folder id, then
 * stores it through set_hud_hidden, then hides or shows the windows and tells the pages.
 * load_hidden_huds replaces the set whole, so it belongs before the first change.
 */
#include "plugins/hidden_huds.hpp"

#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/app_data.hpp"
#include "core/fs.hpp"
#include "core/json_reader.hpp"
#include "core/json_writer.hpp"
#include "core/log.hpp"
#include "core/page_events.hpp"
#include "core/text.hpp"
#include "plugins/overlay_visibility.hpp"
#include "plugins/plugin_map.hpp"
#include "plugins/runtime.hpp"
#include "plugins/settings_window.hpp"

namespace lrpm::plugins {

core::Poisonable<HiddenHudSet>::Guard hidden_huds(Runtime& runtime) {
    auto guard = runtime.hidden_hud_ids.lock();
    if (guard.poisoned()) throw std::runtime_error(std::string(kHiddenHudsPoisoned));
    return guard;
}

// The lookup is exact: neither trimmed nor resolved, so callers pass the folder id as stored.
bool is_hud_hidden(Runtime& runtime, std::string_view folder_id) {
    auto set = hidden_huds(runtime);
    return set->find(std::string(folder_id)) != set->end();
}

// Ids "a" and "b" give the lines [, "a", (with its comma), "b" and ], ids indented by two spaces,
// with no newline at the end.
std::string hidden_huds_text(const HiddenHudSet& ids) {
    if (ids.empty()) return "[]";
    std::string text = "[\n";
    size_t index = 0;
    for (const auto& id : ids) {
        text += "  " + core::json::dump_compact(nlohmann::json(id));
        if (++index < ids.size()) text += ",";
        text += "\n";
    }
    text += "]";
    return text;
}

void set_hud_hidden(Runtime& runtime, std::string_view raw_id, bool hidden) {
    const std::string id(core::trim_unicode_whitespace(raw_id));
    if (id.empty()) return;
    {
        auto set = hidden_huds(runtime);
        if (hidden) set->insert(id);
        else set->erase(id);
    }
    // The change in memory is already made: without an app-data folder it holds until the program
    // ends.
    auto root = core::app_data_dir();
    if (!root) return;
    HiddenHudSet copy;  // std::set: already in ascending byte order
    {
        auto set = hidden_huds(runtime);
        copy = *set;
    }
    (void)core::create_dir_all(*root);
    (void)core::write_file_atomic(*root / kHiddenHudsFileName, hidden_huds_text(copy));
}

void load_hidden_huds(Runtime& runtime) {
    HiddenHudSet loaded;
    if (auto root = core::app_data_dir()) {
        // Text that is not a JSON array of strings leaves `loaded` empty; repeated ids collapse in
        // the set.
        if (auto text = core::read_file(*root / kHiddenHudsFileName); text && core::is_valid_utf8(*text)) {
            if (auto ids = core::json::read_text<std::vector<std::string>>(*text))
                loaded = HiddenHudSet(ids->begin(), ids->end());
        }
    }
    *hidden_huds(runtime) = std::move(loaded);
}

core::Result<bool> set_plugin_hud_hidden(Runtime& runtime, platform::Shell& app, const std::string& id, bool hidden) {
    std::string key;
    // Resolving first keeps the set, the file and the event under one key, whichever name was
    // passed.
    if (auto running = find_running_plugin(runtime, id)) key = running->folder_id;
    else key = std::string(core::trim_unicode_whitespace(id));
    if (key.empty()) return core::fail("Missing plugin id");

    set_hud_hidden(runtime, key, hidden);
    if (hidden) close_plugin_settings(runtime, app, key);

    struct Labelled {
        std::string label;
        bool settings = false;
    };
    std::vector<Labelled> labels;
    if (auto running = find_running_plugin(runtime, key)) {
        labels.push_back({running->plugin.windowLabel});
        if (!running->plugin.configWindowLabel.empty()) labels.push_back({running->plugin.configWindowLabel, true});
        for (const auto& part : running->plugin.partWindowLabels) labels.push_back({part});
    } else if (const std::string label = hud_window_label(key); !label_held_by_other(runtime, label, key)) {
        // Without a running plugin, a window may still stand under the derived label; it is
        // touched only if no other plugin holds that label.
        labels.push_back({label});
    }
    for (const auto& [label, settings] : labels) {
        auto window = app.windows().find_window(label);
        if (!window) continue;
        if (hidden) {
            // Hiding takes the settings window too, but showing again leaves it closed.
            hide_plugin_window(*window);
        } else if (!settings) {
            show_plugin_window(runtime, *window);
            make_topmost(*window);
        }
    }

    app.events().emit_all(core::page_events::kPluginHudHidden, core::page_events::plugin_hud_hidden(key, hidden));
    core::log_info("plugin hud hidden=" + std::string(hidden ? "true" : "false") + " id=" + key);
    return hidden;
}

}  // namespace lrpm::plugins
