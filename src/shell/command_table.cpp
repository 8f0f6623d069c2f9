/*
 * Binds command names to the permission sets they stand in, the arguments they take and the body
 * that runs. build_command_table makes the rows; some bodies call the library, plugin, capture and
 * desktop routines directly, others go through CommandServices, which default_command_services
 * fills with this program's own routines. CommandTable then finds a row by name, both for the
 * permission check and for the call. Bodies read their arguments through the descriptors their row
 * lists, and turn a routine's failure into the failure of the command with its text unchanged.
 */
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
using K = ArgKind;
using enum CommandSets;

// Every argument any command takes, each key and kind written here once.
// App shell and settings.
constexpr Arg<K::SettingsRecord, "settings"> kSettings{};
constexpr Arg<K::Text, "path"> kPath{};
constexpr Arg<K::Text, "url"> kUrl{};
// Mod library.
constexpr Arg<K::Text, "id"> kModId{};
constexpr Arg<K::Bool, "moveFiles"> kMoveFiles{};
constexpr Arg<K::Text, "name"> kFileName{};
constexpr Arg<K::Text, "contents"> kContents{};
// Plugin runtime, overlays and hotkeys.
constexpr Arg<K::PluginId, "id"> kPluginId{};
// Three descriptors read the key "id". kModId is plain text, while the two plugin kinds make the
// dispatcher hold a plugin window to its own plugin. A row that plugin windows may call and that
// names a plugin therefore needs one of those two, not kModId.
constexpr Arg<K::OptionalPluginId, "id"> kOptionalPluginId{};
constexpr Arg<K::Bool, "ignore"> kIgnore{};
constexpr Arg<K::Bool, "hidden"> kHidden{};
constexpr Arg<K::Bool, "listening"> kListening{};
constexpr Arg<K::Number, "width"> kWidth{};
constexpr Arg<K::Number, "height"> kHeight{};
constexpr Arg<K::OptionalNumber, "shiftX"> kShiftX{};
constexpr Arg<K::OptionalNumber, "shiftY"> kShiftY{};
constexpr Arg<K::Text, "part"> kPart{};
constexpr Arg<K::Bool, "open"> kOpen{};
constexpr Arg<K::OptionalNumber, "x"> kX{};
constexpr Arg<K::OptionalNumber, "y"> kY{};
constexpr Arg<K::Number, "screenX"> kScreenX{};
constexpr Arg<K::Number, "screenY"> kScreenY{};
// The keys of kScreenX and kScreenY once more, as optional numbers: the start of a drag may leave
// the pointer position out, a move must give it.
constexpr Arg<K::OptionalNumber, "screenX"> kOptionalScreenX{};
constexpr Arg<K::OptionalNumber, "screenY"> kOptionalScreenY{};
constexpr Arg<K::Number, "startScale"> kStartScale{};
constexpr Arg<K::Text, "action"> kAction{};
constexpr Arg<K::Text, "accelerator"> kAccelerator{};
// Capture and game state.
constexpr Arg<K::OptionalText, "device"> kDevice{};
constexpr Arg<K::Bool, "includeRaw"> kIncludeRaw{};
constexpr Arg<K::Int32, "actorId"> kActorId{};
constexpr Arg<K::OptionalText, "displayName"> kDisplayName{};
// Desktop integrations.
constexpr Arg<K::Text, "spriteId"> kSpriteId{};
constexpr Arg<K::Text, "skillId"> kSkillId{};
constexpr Arg<K::Int32, "archetypeId"> kArchetypeId{};
constexpr Arg<K::Text, "details"> kDetails{};
constexpr Arg<K::Text, "state"> kState{};
constexpr Arg<K::OptionalInt64, "startUnix"> kStartUnix{};
constexpr Arg<K::OptionalText, "largeImageKey"> kLargeImageKey{};
constexpr Arg<K::OptionalBool, "steamButton"> kSteamButton{};
constexpr Arg<K::OptionalText, "applicationId"> kApplicationId{};

using Rows = std::vector<CommandRow>;
using Answer = core::Result<platform::AnswerJson>;

json null_answer() { return json(nullptr); }

// For routines that report only success or failure. A body has to answer some value, so success
// becomes JSON null.
core::Result<json> status_answer(const core::Status& status) {
    if (!status) return core::fail(status.error());
    return null_answer();
}

// Shared by get_settings and save_settings, so that the page receives the same shape from both.
core::Result<platform::AnswerJson> settings_result(const core::Result<SavedSettings>& settings) {
    if (!settings) return core::fail(settings.error());
    return saved_settings_answer(*settings);  // file order, then the refused hotkeys
}

// The path is joined but neither created nor checked; init_app_data makes the "logs" and "plugins"
// folders at start-up.
core::Result<json> app_data_subfolder(const CommandServices& services, std::string_view name) {
    auto root = services.app_data_dir();
    if (!root) return core::fail(root.error());
    return json((*root / name).string());
}

// An empty optional is an answer and not a failure: the page gets null, for example when no game
// folder was detected.
platform::AnswerJson optional_text_answer(const std::optional<std::string>& text) {
    return text ? platform::AnswerJson(*text) : platform::AnswerJson(nullptr);
}

// Desktop integrations.
void add_desktop_rows(Rows& rows) {
    // The pattern of the rows: name, permission sets, descriptors to read, body. The body indexes
    // c by descriptor and not by position, so changing the order inside takes() does not swap
    // values.
    rows.emplace_back("sprites_resolve", Overlay, takes(kSpriteId), [](const auto& c) -> Answer {
        return optional_text_answer(desktop::resolve_sprite_url(c[kSpriteId]));
    });
    // The lookup belongs to the domain layer and the JSON form to the desktop layer; the row only
    // joins the two.
    rows.emplace_back("sprites_resolve_skill", Overlay, takes(kSkillId), [](const auto& c) -> Answer {
        return desktop::skill_sprite_info_json(domain::resolve_skill_sprite(c[kSkillId]));
    });
    rows.emplace_back("sprites_resolve_class", Overlay, takes(kArchetypeId), [](const auto& c) -> Answer {
        return optional_text_answer(desktop::sprites_resolve_class(c[kArchetypeId]));
    });
    rows.emplace_back("sprites_resolve_class_name", Overlay, takes(kArchetypeId), [](const auto& c) -> Answer {
        return optional_text_answer(decode::class_name_for_archetype(c[kArchetypeId]));
    });
    rows.emplace_back("sprites_list_skills", Overlay, takes(),
                      [](const auto&) -> Answer { return desktop::sprites_list_skills(); });
    rows.emplace_back("discord_set_presence", Overlay,
                      takes(kDetails, kState, kStartUnix, kLargeImageKey, kSteamButton, kApplicationId),
                      [](const auto& c) -> Answer {
                          // These six values are matched by position, so they must keep the order
                          // PresenceActivity expects. details and state are both plain texts,
                          // largeImageKey and applicationId both optional ones, and a swap within
                          // either pair would still compile.
                          desktop::PresenceActivity activity{c[kDetails],       c[kState],       c[kStartUnix],
                                                             c[kLargeImageKey], c[kSteamButton], c[kApplicationId]};
                          if (auto stored = desktop::discord_set_presence(std::move(activity)); !stored)
                              return core::fail(stored.error());
                          return platform::AnswerJson(nullptr);
                      });
    rows.emplace_back("discord_clear_presence", Overlay, takes(), [](const auto&) -> Answer {
        desktop::clear_presence();
        return platform::AnswerJson(nullptr);
    });
    rows.emplace_back("discord_presence_status", Overlay, takes(), [](const auto&) -> Answer {
        auto status = desktop::discord_presence_status();
        if (!status) return core::fail(status.error());
        return desktop::presence_status_json(*status);
    });
    // This row and the two after it are for the main window alone: detecting, watching and
    // starting the game is not offered to plugin windows, unlike the sprite and presence rows
    // above.
    rows.emplace_back("detect_game_path", Manager, takes(),
                      [](const auto&) -> Answer { return optional_text_answer(desktop::detect_game_path()); });
    rows.emplace_back("is_game_running", Manager, takes(),
                      [](const auto&) -> Answer { return platform::AnswerJson(desktop::is_game_running()); });
    rows.emplace_back("launch_game", Manager, takes(), [](const auto&) -> Answer {
        if (auto launched = desktop::launch_game(); !launched) return core::fail(launched.error());
        return platform::AnswerJson(nullptr);
    });
}

// Mod library: the library's own routines as the command services and rows.
template <class T>
core::Result<platform::AnswerJson> library_answer(const core::Result<T>& result,
                                                  platform::AnswerJson (*write)(const T&)) {
    // The writer runs on success only, so the library's JSON functions need no form for a failure.
    if (!result) return core::fail(result.error());
    return write(*result);
}

// Lets the library close a running plugin without knowing the plugin runtime. The result of
// disabling is dropped, so a failed close does not by itself stop the library's change. The
// callback holds references to runtime and shell and must not outlive either.
library::PluginCloser plugin_closer(plugins::Runtime& runtime, platform::Shell& shell) {
    return [&runtime, &shell](const std::string& id) { (void)plugins::disable_plugin(runtime, shell, id); };
}

// The counterpart for a mod that leaves the library: forget_plugin in place of disable_plugin.
// Only remove_mod is given this callback; installs and updates from the catalog get the closer
// alone.
library::PluginForgetter plugin_forgetter(plugins::Runtime& runtime, platform::Shell& shell) {
    return [&runtime, &shell](const std::string& id) { plugins::forget_plugin(runtime, shell, id); };
}

// After the library changed, the running plugins are those it lists installed.
template <class T>
core::Result<T> followed_by_plugins(plugins::Runtime& runtime, platform::Shell& shell, core::Result<T> changed) {
    // A failed change is passed on without touching the plugins. After a successful one the
    // follow-up's own result is dropped, because the library has already changed and a plugin that
    // cannot follow must not make that look like a failure.
    if (changed) (void)plugins::follow_library(runtime, shell);
    return changed;
}

void fill_library_services(CommandServices& services) {
    // The shell parameter belongs to the service's signature and is not needed here. The plugin
    // side is handled by the table rows: they schedule the enable after an install and disable
    // before an uninstall.
    services.install_mod = [](platform::Shell&, const std::string& id) {
        return library_answer<library::ModEntry>(library::install_mod(id), library::mod_entry_json);
    };
    services.uninstall_mod = [](platform::Shell&, const std::string& id) {
        return library_answer<library::ModEntry>(library::uninstall_mod(id), library::mod_entry_json);
    };
    // A replaced zip's running plugin is closed before its files go.
    services.install_catalog_mod = [](plugins::Runtime& runtime, platform::Shell& shell, const std::string& id) {
        return library_answer<library::ModEntry>(library::install_catalog_mod(id, plugin_closer(runtime, shell)),
                                                 library::mod_entry_json);
    };
    services.update_catalog_mod = [](plugins::Runtime& runtime, platform::Shell& shell, const std::string& id) {
        // The update_catalog_mod row disables the plugin under the requested id before this runs;
        // the closer additionally lets the library close one under an id it finds itself.
        return library_answer<library::ModEntry>(library::update_catalog_mod(id, plugin_closer(runtime, shell)),
                                                 library::mod_entry_json);
    };
    services.fetch_catalog = [](platform::Shell&) -> core::Result<nlohmann::ordered_json> {
        auto catalog = library::fetch_catalog();
        if (!catalog) return core::fail(catalog.error());
        // ordered_json keeps the keys in the order they are added, where plain json would sort
        // them. The whole catalog is built here, and the list_catalog_mods row later hands on
        // "mods" alone.
        nlohmann::ordered_json file = nlohmann::ordered_json::object();
        file["mods"] = library::catalog_mods_json(catalog->mods);
        file["app"] = core::json::to_json(catalog->app);
        return file;
    };
}

void add_library_rows(Rows& rows) {
    // Two endings shared by the rows below. The rows capture them by copy, because the table
    // outlives the locals of this function.
    const auto text_answer = [](const core::Result<std::filesystem::path>& path) -> Answer {
        if (!path) return core::fail(path.error());
        return platform::AnswerJson(path->string());
    };
    const auto null_or_failure = [](const core::Status& status) -> Answer {
        if (!status) return core::fail(status.error());
        return platform::AnswerJson(nullptr);
    };
    rows.emplace_back("list_mods", Manager, takes(), [](const auto&) {
        return library_answer<std::vector<library::ModEntry>>(library::list_mods(), library::mod_list_json);
    });
    rows.emplace_back("get_library_path", Manager, takes(),
                      [text_answer](const auto&) { return text_answer(library::library_dir()); });
    rows.emplace_back("import_mod", Manager, takes(kPath), [](const auto& c) {
        // Read from the inside out: import the mod, bring the running plugins in line if that
        // worked, then write the imported entry as JSON.
        return library_answer<library::ModEntry>(followed_by_plugins(c.plugins, c.shell, library::import_mod(c[kPath])),
                                                 library::mod_entry_json);
    });
    rows.emplace_back("remove_mod", Manager, takes(kModId), [null_or_failure](const auto& c) {
        // The library receives both callbacks and decides when to call them; the row itself closes
        // nothing.
        return null_or_failure(
            library::remove_mod(c[kModId], plugin_closer(c.plugins, c.shell), plugin_forgetter(c.plugins, c.shell)));
    });
    rows.emplace_back("set_library_path", Manager, takes(kPath, kMoveFiles), [](const auto& c) -> Answer {
        // The path is stored first, with the files moved if asked; only then do the running
        // plugins follow the mods the library now lists, and the settings are answered last.
        auto stored = followed_by_plugins(c.plugins, c.shell, library::set_library_path(c[kPath], c[kMoveFiles]));
        if (!stored) return core::fail(stored.error());
        return settings_answer(*stored);
    });
    rows.emplace_back("get_config_path", Manager, takes(),
                      [text_answer](const auto&) { return text_answer(library::config_dir()); });
    rows.emplace_back("list_config_files", Manager, takes(), [](const auto&) {
        return library_answer<std::vector<library::ConfigFileEntry>>(library::list_config_files(),
                                                                     library::config_files_json);
    });
    rows.emplace_back("list_mod_config_files", Manager, takes(kModId), [](const auto& c) {
        return library_answer<std::vector<library::ConfigFileEntry>>(library::list_mod_config_files(c[kModId]),
                                                                     library::config_files_json);
    });
    rows.emplace_back("read_config_file", Manager, takes(kFileName), [](const auto& c) -> Answer {
        auto text = library::read_config_file(c[kFileName]);
        if (!text) return core::fail(text.error());
        return platform::AnswerJson(std::move(text).value());
    });
    rows.emplace_back("write_config_file", Manager, takes(kFileName, kContents), [null_or_failure](const auto& c) {
        return null_or_failure(library::write_config_file(c[kFileName], c[kContents]));
    });
    rows.emplace_back("check_catalog_updates", Manager, takes(), [](const auto&) {
        return library_answer<library::ModUpdateCheck>(library::check_catalog_updates(),
                                                       library::mod_update_check_json);
    });
    rows.emplace_back("open_catalog_mod_page", Manager, takes(kModId), [](const auto& c) -> Answer {
        // The page sends an id and not an address. The address is built here from the catalog site
        // and goes to open_url, while open_external_url serves addresses that a page supplies
        // itself.
        auto url = library::catalog_mod_page_url(c[kModId], library::catalog_site_url());
        if (!url) return core::fail(url.error());
        if (auto opened = open_url(c.shell.desktop(), *url); !opened) return core::fail(opened.error());
        return platform::AnswerJson(nullptr);
    });
    rows.emplace_back("check_app_update", Manager, takes(), [](const auto&) {
        return library_answer<library::AppUpdateInfo>(library::fetch_app_release(), library::app_update_info_json);
    });
    rows.emplace_back("install_app_update", Manager, takes(), [text_answer](const auto& c) {
        platform::Desktop& desktop = c.shell.desktop();
        // The installer is started directly with no arguments, never through a shell.
        return text_answer(
            library::install_app_update([&desktop](const std::filesystem::path& program) -> core::Status {
                // The callback starts the given program and reports whether that worked;
                // install_app_update decides when to call it. On success the page is answered the
                // path install_app_update returns.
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
    // Set before the exit is requested, so that whatever the request sets off already finds the
    // application quitting.
    set_quitting();
    // exit_process is the fallback for a shell that does not take the request; an empty function
    // is skipped, since calling it would throw.
    if (!shell.request_exit(0) && exit_process) exit_process(0);
}

// Keeps the argument order in one named place: width before height, then the shift in x before the
// shift in y. All four are numbers, so a swapped pair would compile without complaint.
core::Status forward_resize_plugin_window(const CommandServices& services, plugins::Runtime& plugins,
                                          platform::Shell& shell, const platform::PageCaller& window,
                                          const std::string& id, double width, double height,
                                          std::optional<double> shift_x, std::optional<double> shift_y) {
    return services.resize_overlay_window(plugins, shell, window, id, width, height, shift_x, shift_y);
}

// Unlike the resize, this does not pass the calling window on: the part window is identified by
// plugin id and part name alone.
core::Status forward_set_plugin_part_window(const CommandServices& services, plugins::Runtime& plugins,
                                            platform::Shell& shell, const std::string& id, const std::string& part,
                                            bool open, std::optional<double> x, std::optional<double> y) {
    return services.request_part_window(plugins, shell, id, part, open, x, y);
}

// The members can still be replaced between this call and build_command_table, which takes the
// services over as constants.
CommandServices default_command_services() {
    CommandServices services;
    // A page loaded after start-up learns here which bindings the start-up
    // registration could not take, as a save would have told it.
    services.get_settings = [](plugins::Runtime& runtime) -> core::Result<SavedSettings> {
        auto settings = shell::get_settings();
        if (!settings) return core::fail(settings.error());
        // The two halves come from different sources: the record from the settings store, the
        // refused hotkeys from the plugin runtime. A binding can thus be stored and still be
        // reported as refused.
        return SavedSettings{std::move(*settings), plugins::refused_host_hotkeys(runtime)};
    };
    services.save_settings = [](core::Settings settings, plugins::Runtime& runtime, platform::Shell& shell) {
        // Registration is handed over as a callback, so that its outcome can become part of what
        // the save answers. It captures runtime and shell by reference and must not be kept beyond
        // their lifetime.
        return shell::save_settings(std::move(settings), [&runtime, &shell](const core::HotkeyBindings& bindings) {
            return plugins::register_host_hotkeys_each(runtime, shell, bindings);
        });
    };
    services.app_data_dir = [] { return core::app_data_dir(); };
    services.exit_process = end_process;
    services.catalog_website_url = core::default_catalog_url();
    services.schedule_enable = plugins::schedule_enable;
    services.disable_plugin = plugins::disable_plugin;
    fill_library_services(services);
    services.set_huds_interactive = plugins::set_huds_interactive;
    services.resize_overlay_window = plugins::resize_overlay_window;
    services.request_part_window = plugins::request_part_window;
    return services;
}

CommandTable::CommandTable(std::vector<CommandRow> rows) : rows_(std::move(rows)) {
    // Rows are recorded by index, which stays right when the table is moved. emplace does not
    // overwrite, so of two rows with the same name the first one would be found.
    for (size_t i = 0; i < rows_.size(); ++i) by_name_.emplace(rows_[i].name(), i);
}

const CommandRow* CommandTable::find(std::string_view name) const {
    // The pointer handed out leads into rows_, so it is good only as long as the table lives and
    // its rows stay unchanged.
    auto it = by_name_.find(name);
    return it == by_name_.end() ? nullptr : &rows_[it->second];
}

core::Status CommandTable::check_permission(const platform::PageCaller& caller, std::string_view name) const {
    const CommandRow* row = find(name);
    // An unknown name becomes an empty optional and takes the ordinary path, so the caller reads
    // the same refusal as for a command that exists but is not granted.
    return check_command_permission(caller, name, row ? std::optional(row->sets()) : std::nullopt);
}

CommandTable build_command_table(CommandServices services) {
    // One constant copy is shared by the bodies that capture s. It lives as long as any of those
    // rows does, so the table can be returned and moved without leaving them a dangling reference.
    auto s = std::make_shared<const CommandServices>(std::move(services));
    Rows rows;

    // App shell, commands and settings.
    rows.emplace_back("get_settings", Manager, takes(),
                      [s](const auto& c) { return settings_result(s->get_settings(c.plugins)); });
    // Runtime and shell arrive with each call in c; only the services are fixed when the table is
    // built.
    rows.emplace_back("save_settings", Manager, takes(kSettings), [s](const auto& c) {
        return settings_result(s->save_settings(c[kSettings], c.plugins, c.shell));
    });
    rows.emplace_back("get_logs_path", Manager, takes(), [s](const auto&) { return app_data_subfolder(*s, "logs"); });
    rows.emplace_back("get_plugins_path", Manager, takes(),
                      [s](const auto&) { return app_data_subfolder(*s, "plugins"); });
    rows.emplace_back("open_path", Manager, takes(kPath),
                      [](const auto& c) { return status_answer(open_path(c.shell.desktop(), c[kPath])); });
    rows.emplace_back("open_external_url", Manager, takes(kUrl),
                      [](const auto& c) { return status_answer(open_external_url(c.shell.desktop(), c[kUrl])); });
    rows.emplace_back("quit_app", Manager, takes(), [s](const auto& c) {
        // Where exit_process ends the process, the answer below is never reached; it matters when
        // the shell took the request and is still winding down.
        quit_app(c.shell, s->exit_process);
        return core::Result<json>(null_answer());
    });

    // Mod library, catalog and updates, as far as the dispatch composes them.
    rows.emplace_back("install_mod", Manager, takes(kModId), [s](const auto& c) -> core::Result<ModEntryJson> {
        const auto& id = c[kModId];
        auto entry = s->install_mod(c.shell, id);
        if (!entry) return core::fail(entry.error());
        // Scheduled only once the install has succeeded. No result of the scheduling is looked at,
        // so the answered entry says that the mod is installed, not that its plugin is running.
        s->schedule_enable(c.plugins, c.shell, id);
        return std::move(entry).value();
    });
    rows.emplace_back("uninstall_mod", Manager, takes(kModId), [s](const auto& c) -> core::Result<ModEntryJson> {
        // The plugin is disabled before its files are removed, so that its windows do not go on
        // using files that are disappearing. The result is dropped: a mod whose plugin could not
        // be disabled is still uninstalled.
        const auto& id = c[kModId];
        (void)s->disable_plugin(c.plugins, c.shell, id);
        return s->uninstall_mod(c.shell, id);
    });
    rows.emplace_back("install_from_catalog", Manager, takes(kModId), [s](const auto& c) -> core::Result<ModEntryJson> {
        // Getting the mod and installing it are separate steps, and the entry tells whether the
        // second is still due. With "installed" false or missing, install_mod runs and its entry
        // replaces this one; with "installed" true, the entry of the first step is answered as it
        // is.
        auto downloaded = s->install_catalog_mod(c.plugins, c.shell, c[kModId]);
        if (!downloaded) return core::fail(downloaded.error());
        ModEntryJson entry = std::move(downloaded).value();
        // From here on the entry's own id counts, not the one the page asked for. It is copied out
        // because entry may be replaced below.
        const std::string entry_id = entry.value("id", std::string());
        if (!entry.value("installed", false)) {
            auto installed = s->install_mod(c.shell, entry_id);
            if (!installed) return core::fail(installed.error());
            entry = std::move(installed).value();
        }
        s->schedule_enable(c.plugins, c.shell, entry_id);
        return entry;
    });
    rows.emplace_back("update_catalog_mod", Manager, takes(kModId), [s](const auto& c) -> core::Result<ModEntryJson> {
        // As with uninstall_mod, the plugin is disabled under the requested id before the update
        // touches its files.
        const auto& id = c[kModId];
        (void)s->disable_plugin(c.plugins, c.shell, id);
        auto updated = s->update_catalog_mod(c.plugins, c.shell, id);
        if (!updated) return core::fail(updated.error());
        // The plugin is enabled under the id in the updated entry. That id has to be read before
        // the next line moves the entry into the answer.
        s->schedule_enable(c.plugins, c.shell, updated->value("id", std::string()));
        return std::move(updated).value();
    });
    rows.emplace_back("list_catalog_mods", Manager, takes(), [s](const auto& c) -> core::Result<ModEntryJson> {
        auto catalog = s->fetch_catalog(c.shell);
        if (!catalog) return core::fail(catalog.error());
        // The page receives the list alone. A catalog that is not an object, or whose "mods" is
        // missing or not an array, is answered as an empty array, so the page always gets
        // something it can iterate over.
        if (catalog->is_object())
            if (auto mods = catalog->find("mods"); mods != catalog->end() && mods->is_array()) return *mods;
        return ModEntryJson::array();
    });
    add_library_rows(rows);  // Mod library: the rows with no composition.
    // Takes no argument: a page can have this address opened but not choose it, as it is fixed in
    // the services.
    rows.emplace_back("open_catalog_website", Manager, takes(), [s](const auto& c) {
        return status_answer(open_url(c.shell.desktop(), s->catalog_website_url));
    });

    // Plugin runtime: plugins, hidden HUDs and settings windows.
    rows.emplace_back("list_loaded_plugins", Manager, takes(),
                      [](const auto& c) -> Answer { return plugins::list_loaded_plugins(c.plugins); });
    // start_reload_plugins gives nothing back, so the null answer means that the reload was
    // started, not that it has finished.
    rows.emplace_back("reload_enabled_plugins", Manager, takes(), [](const auto& c) {
        plugins::start_reload_plugins(c.plugins, c.shell);
        return core::Result<json>(null_answer());
    });
    rows.emplace_back("set_plugin_hud_hidden", ManagerAndOverlay, takes(kPluginId, kHidden),
                      [](const auto& c) -> core::Result<json> {
                          auto hidden = plugins::set_plugin_hud_hidden(c.plugins, c.shell, c[kPluginId], c[kHidden]);
                          if (!hidden) return core::fail(hidden.error());
                          // The page is told the value the runtime returned, which is not simply
                          // an echo of the argument.
                          return json(*hidden);
                      });
    rows.emplace_back("open_plugin_settings", ManagerAndOverlay, takes(kPluginId), [](const auto& c) {
        return status_answer(plugins::open_plugin_settings(c.plugins, c.shell, c[kPluginId]));
    });
    rows.emplace_back("close_plugin_config", Overlay, takes(kPluginId), [](const auto& c) {
        plugins::close_plugin_settings(c.plugins, c.shell, c[kPluginId]);
        return core::Result<json>(null_answer());
    });

    // Plugin runtime, as far as the dispatch composes or adapts it.
    rows.emplace_back("set_all_plugin_click_through", Manager, takes(kIgnore), [s](const auto& c) {
        // The page speaks of ignoring the mouse, the runtime of being interactive, so the flag is
        // inverted: ignore = true becomes interactive = false.
        s->set_huds_interactive(c.plugins, c.shell, !c[kIgnore]);
        return core::Result<json>(null_answer());
    });
    rows.emplace_back(
        "resize_plugin_window", Overlay, takes(kCallingWindow, kPluginId, kWidth, kHeight, kShiftX, kShiftY),
        [s](const auto& c) {
            // c[kCallingWindow] is the page that made the call, not one of the JSON descriptors
            // above. It is needed beside the plugin id because one plugin can own several windows:
            // HUD, settings and parts.
            return status_answer(forward_resize_plugin_window(*s, c.plugins, c.shell, c[kCallingWindow], c[kPluginId],
                                                              c[kWidth], c[kHeight], c[kShiftX], c[kShiftY]));
        });
    // x and y may be left out; the empty optionals are passed on as they are, and choosing a place
    // is then up to the plugin runtime.
    rows.emplace_back("set_plugin_part_window", Overlay, takes(kPluginId, kPart, kOpen, kX, kY), [s](const auto& c) {
        return status_answer(
            forward_set_plugin_part_window(*s, c.plugins, c.shell, c[kPluginId], c[kPart], c[kOpen], c[kX], c[kY]));
    });

    // Overlays and hotkeys: click-through, overlay toggle, positions, drag and scale, plugin hotkeys.
    rows.emplace_back(
        "set_plugin_click_through", Overlay, takes(kCallingWindow, kPluginId, kIgnore), [](const auto& c) {
            // Here the flag goes through as it came, while set_all_plugin_click_through inverts
            // it. The calling window is passed as well, since this command comes from a single
            // window and not from the main window on behalf of all HUDs.
            plugins::set_plugin_click_through(c.plugins, c.shell, c[kCallingWindow], c[kPluginId], c[kIgnore]);
            return core::Result<json>(null_answer());
        });
    // The page cannot know beforehand which way a toggle will go, so the runtime's result is
    // answered instead of null.
    rows.emplace_back("toggle_plugin_overlays", Manager, takes(), [](const auto& c) {
        return core::Result<json>(json(plugins::toggle_plugin_overlays(c.plugins, c.shell)));
    });
    rows.emplace_back("reset_plugin_positions", Manager, takes(), [](const auto& c) {
        return core::Result<json>(json(plugins::reset_overlay_positions(c.plugins, c.shell)));
    });
    // Start and move are separate commands that share one drag. The plugin id may be left out of
    // both, because the calling window is passed along in each case.
    rows.emplace_back(
        "start_plugin_window_drag", Overlay,
        takes(kCallingWindow, kOptionalPluginId, kOptionalScreenX, kOptionalScreenY), [](const auto& c) {
            return status_answer(plugins::start_plugin_window_drag(
                c.plugins, c.shell, c[kCallingWindow], c[kOptionalPluginId], c[kOptionalScreenX], c[kOptionalScreenY]));
        });
    rows.emplace_back("move_plugin_window_drag", Overlay, takes(kCallingWindow, kOptionalPluginId, kScreenX, kScreenY),
                      [](const auto& c) {
                          return status_answer(plugins::move_plugin_window_drag(
                              c.plugins, c.shell, c[kCallingWindow], c[kOptionalPluginId], c[kScreenX], c[kScreenY]));
                      });
    // Scaling has this one row: the page states the scale it starts from, and no command here
    // carries later pointer positions as move_plugin_window_drag does for a drag.
    rows.emplace_back("start_plugin_window_scale", Overlay, takes(kCallingWindow, kOptionalPluginId, kStartScale),
                      [](const auto& c) {
                          return status_answer(plugins::start_plugin_window_scale(
                              c.plugins, c.shell, c[kCallingWindow], c[kOptionalPluginId], c[kStartScale]));
                      });
    // A refused registration reaches the page as a failed command. The host's own hotkeys differ:
    // refusals there are listed beside the settings that get_settings and save_settings answer.
    rows.emplace_back("register_plugin_hotkey", Overlay, takes(kPluginId, kAction, kAccelerator), [](const auto& c) {
        return status_answer(
            plugins::register_plugin_hotkey(c.plugins, c.shell, c[kPluginId], c[kAction], c[kAccelerator]));
    });
    // There is no action argument, so this concerns the plugin's hotkeys as a whole; a single
    // binding cannot be named.
    rows.emplace_back("unregister_plugin_hotkeys", Overlay, takes(kPluginId), [](const auto& c) {
        return status_answer(plugins::unregister_plugin_hotkeys(c.plugins, c.shell, c[kPluginId]));
    });
    rows.emplace_back("set_hotkey_capture", Manager, takes(kListening), [](const auto& c) {
        plugins::set_hotkey_capture(c.plugins, c.shell, c[kListening], c.arrival);
        return core::Result<json>(null_answer());
    });

    // Capture and netcode decoding.
    rows.emplace_back("get_npcap_status", Manager, takes(), [](const auto&) { return capture::get_npcap_status(); });
    rows.emplace_back("open_npcap_download", Manager, takes(), [](const auto& c) {
        return status_answer(open_url(c.shell.desktop(), capture::npcap_download_url));
    });
    rows.emplace_back("get_capture_status", Manager, takes(),
                      [](const auto&) { return capture::get_capture_status(); });
    rows.emplace_back("list_capture_devices", Manager, takes(),
                      [](const auto&) { return capture::list_capture_devices(); });
    // With no device named, an empty optional reaches start_capture, which has to settle that case
    // itself.
    rows.emplace_back("start_capture", Manager, takes(kDevice),
                      [](const auto& c) { return capture::start_capture(c[kDevice]); });
    rows.emplace_back("stop_capture", Manager, takes(), [](const auto&) { return capture::stop_capture(); });

    // Game state.
    rows.emplace_back("api_get_snapshot", Overlay, takes(),
                      [](const auto&) -> Answer { return platform::raw_json_answer(domain::api_get_snapshot()); });
    // Neither window nor plugin id is passed, so the domain cannot tell callers apart: a reset
    // asked for by one plugin window is not limited to that plugin. The same holds for
    // api_set_include_raw below.
    rows.emplace_back("api_reset_encounter", Overlay, takes(),
                      [](const auto&) { return domain::api_reset_encounter(); });
    rows.emplace_back("api_set_include_raw", ManagerAndOverlay, takes(kIncludeRaw),
                      [](const auto& c) { return domain::api_set_include_raw(c[kIncludeRaw]); });
    // actorId is read as a 32-bit integer, so a value such as 3000000000 is refused while the
    // arguments are read and the body does not run. displayName may be absent and is then passed
    // on empty.
    rows.emplace_back("api_get_skill_breakdown", ManagerAndOverlay, takes(kActorId, kDisplayName),
                      [](const auto& c) { return domain::api_get_skill_breakdown(c[kActorId], c[kDisplayName]); });

    // Desktop integrations: sprites, Discord presence, game folder and launch.
    add_desktop_rows(rows);

    // The constructor builds the name index from these rows, so a new row has to be added before
    // this point to be found.
    return CommandTable(std::move(rows));
}

}  // namespace lrpm::shell
