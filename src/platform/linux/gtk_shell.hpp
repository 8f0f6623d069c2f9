#pragma once
// The GTK3 + WebKitGTK application shell. Internal to src/platform/linux:
// the rest of the program sees only the interfaces of src/platform.
//
// Threads: every GTK and WebKit object is touched on the main thread only.
// Work from other threads is queued with MainLoopThread::post; reads from
// other threads wait for the main thread's answer; the main thread itself
// never waits for another thread.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/app.hpp"
#include "platform/page_messages.hpp"
#include "platform/linux/event_frame.hpp"
#include "platform/linux/gtk_runtime.hpp"
#include "platform/shell.hpp"

namespace lrpm::platform::gtk {

class MainLoopThread final : public MainThread {
public:
    MainLoopThread();  // the constructing thread is the main thread
    core::Status post(std::function<void()> task) override;
    bool is_main_thread() const override;
    // The loop is gone: queued tasks are dropped (their waiters fail) and
    // later posts fail with "event loop closed".
    void close();
    bool closed() const;

private:
    static gboolean drain(gpointer self);
    void run_queued();

    const std::thread::id main_id_;
    mutable std::mutex mutex_;
    std::deque<std::function<void()>> queue_;
    bool scheduled_ = false;
    bool closed_ = false;
};

class GtkShell;

// What a window is, shared by its handle and the toolkit's signal handlers.
struct WindowState {
    std::string label;
    std::shared_ptr<MainLoopThread> main;
    std::atomic<bool> destroyed{false};
    GtkShell* shell = nullptr;
    // Main thread only.
    ::GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    WindowOptions options;
    // The address the window was created with: it may always load it again.
    std::string home_url;
    // The window's end of the page bridge (its token, its over-bound note).
    PageChannel page_channel;
    bool ignore_cursor_events = false;
    // The X window's id while the window is realized, else 0: read from
    // any thread without waiting for the main thread.
    std::atomic<uint64_t> native_id{0};
    bool always_on_top = false;
    // What the window manager's state of the window said of "above" when it
    // was last read; none until it is read, and again whenever the manager
    // writes that state (gtk_windows.cpp).
    std::optional<bool> wm_keeps_above;
    bool focusable = true;
    // Where the window stood when it was last hidden: the window manager
    // places a window mapped again as if it were new, so show() puts it back.
    std::optional<std::pair<int, int>> place_when_hidden;
    // A move by the window system is reported once the window has stayed
    // put for a moment: a configure event starts the timer, one at a place
    // other than the last one configured restarts it, and only a frame place
    // other than the last reported one is a move.
    guint move_settle_timer = 0;
    std::optional<std::pair<int, int>> configured_place;
    std::optional<std::pair<int, int>> settled_place;
    // A page was committed in the window: the next commit replaces it.
    bool page_committed = false;
    // The events the page has asked for: the bridge runs only listeners it
    // registered, so no other event needs to reach this window's page.
    std::set<std::string, std::less<>> listened_events;
    // The events waiting for this page's next frame, in sending order; the
    // shell's end of the page's event channel (-1 while the page has none),
    // its watches, what is left to write of the frame on its way (and when
    // the page last took some of it), when the last frame was sent and how
    // many the page has not yet answered (page_events.cpp).
    std::vector<PageEvent> queued_events;
    int events_fd = -1;
    guint events_read_watch = 0;
    guint events_write_watch = 0;
    std::string events_unsent;
    std::size_t events_unsent_at = 0;
    std::chrono::steady_clock::time_point events_last_taken;
    std::chrono::steady_clock::time_point events_frame_since;
    uint64_t events_frames_unanswered = 0;
    bool events_dropped_noted = false;
    // The process id the page's web process reported with its channel
    // request (0 until then, and once the process has ended), and the wait
    // before the page is loaded again after that process ended.
    uint32_t web_process_id = 0;
    guint reload_timer = 0;
};

// The page's web process asked for its event channel (event_channel.hpp):
// a new socket replaces the one it had, and the reply carries the page's end.
void open_event_channel(const std::shared_ptr<WindowState>& state, WebKitUserMessage* request);
// Main thread: the window is gone, and so is its page's channel.
void close_event_channel(WindowState& state);

class WebWindow final : public Window {
public:
    explicit WebWindow(std::shared_ptr<WindowState> state) : state_(std::move(state)), label_(state_->label) {}

    const std::string& label() const override { return label_; }
    std::optional<NativeWindowId> native_id() const override;
    core::Status show() override;
    core::Status show_without_activating() override;
    core::Status hide() override;
    core::Status minimize() override;
    core::Status unminimize() override;
    core::Status toggle_maximize() override;
    core::Status set_focus() override;
    core::Status set_title(std::string title) override;
    core::Status set_icon(Icon icon) override;
    core::Status set_skip_taskbar(bool skip) override;
    core::Status set_always_on_top(bool on_top) override;
    core::Status raise_to_top() override;
    core::Status set_ignore_cursor_events(bool ignore) override;
    core::Status set_focusable(bool focusable) override;
    core::Status set_position(Position position) override;
    core::Status set_size(Size inner_size) override;
    core::Result<PhysicalPosition> outer_position() const override;
    core::Result<PhysicalPosition> inner_position() const override;
    core::Result<PhysicalSize> outer_size() const override;
    core::Result<PhysicalSize> inner_size() const override;
    core::Result<double> scale_factor() const override;
    core::Result<std::optional<Monitor>> current_monitor() const override;
    core::Result<bool> is_visible() const override;
    core::Result<bool> is_minimized() const override;
    core::Result<bool> is_maximized() const override;
    core::Result<bool> is_focused() const override;
    core::Result<bool> is_always_on_top() const override;
    core::Status start_dragging() override;
    core::Status close() override;
    core::Status destroy() override;

    const std::shared_ptr<WindowState>& state() const { return state_; }

private:
    // An action: at once on the main thread, else queued.
    core::Status act(std::function<core::Status(WindowState&)> action);
    // A read: on the main thread, waited for from any other thread.
    template <class T>
    core::Result<T> read(std::function<core::Result<T>(WindowState&)> reader) const;

    std::shared_ptr<WindowState> state_;
    const std::string label_;
};

class WebWindowManager final : public WindowManager {
public:
    explicit WebWindowManager(GtkShell& shell) : shell_(shell) {}
    core::Result<WindowPtr> create_window(WindowOptions options) override;
    WindowPtr find_window(std::string_view label) const override;
    std::vector<std::string> window_labels() const override;
    core::Result<std::optional<Monitor>> primary_monitor() const override;
    core::Result<std::vector<Monitor>> available_monitors() const override;

    // Main thread: the live windows' states, in creation order.
    std::vector<std::shared_ptr<WindowState>> live_states() const;
    std::shared_ptr<WindowState> state_of_view(WebKitWebView* view) const;
    void forget(const std::string& label);

private:
    GtkShell& shell_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<WebWindow>> windows_;
};

// Events wait in one queue, in the order they were sent. The main loop takes
// them at most once a frame (at once when it has been idle) and gives every
// page one frame with its events of that frame, in order, once the page is
// done with the previous one (page_events.cpp).
class PageEvents final : public EventSink {
public:
    explicit PageEvents(GtkShell& shell) : shell_(shell) {}
    ~PageEvents() override;
    void emit_all(std::string_view event, std::string payload_json) override;
    void emit_all_shared(std::string_view event, const core::SharedTextPtr& payload_json) override;
    void emit_to(std::string_view window_label, std::string_view event, std::string payload_json) override;

private:
    void enqueue(PageEvent event);
    // Main thread. Hands what arrived to the pages; true while there is more
    // to hand over (events waiting, or a page still busy with its frame).
    bool deliver();
    void start_frames();  // main thread, after an idle spell
    static gboolean on_frame(gpointer self);

    GtkShell& shell_;
    std::mutex mutex_;
    std::vector<PageEvent> pending_;
    // A delivery is coming (posted, or the frame timer runs): senders need
    // not wake the main loop.
    bool delivery_armed_ = false;
    guint frame_timer_ = 0;  // main thread
};

class StatusTray final : public Tray {
public:
    explicit StatusTray(GtkShell& shell) : shell_(shell) {}
    core::Status create_tray_icon(TrayIconOptions options) override;
    bool has_tray_icon(std::string_view id) const override;
    // Main thread, at the end of the loop.
    void remove_all();

    struct Icon;

private:
    GtkShell& shell_;
    mutable std::mutex mutex_;
    std::set<std::string, std::less<>> ids_;
    std::vector<std::shared_ptr<Icon>> icons_;  // main thread
};

class ChooserDialogs final : public Dialogs {
public:
    explicit ChooserDialogs(GtkShell& shell) : shell_(shell) {}
    void open(OpenDialogOptions options, std::function<void(std::optional<std::vector<std::string>>)> done) override;
    void save(SaveDialogOptions options, std::function<void(std::optional<std::string>)> done) override;
    void message(std::string text, MessageOptions options, std::function<void()> done) override;
    void ask(std::string text, MessageOptions options, std::function<void(bool)> done) override;

private:
    void on_main(std::function<void()> work);
    GtkShell& shell_;
};

class KeybinderShortcuts final : public GlobalShortcuts {
public:
    explicit KeybinderShortcuts(GtkShell& shell) : shell_(shell) {}
    ~KeybinderShortcuts() override;
    core::Status register_shortcut(std::string_view accelerator) override;
    core::Status unregister_all() override;
    std::vector<std::string> registered() const override;
    core::Status set_suspended(bool suspended) override;
    bool suspended() const override;

    struct Binding;

private:
    core::Status register_on_main(const std::string& accelerator);
    core::Status suspend_on_main(bool suspended);

public:
    // Main thread.
    core::Status unregister_on_main();

private:
    GtkShell& shell_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Binding>> bindings_;  // in registration order
    std::atomic<bool> suspended_{false};
};

class DesktopDeepLinks final : public DeepLinks {
public:
    DesktopDeepLinks(GtkShell& shell, std::vector<std::string> schemes) : shell_(shell), schemes_(std::move(schemes)) {}
    core::Status register_all() override;
    std::vector<std::string> configured_schemes() const override { return schemes_; }
    std::optional<std::vector<std::string>> current() const override;
    void set_current(std::vector<std::string> urls) override;

private:
    GtkShell& shell_;
    const std::vector<std::string> schemes_;
    mutable std::mutex mutex_;
    std::optional<std::vector<std::string>> current_;
};

class GtkShell final : public Shell {
public:
    GtkShell(AppConfig config, AppHandlers handlers, Desktop& desktop);
    ~GtkShell() override;

    const AppInfo& app_info() const override { return config_.info; }
    WindowManager& windows() override { return windows_; }
    EventSink& events() override { return events_; }
    MainThread& main_thread() override { return *main_; }
    Tray& tray() override { return tray_; }
    Dialogs& dialogs() override { return dialogs_; }
    GlobalShortcuts& shortcuts() override { return shortcuts_; }
    DeepLinks& deep_links() override { return deep_links_; }
    Desktop& desktop() override { return desktop_; }
    std::optional<std::filesystem::path> resource_dir() const override;
    std::optional<Icon> default_window_icon() const override { return config_.default_window_icon; }
    core::Status request_exit(int code) override;
    core::Status erase_web_data(const std::filesystem::path& data_dir) override;

    // Main thread. Creates the configured windows and runs setup; the
    // failure text when either fails.
    core::Status build();
    // Main thread. Runs the event loop until exit; the exit code.
    int run_loop();
    // A second start's arguments (main thread).
    void second_instance(std::vector<std::string> args, std::string working_dir);

    // Used by the windows, the bridge and the services (main thread).
    const std::shared_ptr<MainLoopThread>& main_loop() const { return main_; }
    WebWindowManager& window_manager() { return windows_; }
    // The web context whose web views keep their web data in `data_dir`
    // (in memory for none), made with every scheme on first use.
    WebKitWebContext* web_context_for(const std::optional<std::filesystem::path>& data_dir);
    // Whether the window's page may be replaced by the page at `url`.
    bool may_navigate(const WindowState& window, std::string_view url) const;
    const AppHandlers& handlers() const { return handlers_; }
    bool deliver_close_requested(const std::string& label);
    void deliver_destroyed(const std::string& label);
    void deliver_moved(const std::string& label);
    // The window's web process ended (`reason` for the log): when its page
    // is to be loaded again, none for never.
    std::optional<std::chrono::milliseconds> deliver_page_process_ended(const std::string& label, std::string reason);
    void deliver_page_gone(const std::string& label);
    // Main thread, when building failed: the windows go without run events,
    // and the failure is shown in a message box until the user closes it.
    void show_start_failure(const std::string& text);
    void on_bridge_message(const std::shared_ptr<WindowState>& window, JSCValue* message,
                           WebKitScriptMessageReply* reply);
    void on_shortcut(const std::string& accelerator);
    // The parent for dialogs: the main window when it is shown.
    ::GtkWindow* dialog_parent() const;

private:
    void register_schemes();
    WebKitWebContext* new_web_context(const std::optional<std::filesystem::path>& data_dir);
    // Main thread: the cached context of that folder (if any) leaves the
    // cache and its data manager clears everything; `done` runs when that
    // is over (at once without a context).
    void clear_web_context(const std::string& key, std::function<void()> done);
    void deliver_run_event(RunEvent& event);
    // Main thread: every live window destroyed without further run events.
    void discard_windows();
    void end_loop(std::optional<int> requested, int code);

    AppConfig config_;
    AppHandlers handlers_;
    Desktop& desktop_;
    std::shared_ptr<MainLoopThread> main_;
    WebWindowManager windows_{*this};
    PageEvents events_{*this};
    StatusTray tray_{*this};
    ChooserDialogs dialogs_{*this};
    KeybinderShortcuts shortcuts_{*this};
    DesktopDeepLinks deep_links_;
    PageMessages page_messages_{*this, handlers_};
    // By data folder ("" for in memory); kept for the life of the shell.
    std::map<std::string, WebKitWebContext*, std::less<>> web_contexts_;
    GMainLoop* loop_ = nullptr;
    bool loop_ending_ = false;
    int exit_code_ = 0;
    std::vector<std::shared_ptr<void>> schemes_;  // the scheme handlers' entries
};

}  // namespace lrpm::platform::gtk
