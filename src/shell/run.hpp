#pragma once
// The process entry after the runtime's own start-up: builds the application
// on the linked platform, runs it and answers the exit code (0, or 101 when
// the application context or the application cannot be built).
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app.hpp"
#include "platform/shortcuts.hpp"
#include "platform/uri_scheme.hpp"
#include "plugins/runtime.hpp"
#include "shell/command_table.hpp"
#include "shell/startup.hpp"

namespace lrpm::shell {

inline constexpr int kExitBuildFailed = 101;

struct ShellServices {
    // The plugin runtime the application runs with, one per application:
    // start-up, the command bodies and the window callbacks below are each
    // handed this one. It lives as long as the longest of them.
    std::shared_ptr<plugins::Runtime> plugins;
    StartupServices startup;
    CommandServices commands;
    // The plugin-content scheme handler (plugin runtime) and the sprite
    // scheme handler (desktop integrations); each answers on a worker.
    std::function<void(plugins::Runtime&, platform::UriRequest, platform::UriResponderPtr)> plugin_scheme;
    platform::UriSchemeHandler sprite_scheme;
    // The global-shortcut press handler (plugin runtime).
    std::function<void(plugins::Runtime&, platform::Shell&, const platform::ShortcutEvent&)> on_global_hotkey;
    // Overlay places (plugin runtime): a window the window system moved, and
    // every overlay's place at exit.
    std::function<void(plugins::Runtime&, platform::Shell&, std::string_view label)> window_moved;
    std::function<void(plugins::Runtime&, platform::Shell&)> save_overlay_places;
    // A plugin window whose page took its process down too often (plugin runtime).
    std::function<bool(plugins::Runtime&, platform::Shell&, std::string_view label, const std::string& error)>
        close_failing_plugin;
    // What the main page held for itself, let go when that page is gone
    // (the hotkeys its hotkey field suspended); `last_call` numbers the last
    // call that had come by then (CommandCall::arrival). Main thread.
    std::function<void(plugins::Runtime&, platform::Shell&, uint64_t last_call)> main_page_gone;
};

// The real routines of every subsystem, over a new plugin runtime.
ShellServices default_shell_services();

// The handlers `run` installs on the shell, in the order they are built.
platform::AppHandlers make_app_handlers(ShellServices services, std::vector<std::string> args);

int run(platform::AppRuntime& runtime, ShellServices services, std::vector<std::string> args);

}  // namespace lrpm::shell
