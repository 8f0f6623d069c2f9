#include "shell/lifecycle.hpp"
#include "shell/testing/lifecycle.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/json_writer.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/deep_links.hpp"
#include "shell/app_config.hpp"

namespace lrpm::shell {
namespace {

std::atomic<bool> quitting_flag{false};

// When each window's page ended within the last period, oldest first.
class PageEnds {
public:
    // Notes an end of the page of `label` now: zero while it ended fewer
    // than kPageEndsAllowed times within the period, else the time until the
    // first of those ends leaves it.
    std::chrono::milliseconds note(const std::string& label) {
        const auto now = core::clock().monotonic_now();
        std::lock_guard lock(mutex_);
        auto& ends = ends_[label];
        ends.push_back(now);
        while (now - ends.front() >= kPageEndsPeriod) ends.pop_front();
        if (ends.size() < kPageEndsAllowed) return std::chrono::milliseconds(0);
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(ends.front() + kPageEndsPeriod - now);
        return std::max(wait, std::chrono::milliseconds(1));
    }
    void forget(const std::string& label) {
        std::lock_guard lock(mutex_);
        ends_.erase(label);
    }
    void clear() {
        std::lock_guard lock(mutex_);
        ends_.clear();
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::deque<core::MonoTime>, std::less<>> ends_;
};

PageEnds& page_ends() {
    static PageEnds ends;
    return ends;
}

void on_page_process_ended(platform::Shell& shell, platform::PageProcessEnded& ended,
                           const LifecycleServices& services) {
    const auto wait = page_ends().note(ended.label);
    if (wait.count() == 0) return;  // loaded again at once
    const std::string error =
        "The page's web process " + ended.reason + " " + std::to_string(kPageEndsAllowed) + " times within a minute";
    if (services.close_failing_plugin && services.close_failing_plugin(shell, ended.label, error)) {
        ended.reload_after.reset();
        return;
    }
    ended.reload_after = wait;
}

// A URL's scheme: a letter, then letters, digits, "+", "-" or ".", before
// the first ":"; the rest holds no white space or control characters.
std::optional<std::string> url_scheme(std::string_view url) {
    const auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    if (!std::isalpha(static_cast<unsigned char>(url[0]))) return std::nullopt;
    for (size_t i = 1; i < colon; ++i) {
        const auto c = static_cast<unsigned char>(url[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    for (char ch : url) {
        const auto c = static_cast<unsigned char>(ch);
        if (c <= 0x20 || c == 0x7F) return std::nullopt;
    }
    return core::to_ascii_lower(url.substr(0, colon));
}

void show_existing(platform::Window& main) {
    (void)main.set_skip_taskbar(false);
    (void)main.unminimize();
    (void)main.show();
    (void)main.set_focus();
}

// Shows the main window. After a real close it is created again from the
// compiled-in configuration; its new page reads the current deep links at
// start, which become `links_for_a_new_page`: those that arrived while no
// page could take them, so a link the closed page handled is not installed
// a second time.
void bring_main_window_back(platform::Shell& shell, std::vector<std::string> links_for_a_new_page) {
    if (auto main = shell.windows().find_window(kMainWindowLabel)) return show_existing(*main);
    if (!shell.main_thread().is_main_thread()) {
        auto posted = shell.main_thread().post([&shell, links = std::move(links_for_a_new_page)]() mutable {
            bring_main_window_back(shell, std::move(links));
        });
        if (!posted) core::log_error("run_on_main_thread failed: " + posted.error());
        return;
    }
    shell.deep_links().set_current(std::move(links_for_a_new_page));
    auto created = shell.windows().create_window(main_window_options());
    if (!created) {
        core::log_error("main window: " + created.error());
        return;
    }
    if (auto icon = shell.default_window_icon()) (void)(*created)->set_icon(std::move(*icon));
    show_existing(**created);
}

}  // namespace

bool quitting() { return quitting_flag.load(); }
bool set_quitting() { return quitting_flag.exchange(true); }
void reset_quitting_for_testing() { quitting_flag.store(false); }
void reset_page_ends_for_testing() { page_ends().clear(); }

void show_main_window(platform::Shell& shell) { bring_main_window_back(shell, {}); }

void hide_main_window(platform::Shell& shell) {
    auto main = shell.windows().find_window(kMainWindowLabel);
    if (!main) return;
    (void)main->hide();
    (void)main->set_skip_taskbar(true);
}

void on_tray_icon_event(platform::Shell& shell, const platform::TrayEvent& event) {
    if (event.kind == platform::TrayEvent::Kind::Click && event.button == platform::MouseButton::Left &&
        event.state == platform::MouseButtonState::Up)
        show_main_window(shell);
}

void on_tray_menu(platform::Shell& shell, std::string_view menu_id) {
    if (menu_id == kTrayShowId) {
        show_main_window(shell);
    } else if (menu_id == kTrayQuitId) {
        set_quitting();
        (void)shell.request_exit(0);
    }
}

core::Status build_tray(platform::Shell& shell) {
    platform::TrayIconOptions options;
    options.id = std::string(kTrayId);
    options.menu = {
        platform::MenuItem{std::string(kTrayShowId), "Show Plugin Manager", true, std::nullopt},
        platform::MenuItem{std::string(kTrayQuitId), "Quit", true, std::nullopt},
    };
    auto icon = shell.default_window_icon();
    if (!icon) return core::fail("missing window icon");
    options.icon = std::move(*icon);
    options.tooltip = "Lumenreach Plugin Manager";
    options.menu_on_left_click = false;
    options.on_menu = [&shell](std::string_view id) { on_tray_menu(shell, id); };
    options.on_event = [&shell](const platform::TrayEvent& event) { on_tray_icon_event(shell, event); };
    return shell.tray().create_tray_icon(std::move(options));
}

void on_run_event(platform::Shell& shell, platform::RunEvent& event, const LifecycleServices& services) {
    if (auto* close = std::get_if<platform::WindowCloseRequested>(&event)) {
        if (close->label != kMainWindowLabel) return;
        const bool hide_instead =
            !quitting() && (services.close_to_taskbar_enabled ? services.close_to_taskbar_enabled() : true);
        if (hide_instead) {
            close->prevent_close = true;
            hide_main_window(shell);
        }
        return;
    }
    const auto* gone = std::get_if<platform::PageGone>(&event);
    const auto* destroyed = std::get_if<platform::WindowDestroyed>(&event);
    if ((gone && gone->label == kMainWindowLabel) || (destroyed && destroyed->label == kMainWindowLabel)) {
        if (services.main_page_gone) services.main_page_gone(shell);
        return;
    }
    if (auto* moved = std::get_if<platform::WindowMoved>(&event)) {
        if (services.window_moved) services.window_moved(shell, moved->label);
        return;
    }
    if (auto* ended = std::get_if<platform::PageProcessEnded>(&event)) {
        on_page_process_ended(shell, *ended, services);
        return;
    }
    // A window made again under the same label starts with no ends.
    if (auto* destroyed = std::get_if<platform::WindowDestroyed>(&event)) {
        page_ends().forget(destroyed->label);
        return;
    }
    if (std::holds_alternative<platform::Exit>(event)) {
        if (services.stop_focus_watcher) services.stop_focus_watcher();
        if (services.save_overlay_places) services.save_overlay_places(shell);
        if (services.shutdown_presence) services.shutdown_presence();
    }
}

void end_process(int code) {
    std::fflush(nullptr);
    std::_Exit(code);
}

std::optional<std::string> deep_link_from_args(const std::vector<std::string>& args,
                                               const std::vector<std::string>& schemes) {
    if (args.size() != 2) return std::nullopt;
    auto scheme = url_scheme(args[1]);
    if (!scheme) return std::nullopt;
    for (const auto& configured : schemes) {
        if (core::to_ascii_lower(configured) == *scheme) {
            // The scheme as a URL parser writes it: lower case.
            return *scheme + args[1].substr(scheme->size());
        }
    }
    return std::nullopt;
}

void on_second_instance(platform::Shell& shell, const std::vector<std::string>& args, const std::string&) {
    std::vector<std::string> links;
    if (auto url = deep_link_from_args(args, shell.deep_links().configured_schemes())) {
        shell.deep_links().set_current({*url});
        // Only the main page acts on links; a plugin page has no business
        // hearing what the user opens.
        shell.events().emit_to("main", platform::kDeepLinkEvent,
                               core::json::dump_compact(nlohmann::json::array({*url})));
        links.push_back(*url);
    }
    // Without a main window the link waits for the page of the new one.
    bring_main_window_back(shell, std::move(links));
}

}  // namespace lrpm::shell
