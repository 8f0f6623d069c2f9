#include "shell/run.hpp"

#include <pthread.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "decode/semantic_map.hpp"
#include "desktop/sprite_scheme.hpp"
#include "plugins/asset_scheme.hpp"
#include "plugins/enable.hpp"
#include "plugins/hotkeys.hpp"
#include "plugins/layouts.hpp"
#include "shell/acl.hpp"
#include "shell/app_config.hpp"
#include "shell/dispatcher.hpp"
#include "shell/lifecycle.hpp"

namespace lrpm::shell {
namespace {

// The command thread serves until the process ends: the process exits
// without waiting for a body that may still be running.
void keep_for_process_lifetime(std::shared_ptr<Dispatcher> dispatcher) {
    static std::mutex mutex;
    static std::vector<std::shared_ptr<Dispatcher>> dispatchers;
    std::lock_guard lock(mutex);
    dispatchers.push_back(std::move(dispatcher));
}

struct ContextBuild {
    std::optional<platform::AppConfig> config;
    bool panicked = false;
};

void* build_context(void* arg) {
    auto* build = static_cast<ContextBuild*>(arg);
    try {
        build->config = app_config();
    } catch (...) {
        build->panicked = true;
    }
    return nullptr;
}

// The compiled-in context, built on a thread of its own with an 8 MiB stack.
std::optional<platform::AppConfig> build_context_on_its_thread(int& exit_code) {
    ContextBuild build;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, 8u * 1024u * 1024u);
    pthread_t thread;
    const int created = pthread_create(&thread, &attributes, build_context, &build);
    pthread_attr_destroy(&attributes);
    if (created != 0) {
        std::fputs("unable to create thread with 8MiB stack\n", stderr);
        exit_code = kExitBuildFailed;
        return std::nullopt;
    }
    pthread_setname_np(thread, "create-context");
    pthread_join(thread, nullptr);
    if (build.panicked || !build.config) {
        std::fputs("the thread that creates the application context panicked\n", stderr);
        exit_code = kExitBuildFailed;
        return std::nullopt;
    }
    return std::move(build.config);
}

}  // namespace

ShellServices default_shell_services() {
    ShellServices services;
    services.startup = default_startup_services();
    services.commands = default_command_services();
    services.plugin_scheme = plugins::handle_plugin_protocol_request;  // Plugin runtime.
    services.sprite_scheme = desktop::handle_sprite_protocol;
    services.on_global_hotkey = plugins::on_global_hotkey;  // Overlays and hotkeys.
    services.window_moved = plugins::queue_moved_window;
    services.save_overlay_places = plugins::save_overlay_places;
    services.close_failing_plugin = plugins::close_failing_plugin;
    services.main_page_gone = plugins::end_hotkey_capture;
    return services;
}

platform::AppHandlers make_app_handlers(ShellServices services, std::vector<std::string> args) {
    auto startup = std::make_shared<StartupServices>(std::move(services.startup));
    auto dispatcher = std::make_shared<Dispatcher>(build_command_table(std::move(services.commands)));
    keep_for_process_lifetime(dispatcher);

    platform::AppHandlers handlers;
    handlers.on_second_instance = [](platform::Shell& shell, const std::vector<std::string>& second_args,
                                     const std::string& working_dir) {
        on_second_instance(shell, second_args, working_dir);
    };
    handlers.on_shortcut = std::move(services.on_global_hotkey);
    handlers.uri_schemes.push_back({std::string(kPluginScheme), std::move(services.plugin_scheme), false});
    handlers.uri_schemes.push_back({std::string(kSpriteScheme), std::move(services.sprite_scheme), true});
    handlers.setup = [startup, args = std::move(args)](platform::Shell& shell) {
        // The deep link the process was started with, for the page to read.
        if (auto url = deep_link_from_args(args, shell.deep_links().configured_schemes()))
            shell.deep_links().set_current({*url});
        return setup_app(shell, *startup);
    };
    handlers.invoke = [dispatcher](platform::Shell& shell, platform::InvokeRequest request) {
        dispatcher->invoke(shell, std::move(request));
    };
    handlers.invoke_policy = [dispatcher](const platform::PageCaller& caller, std::string_view command) {
        return dispatcher->table().check_permission(caller, command);
    };
    handlers.message_bounds = page_message_bounds;
    handlers.page_policy = check_page_facility;
    handlers.navigation_policy = [](std::string_view window_label, std::string_view url) {
        return may_navigate(window_label, url);
    };
    LifecycleServices lifecycle{[startup] {
                                    auto loaded = startup->load_settings();
                                    return loaded ? loaded->closeToTaskbar : true;
                                },
                                startup->shutdown_presence,
                                startup->stop_focus_watcher,
                                std::move(services.window_moved),
                                std::move(services.save_overlay_places),
                                std::move(services.close_failing_plugin),
                                nullptr};
    // Every call the page made came before the news that it went.
    if (services.main_page_gone) {
        lifecycle.main_page_gone = [gone = std::move(services.main_page_gone)](platform::Shell& shell) {
            gone(shell, Dispatcher::arrivals());
        };
    }
    handlers.on_run_event = [lifecycle](platform::Shell& shell, platform::RunEvent& event) {
        on_run_event(shell, event, lifecycle);
    };
    return handlers;
}

int run(platform::AppRuntime& runtime, ShellServices services, std::vector<std::string> args) {
    // The compiled-in network schema is loaded once, here, so that its failure
    // can never happen inside the datagram pipeline with the game-state lock held.
    if (auto schema = decode::load_network_schema(); !schema) {
        std::fprintf(stderr, "error while running %s: %s\n", std::string(kProductName).c_str(), schema.error().c_str());
        return kExitBuildFailed;
    }
    auto handlers = make_app_handlers(std::move(services), args);
    int exit_code = 0;
    auto config = build_context_on_its_thread(exit_code);
    if (!config) return exit_code;
    const auto outcome = runtime.run(std::move(*config), std::move(handlers), std::move(args));
    switch (outcome.kind) {
        case platform::RunOutcome::Kind::SecondInstance: return 0;
        case platform::RunOutcome::Kind::BuildFailed:
            std::fprintf(stderr, "error while running %s: %s\n", std::string(kProductName).c_str(),
                         outcome.error.c_str());
            return kExitBuildFailed;
        case platform::RunOutcome::Kind::Exited: return outcome.exit_code;
    }
    return outcome.exit_code;
}

}  // namespace lrpm::shell
