#pragma once
// The headless application shell and runtime: every capability in memory,
// driven by the test as the main thread. Pages are simulated by the call,
// page-message and fetch helpers, which go through the same bridge reader
// and handlers a real shell uses.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/app.hpp"
#include "platform/headless/desktop.hpp"
#include "platform/headless/main_thread.hpp"
#include "platform/headless/recording_events.hpp"
#include "platform/headless/services.hpp"
#include "platform/headless/windows.hpp"
#include "platform/page_messages.hpp"
#include "platform/shell.hpp"

namespace lrpm::platform::headless {

class HeadlessShell final : public Shell {
public:
    // Without a desktop the shell owns a fresh HeadlessDesktop. The
    // constructing thread is the main thread.
    explicit HeadlessShell(AppInfo info = {"Lumenreach Plugin Manager", "1.1.9", "app.lumenreach.pluginmanager"},
                           Desktop* desktop = nullptr);
    ~HeadlessShell() override;

    const AppInfo& app_info() const override { return info_; }
    WindowManager& windows() override { return windows_; }
    EventSink& events() override { return events_; }
    MainThread& main_thread() override { return main_; }
    Tray& tray() override { return tray_; }
    Dialogs& dialogs() override { return dialogs_; }
    GlobalShortcuts& shortcuts() override { return shortcuts_; }
    DeepLinks& deep_links() override { return deep_links_; }
    Desktop& desktop() override { return *desktop_; }
    std::optional<std::filesystem::path> resource_dir() const override;
    std::optional<Icon> default_window_icon() const override;
    core::Status request_exit(int code) override;
    // Web views keep nothing in memory here: the folder goes.
    core::Status erase_web_data(const std::filesystem::path& data_dir) override;

    // The same objects with their test controls.
    HeadlessMainThread& headless_main() { return main_; }
    HeadlessWindowManager& headless_windows() { return windows_; }
    RecordingEventSink& recorded_events() { return events_; }
    HeadlessTray& headless_tray() { return tray_; }
    HeadlessShortcuts& headless_shortcuts() { return shortcuts_; }
    HeadlessDeepLinks& headless_deep_links() { return deep_links_; }
    // The owned desktop; nullptr when the shell was given one.
    HeadlessDesktop* headless_desktop() { return owned_desktop_.get(); }

    void set_default_window_icon(std::optional<Icon> icon);
    // Installs the application's handlers (the runtime does this when it starts).
    void set_handlers(AppHandlers handlers);
    const AppHandlers& handlers() const { return handlers_; }
    // When on, the end of the last window ends the loop with exit code 0.
    void set_exit_on_last_window(bool on) { exit_on_last_window_ = on; }

    // A page call, posted as the page script posts it and read by the
    // bridge's own reader on the main thread, which runs until it is
    // answered (or `limit` of real time passes, which answers "no answer").
    core::Result<nlohmann::json> call(const PageCaller& caller, std::string command,
                                      InvokePayload args = nlohmann::json::object(),
                                      std::chrono::milliseconds limit = std::chrono::seconds(10));
    // The same, keeping the answer's key order as the body gave it.
    core::Result<AnswerJson> call_ordered(const PageCaller& caller, std::string command,
                                          InvokePayload args = nlohmann::json::object(),
                                          std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Any text a page of `caller`'s window posts to the bridge; the reply's
    // text ("" when none came within `limit`).
    std::string post_page_message(const PageCaller& caller, std::string text,
                                  std::chrono::milliseconds limit = std::chrono::seconds(10));
    // The secret the bridge script of the window `label` carries (main thread).
    std::string page_token(const std::string& label);
    // A page's request to a registered scheme, answered through the scheme's
    // handler; 404 when no scheme matches; 504 when no answer comes in time.
    // A file the answer carries is read into its body (and 500 answers a
    // file that cannot be read), so the body is what the page would get.
    UriResponse fetch(std::string url, std::string window_label = {},
                      std::chrono::milliseconds limit = std::chrono::seconds(10));
    // A window's page going to `url` (a link, a script, a redirect), ruled on
    // as the real shell rules: true when it went there. False, and nothing
    // changes, for a window that does not exist.
    bool navigate(std::string_view window_label, std::string url);
    // A key of a global shortcut going down or up, as the system reports it
    // (see HeadlessShortcuts::key_report); the handler runs on the main thread.
    void press_shortcut(std::string accelerator, ShortcutState state = ShortcutState::Pressed);
    // A key held down: its press, `repeats` auto-repeated presses, its release.
    void hold_shortcut(const std::string& accelerator, int repeats);
    // The process of a window's page ends (`reason` as the shell reports it):
    // the run event is delivered on the main thread and the window's page is
    // loaded again as the handler left it. Nothing for a window that does
    // not exist.
    void end_page_process(const std::string& window_label, std::string reason = "crashed");
    // A second start handing over its arguments, delivered on the main thread.
    void second_instance(std::vector<std::string> args, std::string working_dir);
    // The window's page reloading or losing its web process: PageGone,
    // delivered on the main thread.
    void page_gone(std::string label);

    bool exited() const;
    std::optional<int> exit_code() const;
    // The run events delivered so far, by kind name ("WindowCloseRequested:main", "Exit" ...).
    std::vector<std::string> run_event_log() const;
    // The folders erase_web_data was asked to delete, in order.
    std::vector<std::filesystem::path> erased_web_data() const;

private:
    bool deliver_close_requested(const std::string& label);
    void deliver_destroyed(const std::string& label);
    void deliver_run_event(RunEvent& event);
    void exit_now(std::optional<int> requested, int code);
    PageChannel& page_channel(const std::string& label);
    // Posts the text `message` makes with the window's token; the reply's text.
    std::string post_on_main(const PageCaller& caller, std::function<std::string(const std::string& token)> message,
                             std::chrono::milliseconds limit);

    AppInfo info_;
    HeadlessMainThread main_;
    HeadlessWindowManager windows_{main_};
    RecordingEventSink events_;
    HeadlessTray tray_;
    HeadlessDialogs dialogs_;
    HeadlessShortcuts shortcuts_;
    HeadlessDeepLinks deep_links_;
    std::unique_ptr<HeadlessDesktop> owned_desktop_;
    Desktop* desktop_;
    AppHandlers handlers_;
    PageMessages page_messages_{*this, handlers_};
    // Each window's end of the bridge, by label, made at its first message;
    // main thread.
    std::map<std::string, PageChannel, std::less<>> page_channels_;
    bool exit_on_last_window_ = false;

    mutable std::mutex state_mutex_;
    std::optional<Icon> default_icon_;
    std::optional<int> exit_code_;
    bool exit_delivered_ = false;
    std::vector<std::string> run_events_;
    std::vector<std::filesystem::path> erased_web_data_;
};

class HeadlessRuntime final : public AppRuntime {
public:
    struct Options {
        // Ends the loop right after setup (a program without a display).
        bool stop_after_setup = false;
        Desktop* desktop = nullptr;
    };
    HeadlessRuntime() : HeadlessRuntime(Options{}) {}
    explicit HeadlessRuntime(Options options);
    ~HeadlessRuntime() override;

    RunOutcome run(AppConfig config, AppHandlers handlers, std::vector<std::string> args) override;

    // The first half of run, for tests: answers an outcome when the process
    // ends before the loop (second instance, failed build), else none and the
    // test drives the shell's main thread itself.
    std::optional<RunOutcome> start(AppConfig config, AppHandlers handlers, std::vector<std::string> args);
    // The built shell (after start).
    HeadlessShell* shell() { return shell_.get(); }

private:
    void leave_registry();

    Options options_;
    std::unique_ptr<HeadlessShell> shell_;
    std::string identifier_;
};

}  // namespace lrpm::platform::headless
