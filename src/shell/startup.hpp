#pragma once
// The start-up routine and the neighbours it calls. Each neighbour is a
// member, so that the start-up order is testable and each subsystem wires its
// real routine in when it lands; until then the defaults do the least.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/hotkey_bindings.hpp"
#include "core/result.hpp"
#include "core/settings.hpp"
#include "platform/shell.hpp"

namespace lrpm::plugins {
class Runtime;
}

namespace lrpm::shell {

inline constexpr const char* kStartingLine = "Plugin Manager starting (map: manual TraverseActive catalog)";

struct StartupServices {
    // App shell (this subsystem); the app-data preparation also loads the
    // plugin runtime's hidden-HUD list (AppDataHooks).
    std::function<core::Status(plugins::Runtime&)> init_app_data;
    std::function<core::Result<std::filesystem::path>()> app_data_dir;
    std::function<void(const std::filesystem::path& folder)> open_log_file;
    std::function<void()> install_panic_hook;
    std::function<core::Result<core::Settings>()> load_settings;
    std::function<core::Result<std::filesystem::path>()> settings_path;
    std::function<core::Result<core::Settings>(core::Settings)> store_settings;
    // Game state.
    std::function<void()> load_map_id_catalog;
    std::function<void(platform::Shell&)> store_app_handle;
    std::function<void(const std::string& name, std::optional<std::string> class_name,
                       std::optional<int32_t> archetype_id)>
        seed_local_character;
    std::function<void(const std::vector<core::CachedActor>&)> load_known_actors;
    // Capture: the capture library made usable, then what the capture thread
    // hands on connected to the game state.
    std::function<void()> ensure_npcap_on_path;
    std::function<void()> connect_capture;
    // Plugin runtime: each acts on the runtime the application runs with.
    std::function<core::Status(plugins::Runtime&, platform::Shell&)> start_plugins;
    std::function<void(plugins::Runtime&, platform::Shell&)> start_focus_watcher;
    std::function<void(plugins::Runtime&)> stop_focus_watcher;
    std::function<core::Status(plugins::Runtime&, platform::Shell&, const core::HotkeyBindings&)> register_host_hotkeys;
    // Desktop integrations.
    std::function<void(platform::Shell&)> init_sprite_store;
    std::function<std::optional<std::string>()> detect_game_path;
    std::function<void()> shutdown_presence;
    // The tray of this subsystem.
    std::function<core::Status(platform::Shell&)> build_tray;
};

// The real routines of this subsystem and the least stand-ins for the others.
StartupServices default_startup_services();

// Brings the subsystems up in their fixed order, the plugin runtime's part
// on `plugins`. A failure of the app-data preparation stops start-up with its
// text, logged; for a settings file that cannot be read the text names the
// file and says what to do with it.
core::Status setup_app(platform::Shell& shell, plugins::Runtime& plugins, const StartupServices& services);

// The text a failed app-data preparation stops start-up with (see setup_app).
std::string start_failure_text(const StartupServices& services, const std::string& failure);

}  // namespace lrpm::shell
