#include "shell/startup.hpp"

#include "capture/capture.hpp"
#include "core/app_data.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "desktop/presence.hpp"
#include "desktop/presence_worker.hpp"
#include "desktop/sprite_store.hpp"
#include "domain/feed.hpp"
#include "domain/game_state.hpp"
#include "domain/known_actors.hpp"
#include "domain/map_id_catalog.hpp"
#include "domain/pipeline.hpp"
#include "plugins/enable.hpp"         // Plugin runtime.
#include "plugins/hidden_huds.hpp"    // Plugin runtime.
#include "desktop/game_launch.hpp"    // Overlays and hotkeys.
#include "plugins/focus_watcher.hpp"  // Overlays and hotkeys.
#include "plugins/hotkeys.hpp"        // Overlays and hotkeys.
#include "plugins/runtime.hpp"
#include "library/registry.hpp"
#include "shell/app_data.hpp"
#include "shell/game_focus.hpp"
#include "shell/game_window.hpp"  // Overlays and hotkeys.
#include "shell/lifecycle.hpp"
#include "shell/panic.hpp"

namespace lrpm::shell {
namespace {

// Captured datagrams and reports go to the process-wide game state; whether
// the game has the focus is this shell's game-window probe.
capture::CaptureSink game_state_capture_sink() {
    capture::CaptureSink sink;
    sink.ingest_datagram = [](std::span<const uint8_t> payload, core::DatagramDirection direction) {
        domain::ingest_datagram(payload, direction);
    };
    sink.idle_tick = [] { domain::idle_tick(); };
    sink.publish_capture_state = [](bool capturing, std::string status) {
        domain::publish_capture_state(capturing, std::move(status));
    };
    sink.publish_capture_stopped = [](bool capturing, std::string_view status) {
        domain::publish_capture_stopped(capturing, status);
    };
    sink.publish_game_focus = [](bool focused) { domain::publish_game_focus(focused); };
    sink.game_has_focus = game_has_focus;
    return sink;
}

}  // namespace

StartupServices default_startup_services() {
    StartupServices s;
    // The mod library reads the hidden HUDs of the runtime whose list was
    // loaded last, for as long as that runtime lives.
    s.init_app_data = [](plugins::Runtime& runtime) {
        return init_app_data(AppDataHooks{[&runtime] {
            plugins::load_hidden_huds(runtime);
            library::set_hud_hidden_lookup([weak = runtime.weak_from_this()](const std::string& id) {
                const auto alive = weak.lock();
                return alive && plugins::is_hud_hidden(*alive, id);
            });
        }});
    };
    s.app_data_dir = [] { return core::app_data_dir(); };
    s.open_log_file = [](const std::filesystem::path& folder) { core::open_log_file(folder); };
    s.install_panic_hook = [] { install_panic_hook(); };
    s.load_settings = [] { return core::load_settings(); };
    s.settings_path = [] { return core::settings_path(); };
    s.store_settings = [](core::Settings settings) { return core::store_settings(std::move(settings)); };
    s.load_map_id_catalog = [] { domain::load_map_id_catalog(); };
    s.store_app_handle = [](platform::Shell& shell) {
        // The shell outlives the game state's use of it: a non-owning handle.
        domain::store_app_handle(std::shared_ptr<platform::EventSink>(std::shared_ptr<void>(), &shell.events()));
    };
    s.seed_local_character = [](const std::string& name, const std::optional<std::string>& class_name,
                                std::optional<int32_t> archetype_id) {
        domain::seed_local_character(name, class_name, archetype_id);
    };
    s.load_known_actors = [](const std::vector<core::CachedActor>& actors) { domain::load_known_actors(actors); };
    s.ensure_npcap_on_path = [] { capture::ensure_npcap_on_path(); };
    s.connect_capture = [] { capture::set_capture_sink(game_state_capture_sink()); };
    s.start_plugins = plugins::start_plugins;  // Plugin runtime.
    // Overlays and hotkeys: the watcher follows the game window this shell finds.
    s.start_focus_watcher = [](plugins::Runtime& runtime, platform::Shell& shell) {
        plugins::install_game_probe(runtime, {[]() -> std::optional<plugins::GameWindowInfo> {
                                                  auto game = probe_game_window();
                                                  if (!game) return std::nullopt;
                                                  return plugins::GameWindowInfo{
                                                      game->x,          game->y,         game->width,  game->height,
                                                      game->process_id, game->minimized, game->focused};
                                              },
                                              [] { return desktop::is_game_running(); }});
        plugins::start_focus_watcher(runtime, shell);
    };
    s.stop_focus_watcher = plugins::stop_focus_watcher;
    s.register_host_hotkeys = plugins::register_host_hotkeys;
    // Desktop integrations. Default settings detect the game folder; the
    // presence reports the game window's process.
    core::set_game_path_detector([] { return desktop::detect_game_path(); });
    desktop::set_game_process_probe([]() -> std::optional<uint32_t> {
        if (auto game = probe_game_window()) return game->process_id;
        return std::nullopt;
    });
    s.init_sprite_store = [](platform::Shell& shell) { desktop::init_sprite_store(shell); };
    s.detect_game_path = [] { return desktop::detect_game_path(); };
    s.shutdown_presence = [] { desktop::shutdown_presence(); };
    s.build_tray = build_tray;
    return s;
}

std::string start_failure_text(const StartupServices& s, const std::string& failure) {
    // The library folder is read from the settings, so a settings file that
    // cannot be read stops the preparation with the reader's own text.
    if (!s.settings_path || !s.load_settings) return failure;
    auto loaded = s.load_settings();
    if (loaded || loaded.error() != failure) return failure;
    auto path = s.settings_path();
    if (!path) return failure;
    return "The settings file " + path->string() + " cannot be read: " + failure +
           ". Fix the file, or move it elsewhere to start with default settings; it has been left as it is.";
}

core::Status setup_app(platform::Shell& shell, plugins::Runtime& plugins, const StartupServices& s) {
    // 1. The app-data folder. A failure stops start-up; it is written to the
    // log all the same, which is opened for it when its folder can be had.
    if (auto prepared = s.init_app_data(plugins); !prepared) {
        const std::string text = start_failure_text(s, prepared.error());
        if (auto root = s.app_data_dir()) s.open_log_file(*root / "logs");
        core::log_error(text);
        return core::fail(text);
    }

    // 2. The log file, when the root can be had.
    if (auto root = s.app_data_dir()) s.open_log_file(*root / "logs");

    // 3-4.
    s.install_panic_hook();
    core::log_info(kStartingLine);

    // 5-8.
    s.load_map_id_catalog();
    s.ensure_npcap_on_path();
    s.connect_capture();
    s.store_app_handle(shell);  // from here on the game state sends events
    s.init_sprite_store(shell);

    // 9. Game folder and the remembered local character, from one load.
    if (auto loaded = s.load_settings()) {
        const core::Settings& settings = *loaded;
        if (settings.gamePath.empty()) {
            if (auto detected = s.detect_game_path()) {
                core::Settings with_path = settings;
                with_path.gamePath = *detected;
                (void)s.store_settings(std::move(with_path));
            }
        }
        if (!core::is_blank(settings.localCharacterName)) {
            std::optional<std::string> class_name;
            if (!core::is_blank(settings.localClassName)) class_name = settings.localClassName;
            s.seed_local_character(settings.localCharacterName, class_name, settings.localArchetypeId);
        }
        if (!settings.knownActors.empty()) s.load_known_actors(settings.knownActors);
    }

    // 10-11.
    (void)shell.deep_links().register_all();
    if (auto main = shell.windows().find_window(kMainWindowLabel)) {
        if (auto icon = shell.default_window_icon()) (void)main->set_icon(std::move(*icon));
    }

    // 12-14.
    (void)s.start_plugins(plugins, shell);
    s.start_focus_watcher(plugins, shell);
    if (auto reloaded = s.load_settings(); !reloaded) {
        core::log_error("register hotkeys: " + reloaded.error());
    } else if (auto registered = s.register_host_hotkeys(plugins, shell, reloaded->hotkeys); !registered) {
        core::log_error("register hotkeys: " + registered.error());
    }

    // 15.
    if (auto tray = s.build_tray(shell); !tray) core::log_error("tray icon: " + tray.error());
    return {};
}

}  // namespace lrpm::shell
