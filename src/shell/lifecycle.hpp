#pragma once
// The application's lifecycle on the main thread: the quitting flag, showing
// and hiding the main window, hide-to-tray on close, the tray and its menu,
// the second start and the exit.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "platform/shell.hpp"
#include "platform/tray.hpp"

namespace lrpm::shell {

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kTrayId = "main-tray";
inline constexpr std::string_view kTrayShowId = "tray-show";
inline constexpr std::string_view kTrayQuitId = "tray-quit";

// The process-wide quitting flag: set (never cleared) right before the shell
// is asked to exit by "Quit" or quit_app.
bool quitting();
// Sets the flag; answers its previous value.
bool set_quitting();

// Stop skipping the taskbar, unminimise, show, focus; failures ignored.
// After a real close the window "main" is created again first (on the main
// thread), so the tray and a second start always bring it back.
void show_main_window(platform::Shell& shell);
// Hide, then skip the taskbar; failures ignored; nothing without a window "main".
void hide_main_window(platform::Shell& shell);

void on_tray_icon_event(platform::Shell& shell, const platform::TrayEvent& event);
void on_tray_menu(platform::Shell& shell, std::string_view menu_id);
// The tray icon "main-tray" with its two-entry menu; the error text on failure
// ("missing window icon" without a default window icon).
core::Status build_tray(platform::Shell& shell);

struct LifecycleServices {
    // Whether closing the main window hides it (true when the settings are unreadable).
    std::function<bool()> close_to_taskbar_enabled;
    // The Discord presence's stop at exit.
    std::function<void()> shutdown_presence;
    // The focus watcher's stop at exit: it works on the shell that is ending.
    std::function<void()> stop_focus_watcher;
    // A window the window system moved, and the overlays' places at exit
    // (after the focus watcher stopped, before the windows go).
    std::function<void(platform::Shell&, std::string_view label)> window_moved;
    std::function<void(platform::Shell&)> save_overlay_places;
    // A plugin window whose page took its process down too often: its plugin
    // is closed and reports `error`; false for a window no plugin owns.
    std::function<bool(platform::Shell&, std::string_view label, const std::string& error)> close_failing_plugin;
    // The main window's page is gone (reloaded, its web process ended, or
    // the window destroyed): what it held for itself is let go.
    std::function<void(platform::Shell&)> main_page_gone;
};

// A window's page whose process ended is loaded again at once, until it
// ended kPageEndsAllowed times within kPageEndsPeriod: the window of a
// plugin then stays closed (its plugin tells why), any other waits until the
// first of those ends is that long ago.
inline constexpr std::size_t kPageEndsAllowed = 3;
inline constexpr std::chrono::seconds kPageEndsPeriod{60};

void on_run_event(platform::Shell& shell, platform::RunEvent& event, const LifecycleServices& services);

// The one way the process ends once the shell has run: standard streams are
// flushed, then the process ends at once without running static destructors
// or exit handlers, which would tear shared state down under the threads
// (commands, capture, presence) that may still be running.
[[noreturn]] void end_process(int code);

// The deep link among the arguments of a start: exactly one argument after
// the program path, parsing as a URL whose scheme is one of `schemes`.
std::optional<std::string> deep_link_from_args(const std::vector<std::string>& args,
                                               const std::vector<std::string>& schemes);

// A second start: its deep link (if any) becomes the current one and is
// announced to every page as "deep-link://new-url"; then the main window
// shows, created again after a real close, when its page reads the link.
void on_second_instance(platform::Shell& shell, const std::vector<std::string>& args, const std::string& working_dir);

}  // namespace lrpm::shell
