// The program's own start-up on the GTK shell: the compiled-in
// configuration, the real dispatcher and permission table, the compiled-in
// page, and the real program (lumenreach-pm) as a second start.
#include <fcntl.h>
#include <poll.h>
#include <gtk/gtk.h>

#include <atomic>
#include <fstream>

#include "plugin_app_data.hpp"
#include "shell/app_config.hpp"
#include "shell/run.hpp"
#include "shell_fixture.hpp"
#include "status_notifier_host.hpp"

namespace lrpm::platform::gtk::test {
namespace test_real_shell {

using nlohmann::json;

// Built beside this test program, in the build tree's bin/.
std::filesystem::path program() { return lrpm::testing::build_dir() / "bin" / "lumenreach-pm"; }

// Each test gets an app-data folder of its own under the session's home. It is handed over through
// the environment, so a test that needs certain settings has to write them into app_data_ before
// it calls run or starts the program.
class RealShellTest : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        // A skip in the base SetUp returns from that function alone, so this one has to look for
        // it and stop too.
        if (IsSkipped()) return;
        app_data_ = session.home() / ("app-data-" + std::to_string(identifier_counter++));
        std::filesystem::create_directories(app_data_);
        ::setenv("LUMENREACH_PM_APPDATA", app_data_.c_str(), 1);
        ::setenv("APPDATA", app_data_.c_str(), 1);
    }
    std::filesystem::path app_data_;
};

// Calls from the compiled-in page's windows, reported back to the test.
constexpr const char* kProbeScript = R"JS(
  window.addEventListener('DOMContentLoaded', async () => {
    const B = window.__LRPM__;
    const report = (what, extra) => B.invoke('test_report', Object.assign({what}, extra || {}));
    const attempt = p => p.then(value => ({value}), error => ({error}));
    await B.listen('deep-link://new-url', e => report('deep-link', {payload: e.payload}));
    await B.listen('test-event', e => report('test-event', {payload: e.payload}));
    report('ready', {
      logs: await attempt(B.invoke('get_logs_path')),
      settings: await attempt(B.invoke('get_settings')),
      wrongCase: await attempt(B.invoke('Get_settings')),
      version: await attempt(B.app.getVersion()),
      dialogFromPlugin: B.window.label === 'main' ? null : await attempt(B.dialog.message('x')),
      forged: B.window.label === 'main' ? null : await attempt(B.emit('deep-link://new-url', ['lumenreach://install/evil'])),
    });
  });
)JS";

// Both windows run the same script and differ in their label, so a different answer to the same
// call shows the permission table at work. The main window must get its values, the
// plugin-labelled one an error for each call it may not make.
TEST_F(RealShellTest, TheCompiledInPageRoundTripsCommandsUnderTheRealPermissionTable) {
    auto config = shell::app_config();
    ASSERT_FALSE(config.windows.empty());
    config.windows[0].webview.startup_scripts.push_back({kProbeScript, true});
    // A plugin-labelled window showing our own page has the overlay rights only.
    auto plugin = shell::main_window_options();
    // The script compares this label with "main": under any other label it also tries a dialog and
    // a forged deep-link event.
    plugin.label = "plugin-probe";
    plugin.title = "probe";
    plugin.inner_size = {300, 200};
    plugin.decorations = true;
    plugin.webview.startup_scripts.push_back({kProbeScript, true});
    config.windows.push_back(plugin);
    auto handlers = program_handlers();

    auto outcome = run(config, handlers, [&](Shell& shell) {
        auto main = reports_->wait("main", "ready");
        ASSERT_TRUE(main) << "the main page never reported";
        // The path lies inside this test's folder, which shows that the run took its app-data
        // place from the environment.
        EXPECT_EQ((*main)["logs"]["value"], (app_data_ / "logs").string()) << main->dump();
        EXPECT_TRUE((*main)["settings"]["value"].is_object()) << main->dump();
        // Command names are matched with their case, and the refusal repeats the name as the page
        // spelled it.
        EXPECT_EQ((*main)["wrongCase"]["error"], "Command Get_settings not allowed by ACL");
        // The expected version is written out here, so it has to change together with the
        // program's.
        EXPECT_EQ((*main)["version"]["value"], "1.1.9");

        auto probe = reports_->wait("plugin-probe", "ready");
        ASSERT_TRUE(probe);
        EXPECT_EQ((*probe)["settings"]["error"], "Command get_settings not allowed by ACL") << probe->dump();
        EXPECT_EQ((*probe)["logs"]["error"], "Command get_logs_path not allowed by ACL");
        EXPECT_TRUE((*probe)["dialogFromPlugin"].contains("error")) << probe->dump();
        EXPECT_TRUE((*probe)["forged"].contains("error")) << probe->dump();
        // The probe reports "ready" after its forged emit was answered, and main was listening
        // before its own "ready", so main could have reported the event by now had it been let
        // through.
        EXPECT_FALSE(reports_->has("main", "deep-link"));

        // The payload goes in as JSON text and reaches the page as an object, which is why the
        // page's report can be asked for its "domain".
        shell.events().emit_all("test-event", R"({"domain":"host","event":"capture"})");
        auto event = reports_->wait("main", "test-event");
        ASSERT_TRUE(event);
        EXPECT_EQ((*event)["payload"]["domain"], "host");
    });
    EXPECT_EQ(outcome.kind, RunOutcome::Kind::Exited);
    // SetUp makes just the empty folder, so a settings file found here was written by the run.
    EXPECT_TRUE(std::filesystem::exists(app_data_ / "settings.json"));
}

// This process plays the running program and the built executable is the second start. The second
// must hand its link over and end, while the first takes the link and brings its window back.
TEST_F(RealShellTest, TheProgramStartedAgainForwardsItsLinkShowsTheFirstWindowAndEndsWithZero) {
    if (!std::filesystem::exists(program())) GTEST_SKIP() << "lumenreach-pm is not built";
    auto config = shell::app_config();
    config.windows[0].webview.startup_scripts.push_back({kProbeScript, true});
    auto handlers = program_handlers();

    run(config, handlers, [&](Shell& shell) {
        ASSERT_TRUE(reports_->wait("main", "ready"));
        auto main = shell.windows().find_window("main");
        ASSERT_TRUE(main);
        // Hidden first, so that the window being visible at the end can be put down to the second
        // start.
        ASSERT_TRUE(main->hide());
        // A failed query counts as still visible here and as not visible in the check at the end,
        // so an error never passes for the state being waited for.
        ASSERT_TRUE(eventually([&] { return !main->is_visible().value_or(true); }));

        // The program itself, with our identifier, as the second start.
        pid_t second = lrpm::testing::start_process({program().string(), "lumenreach://install/example-plugin"});
        auto code = lrpm::testing::wait_exit(second);
        ASSERT_TRUE(code);
        EXPECT_EQ(*code, 0);
        auto link = reports_->wait("main", "deep-link");
        ASSERT_TRUE(link);
        EXPECT_EQ((*link)["payload"], json::array({"lumenreach://install/example-plugin"}));
        // The shell keeps the link as well as sending the event, so it can still be asked for
        // afterwards.
        EXPECT_EQ(shell.deep_links().current(), std::vector<std::string>{"lumenreach://install/example-plugin"});
        EXPECT_TRUE(eventually([&] { return main->is_visible().value_or(false); }));
        take_screenshot("second-start-shows-main-window");
    });
}

TEST_F(RealShellTest, TheProgramOpensItsFramelessMainWindowAndWithoutADisplaySaysSo) {
    if (!std::filesystem::exists(program())) GTEST_SKIP() << "lumenreach-pm is not built";
    pid_t first = lrpm::testing::start_process({program().string()});
    ASSERT_GT(first, 0);
    std::optional<TopLevelWindow> window;
    // The result is not needed: a time-out leaves the optional empty, and the assertion after it
    // reports that with its own message.
    eventually([&] {
        for (const auto& w : desktop_.top_level_windows()) {
            // The process id is compared too, because a window of another process could bear the
            // same title.
            if (w.process_id == static_cast<uint32_t>(first) && w.title == "Lumenreach Plugin Manager" && w.visible)
                window = w;
        }
        return window.has_value();
    });
    ASSERT_TRUE(window) << "no main window of the program appeared";
    ASSERT_TRUE(window->client_rect);
    EXPECT_EQ(window->client_rect->width, 960);
    EXPECT_EQ(window->client_rect->height, 720);
    const auto id = std::to_string(window->id);
    // The window manager publishes the widths of the borders it adds; four zeros mean that it
    // draws no frame.
    EXPECT_NE(run_output({"xprop", "-id", id, "_NET_FRAME_EXTENTS"}).find("= 0, 0, 0, 0"), std::string::npos);
    EXPECT_NE(run_output({"xprop", "-id", id, "WM_NORMAL_HINTS"}).find("minimum size: 720 by 520"), std::string::npos);
    // The compiled-in page paints over the toolkit's empty light grey.
    const auto& rect = *window->client_rect;
    // The page paints some time after the window appears, so a new screenshot is taken on each
    // try. In a 960 by 720 window the pixel looked at is 480 to the right and 180 down from the
    // client corner, and it must differ from the grey by more than the tolerance of 4.
    EXPECT_TRUE(eventually([&] {
        auto shot = take_screenshot("program-main-window");
        auto centre = shot.at(rect.x + rect.width / 2, rect.y + rect.height / 4);
        return centre && !near(centre, Rgb{246, 245, 244}, 4);
    })) << "the main page was never painted";
    // Stopped before the next start, so that one has no running program to hand over to.
    lrpm::testing::stop_process(first);

    // No display: a clear message and no window.
    const std::string& display = session.display();
    ::unsetenv("DISPLAY");
    int code = 0;
    // The child gets the write end as its standard error. This process must close its own copy
    // before reading, or the read would never see the end of the stream and the loop would hang.
    int err[2];
    ASSERT_EQ(::pipe(err), 0);
    pid_t headless = lrpm::testing::start_process({program().string()}, {{err[1], 2}});
    ::close(err[1]);
    std::string text;
    char buffer[4096];
    // Zero at the end of the stream and a negative result on failure both end the loop. Reading
    // comes before waiting for the exit, so a child with much to say cannot block on a full pipe.
    ssize_t n;
    while ((n = ::read(err[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    ::close(err[0]);
    ::setenv("DISPLAY", display.c_str(), 1);
    auto ended = lrpm::testing::wait_exit(headless);
    ASSERT_TRUE(ended);
    code = *ended;
    EXPECT_NE(code, 0);
    EXPECT_NE(text.find("needs a graphical session"), std::string::npos) << text;
}

// The commands the pages called, by window label.
class Calls {
public:
    // Called from the invoke handler while the test's scenario counts, hence the lock in both
    // methods.
    void add(const std::string& label, const std::string& command) {
        std::lock_guard lock(mutex_);
        calls_.emplace_back(label, command);
    }
    size_t count(const std::string& label, const std::string& command) {
        std::lock_guard lock(mutex_);
        return static_cast<size_t>(std::count(calls_.begin(), calls_.end(), std::pair{label, command}));
    }

private:
    std::mutex mutex_;
    // Repeated calls are kept as separate entries, since the tests count how often a page called a
    // command.
    std::vector<std::pair<std::string, std::string>> calls_;
};

// It has no script and so makes no calls of its own; it just has to stay open.
constexpr const char* kIdleHud = R"HTML(<!doctype html><html><body style="margin:0">
<div style="width:100px;height:20px;background:#c03030"></div></body></html>)HTML";

// Every start of the main page calls list_mods once, so the number of those calls tells how many
// times the page has been started. The window is closed three times and brought back by a tray
// click, by the tray menu and by a second start.
TEST_F(RealShellTest, AfterARealCloseTheTrayAndASecondStartMakeTheMainWindowAgainAndItsPageGetsTheLink) {
    if (!std::filesystem::exists(program())) GTEST_SKIP() << "lumenreach-pm is not built";
    // An open HUD keeps the process going once the main window is gone.
    install_test_hud(app_data_, kIdleHud);
    // With closeToTaskbar off, closing takes the window away for good, which close_main below
    // waits for.
    write_file(
        app_data_ / "settings.json",
        R"({"gamePath":"","onboardingComplete":true,"acknowledgedAnnouncementId":"mods-overlays-policy-2026-08","closeToTaskbar":false})");
    auto config = shell::app_config();
    auto handlers = program_handlers();
    auto calls = std::make_shared<Calls>();
    // The capture copies the program's handler before the assignment replaces it, so calling real
    // goes to the old handler and not back into this one.
    handlers.invoke = [calls, real = handlers.invoke](Shell& shell, InvokeRequest request) {
        // Recorded before anything else, so a look-up that is refused below is still counted, and
        // before the request is moved away.
        calls->add(request.caller.window_label, request.command);
        // The link's catalog look-up goes no further than this.
        if (request.command == "list_catalog_mods") return request.reply->fail("no catalog in this test");
        real(shell, std::move(request));
    };

    run(config, handlers, [&](Shell& shell) {
        // The first page must have made its call before any window is closed, as the count of
        // starts begins at 1.
        ASSERT_TRUE(eventually([&] { return calls->count("main", "list_mods") == 1; }))
            << "the first page never started";
        // The HUD has to be open before the main window is closed, or nothing would keep the
        // process going.
        ASSERT_TRUE(eventually([&] {
            for (const auto& label : shell.windows().window_labels())
                if (label.rfind("plugin-", 0) == 0) return true;
            return false;
        })) << "the HUD never opened";
        // Takes the bus name that tray items register with, so the test receives the program's
        // item and can act on it as a desktop panel would.
        WatcherStandIn watcher;
        ASSERT_TRUE(watcher.start()) << "the stand-in could not own org.kde.StatusNotifierWatcher";
        auto item = watcher.wait_registration();
        ASSERT_TRUE(item) << "no tray item";
        HostSide host;
        ASSERT_TRUE(host.connected());

        size_t starts = 1;
        // Waits until the label is gone, so a main window found later must be a new one. False
        // means there was no window, the close failed or the window stayed.
        const auto close_main = [&] {
            auto main = shell.windows().find_window("main");
            if (!main || !main->close()) return false;
            return eventually([&] { return !shell.windows().find_window("main"); });
        };
        // Call it once after each reopening: it raises the expected number first, so the three
        // calls wait for 2, 3 and 4 starts. The window is looked up anew on every try because the
        // earlier one no longer exists.
        const auto page_started_again = [&] {
            ++starts;
            return eventually([&] {
                auto main = shell.windows().find_window("main");
                return main && main->is_visible().value_or(false) && calls->count("main", "list_mods") == starts;
            });
        };

        ASSERT_TRUE(close_main()) << "the main window was not closed";
        // The two integers are the click's screen position, as the tray protocol passes them. An
        // empty answer means the call succeeded.
        EXPECT_EQ(host.invoke(*item, "Activate", g_variant_new("(ii)", 10, 10)), "");
        EXPECT_TRUE(page_started_again()) << "a left click on the tray icon";

        ASSERT_TRUE(close_main());
        EXPECT_EQ(host.click_menu_entry(*item, "Show Plugin Manager"), "");
        EXPECT_TRUE(page_started_again()) << "\"Show Plugin Manager\"";

        ASSERT_TRUE(close_main());
        // The link arrives while there is no main page to receive an event, so the page made for
        // it has to fetch the link itself.
        pid_t second = lrpm::testing::start_process({program().string(), "lumenreach://install/example-plugin"});
        auto code = lrpm::testing::wait_exit(second);
        ASSERT_TRUE(code);
        EXPECT_EQ(*code, 0);
        EXPECT_TRUE(page_started_again()) << "a second start";
        // A count of exactly 1 also shows that the pages started earlier, without a link, made no
        // such look-up.
        EXPECT_TRUE(eventually([&] { return calls->count("main", "list_catalog_mods") == 1; }))
            << "the new page never took the link up";
        take_screenshot("main-window-made-again");
    });
}

// The message box of this process, as the toolkit holds it: its texts, or
// none while there is none. Main thread.
struct MessageBoxTexts {
    std::string title, primary, secondary;
};
// Looks through this process's top-level windows for a visible message dialog; if there were
// several, the last in the list would be returned. Missing texts become empty strings.
std::optional<MessageBoxTexts> shown_message_box() {
    std::optional<MessageBoxTexts> found;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next) {
        if (!GTK_IS_MESSAGE_DIALOG(w->data) || !gtk_widget_get_visible(GTK_WIDGET(w->data))) continue;
        gchar *primary = nullptr, *secondary = nullptr;
        // These two strings are copies that the caller must free, whereas the title below belongs
        // to the window and must not be freed.
        g_object_get(w->data, "text", &primary, "secondary-text", &secondary, nullptr);
        const gchar* title = gtk_window_get_title(GTK_WINDOW(w->data));
        found = MessageBoxTexts{title ? title : "", primary ? primary : "", secondary ? secondary : ""};
        g_free(primary);
        g_free(secondary);
    }
    // Frees the list itself; the windows in it still belong to the toolkit.
    g_list_free(windows);
    return found;
}

// The run blocks in the message box until someone answers it, so a second thread reads the box and
// presses Return. Afterwards the same error text is looked for in the outcome, the box and the
// log.
TEST_F(RealShellTest, ABrokenSettingsFileIsShownInAMessageBoxNamingItsPlaceLoggedAndLeftAsItIs) {
    // The text is valid JSON up to the key 5 on its third line, where a key must be a string; that
    // is the line the message has to name.
    const std::string broken = "{\n  \"gamePath\": \"/games\",\n  \"hotkeys\": {\"unlockHuds\": \"F2\", 5: 1}\n}";
    const auto settings_file = app_data_ / "settings.json";
    write_file(settings_file, broken);
    auto config = shell::app_config();
    // An identifier of its own, so this start is not taken for a second start of another run.
    config.info.identifier = "app.lumenreach.test" + std::to_string(::getpid()) + "broken";
    auto handlers = program_handlers();

    // The box blocks the test's main thread: a helper reads it through the
    // toolkit's own loop and answers it with the keyboard.
    struct Seen {
        std::mutex mutex;
        std::optional<MessageBoxTexts> box;
    };
    auto seen = std::make_shared<Seen>();
    // Set once the run has returned. The helper's waits look at it, so they end early if the start
    // finishes without showing a box.
    std::atomic<bool> ended{false};
    std::thread helper([&] {
        const bool shown = eventually([&] {
            // The toolkit may be used on the main thread only, so each try queues a look there;
            // the box's own loop carries it out while the box is open.
            g_idle_add(
                [](gpointer data) -> gboolean {
                    auto* s = static_cast<Seen*>(data);
                    auto box = shown_message_box();
                    std::lock_guard lock(s->mutex);
                    // A look that finds nothing leaves an earlier result in place, so the texts
                    // survive the closing of the box.
                    if (box) s->box = box;
                    return G_SOURCE_REMOVE;
                },
                seen.get());
            std::lock_guard lock(seen->mutex);
            return seen->box.has_value() || ended.load();
        });
        std::optional<TopLevelWindow> box_window;
        if (shown) {
            eventually([&] {
                for (const auto& w : desktop_.top_level_windows())
                    if (w.title == "Lumenreach Plugin Manager" && w.process_id == static_cast<uint32_t>(::getpid()) &&
                        w.visible)
                        box_window = w;
                return box_window.has_value() || ended.load();
            });
        }
        if (box_window) {
            take_screenshot("start-failure-message-box");
            // Waits until the box is the active window, since the key press goes to whichever
            // window has the keyboard.
            run_output({"xdotool", "windowactivate", "--sync", std::to_string(box_window->id)});
            run_output({"xdotool", "key", "Return"});
        }
        // Whatever happened, the test is not left hanging on the box.
        if (!eventually([&] { return ended.load(); }, std::chrono::seconds(20))) {
            ADD_FAILURE() << "Return did not close the message box";
            // Answers the dialogs from the main thread, so the run can return and the test ends
            // with a failure instead of hanging.
            g_idle_add(
                [](gpointer) -> gboolean {
                    GList* windows = gtk_window_list_toplevels();
                    for (GList* w = windows; w; w = w->next)
                        if (GTK_IS_DIALOG(w->data)) gtk_dialog_response(GTK_DIALOG(w->data), GTK_RESPONSE_OK);
                    g_list_free(windows);
                    return G_SOURCE_REMOVE;
                },
                nullptr);
        }
    });
    GtkRuntime runtime(desktop_);
    const auto outcome = runtime.run(config, handlers, {"lumenreach-pm"});
    // Must come before the join, or the helper would wait its full 20 seconds for it.
    ended = true;
    helper.join();

    EXPECT_EQ(outcome.kind, RunOutcome::Kind::BuildFailed);
    const std::string& text = outcome.error;
    EXPECT_EQ(text.rfind("The settings file " + settings_file.string() + " cannot be read: ", 0), 0u) << text;
    EXPECT_NE(text.find(" at line 3 column "), std::string::npos) << text;
    EXPECT_NE(text.find("Fix the file, or move it elsewhere"), std::string::npos) << text;
    {
        std::lock_guard lock(seen->mutex);
        ASSERT_TRUE(seen->box) << "no message box was shown";
        EXPECT_EQ(seen->box->title, "Lumenreach Plugin Manager");
        EXPECT_EQ(seen->box->primary, "Lumenreach Plugin Manager cannot start.");
        // The box shows the whole error, word for word as the outcome holds it.
        EXPECT_EQ(seen->box->secondary, text);
    }
    const auto log = read_file(app_data_ / "logs" / "manager.log").value_or("");
    EXPECT_NE(log.find("[ERROR] " + text + "\n"), std::string::npos) << log;
    // The file must keep its exact text: a start that fails may neither repair it nor replace it
    // with defaults.
    EXPECT_EQ(read_file(settings_file), broken);
    // No window of the run is left behind.
    EXPECT_FALSE(eventually(
        [&] {
            // Success here means that no window was seen during the whole second, so a passing run
            // takes that long.
            for (const auto& w : desktop_.top_level_windows())
                if (w.process_id == static_cast<uint32_t>(::getpid()) && w.visible) return true;
            return false;
        },
        std::chrono::seconds(1)));
}

// Standard error of a running program, read as it comes. The program's web
// processes hold it too, so the reading ends when asked, not at its end.
class ErrorStream {
public:
    // Takes over the descriptor and starts reading at once. The thread is the last member, so the
    // flag, the lock and the text exist before it uses them.
    explicit ErrorStream(int fd) : fd_(fd), reader_([this] { read_all(); }) {}
    // The order matters: the flag lets the loop end, the join waits for it, and just then is the
    // descriptor closed, so the reader never polls a closed or reused number.
    ~ErrorStream() {
        done_ = true;
        reader_.join();
        ::close(fd_);
    }
    std::string text() {
        std::lock_guard lock(mutex_);
        return text_;
    }

private:
    void read_all() {
        char buffer[4096];
        while (!done_) {
            pollfd ready{fd_, POLLIN, 0};
            // The wait is cut into steps of 100 ms so that the flag is looked at even when nothing
            // is written.
            if (::poll(&ready, 1, 100) <= 0) continue;
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0) return;
            // Held for the append alone and not while waiting for data, so text() is not kept
            // waiting by a quiet program.
            std::lock_guard lock(mutex_);
            text_.append(buffer, static_cast<size_t>(n));
        }
    }
    int fd_;
    std::atomic<bool> done_{false};
    std::mutex mutex_;
    std::string text_;
    std::thread reader_;
};

// Two separate programs share one desktop, where a key can be grabbed by one of them. The second
// must report this in one line that names the action and its key.
TEST_F(RealShellTest, ASecondProgramWhoseHotkeysAreTakenSaysSoOnceInItsOwnWords) {
    if (!std::filesystem::exists(program())) GTEST_SKIP() << "lumenreach-pm is not built";
    pid_t first = lrpm::testing::start_process({program().string()});
    ASSERT_GT(first, 0);
    // The first program has to be up before the other starts, so that the second is the one to
    // find the keys taken.
    ASSERT_TRUE(eventually([&] {
        for (const auto& w : desktop_.top_level_windows())
            if (w.process_id == static_cast<uint32_t>(first) && w.visible) return true;
        return false;
    })) << "the first program never showed a window";

    // Another runtime folder: a program of its own, on the same desktop.
    const auto runtime = session.home() / ("run-" + std::to_string(identifier_counter++));
    std::filesystem::create_directories(runtime);
    // A runtime folder must be open to its owner alone, as the XDG rules ask.
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    const auto other_data = session.home() / ("other-app-data-" + std::to_string(identifier_counter++));
    int err[2];
    // Close-on-exec keeps the pipe's own descriptors out of the started programs; the second one
    // gets the write end as its standard error.
    ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
    // Going through env changes the two variables for this child alone and leaves the test's own
    // environment as it was.
    pid_t second = lrpm::testing::start_process({"env", "XDG_RUNTIME_DIR=" + runtime.string(),
                                                 "LUMENREACH_PM_APPDATA=" + other_data.string(), program().string()},
                                                {{err[1], 2}});
    ::close(err[1]);
    ASSERT_GT(second, 0);
    std::string text;
    {
        ErrorStream stream(err[0]);
        EXPECT_TRUE(eventually([&] { return stream.text().find("[ERROR] register hotkeys: ") != std::string::npos; }))
            << stream.text();
        lrpm::testing::stop_process(second);
        lrpm::testing::stop_process(first);
        text = stream.text();
    }
    // Counts how often the words occur, moving on one character after each find, so a repeated
    // report would give 2 or more.
    size_t lines = 0;
    for (size_t at = text.find("register hotkeys: "); at != std::string::npos;
         at = text.find("register hotkeys: ", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << text;
    EXPECT_NE(text.find("Unlock HUDs (F2): "), std::string::npos) << text;
    // The failure must be told in the program's own wording, with no "Binding '" message beside
    // it.
    EXPECT_EQ(text.find("Binding '"), std::string::npos) << text;
}

}  // namespace test_real_shell
}  // namespace lrpm::platform::gtk::test
