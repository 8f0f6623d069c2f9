#include "shell/command_table.hpp"

#include <cstdlib>

#include "capture/capture.hpp"
#include "core/app_data.hpp"
#include "decode/class_names.hpp"
#include "desktop/game_launch.hpp"
#include "desktop/presence.hpp"
#include "desktop/sprite_resolve.hpp"
#include "domain/sprite_lookups.hpp"
#include "domain/commands.hpp"
#include "plugins/enable.hpp"
#include "plugins/hidden_huds.hpp"
#include "plugins/plugin_map.hpp"
#include "plugins/settings_window.hpp"
#include "core/json_writer.hpp"
#include "library/app_update.hpp"
#include "library/catalog.hpp"
#include "library/catalog_match.hpp"
#include "library/config_files.hpp"
#include "library/library_ops.hpp"
#include "library/registry.hpp"
#include "plugins/hotkeys.hpp"
#include "plugins/layouts.hpp"
#include "plugins/overlay_visibility.hpp"
#include "plugins/part_windows.hpp"
#include "plugins/resize_drag_scale.hpp"
#include "shell/acl.hpp"
#include "shell/lifecycle.hpp"
#include "shell/opener.hpp"
#include "shell/settings_commands.hpp"

namespace lrpm::shell {
namespace {

using json = nlohmann::json;

json null_answer() { return json(nullptr); }

core::Result<json> status_answer(const core::Status& status) {
    if (!status) return core::fail(status.error());
    return null_answer();
}

core::Result<platform::AnswerJson> settings_result(const core::Result<core::Settings>& settings) {
    if (!settings) return core::fail(settings.error());
    return settings_answer(*settings);  // file order
}

core::Result<json> app_data_subfolder(const CommandServices& services, std::string_view name) {
    auto root = services.app_data_dir();
    if (!root) return core::fail(root.error());
    return json((*root / name).string());
}

// Desktop integrations.
using AddRow = std::function<void(std::string_view, bool, std::vector<ArgSpec>, CommandBody)>;
using Answer = core::Result<platform::AnswerJson>;

platform::AnswerJson optional_text_answer(const std::optional<std::string>& text) {
    return text ? platform::AnswerJson(*text) : platform::AnswerJson(nullptr);
}

void add_desktop_rows(const AddRow& add) {
    using K = ArgKind;
    add("sprites_resolve", false, {{"spriteId", K::Text}}, [](const CommandCall& c) -> Answer {
        return optional_text_answer(desktop::resolve_sprite_url(c.args.text("spriteId")));
    });
    add("sprites_resolve_skill", false, {{"skillId", K::Text}}, [](const CommandCall& c) -> Answer {
        return desktop::skill_sprite_info_json(domain::resolve_skill_sprite(c.args.text("skillId")));
    });
    add("sprites_resolve_class", false, {{"archetypeId", K::Int32}}, [](const CommandCall& c) -> Answer {
        return optional_text_answer(desktop::sprites_resolve_class(c.args.int32("archetypeId")));
    });
    add("sprites_resolve_class_name", false, {{"archetypeId", K::Int32}}, [](const CommandCall& c) -> Answer {
        return optional_text_answer(decode::class_name_for_archetype(c.args.int32("archetypeId")));
    });
    add("sprites_list_skills", false, {}, [](const CommandCall&) -> Answer { return desktop::sprites_list_skills(); });
    add("discord_set_presence", false,
        {{"details", K::Text},
         {"state", K::Text},
         {"startUnix", K::OptionalInt64},
         {"largeImageKey", K::OptionalText},
         {"steamButton", K::OptionalBool},
         {"applicationId", K::OptionalText}},
        [](const CommandCall& c) -> Answer {
            desktop::PresenceActivity activity{c.args.text("details"),
                                               c.args.text("state"),
                                               c.args.optional_int64("startUnix"),
                                               c.args.optional_text("largeImageKey"),
                                               c.args.optional_boolean("steamButton"),
                                               c.args.optional_text("applicationId")};
            if (auto stored = desktop::discord_set_presence(std::move(activity)); !stored)
                return core::fail(stored.error());
            return platform::AnswerJson(nullptr);
        });
    add("discord_clear_presence", false, {}, [](const CommandCall&) -> Answer {
        desktop::clear_presence();
        return platform::AnswerJson(nullptr);
    });
    add("discord_presence_status", false, {}, [](const CommandCall&) -> Answer {
        auto status = desktop::discord_presence_status();
        if (!status) return core::fail(status.error());
        return desktop::presence_status_json(*status);
    });
    add("detect_game_path", false, {},
        [](const CommandCall&) -> Answer { return optional_text_answer(desktop::detect_game_path()); });
    add("is_game_running", false, {},
        [](const CommandCall&) -> Answer { return platform::AnswerJson(desktop::is_game_running()); });
    add("launch_game", false, {}, [](const CommandCall&) -> Answer {
        if (auto launched = desktop::launch_game(); !launched) return core::fail(launched.error());
        return platform::AnswerJson(nullptr);
    });
}

// Mod library: the library's own routines as the command services and rows.
template <class T>
core::Result<platform::AnswerJson> library_answer(const core::Result<T>& result,
                                                  platform::AnswerJson (*write)(const T&)) {
    if (!result) return core::fail(result.error());
    return write(*result);
}

library::PluginCloser plugin_closer(platform::Shell& shell) {
    return [&shell](const std::string& id) { (void)plugins::disable_plugin(shell, id); };
}

void fill_library_services(CommandServices& services) {
    services.install_mod = [](platform::Shell&, const std::string& id) {
        return library_answer<library::ModEntry>(library::install_mod(id), library::mod_entry_json);
    };
    services.uninstall_mod = [](platform::Shell&, const std::string& id) {
        return library_answer<library::ModEntry>(library::uninstall_mod(id), library::mod_entry_json);
    };
    // A replaced zip's running plugin is closed before its files go.
    services.install_catalog_mod = [](platform::Shell& shell, const std::string& id) {
        return library_answer<library::ModEntry>(library::install_catalog_mod(id, plugin_closer(shell)),
                                                 library::mod_entry_json);
    };
    services.update_catalog_mod = [](platform::Shell& shell, const std::string& id) {
        return library_answer<library::ModEntry>(library::update_catalog_mod(id, plugin_closer(shell)),
                                                 library::mod_entry_json);
    };
    services.fetch_catalog = [](platform::Shell&) -> core::Result<nlohmann::ordered_json> {
        auto catalog = library::fetch_catalog();
        if (!catalog) return core::fail(catalog.error());
        nlohmann::ordered_json file = nlohmann::ordered_json::object();
        file["mods"] = library::catalog_mods_json(catalog->mods);
        file["app"] = core::json::to_json(catalog->app);
        return file;
    };
}

template <class Add>
void add_library_rows(const Add& add) {
    using K = ArgKind;
    using Answer = core::Result<platform::AnswerJson>;
    const auto text_answer = [](const core::Result<std::filesystem::path>& path) -> Answer {
        if (!path) return core::fail(path.error());
        return platform::AnswerJson(path->string());
    };
    const auto null_or_failure = [](const core::Status& status) -> Answer {
        if (!status) return core::fail(status.error());
        return platform::AnswerJson(nullptr);
    };
    add("list_mods", false, {}, [](const CommandCall&) {
        return library_answer<std::vector<library::ModEntry>>(library::list_mods(), library::mod_list_json);
    });
    add("get_library_path", false, {},
        [text_answer](const CommandCall&) { return text_answer(library::library_dir()); });
    add("import_mod", false, {{"path", K::Text}}, [](const CommandCall& c) {
        return library_answer<library::ModEntry>(library::import_mod(c.args.text("path")), library::mod_entry_json);
    });
    add("remove_mod", false, {{"id", K::Text}}, [null_or_failure](const CommandCall& c) {
        return null_or_failure(library::remove_mod(c.args.text("id"), plugin_closer(c.shell)));
    });
    add("set_library_path", false, {{"path", K::Text}, {"moveFiles", K::Bool}}, [](const CommandCall& c) -> Answer {
        auto stored = library::set_library_path(c.args.text("path"), c.args.boolean("moveFiles"));
        if (!stored) return core::fail(stored.error());
        return settings_answer(*stored);
    });
    add("get_config_path", false, {}, [text_answer](const CommandCall&) { return text_answer(library::config_dir()); });
    add("list_config_files", false, {}, [](const CommandCall&) {
        return library_answer<std::vector<library::ConfigFileEntry>>(library::list_config_files(),
                                                                     library::config_files_json);
    });
    add("list_mod_config_files", false, {{"id", K::Text}}, [](const CommandCall& c) {
        return library_answer<std::vector<library::ConfigFileEntry>>(library::list_mod_config_files(c.args.text("id")),
                                                                     library::config_files_json);
    });
    add("read_config_file", false, {{"name", K::Text}}, [](const CommandCall& c) -> Answer {
        auto text = library::read_config_file(c.args.text("name"));
        if (!text) return core::fail(text.error());
        return platform::AnswerJson(std::move(text).value());
    });
    add("write_config_file", false, {{"name", K::Text}, {"contents", K::Text}},
        [null_or_failure](const CommandCall& c) {
            return null_or_failure(library::write_config_file(c.args.text("name"), c.args.text("contents")));
        });
    add("check_catalog_updates", false, {}, [](const CommandCall&) {
        return library_answer<library::ModUpdateCheck>(library::check_catalog_updates(),
                                                       library::mod_update_check_json);
    });
    add("open_catalog_mod_page", false, {{"id", K::Text}}, [](const CommandCall& c) -> Answer {
        auto url = library::catalog_mod_page_url(c.args.text("id"), library::catalog_site_url());
        if (!url) return core::fail(url.error());
        if (auto opened = open_url(c.shell.desktop(), *url); !opened) return core::fail(opened.error());
        return platform::AnswerJson(nullptr);
    });
    add("check_app_update", false, {}, [](const CommandCall&) {
        return library_answer<library::AppUpdateInfo>(library::fetch_app_release(), library::app_update_info_json);
    });
    add("install_app_update", false, {}, [text_answer](const CommandCall& c) {
        platform::Desktop& desktop = c.shell.desktop();
        // The installer is started directly with no arguments, never through a shell.
        return text_answer(
            library::install_app_update([&desktop](const std::filesystem::path& program) -> core::Status {
                platform::SpawnRequest request;
                request.program = program.string();
                auto started = desktop.spawn(request);
                if (!started) return core::fail(started.error());
                return {};
            }));
    });
}

}  // namespace

void quit_app(platform::Shell& shell, const std::function<void(int)>& exit_process) {
    set_quitting();
    if (!shell.request_exit(0) && exit_process) exit_process(0);
}

core::Status forward_resize_plugin_window(const CommandServices& services, platform::Shell& shell,
                                          const platform::PageCaller& window, const std::string& id, double width,
                                          double height, std::optional<double> shift_x, std::optional<double> shift_y) {
    return services.resize_overlay_window(shell, window, id, width, height, shift_x, shift_y);
}

core::Status forward_set_plugin_part_window(const CommandServices& services, platform::Shell& shell,
                                            const std::string& id, const std::string& part, bool open,
                                            std::optional<double> x, std::optional<double> y) {
    return services.request_part_window(shell, id, part, open, x, y);
}

CommandServices default_command_services() {
    CommandServices services;
    services.get_settings = [] { return shell::get_settings(); };
    services.save_settings = [](core::Settings settings, platform::Shell& shell) {
        return shell::save_settings(std::move(settings), [&shell](const core::HotkeyBindings& bindings) {
            return plugins::register_host_hotkeys_each(shell, bindings);
        });
    };
    services.app_data_dir = [] { return core::app_data_dir(); };
    services.exit_process = end_process;
    services.catalog_website_url = core::default_catalog_url();
    services.schedule_enable = [](platform::Shell& shell, const std::string& id) {
        plugins::schedule_enable(shell, id);
    };
    services.disable_plugin = [](platform::Shell& shell, const std::string& id) {
        return plugins::disable_plugin(shell, id);
    };
    fill_library_services(services);
    services.set_huds_interactive = plugins::set_huds_interactive;
    services.resize_overlay_window = plugins::resize_overlay_window;
    services.request_part_window = plugins::request_part_window;
    return services;
}

CommandTable::CommandTable(std::vector<CommandRow> rows) : rows_(std::move(rows)) {
    for (size_t i = 0; i < rows_.size(); ++i) {
        rows_[i].permission_sets = permission_sets_of(rows_[i].name);
        by_name_.emplace(rows_[i].name, i);
    }
}

const CommandRow* CommandTable::find(std::string_view name) const {
    auto it = by_name_.find(name);
    return it == by_name_.end() ? nullptr : &rows_[it->second];
}

CommandTable build_command_table(CommandServices services) {
    using K = ArgKind;
    auto s = std::make_shared<const CommandServices>(std::move(services));
    std::vector<CommandRow> rows;
    const auto add = [&](std::string_view name, bool window, std::vector<ArgSpec> args, CommandBody body) {
        rows.push_back(CommandRow{name, window, std::move(args), 0, std::move(body)});
    };

    // App shell, commands and settings.
    add("get_settings", false, {}, [s](const CommandCall&) { return settings_result(s->get_settings()); });
    add("save_settings", false, {{"settings", K::SettingsRecord}}, [s](const CommandCall& c) {
        auto saved = s->save_settings(c.args.settings("settings"), c.shell);
        if (!saved) return core::Result<platform::AnswerJson>(core::fail(saved.error()));
        return core::Result<platform::AnswerJson>(saved_settings_answer(*saved));
    });
    add("get_logs_path", false, {}, [s](const CommandCall&) { return app_data_subfolder(*s, "logs"); });
    add("get_plugins_path", false, {}, [s](const CommandCall&) { return app_data_subfolder(*s, "plugins"); });
    add("open_path", false, {{"path", K::Text}},
        [](const CommandCall& c) { return status_answer(open_path(c.shell.desktop(), c.args.text("path"))); });
    add("open_external_url", false, {{"url", K::Text}},
        [](const CommandCall& c) { return status_answer(open_external_url(c.shell.desktop(), c.args.text("url"))); });
    add("quit_app", false, {}, [s](const CommandCall& c) {
        quit_app(c.shell, s->exit_process);
        return core::Result<json>(null_answer());
    });

    // Mod library, catalog and updates, as far as the dispatch composes them.
    add("install_mod", false, {{"id", K::Text}}, [s](const CommandCall& c) -> core::Result<ModEntryJson> {
        const auto& id = c.args.text("id");
        auto entry = s->install_mod(c.shell, id);
        if (!entry) return core::fail(entry.error());
        s->schedule_enable(c.shell, id);
        return std::move(entry).value();
    });
    add("uninstall_mod", false, {{"id", K::Text}}, [s](const CommandCall& c) -> core::Result<ModEntryJson> {
        const auto& id = c.args.text("id");
        (void)s->disable_plugin(c.shell, id);
        return s->uninstall_mod(c.shell, id);
    });
    add("install_from_catalog", false, {{"id", K::Text}}, [s](const CommandCall& c) -> core::Result<ModEntryJson> {
        auto downloaded = s->install_catalog_mod(c.shell, c.args.text("id"));
        if (!downloaded) return core::fail(downloaded.error());
        ModEntryJson entry = std::move(downloaded).value();
        const std::string entry_id = entry.value("id", std::string());
        if (!entry.value("installed", false)) {
            auto installed = s->install_mod(c.shell, entry_id);
            if (!installed) return core::fail(installed.error());
            entry = std::move(installed).value();
        }
        s->schedule_enable(c.shell, entry_id);
        return entry;
    });
    add("update_catalog_mod", false, {{"id", K::Text}}, [s](const CommandCall& c) -> core::Result<ModEntryJson> {
        const auto& id = c.args.text("id");
        (void)s->disable_plugin(c.shell, id);
        auto updated = s->update_catalog_mod(c.shell, id);
        if (!updated) return core::fail(updated.error());
        s->schedule_enable(c.shell, updated->value("id", std::string()));
        return std::move(updated).value();
    });
    add("list_catalog_mods", false, {}, [s](const CommandCall& c) -> core::Result<ModEntryJson> {
        auto catalog = s->fetch_catalog(c.shell);
        if (!catalog) return core::fail(catalog.error());
        if (catalog->is_object())
            if (auto mods = catalog->find("mods"); mods != catalog->end() && mods->is_array()) return *mods;
        return ModEntryJson::array();
    });
    add_library_rows(add);  // Mod library: the rows with no composition.
    add("open_catalog_website", false, {},
        [s](const CommandCall& c) { return status_answer(open_url(c.shell.desktop(), s->catalog_website_url)); });

    // Plugin runtime: plugins, hidden HUDs and settings windows.
    add("list_loaded_plugins", false, {},
        [](const CommandCall&) -> core::Result<platform::AnswerJson> { return plugins::list_loaded_plugins(); });
    add("reload_enabled_plugins", false, {}, [](const CommandCall& c) {
        plugins::start_reload_plugins(c.shell);
        return core::Result<json>(null_answer());
    });
    add("set_plugin_hud_hidden", false, {{"id", K::PluginId}, {"hidden", K::Bool}},
        [](const CommandCall& c) -> core::Result<json> {
            auto hidden = plugins::set_plugin_hud_hidden(c.shell, c.args.text("id"), c.args.boolean("hidden"));
            if (!hidden) return core::fail(hidden.error());
            return json(*hidden);
        });
    add("open_plugin_settings", false, {{"id", K::PluginId}},
        [](const CommandCall& c) { return status_answer(plugins::open_plugin_settings(c.shell, c.args.text("id"))); });
    add("close_plugin_config", false, {{"id", K::PluginId}}, [](const CommandCall& c) {
        plugins::close_plugin_settings(c.shell, c.args.text("id"));
        return core::Result<json>(null_answer());
    });

    // Plugin runtime, as far as the dispatch composes or adapts it.
    add("set_all_plugin_click_through", false, {{"ignore", K::Bool}}, [s](const CommandCall& c) {
        s->set_huds_interactive(c.shell, !c.args.boolean("ignore"));
        return core::Result<json>(null_answer());
    });
    add("resize_plugin_window", true,
        {{"id", K::PluginId},
         {"width", K::Number},
         {"height", K::Number},
         {"shiftX", K::OptionalNumber},
         {"shiftY", K::OptionalNumber}},
        [s](const CommandCall& c) {
            return status_answer(forward_resize_plugin_window(
                *s, c.shell, c.caller, c.args.text("id"), c.args.number("width"), c.args.number("height"),
                c.args.optional_number("shiftX"), c.args.optional_number("shiftY")));
        });
    add("set_plugin_part_window", false,
        {{"id", K::PluginId}, {"part", K::Text}, {"open", K::Bool}, {"x", K::OptionalNumber}, {"y", K::OptionalNumber}},
        [s](const CommandCall& c) {
            return status_answer(forward_set_plugin_part_window(*s, c.shell, c.args.text("id"), c.args.text("part"),
                                                                c.args.boolean("open"), c.args.optional_number("x"),
                                                                c.args.optional_number("y")));
        });

    // Overlays and hotkeys: click-through, overlay toggle, positions, drag and scale, plugin hotkeys.
    add("set_plugin_click_through", true, {{"id", K::PluginId}, {"ignore", K::Bool}}, [](const CommandCall& c) {
        plugins::set_plugin_click_through(c.shell, c.caller, c.args.text("id"), c.args.boolean("ignore"));
        return core::Result<json>(null_answer());
    });
    add("toggle_plugin_overlays", false, {},
        [](const CommandCall& c) { return core::Result<json>(json(plugins::toggle_plugin_overlays(c.shell))); });
    add("reset_plugin_positions", false, {},
        [](const CommandCall& c) { return core::Result<json>(json(plugins::reset_overlay_positions(c.shell))); });
    add("start_plugin_window_drag", true,
        {{"id", K::OptionalPluginId}, {"screenX", K::OptionalNumber}, {"screenY", K::OptionalNumber}},
        [](const CommandCall& c) {
            return status_answer(plugins::start_plugin_window_drag(c.shell, c.caller, c.args.optional_text("id"),
                                                                   c.args.optional_number("screenX"),
                                                                   c.args.optional_number("screenY")));
        });
    add("move_plugin_window_drag", true, {{"id", K::OptionalPluginId}, {"screenX", K::Number}, {"screenY", K::Number}},
        [](const CommandCall& c) {
            return status_answer(plugins::move_plugin_window_drag(c.shell, c.caller, c.args.optional_text("id"),
                                                                  c.args.number("screenX"), c.args.number("screenY")));
        });
    add("start_plugin_window_scale", true, {{"id", K::OptionalPluginId}, {"startScale", K::Number}},
        [](const CommandCall& c) {
            return status_answer(plugins::start_plugin_window_scale(c.shell, c.caller, c.args.optional_text("id"),
                                                                    c.args.number("startScale")));
        });
    add("register_plugin_hotkey", false, {{"id", K::PluginId}, {"action", K::Text}, {"accelerator", K::Text}},
        [](const CommandCall& c) {
            return status_answer(plugins::register_plugin_hotkey(c.shell, c.args.text("id"), c.args.text("action"),
                                                                 c.args.text("accelerator")));
        });
    add("unregister_plugin_hotkeys", false, {{"id", K::PluginId}}, [](const CommandCall& c) {
        return status_answer(plugins::unregister_plugin_hotkeys(c.shell, c.args.text("id")));
    });
    add("set_hotkey_capture", false, {{"listening", K::Bool}}, [](const CommandCall& c) {
        plugins::set_hotkey_capture(c.shell, c.args.boolean("listening"), c.arrival);
        return core::Result<json>(null_answer());
    });

    // Capture and netcode decoding.
    add("get_npcap_status", false, {}, [](const CommandCall&) { return capture::get_npcap_status(); });
    add("open_npcap_download", false, {},
        [](const CommandCall& c) { return status_answer(open_url(c.shell.desktop(), capture::npcap_download_url)); });
    add("get_capture_status", false, {}, [](const CommandCall&) { return capture::get_capture_status(); });
    add("list_capture_devices", false, {}, [](const CommandCall&) { return capture::list_capture_devices(); });
    add("start_capture", false, {{"device", K::OptionalText}},
        [](const CommandCall& c) { return capture::start_capture(c.args.optional_text("device")); });
    add("stop_capture", false, {}, [](const CommandCall&) { return capture::stop_capture(); });

    // Game state.
    add("api_get_snapshot", false, {},
        [](const CommandCall&) -> Answer { return platform::raw_json_answer(domain::api_get_snapshot()); });
    add("api_reset_encounter", false, {}, [](const CommandCall&) { return domain::api_reset_encounter(); });
    add("api_set_include_raw", false, {{"includeRaw", K::Bool}},
        [](const CommandCall& c) { return domain::api_set_include_raw(c.args.boolean("includeRaw")); });
    add("api_get_skill_breakdown", false, {{"actorId", K::Int32}, {"displayName", K::OptionalText}},
        [](const CommandCall& c) {
            return domain::api_get_skill_breakdown(c.args.int32("actorId"), c.args.optional_text("displayName"));
        });

    // Desktop integrations: sprites, Discord presence, game folder and launch.
    add_desktop_rows(add);

    return CommandTable(std::move(rows));
}

}  // namespace lrpm::shell
