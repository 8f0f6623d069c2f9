/*
 * Assembles the application from a set of services and runs it to an exit code. make_app_handlers
 * wraps the services in the callbacks the platform calls, and these share one plugin runtime, one
 * dispatcher and one set of start-up services through shared pointers. run loads the network
 * schema, builds the handlers, builds the configuration on a separate thread and only then enters
 * the platform's runtime; a failure before that point ends with kExitBuildFailed.
 */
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
    // The mutex and the list are shared by all calls, so the lock must be held while the list
    // grows.
    static std::mutex mutex;
    static std::vector<std::shared_ptr<Dispatcher>> dispatchers;
    std::lock_guard lock(mutex);
    // This extra reference keeps the dispatcher alive after the handlers that capture it have been
    // destroyed.
    dispatchers.push_back(std::move(dispatcher));
}

// Carries the outcome from the building thread to the waiting one. It needs no lock, because the
// waiting thread reads it only after the join.
struct ContextBuild {
    std::optional<platform::AppConfig> config;
    bool panicked = false;
};

void* build_context(void* arg) {
    auto* build = static_cast<ContextBuild*>(arg);
    // An exception leaving a thread's start routine would terminate the process, so it is reduced
    // to a flag that the waiting thread turns into an exit code.
    try {
        build->config = app_config();
    } catch (...) {
        build->panicked = true;
    }
    return nullptr;
}

// The compiled-in context, built on a thread of its own with an 8 MiB stack.
std::optional<platform::AppConfig> build_context_on_its_thread(int& exit_code) {
    // Lives on this stack frame while the new thread writes to it, so the function must not return
    // before pthread_join.
    ContextBuild build;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    // 8 * 1024 * 1024 is 8,388,608 bytes. The size has to be set before pthread_create, which
    // reads it from the attributes.
    pthread_attr_setstacksize(&attributes, 8u * 1024u * 1024u);
    pthread_t thread;
    const int created = pthread_create(&thread, &attributes, build_context, &build);
    // A created thread no longer needs the attributes, and destroying them before the check
    // releases them on the failure path too.
    pthread_attr_destroy(&attributes);
    if (created != 0) {
        std::fputs("unable to create thread with 8MiB stack\n", stderr);
        exit_code = kExitBuildFailed;
        return std::nullopt;
    }
    // Linux allows 15 characters for a thread name; this one has 14. A longer name would be
    // rejected and the thread left unnamed.
    pthread_setname_np(thread, "create-context");
    pthread_join(thread, nullptr);
    // exit_code is written only on the failing paths, so the caller must look at it only when the
    // result is empty.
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
    services.plugins = std::make_shared<plugins::Runtime>();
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
    // Copied, not moved: each callback below captures its own reference, so the runtime lives at
    // least as long as the last callback that uses it.
    const std::shared_ptr<plugins::Runtime> runtime = services.plugins;
    // Shared because set-up and the lifecycle callbacks use the same services after this function
    // has returned.
    auto startup = std::make_shared<StartupServices>(std::move(services.startup));
    auto dispatcher = std::make_shared<Dispatcher>(build_command_table(std::move(services.commands)), runtime);
    keep_for_process_lifetime(dispatcher);

    platform::AppHandlers handlers;
    handlers.on_second_instance = [](platform::Shell& shell, const std::vector<std::string>& second_args,
                                     const std::string& working_dir) {
        on_second_instance(shell, second_args, working_dir);
    };
    // An empty service leaves the handler empty as well. Wrapping it regardless would give a
    // handler that looks set but throws std::bad_function_call when called.
    if (services.on_global_hotkey) {
        handlers.on_shortcut = [runtime, on_hotkey = std::move(services.on_global_hotkey)](
                                   platform::Shell& shell, const platform::ShortcutEvent& event) {
            on_hotkey(*runtime, shell, event);
        };
    }
    platform::UriSchemeHandler plugin_scheme;
    if (services.plugin_scheme) {
        plugin_scheme = [runtime, serve = std::move(services.plugin_scheme)](
                            platform::Shell&, platform::UriRequest request, platform::UriResponderPtr responder) {
            serve(*runtime, std::move(request), std::move(responder));
        };
    }
    // The scheme is registered even when no service was given; its handler is then empty.
    handlers.uri_schemes.push_back({std::string(kPluginScheme), std::move(plugin_scheme), false});
    handlers.uri_schemes.push_back({std::string(kSpriteScheme), std::move(services.sprite_scheme), true});
    handlers.setup = [startup, runtime, args = std::move(args)](platform::Shell& shell) {
        // The deep link the process was started with, for the page to read.
        if (auto url = deep_link_from_args(args, shell.deep_links().configured_schemes()))
            shell.deep_links().set_current({*url});
        // Runs after the deep link is stored, so the link is already there when start-up launches
        // the plugins.
        return setup_app(shell, *runtime, *startup);
    };
    handlers.invoke = [dispatcher](platform::Shell& shell, platform::InvokeRequest request) {
        dispatcher->invoke(shell, std::move(request));
    };
    // Asks the table of the same dispatcher that invoke uses, so permission and execution rest on
    // one set of commands.
    handlers.invoke_policy = [dispatcher](const platform::PageCaller& caller, std::string_view command) {
        return dispatcher->table().check_permission(caller, command);
    };
    handlers.message_bounds = page_message_bounds;
    handlers.page_policy = check_page_facility;
    handlers.navigation_policy = [runtime](std::string_view window_label, std::string_view url) {
        return may_navigate(*runtime, window_label, url);
    };
    LifecycleServices lifecycle;
    // The settings are loaded anew at each question, so a changed choice counts without a restart.
    // When they cannot be read the answer is true.
    lifecycle.close_to_taskbar_enabled = [startup] {
        auto loaded = startup->load_settings();
        return loaded ? loaded->closeToTaskbar : true;
    };
    // Copied rather than moved, since the set-up handler still holds the same StartupServices.
    lifecycle.shutdown_presence = startup->shutdown_presence;
    // The plugin runtime's part of the lifecycle acts on this application's runtime.
    if (startup->stop_focus_watcher)
        lifecycle.stop_focus_watcher = [runtime, stop = startup->stop_focus_watcher] { stop(*runtime); };
    if (services.window_moved) {
        lifecycle.window_moved = [runtime, moved = std::move(services.window_moved)](
                                     platform::Shell& shell, std::string_view label) { moved(*runtime, shell, label); };
    }
    if (services.save_overlay_places) {
        lifecycle.save_overlay_places = [runtime, save = std::move(services.save_overlay_places)](
                                            platform::Shell& shell) { save(*runtime, shell); };
    }
    if (services.close_failing_plugin) {
        lifecycle.close_failing_plugin = [runtime, close = std::move(services.close_failing_plugin)](
                                             platform::Shell& shell, std::string_view label, const std::string& error) {
            return close(*runtime, shell, label, error);
        };
    }
    // Every call the page made came before the news that it went.
    if (services.main_page_gone) {
        lifecycle.main_page_gone = [runtime, gone = std::move(services.main_page_gone)](platform::Shell& shell) {
            gone(*runtime, shell, Dispatcher::arrivals());
        };
    }
    // The callback keeps its own copy of the lifecycle services, as the local one ends with this
    // function.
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
    // args is copied here because the same list is moved into the platform's runtime below; moving
    // it now would leave that call without arguments.
    auto handlers = make_app_handlers(std::move(services), args);
    int exit_code = 0;
    auto config = build_context_on_its_thread(exit_code);
    if (!config) return exit_code;
    const auto outcome = runtime.run(std::move(*config), std::move(handlers), std::move(args));
    // The kind decides the result: a second instance gives 0, a failed build gives 101, and an
    // application that exited with 3 gives 3.
    switch (outcome.kind) {
        case platform::RunOutcome::Kind::SecondInstance: return 0;
        case platform::RunOutcome::Kind::BuildFailed:
            std::fprintf(stderr, "error while running %s: %s\n", std::string(kProductName).c_str(),
                         outcome.error.c_str());
            return kExitBuildFailed;
        case platform::RunOutcome::Kind::Exited: return outcome.exit_code;
    }
    // Reached only by a kind that no case names.
    return outcome.exit_code;
}

}  // namespace lrpm::shell
