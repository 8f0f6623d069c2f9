// The GTK shell on a real (virtual) desktop: windows, the page bridge,
// events, schemes, click-through overlays, shortcuts and the X11 probe.
// The shell runs in this process; the test scenario runs on a thread of its
// own and talks to the shell through the platform interfaces, as the back
// end does.
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <fstream>

#include "shell_fixture.hpp"
// Last: it brings Xlib, whose macros (Status, Bool) would rename our words.
#include "x_client.hpp"

namespace lrpm::platform::gtk::test {
namespace test_shell {

using nlohmann::json;

const auto* const desktop_environment = ::testing::AddGlobalTestEnvironment(new lrpm::testing::XSessionEnvironment);

TEST_F(ShellTest, MainWindowHasItsSizeNoFrameAndAnswersPageCallsWithValuesAndFailureTexts) {
    AppConfig config;
    WindowOptions main = window("main", "main.html", {960, 720}, {40, 40});
    main.title = "Lumenreach Plugin Manager";
    main.min_inner_size = LogicalSize{720, 520};
    main.decorations = false;
    config.windows.push_back(main);
    config.deep_link_schemes = {"lumenreach"};
    AppHandlers handlers;
    handlers.uri_schemes.push_back(test_pages({{"main.html", page("background:#202020", "main", R"JS(
        (async () => {
          const echoed = await B.invoke('echo', {text: 'hé', n: 3});
          let refused = null;
          try { await B.invoke('get_settings', {}); } catch (e) { refused = e; }
          let missing = null;
          try { await B.invoke('no_such_command'); } catch (e) { missing = e; }
          const version = await B.app.getVersion();
          const link = await B.deepLink.getCurrent();
          let policy = null;
          try { await B.window.minimize(); } catch (e) { policy = e; }
          report('done', {echoed, refused, missing, version, link, policy, label: B.window.label,
                          origin: location.origin});
        })();
    )JS")}}));
    // Answered from another thread, as the shell's command thread does.
    handlers.invoke = [](Shell&, InvokeRequest request) {
        if (request.command == "echo") {
            std::thread([reply = request.reply, args = std::get<json>(request.args)] { reply->ok(args); }).detach();
        } else if (request.command == "get_settings") {
            request.reply->fail("Command get_settings not allowed by ACL");
        } else {
            request.reply->fail("Command " + request.command + " not found");
        }
    };
    handlers.page_policy = [](const PageCaller&, PageFacility facility, std::string_view) -> core::Status {
        if (facility == PageFacility::WindowMinimize) return core::fail("window.minimize not allowed by ACL");
        return {};
    };

    auto outcome = run(config, handlers, [&](Shell& shell) {
        auto done = reports_->wait("main", "done");
        ASSERT_TRUE(done) << "the main page never reported";
        EXPECT_EQ((*done)["echoed"], (json{{"text", "hé"}, {"n", 3}}));
        EXPECT_EQ((*done)["refused"], "Command get_settings not allowed by ACL");
        EXPECT_EQ((*done)["missing"], "Command no_such_command not found");
        EXPECT_EQ((*done)["version"], "1.1.9");
        EXPECT_TRUE((*done)["link"].is_null());
        EXPECT_EQ((*done)["policy"], "window.minimize not allowed by ACL");
        EXPECT_EQ((*done)["label"], "main");

        auto x = x_window("Lumenreach Plugin Manager");
        ASSERT_TRUE(x);
        ASSERT_TRUE(x->client_rect);
        EXPECT_EQ(x->client_rect->width, 960);
        EXPECT_EQ(x->client_rect->height, 720);
        const auto id = std::to_string(x->id);
        EXPECT_NE(run_output({"xprop", "-id", id, "_NET_FRAME_EXTENTS"}).find("= 0, 0, 0, 0"), std::string::npos);
        EXPECT_NE(run_output({"xprop", "-id", id, "WM_NORMAL_HINTS"}).find("minimum size: 720 by 520"),
                  std::string::npos);
        auto main_window = shell.windows().find_window("main");
        ASSERT_TRUE(main_window);
        EXPECT_EQ(main_window->inner_size().value_or({}), (PhysicalSize{960, 720}));
        take_screenshot("main-window");

        // Window reads and actions from this (non-main) thread.
        ASSERT_TRUE(main_window->hide());
        EXPECT_TRUE(eventually([&] { return !main_window->is_visible().value_or(true); }));
        ASSERT_TRUE(main_window->show());
        EXPECT_TRUE(eventually([&] { return main_window->is_visible().value_or(false); }));
        EXPECT_EQ(shell.windows().window_labels(), std::vector<std::string>{"main"});
        auto monitors = shell.windows().available_monitors();
        ASSERT_TRUE(monitors);
        ASSERT_EQ(monitors->size(), 1u);
        EXPECT_EQ(monitors->front().size, (PhysicalSize{1280, 1024}));
    });
    EXPECT_EQ(outcome.kind, RunOutcome::Kind::Exited);
    EXPECT_EQ(outcome.exit_code, 0);
}

TEST_F(ShellTest, EventsReachEveryPageOrOneWindowAndPagesEmitUnderThePolicy) {
    AppConfig config;
    const std::string listener = R"JS(
        const seen = [];
        Promise.all([
          B.listen('test-event', e => report('test-event', {payload: e.payload, windowLabel: e.windowLabel})),
          B.listen('only-b', e => report('only-b', {payload: e.payload})),
          B.listen('sync', e => report('sync', {})),
          B.listen('from-a', e => report('from-a', {payload: e.payload})),
        ]).then(async () => {
          let refused = null;
          if (B.window.label === 'plugin-a') {
            try { await B.emit('qz://api', {forged: true}); } catch (e) { refused = e; }
          }
          report('ready', {refused});
        });
    )JS";
    config.windows.push_back(window("plugin-a", "a.html", {200, 100}, {20, 20}));
    config.windows.push_back(window("plugin-b", "b.html", {200, 100}, {300, 20}));
    AppHandlers handlers;
    handlers.uri_schemes.push_back(
        test_pages({{"a.html", page("", "a", listener)}, {"b.html", page("", "b", listener)}}));
    handlers.page_policy = [](const PageCaller& caller, PageFacility facility, std::string_view event) -> core::Status {
        if (facility == PageFacility::Emit && event.rfind("qz://", 0) == 0) {
            return core::fail("event " + std::string(event) + " may not be emitted by " + caller.window_label);
        }
        return {};
    };

    run(config, handlers, [&](Shell& shell) {
        auto a = reports_->wait("plugin-a", "ready");
        ASSERT_TRUE(reports_->wait("plugin-b", "ready"));
        ASSERT_TRUE(a);
        EXPECT_EQ((*a)["refused"], "event qz://api may not be emitted by plugin-a");

        // A payload with text that would end a script or a JS line if spliced in as code.
        const json payload = {{"text", "</script>\u2028'\"\\"}, {"n", 1}};
        shell.events().emit_all("test-event", payload.dump());
        auto got_a = reports_->wait("plugin-a", "test-event");
        auto got_b = reports_->wait("plugin-b", "test-event");
        ASSERT_TRUE(got_a && got_b);
        EXPECT_EQ((*got_a)["payload"], payload);
        EXPECT_EQ((*got_b)["payload"], payload);
        EXPECT_TRUE((*got_a)["windowLabel"].is_null());

        // To one window only: events keep their order, so when "sync" has
        // arrived in plugin-a, "only-b" would have arrived before it.
        shell.events().emit_to("plugin-b", "only-b", "[1,2]");
        shell.events().emit_all("sync", "null");
        ASSERT_TRUE(reports_->wait("plugin-a", "sync"));
        auto only = reports_->wait("plugin-b", "only-b");
        ASSERT_TRUE(only);
        EXPECT_EQ((*only)["payload"], json::parse("[1,2]"));
        EXPECT_FALSE(reports_->has("plugin-a", "only-b"));

        // Emitting from the back end never waits, from any thread, while the loop runs.
        std::thread([&] { shell.events().emit_all("from-a", R"({"x":1})"); }).join();
        EXPECT_TRUE(reports_->wait("plugin-b", "from-a"));
    });
}

// Page-side helper for the delivery tests: `script()` numbers the frame
// that delivered the event being handled. A frame's events run in one task,
// before the microtasks they queue, so the number moves on with each frame.
const std::string script_counter = R"JS(
        let scripts = 0, inScript = false;
        const script = () => {
          if (!inScript) {
            inScript = true;
            scripts++;
            queueMicrotask(() => { inScript = false; });
          }
          return scripts;
        };
)JS";

// One window, "main", showing a test page that runs `script`.
struct OnePage {
    AppConfig config;
    AppHandlers handlers;
    explicit OnePage(const std::string& script) {
        config.windows.push_back(window("main", "a.html", {200, 100}, {20, 20}));
        handlers.uri_schemes.push_back(test_pages({{"a.html", page("", "a", script)}}));
    }
};

TEST_F(ShellTest, ABurstOfEventsArrivesWholeAndInOrderWithAValueForEachListener) {
    // Each event's value is marked by the listener that got it: a value
    // shared between two listeners of one name, or between the two names of
    // one text, would show the mark.
    const std::string listener = script_counter + R"JS(
        const seen = [];
        let reused = 0;
        const take = name => e => {
          script();
          if (e.payload.marked) reused++;
          e.payload.marked = true;
          seen.push(name + e.payload.i);
          if (name === 'a' && e.payload.i === 5) throw new Error('a failing listener');
        };
        Promise.all([
          B.listen('burst-a', take('a')),
          B.listen('burst-a', take('A')),
          B.listen('burst-b', take('b')),
          B.listen('burst-end', () => report('burst', {seen, reused, scripts})),
        ]).then(() => report('ready'));
    )JS";
    OnePage one(listener);

    constexpr int count = 300;
    run(one.config, one.handlers, [&](Shell& shell) {
        ASSERT_TRUE(reports_->wait("main", "ready"));
        const auto start = std::chrono::steady_clock::now();
        std::thread([&] {
            for (int i = 0; i < count; ++i) {
                // One text under two names, as every envelope is sent.
                const auto text = core::shared_text(R"({"i":)" + std::to_string(i) + "}");
                shell.events().emit_all_shared("burst-a", text);
                shell.events().emit_all_shared("burst-b", text);
                // Spread over several frames.
                if (i % 10 == 9) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            shell.events().emit_all("burst-end", "null");
        }).join();
        const double sending_ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        auto burst = reports_->wait("main", "burst");
        ASSERT_TRUE(burst);
        json expected = json::array();
        for (int i = 0; i < count; ++i) {
            expected.push_back("a" + std::to_string(i));
            expected.push_back("A" + std::to_string(i));
            expected.push_back("b" + std::to_string(i));
        }
        EXPECT_EQ((*burst)["seen"], expected);
        EXPECT_EQ((*burst)["reused"], 0);
        // At most one delivery a frame (16 ms): one at once, one per frame
        // while the burst is sent, one for the rest. A slow machine only
        // makes the bound looser.
        EXPECT_LE((*burst)["scripts"].get<double>(), sending_ms / 16 + 2) << "over " << sending_ms << " ms";
    });
}

TEST_F(ShellTest, AnIdlePageGetsItsFirstEventAtOnceAndWhatFollowsInTheNextFrame) {
    const std::string listener = script_counter + R"JS(
        const seen = [];
        const note = e => seen.push([e.event, e.payload, script()]);
        Promise.all([
          B.listen('first', note),
          B.listen('later', note),
          B.listen('done', e => { note(e); report('done', {seen}); }),
        ]).then(() => report('ready'));
    )JS";
    OnePage one(listener);

    run(one.config, one.handlers, [&](Shell& shell) {
        ASSERT_TRUE(reports_->wait("main", "ready"));
        // On the main thread, so that nothing runs between the two tasks:
        // the first event's delivery was asked for before the second task.
        ASSERT_TRUE(shell.main_thread().post([&shell] {
            shell.events().emit_all("first", "1");
            (void)shell.main_thread().post([&shell] {
                shell.events().emit_all("later", "2");
                shell.events().emit_all("later", "3");
                shell.events().emit_all("done", "4");
            });
        }));
        auto done = reports_->wait("main", "done");
        ASSERT_TRUE(done);
        EXPECT_EQ((*done)["seen"], json::parse(R"([["first",1,1],["later",2,2],["later",3,2],["done",4,2]])"));
    });
}

TEST_F(ShellTest, APageIsSentOnlyTheEventsItListensTo) {
    // The page counts the event texts it is made to parse: the game feed
    // goes out thousands of times a second, and a page that never listened
    // to an event must not pay for it.
    const std::string listener = R"JS(
        const parse = JSON.parse;
        let parsed = 0;
        JSON.parse = function (text, reviver) {
          if (typeof text === 'string' && text.includes('"marker"')) parsed++;
          return parse.call(JSON, text, reviver);
        };
        B.listen('wanted', e => report('wanted', {payload: e.payload, parsed})).then(() => report('ready'));
    )JS";
    OnePage one(listener);

    run(one.config, one.handlers, [&](Shell& shell) {
        ASSERT_TRUE(reports_->wait("main", "ready"));
        for (int i = 0; i < 50; ++i) {
            shell.events().emit_all("unwanted", R"({"marker":)" + std::to_string(i) + "}");
            shell.events().emit_to("main", "unwanted-here", R"({"marker":"to this window"})");
        }
        shell.events().emit_all("wanted", R"({"marker":"last"})");
        auto got = reports_->wait("main", "wanted");
        ASSERT_TRUE(got);
        EXPECT_EQ((*got)["payload"], json::parse(R"({"marker":"last"})"));
        EXPECT_EQ((*got)["parsed"], 1);
    });
}

TEST_F(ShellTest, TextsOfEveryKindArriveWholeSideBySideInOneFrame) {
    // Characters of one to four bytes (the last two UTF-16 units in the
    // page), separators, an invalid byte, an empty object: one frame, where
    // each text ends where the next begins.
    const std::string listener = script_counter + R"JS(
        const seen = [];
        B.listen('text', e => {
          seen.push([e.payload, script()]);
          if (seen.length === 4) report('texts', {seen});
        }).then(() => report('ready'));
    )JS";
    OnePage one(listener);

    run(one.config, one.handlers, [&](Shell& shell) {
        ASSERT_TRUE(reports_->wait("main", "ready"));
        ASSERT_TRUE(shell.main_thread().post([&shell] {
            shell.events().emit_all("text", R"({"t":"é€😀 \u2028 )"
                                            "\xe2\x80\xa9"
                                            R"("})");
            shell.events().emit_all("text", "\"a\\u0000\xff\"");
            shell.events().emit_all("text", "{}");
            shell.events().emit_all("text", R"(["😀😀","\ud83d\ude00"])");
        }));
        auto texts = reports_->wait("main", "texts");
        ASSERT_TRUE(texts);
        // An invalid byte reads as the replacement character.
        const json expected = {
            {{{"t", "é€😀 \u2028 \u2029"}}, 1},
            {std::string("a\0\xef\xbf\xbd", 5), 1},
            {json::object(), 1},
            {{"😀😀", "😀"}, 1},
        };
        EXPECT_EQ((*texts)["seen"], expected);
    });
}

TEST_F(ShellTest, APageBusyForSecondsGetsEverythingSentMeanwhileInOrderAndAReloadedPageGetsItsEvents) {
    // The page stops its own thread for three seconds while more is sent to
    // it than its channel holds; then it reloads itself and listens again.
    const std::string listener = R"JS(
        let expected = 0, wrong = 0;
        const reloaded = sessionStorage.getItem('reloaded') === 'yes';
        Promise.all([
          B.listen('busy', () => { const until = Date.now() + 3000; while (Date.now() < until) {} }),
          B.listen('n', e => {
            if (e.payload.i !== expected) wrong++;
            expected = e.payload.i + 1;
          }),
          B.listen('end', () => {
            report(reloaded ? 'after-reload' : 'end', {expected, wrong});
            if (!reloaded) { sessionStorage.setItem('reloaded', 'yes'); location.reload(); }
          }),
        ]).then(() => report(reloaded ? 'ready-again' : 'ready'));
    )JS";
    OnePage one(listener);

    run(one.config, one.handlers, [&](Shell& shell) {
        ASSERT_TRUE(reports_->wait("main", "ready"));
        const std::string padding(2000, 'x');
        constexpr int count = 3000;  // about 6 MB
        shell.events().emit_all("busy", "null");
        for (int i = 0; i < count; ++i) {
            shell.events().emit_all("n", R"({"i":)" + std::to_string(i) + R"(,"pad":")" + padding + "\"}");
            if (i % 100 == 99) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        shell.events().emit_all("end", "null");
        auto end = reports_->wait("main", "end");
        ASSERT_TRUE(end);
        EXPECT_EQ((*end)["expected"], count);
        EXPECT_EQ((*end)["wrong"], 0);

        ASSERT_TRUE(reports_->wait("main", "ready-again"));
        shell.events().emit_all("n", R"({"i":0})");
        shell.events().emit_all("end", "null");
        auto again = reports_->wait("main", "after-reload");
        ASSERT_TRUE(again);
        EXPECT_EQ((*again)["expected"], 1);
        EXPECT_EQ((*again)["wrong"], 0);
    });
}

TEST_F(ShellTest, FramedPagesCannotSpeakWithTheWindowsRightsAndDialogsAnswerThePage) {
    AppConfig config;
    config.windows.push_back(window("main", "top.html", {480, 360}, {40, 40}));
    AppHandlers handlers;
    // The frame is another page; it reaches the handler object but not the bridge's secret.
    handlers.uri_schemes.push_back(test_pages({
        {"top.html", page("", "<iframe src='lrpmtest://localhost/framed.html'></iframe>", R"JS(
            window.addEventListener('message', e => report('framed', {result: e.data}));
            B.listen('ask', async () => {
              const yes = await B.dialog.ask('Proceed?', {title: 'Question for the test', okLabel: 'Go'});
              report('asked', {yes});
            }).then(() => report('ready'));
        )JS")},
        {"framed.html",
         "<!doctype html><script>"
         "const h = window.webkit.messageHandlers.lrpm;"
         "h.postMessage(JSON.stringify({token: 'guess', id: 1, kind: 'invoke', name: 'test_report', args: {what: "
         "'forged'}}))"
         // The shell answers through the reply's error message.
         ".then(v => parent.postMessage({unexpected: String(v)}, '*'), e => parent.postMessage({answer: "
         "JSON.parse(e.message)}, '*'));"
         "</script>"},
    }));
    auto invoked = std::make_shared<std::atomic<int>>(0);
    handlers.invoke = [invoked](Shell&, const InvokeRequest& request) {
        ++*invoked;
        request.reply->fail("unexpected");
    };

    run(config, handlers, [&](Shell& shell) {
        ASSERT_TRUE(reports_->wait("main", "ready"));
        auto framed = reports_->wait("main", "framed");
        ASSERT_TRUE(framed);
        EXPECT_EQ((*framed)["result"]["answer"],
                  (json{{"ok", false}, {"error", "the page bridge answers only the window's own top-level page"}}));
        EXPECT_FALSE(reports_->has("main", "forged"));
        EXPECT_EQ(invoked->load(), 0);

        // A question dialog: Return takes the default answer (the OK button).
        shell.events().emit_all("ask", "null");
        std::string dialog;
        ASSERT_TRUE(eventually([&] {
            dialog = run_output({"xdotool", "search", "--onlyvisible", "--name", "Question for the test"});
            return !dialog.empty();
        })) << "no dialog appeared";
        dialog = dialog.substr(0, dialog.find('\n'));
        run_output({"xdotool", "windowactivate", "--sync", dialog});
        run_output({"xdotool", "key", "Return"});
        auto asked = reports_->wait("main", "asked");
        ASSERT_TRUE(asked);
        EXPECT_EQ((*asked)["yes"], true);
    });
}

// What the toolkit complained of while a test ran (its criticals and warnings).
class ToolkitComplaints {
public:
    ToolkitComplaints()
        : handler_(g_log_set_handler("Gtk", static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING),
                                     record, this)) {}
    ~ToolkitComplaints() { g_log_remove_handler("Gtk", handler_); }
    std::string text() {
        std::lock_guard lock(mutex_);
        return text_;
    }

private:
    static void record(const gchar*, GLogLevelFlags, const gchar* message, gpointer self) {
        auto* complaints = static_cast<ToolkitComplaints*>(self);
        std::lock_guard lock(complaints->mutex_);
        complaints->text_ += std::string(message ? message : "") + "\n";
    }
    guint handler_;
    std::mutex mutex_;
    std::string text_;
};

// A shown file chooser of that title as the toolkit has it, read on the main
// thread: whether it holds the keyboard, the text of the entry that has the
// keyboard's focus in it (none while the focus is elsewhere), and whether
// the chooser has taken that text in. A chooser takes a typed location in a
// moment after its last change, and tells of it as a change of selection; an
// Enter before that is not an answer.
struct ChooserSeen {
    bool shown = false, active = false, taken_in = false;
    std::optional<std::string> entry_text;
};
class ChooserWatch {
public:
    explicit ChooserWatch(std::string title) : title_(std::move(title)) {}
    ChooserSeen seen(Shell& shell) {
        auto seen = run_on_main_and_wait(shell.main_thread(), [this] {
            ChooserSeen found;
            GList* windows = gtk_window_list_toplevels();
            for (GList* w = windows; w; w = w->next) {
                auto* window = GTK_WINDOW(w->data);
                if (!GTK_IS_FILE_CHOOSER_DIALOG(window) || title_ != (gtk_window_get_title(window) ?: "") ||
                    !gtk_widget_get_mapped(GTK_WIDGET(window)))
                    continue;
                found.shown = true;
                found.active = gtk_window_is_active(window);
                watch(G_OBJECT(window), "selection-changed", true);
                GtkWidget* focus = gtk_window_get_focus(window);
                if (focus && GTK_IS_ENTRY(focus) && gtk_widget_get_mapped(focus) && gtk_widget_has_focus(focus)) {
                    watch(G_OBJECT(focus), "changed", false);
                    found.entry_text = gtk_entry_get_text(GTK_ENTRY(focus));
                }
                found.taken_in = taken_in_;
            }
            g_list_free(windows);
            return found;
        });
        return seen ? *seen : ChooserSeen{};
    }

private:
    // Connects once per object; the handlers run on the main thread, as
    // seen() does. The watch outlives the shell's run, and so its dialogs.
    void watch(GObject* object, const char* signal, bool taken_in) {
        if (g_object_get_data(object, "test-chooser-watch")) return;
        g_object_set_data(object, "test-chooser-watch", this);
        g_signal_connect(object, signal,
                         taken_in ? G_CALLBACK(+[](GObject*, ChooserWatch* self) { self->taken_in_ = true; })
                                  : G_CALLBACK(+[](GObject*, ChooserWatch* self) { self->taken_in_ = false; }),
                         this);
    }

    std::string title_;
    bool taken_in_ = false;
};

TEST_F(ShellTest, FilesPickedWithEnterAreAnsweredAndTheToolkitHasNothingToSay) {
    const auto folder = session.home() / "picked-folder";
    std::filesystem::create_directories(folder);
    const auto file = folder / "plugin.zip";
    std::ofstream(file) << "PK";
    AppConfig config;
    config.windows.push_back(window("main", "pick.html", {480, 360}, {40, 40}));
    AppHandlers handlers;
    handlers.uri_schemes.push_back(test_pages({{"pick.html", page("", "pick", R"JS(
        B.listen('pick', async e => {
          const chosen = await B.dialog.open({title: 'File for the test',
                                              filters: [{name: 'Plugin zip', extensions: ['zip']}]});
          report('picked-' + e.payload, {chosen});
        }).then(() => report('ready'));
    )JS")}}));

    ToolkitComplaints complaints;
    const std::string title = "File for the test";
    ChooserWatch chooser(title);
    run(config, handlers, [&](Shell& shell) {
        ASSERT_TRUE(reports_->wait("main", "ready"));
        // Enter on a typed location answers from inside the key's own
        // handling, and the dialog goes while the key's release is on its way.
        // The rounds open the chooser as the one before left it (its location
        // entry shown, once a name was typed there).
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            shell.events().emit_all("pick", std::to_string(round));
            std::string dialog;
            ASSERT_TRUE(eventually([&] {
                dialog = run_output({"xdotool", "search", "--onlyvisible", "--name", title});
                return !dialog.empty() && chooser.seen(shell).shown;
            })) << "no dialog appeared";
            dialog = dialog.substr(0, dialog.find('\n'));
            ASSERT_TRUE(eventually([&] {
                run_output({"xdotool", "windowactivate", "--sync", dialog});
                return chooser.seen(shell).active;
            })) << "the dialog never got the keyboard";
            // Ctrl+L shows the location entry, or takes the focus to it, or,
            // when it has the focus already, hides it: pressed while the
            // focus is elsewhere, once its last press is handled.
            ASSERT_TRUE(eventually([&] {
                if (chooser.seen(shell).entry_text) return true;
                run_output({"xdotool", "key", "ctrl+l"});
                EXPECT_TRUE(x_events_handled(shell));
                return chooser.seen(shell).entry_text.has_value();
            })) << "the location entry never had the keyboard";
            // Typed into it as a user names a file, until it reads that name.
            std::optional<std::string> typed;
            ASSERT_TRUE(eventually([&] {
                run_output({"xdotool", "key", "ctrl+a"});
                run_output({"xdotool", "type", "--delay", "30", file.string()});
                EXPECT_TRUE(x_events_handled(shell));
                typed = chooser.seen(shell).entry_text;
                return typed == file.string();
            })) << "the location entry reads "
                << typed.value_or("(no entry)");
            ASSERT_TRUE(eventually([&] { return chooser.seen(shell).taken_in; }))
                << "the chooser never took the typed name in";
            run_output({"xdotool", "key", "Return"});
            auto picked = reports_->wait("main", "picked-" + std::to_string(round));
            ASSERT_TRUE(picked);
            EXPECT_EQ((*picked)["chosen"], file.string());
            // The dialog goes once the loop is idle.
            EXPECT_TRUE(eventually([&] {
                return run_output({"xdotool", "search", "--onlyvisible", "--name", title}).empty();
            }));
        }
        (void)run_on_main_and_wait(shell.main_thread(), [] { return true; });
    });
    EXPECT_EQ(complaints.text(), "");
    // The chooser read its settings over the session bus: the shared
    // connection would end this test program when the test desktop stops.
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
        g_dbus_connection_set_exit_on_close(bus, FALSE);
        g_object_unref(bus);
    }
}

TEST_F(ShellTest, APageStartsTheInteractiveMoveOfItsWindowFromAMouseDown) {
    AppConfig config;
    WindowOptions hud = window("plugin-drag", "drag.html", {200, 120}, {100, 100});
    hud.decorations = false;
    config.windows.push_back(hud);
    AppHandlers handlers;
    handlers.uri_schemes.push_back(test_pages(
        {{"drag.html",
          page("background:#3050ff", "",
               "document.addEventListener('mousedown', () => B.window.startDragging().then(() => report('dragging')));"
               "report('ready');")}}));

    run(config, handlers, [&](Shell& shell) {
        ASSERT_TRUE(reports_->wait("plugin-drag", "ready"));
        auto hud_window = shell.windows().find_window("plugin-drag");
        ASSERT_TRUE(hud_window);
        auto before = hud_window->outer_position();
        ASSERT_TRUE(before);
        const int x = before->x + 50, y = before->y + 50;
        run_output({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "mousedown", "1"});
        ASSERT_TRUE(reports_->wait("plugin-drag", "dragging"));
        // The window manager moves the window while the button is held.
        for (int step = 1; step <= 10; ++step) {
            run_output({"xdotool", "mousemove", std::to_string(x + step * 20), std::to_string(y + step * 10)});
        }
        run_output({"xdotool", "mouseup", "1"});
        EXPECT_TRUE(eventually([&] {
            auto after = hud_window->outer_position();
            return after && after->x >= before->x + 150 && after->y >= before->y + 70;
        })) << "the window did not follow the pointer";
    });
}

TEST_F(ShellTest, AWindowHiddenAndShownAgainComesBackWhereItStood) {
    AppConfig config;
    config.windows.push_back(window("main", "plain.html", {320, 200}, {60, 60}));
    AppHandlers handlers;
    handlers.uri_schemes.push_back(test_pages({{"plain.html", page("background:#30a050", "", "report('ready');")}}));

    run(config, handlers, [&](Shell& shell) {
        ASSERT_TRUE(reports_->wait("main", "ready"));
        auto main_window = shell.windows().find_window("main");
        ASSERT_TRUE(main_window);
        ASSERT_TRUE(main_window->set_position(PhysicalPosition{430, 270}));
        ASSERT_TRUE(eventually([&] {
            auto at = main_window->outer_position();
            return at && at->x == 430 && at->y == 270;
        })) << "the window never reached its place";
        const auto placed = main_window->outer_position();
        ASSERT_TRUE(placed);

        XClient wm;
        ASSERT_TRUE(wm.display());
        for (int round = 0; round < 2; ++round) {
            ASSERT_TRUE(main_window->hide());
            ASSERT_TRUE(eventually([&] {
                auto v = main_window->is_visible();
                return v && !*v;
            }));
            ASSERT_TRUE(main_window->show());
            ASSERT_TRUE(eventually([&] {
                auto v = main_window->is_visible();
                return v && *v;
            }));
            // The map has reached the server, the window manager has placed
            // the window, and the toolkit has heard where.
            ASSERT_TRUE(x_events_handled(shell));
            ASSERT_TRUE(wm.window_manager_answers());
            ASSERT_TRUE(x_events_handled(shell));
            auto again = main_window->outer_position();
            ASSERT_TRUE(again);
            EXPECT_EQ(again->x, placed->x) << "round " << round;
            EXPECT_EQ(again->y, placed->y) << "round " << round;
        }
    });
}

TEST_F(ShellTest, TransparentClickThroughOverlayShowsWhatLiesBeneathAndLetsClicksThrough) {
    AppConfig config;
    config.windows.push_back(window("below", "below.html", {400, 300}, {100, 100}));
    WindowOptions overlay = window("plugin-overlay", "overlay.html", {200, 150}, {150, 150});
    overlay.transparent = true;
    overlay.webview.transparent = true;
    overlay.decorations = false;
    overlay.always_on_top = true;
    overlay.shadow = false;
    overlay.skip_taskbar = true;
    overlay.focused = false;
    overlay.focusable = false;
    overlay.resizable = false;
    config.windows.push_back(overlay);
    AppHandlers handlers;
    handlers.uri_schemes.push_back(test_pages({
        {"below.html",
         page("background:#ff0000", "",
              "document.addEventListener('mousedown', e => report('click', {x: e.screenX, y: e.screenY}));"
              "report('ready');")},
        {"overlay.html", page("background:transparent", "<div style='width:40px;height:40px;background:#00ff00'></div>",
                              "document.addEventListener('mousedown', () => report('click'));"
                              "requestAnimationFrame(() => requestAnimationFrame(() => report('ready')));")},
    }));

    run(config, handlers, [&](Shell& shell) {
        ASSERT_TRUE(reports_->wait("below", "ready"));
        ASSERT_TRUE(reports_->wait("plugin-overlay", "ready"));
        auto over = shell.windows().find_window("plugin-overlay");
        ASSERT_TRUE(over);
        ASSERT_TRUE(over->set_ignore_cursor_events(true));
        ASSERT_TRUE(over->raise_to_top());
        EXPECT_FALSE(over->is_focused().value_or(true));
        EXPECT_TRUE(over->is_always_on_top().value_or(false));
        auto at = over->inner_position();
        ASSERT_TRUE(at);

        // The page's green corner is drawn; everywhere else the red window beneath shows.
        lrpm::testing::Screenshot shot;
        const int cx = at->x + 100, cy = at->y + 100;
        ASSERT_TRUE(eventually([&] {
            shot = take_screenshot("click-through-overlay");
            return near(shot.at(at->x + 20, at->y + 20), Rgb{0, 255, 0}) && near(shot.at(cx, cy), Rgb{255, 0, 0});
        })) << "corner and centre of the overlay were not green and red";

        run_output({"xdotool", "mousemove", std::to_string(cx), std::to_string(cy), "click", "1"});
        auto click = reports_->wait("below", "click");
        ASSERT_TRUE(click) << "the click did not reach the window beneath";
        EXPECT_EQ((*click)["x"], cx);
        EXPECT_EQ((*click)["y"], cy);
        EXPECT_FALSE(reports_->has("plugin-overlay", "click"));

        // The desktop services see the same pointer.
        auto pointer = desktop_.cursor_position();
        ASSERT_TRUE(pointer);
        EXPECT_EQ(*pointer, (PhysicalPosition{cx, cy}));
        EXPECT_FALSE(desktop_.left_button_down());
    });
}

// One overlay window, "plugin-overlay": kept above, undecorated, never
// focused, a green page that reports "ready".
struct OneOverlay {
    AppConfig config;
    AppHandlers handlers;
    OneOverlay() {
        WindowOptions overlay = window("plugin-overlay", "overlay.html", {200, 150}, {150, 150});
        overlay.always_on_top = true;
        overlay.decorations = false;
        overlay.focused = false;
        config.windows.push_back(overlay);
        handlers.uri_schemes.push_back(
            test_pages({{"overlay.html", page("background:#00ff00", "", "report('ready');")}}));
    }
};

// The overlays are raised again four times a second. A window the window
// manager already keeps above is not asked again: every such request makes
// the manager rewrite the window's state and the toolkit read it back. One
// that lost the state (here: taken away by another client) gets it back at
// the next raise.
TEST_F(ShellTest, RaisingAnOverlayAgainAsksTheWindowManagerOnlyForAnAboveStateItLost) {
    OneOverlay one;

    run(one.config, one.handlers, [&](Shell& shell) {
        ASSERT_TRUE(reports_->wait("plugin-overlay", "ready"));
        auto over = shell.windows().find_window("plugin-overlay");
        ASSERT_TRUE(over);
        ::Window xid = kXNone;
        ASSERT_TRUE(eventually([&] {
            for (const auto& w : desktop_.top_level_windows())
                if (w.title == "test plugin-overlay") xid = static_cast<::Window>(w.id);
            return xid != kXNone;
        }));

        XClient x;
        ASSERT_TRUE(x.display());
        const Atom state = x.atom("_NET_WM_STATE");
        // Rewrites of the window's state since the last call, up to the
        // window manager's answer to a question asked once what this program
        // asked of the server so far is done.
        const auto state_writes = [&] {
            EXPECT_TRUE(x_events_handled(shell));
            return x.writes_until_window_manager_answers(state);
        };
        const auto raise_pass = [&] {
            ASSERT_TRUE(over->set_always_on_top(true));
            ASSERT_TRUE(over->raise_to_top());
        };
        XSelectInput(x.display(), xid, PropertyChangeMask);
        ASSERT_TRUE(eventually([&] { return x.kept_above(xid); }));
        ASSERT_GE(state_writes(), 0) << "the window manager never answered";

        for (int pass = 0; pass < 6; ++pass) raise_pass();
        EXPECT_EQ(state_writes(), 0) << "each raise asked again for the above state the window had";
        EXPECT_TRUE(x.kept_above(xid));

        // Another client takes the state away (as a pager does for the user);
        // the next raise asks for it again.
        x.take_above_state(xid);
        ASSERT_TRUE(eventually([&] { return !x.kept_above(xid); }));
        EXPECT_TRUE(eventually([&] {
            raise_pass();
            return x.kept_above(xid);
        })) << "the lost above state did not come back";
    });
}

// The window manager answers every raise with a configure event that leaves
// the window where it stands, and the overlays are raised four times a
// second. A window it moved is still reported, at its new place, once it
// stays there, however often it is raised meanwhile.
TEST_F(ShellTest, AWindowTheWindowManagerMovedIsReportedOnceItStaysPutThoughItIsRaisedAgainAndAgain) {
    OneOverlay one;
    one.handlers.on_run_event = [reports = reports_](Shell& shell, RunEvent& event) {
        const auto* moved = std::get_if<WindowMoved>(&event);
        if (!moved) return;
        json report{{"what", "moved"}};
        if (auto window = shell.windows().find_window(moved->label)) {
            if (auto at = window->outer_position()) report.update({{"x", at->x}, {"y", at->y}});
        }
        reports->add(moved->label, std::move(report));
    };

    run(one.config, one.handlers, [&](Shell& shell) {
        ASSERT_TRUE(reports_->wait("plugin-overlay", "ready"));
        auto over = shell.windows().find_window("plugin-overlay");
        ASSERT_TRUE(over);
        auto native = x_window("test plugin-overlay");
        ASSERT_TRUE(native);
        // Where the window manager first put it.
        ASSERT_TRUE(reports_->wait("plugin-overlay", "moved"));

        run_output({"xdotool", "windowmove", "--sync", std::to_string(native->id), "400", "300"});
        const auto at_new_place = [](const json& report) {
            return report.value("x", 0) == 400 && report.value("y", 0) == 300;
        };
        const auto reported = [&] { return reports_->count("plugin-overlay", "moved", at_new_place); };
        // Ten raises a second: more often than a move takes to settle.
        for (int raise = 0; raise < 50 && reported() == 0; ++raise) {
            ASSERT_TRUE(over->raise_to_top());
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_EQ(reported(), 1u) << "the move was not reported while the window was being raised";
    });
}

TEST_F(ShellTest, SpriteAddressesOverHttpReachTheSpriteSchemeAndPluginRequestsGet404UntilAHandlerIsInstalled) {
    int png_exit = -1;
    const std::string png = run_output({"convert", "-size", "3x2", "xc:blue", "png:-"}, &png_exit);
    ASSERT_EQ(png_exit, 0);
    auto seen = std::make_shared<std::vector<UriRequest>>();
    auto seen_mutex = std::make_shared<std::mutex>();
    AppConfig config;
    config.windows.push_back(window("plugin-sprites", "sprites.html", {200, 100}, {20, 20}));
    AppHandlers handlers;
    handlers.uri_schemes.push_back(test_pages({{"sprites.html", page("", "", R"JS(
        const img = new Image();
        img.onload = async () => {
          const plugin = await fetch('qzplugin://localhost/x/index.html').then(r => r.status, e => String(e));
          report('done', {width: img.naturalWidth, height: img.naturalHeight, plugin});
        };
        img.onerror = () => report('done', {error: 'image failed'});
        img.src = 'http://qzsprites.localhost/Fire%20Ball.png?v=2';
    )JS")}}));
    handlers.uri_schemes.push_back(UriSchemeRegistration{
        "qzsprites",
        [seen, seen_mutex, png](Shell&, const UriRequest& request, const UriResponderPtr& responder) {
            {
                std::lock_guard lock(*seen_mutex);
                seen->push_back(request);
            }
            std::thread([png, responder] {
                UriResponse answer;
                answer.content_type = "image/png";
                answer.headers.push_back({"Access-Control-Allow-Origin", "*"});
                answer.body = png;
                responder->respond(std::move(answer));
            }).detach();
        },
        true});

    run(config, handlers, [&](Shell&) {
        auto done = reports_->wait("plugin-sprites", "done");
        ASSERT_TRUE(done);
        EXPECT_EQ((*done)["width"], 3) << done->dump();
        EXPECT_EQ((*done)["height"], 2);
        EXPECT_EQ((*done)["plugin"], 404);
        std::lock_guard lock(*seen_mutex);
        ASSERT_EQ(seen->size(), 1u);
        EXPECT_EQ(seen->front().url, "http://qzsprites.localhost/Fire%20Ball.png?v=2");
        EXPECT_EQ(seen->front().window_label, "plugin-sprites");
    });
}

TEST_F(ShellTest, GlobalShortcutsFireOnTheMainThreadWithTheTextTheyWereRegisteredWith) {
    AppConfig config;
    config.windows.push_back(window("main", "idle.html", {200, 100}, {20, 20}));
    AppHandlers handlers;
    handlers.uri_schemes.push_back(test_pages({{"idle.html", page("", "idle", "report('ready');")}}));
    auto pressed = std::make_shared<std::vector<std::string>>();
    auto pressed_mutex = std::make_shared<std::mutex>();
    auto on_main = std::make_shared<std::atomic<bool>>(true);
    handlers.on_shortcut = [=](Shell& shell, const ShortcutEvent& event) {
        if (!shell.main_thread().is_main_thread()) *on_main = false;
        if (event.state != ShortcutState::Pressed) return;
        std::lock_guard lock(*pressed_mutex);
        pressed->push_back(event.accelerator);
    };

    run(config, handlers, [&](Shell& shell) {
        ASSERT_TRUE(reports_->wait("main", "ready"));
        use_test_keyboard(shell);
        auto& keys = shell.shortcuts();
        ASSERT_TRUE(keys.register_shortcut("Ctrl+Shift+F9"));
        auto twice = keys.register_shortcut("ctrl+shift+f9");
        EXPECT_FALSE(twice);
        EXPECT_FALSE(keys.register_shortcut("Ctrl+Banana"));
        EXPECT_EQ(keys.registered(), std::vector<std::string>{"Ctrl+Shift+F9"});
        run_output({"xdotool", "key", "ctrl+shift+F9"});
        EXPECT_TRUE(eventually([&] {
            std::lock_guard lock(*pressed_mutex);
            return !pressed->empty();
        }));
        ASSERT_TRUE(keys.unregister_all());
        EXPECT_TRUE(keys.registered().empty());
        run_output({"xdotool", "key", "ctrl+shift+F9"});
        // A marker event after the key proves the key went by unheard.
        ASSERT_TRUE(eventually([&] {
            auto probe = run_on_main_and_wait(shell.main_thread(), [] { return true; });
            return probe.ok();
        }));
        std::lock_guard lock(*pressed_mutex);
        EXPECT_EQ(*pressed, std::vector<std::string>{"Ctrl+Shift+F9"});
        EXPECT_TRUE(*on_main);
    });
}

TEST_F(ShellTest, TheProbeSeesOurWindowAndTheTrayIconIsBuilt) {
    AppConfig config;
    config.windows.push_back(window("main", "probe.html", {320, 200}, {60, 60}));
    AppHandlers handlers;
    handlers.uri_schemes.push_back(test_pages({{"probe.html", page("", "probe", "report('ready');")}}));
    int png_exit = -1;
    const std::string png = run_output({"convert", "-size", "16x16", "xc:orange", "png:-"}, &png_exit);

    run(config, handlers, [&](Shell& shell) {
        ASSERT_TRUE(reports_->wait("main", "ready"));
        auto ours = x_window("test main");
        ASSERT_TRUE(ours);
        EXPECT_FALSE(ours->minimized);
        ASSERT_TRUE(ours->client_rect);
        EXPECT_EQ(ours->client_rect->width, 320);
        auto main_window = shell.windows().find_window("main");
        ASSERT_TRUE(main_window);
        ASSERT_TRUE(main_window->set_focus());
        EXPECT_TRUE(eventually([&] {
            auto fg = desktop_.foreground_window();
            return fg && fg->id == ours->id && fg->process_id == static_cast<uint32_t>(::getpid());
        }));
        ASSERT_TRUE(main_window->minimize());
        EXPECT_TRUE(eventually([&] {
            for (const auto& w : desktop_.top_level_windows()) {
                if (w.id == ours->id) return w.minimized && w.visible;
            }
            return false;
        }));

        auto built = run_on_main_and_wait(shell.main_thread(), [&] {
            TrayIconOptions tray;
            tray.id = "main-tray";
            tray.icon = Icon{png};
            tray.tooltip = "Lumenreach Plugin Manager";
            tray.menu = {{"tray-show", "Show Plugin Manager", true, std::nullopt},
                         {"tray-quit", "Quit", true, std::nullopt}};
            return shell.tray().create_tray_icon(tray);
        });
        ASSERT_TRUE(built);
        EXPECT_TRUE(*built) << built->error();
        EXPECT_TRUE(shell.tray().has_tray_icon("main-tray"));
        auto missing = run_on_main_and_wait(shell.main_thread(), [&] {
            TrayIconOptions tray;
            tray.id = "other";
            return shell.tray().create_tray_icon(tray);
        });
        ASSERT_TRUE(missing);
        EXPECT_EQ(missing->error(), "missing window icon");
    });
}

// What the desktop says of one window, as one comparable text.
std::string facts(const TopLevelWindow& w) {
    std::string out = "pid " + std::to_string(w.process_id) + ", title " + (w.title ? "\"" + *w.title + "\"" : "none");
    out += w.visible ? ", visible" : ", not visible";
    if (w.minimized) out += ", minimised";
    if (w.client_rect) out += ", " + std::to_string(w.client_rect->width) + "x" + std::to_string(w.client_rect->height);
    return out;
}

// Windows of another program, named and owned as X clients do it. Asked for
// the windows whose title and process a caller wants, the desktop reads the
// rest only of those, and says of each what its full list says.
TEST_F(ShellTest, AskedByTitleAndProcessTheDesktopSaysOfEachWindowWhatItsFullListSays) {
    XClient x;
    ASSERT_TRUE(x.display());
    XTextProperty compound{};
    char zurich[] = "Z\xc3\xbcrich Lumenreach";
    char* compound_list[] = {zurich};
    ASSERT_EQ(Xutf8TextListToTextProperty(x.display(), compound_list, 1, XCompoundTextStyle, &compound), Success);
    ASSERT_EQ(compound.encoding, x.atom("COMPOUND_TEXT"));
    const std::string compound_bytes(reinterpret_cast<const char*>(compound.value), compound.nitems);
    XFree(compound.value);

    struct Case {
        const char* what;
        std::vector<std::pair<const char*, std::pair<const char*, std::string>>> names;  // property, (type, bytes)
        unsigned long pid;                                                               // 0: none set
        bool minimise;
        std::string expected;
    } cases[] = {
        {"UTF-8 name",
         {{"_NET_WM_NAME", {"UTF8_STRING", "Lumenreach \xe2\x80\x94 \xce\xa9"}}},
         4001,
         false,
         "pid 4001, title \"Lumenreach \xe2\x80\x94 \xce\xa9\", visible, 160x100"},
        {"Latin-1 name",
         {{"WM_NAME", {"STRING", "Caf\xe9 Lumenreach"}}},
         4002,
         false,
         "pid 4002, title \"Caf\xc3\xa9 Lumenreach\", visible, 160x100"},
        {"compound text name",
         {{"WM_NAME", {"COMPOUND_TEXT", compound_bytes}}},
         4003,
         false,
         "pid 4003, title \"Z\xc3\xbcrich Lumenreach\", visible, 160x100"},
        {"both names",
         {{"WM_NAME", {"STRING", "old"}}, {"_NET_WM_NAME", {"UTF8_STRING", "new"}}},
         4004,
         false,
         "pid 4004, title \"new\", visible, 160x100"},
        {"minimised",
         {{"_NET_WM_NAME", {"UTF8_STRING", "Lumenreach"}}},
         4005,
         true,
         "pid 4005, title \"Lumenreach\", visible, minimised, 160x100"},
        {"no owner",
         {{"_NET_WM_NAME", {"UTF8_STRING", "ownerless"}}},
         0,
         false,
         "pid 0, title \"ownerless\", visible, 160x100"},
        {"no name", {}, 4006, false, "pid 4006, title none, visible, 160x100"},
    };
    std::vector<::Window> made;
    for (const auto& c : cases) {
        const ::Window w = x.create_window(200, 200, 160, 100);
        for (const auto& [property, value] : c.names) x.set_text(w, property, value.first, value.second);
        if (c.pid) x.set_cardinal(w, "_NET_WM_PID", c.pid);
        x.map(w);
        made.push_back(w);
    }
    ASSERT_TRUE(eventually([&] { return std::all_of(made.begin(), made.end(), [&](auto w) { return x.listed(w); }); }));
    for (size_t i = 0; i < made.size(); ++i) {
        if (cases[i].minimise) XIconifyWindow(x.display(), made[i], DefaultScreen(x.display()));
    }
    XFlush(x.display());
    // Ours only, topmost first.
    const auto made_here = [&](std::vector<TopLevelWindow> windows) {
        std::erase_if(windows, [&](const auto& w) { return std::find(made.begin(), made.end(), w.id) == made.end(); });
        return windows;
    };
    ASSERT_TRUE(eventually([&] {
        const auto listed = made_here(desktop_.top_level_windows());
        return listed.size() == made.size() && std::all_of(listed.begin(), listed.end(), [&](const auto& w) {
                   return w.minimized == cases[std::find(made.begin(), made.end(), w.id) - made.begin()].minimise;
               });
    }));

    const auto full = made_here(desktop_.top_level_windows());
    std::vector<std::pair<std::string, uint32_t>> offered;
    const auto all = made_here(desktop_.top_level_windows_titled([&](std::string_view title, uint32_t pid) {
        offered.emplace_back(title, pid);
        return true;
    }));
    ASSERT_EQ(all.size(), full.size() - 1) << "every titled window, and the one without a title not";
    for (size_t i = 0, j = 0; i < full.size(); ++i) {
        const auto k = std::find(made.begin(), made.end(), full[i].id) - made.begin();
        EXPECT_EQ(facts(full[i]), cases[k].expected) << cases[k].what;
        if (!full[i].title) continue;
        EXPECT_EQ(all[j].id, full[i].id) << cases[k].what;
        EXPECT_EQ(facts(all[j]), facts(full[i])) << cases[k].what;
        EXPECT_NE(std::find(offered.begin(), offered.end(), std::pair{*full[i].title, full[i].process_id}),
                  offered.end())
            << cases[k].what;
        ++j;
    }

    const auto picked = made_here(
        desktop_.top_level_windows_titled([](std::string_view, uint32_t pid) { return pid == 4002 || pid == 4005; }));
    std::vector<std::string> picked_facts, expected_facts;
    for (const auto& w : picked) picked_facts.push_back(facts(w));
    for (const auto& w : full)
        if (w.process_id == 4002 || w.process_id == 4005) expected_facts.push_back(facts(w));
    EXPECT_EQ(picked_facts, expected_facts);
    std::vector<NativeWindowId> full_order;
    for (const auto& w : desktop_.top_level_windows()) full_order.push_back(w.id);
    EXPECT_EQ(desktop_.stacking_order(), full_order);

    // The windows change what they say, one goes and one comes: the next
    // looks say so.
    x.set_text(made[0], "_NET_WM_NAME", "UTF8_STRING", "renamed");
    x.set_cardinal(made[1], "_NET_WM_PID", 4100);
    x.set_text(made[2], "WM_NAME", "STRING", "plain");
    x.destroy(made[5]);
    const ::Window added = x.create_window(200, 200, 160, 100);
    x.set_text(added, "_NET_WM_NAME", "UTF8_STRING", "added");
    x.set_cardinal(added, "_NET_WM_PID", 4200);
    x.map(added);
    made[5] = added;
    const std::map<NativeWindowId, std::string> changed = {
        {made[0], "pid 4001, title \"renamed\", visible, 160x100"},
        {made[1], "pid 4100, title \"Caf\xc3\xa9 Lumenreach\", visible, 160x100"},
        {made[2], "pid 4003, title \"plain\", visible, 160x100"},
        {made[3], "pid 4004, title \"new\", visible, 160x100"},
        {made[4], "pid 4005, title \"Lumenreach\", visible, minimised, 160x100"},
        {added, "pid 4200, title \"added\", visible, 160x100"},
    };
    const auto by_id = [](const std::vector<TopLevelWindow>& windows) {
        std::map<NativeWindowId, std::string> out;
        for (const auto& w : windows) out[w.id] = facts(w);
        return out;
    };
    std::map<NativeWindowId, std::string> seen;
    EXPECT_TRUE(eventually([&] {
        seen = by_id(made_here(desktop_.top_level_windows_titled([](std::string_view, uint32_t) { return true; })));
        return seen == changed;
    }));
    if (seen != changed)
        for (const auto& [id, text] : seen) ADD_FAILURE() << "window " << id << " seen as " << text;
    EXPECT_EQ(by_id(made_here(desktop_.top_level_windows())).size(), changed.size() + 1) << "and the untitled one";
    for (auto w : made) x.destroy(w);
}

TEST_F(ShellTest, ASecondStartHandsItsArgumentsToTheFirstAndEndsWithCodeZero) {
    AppConfig config;
    config.info.identifier = "app.lumenreach.secondstart" + std::to_string(::getpid());
    config.windows.push_back(window("main", "idle.html", {200, 100}, {20, 20}));
    AppHandlers handlers;
    handlers.uri_schemes.push_back(test_pages({{"idle.html", page("", "idle", "report('ready');")}}));
    auto received = std::make_shared<std::vector<std::vector<std::string>>>();
    auto received_mutex = std::make_shared<std::mutex>();
    handlers.on_second_instance = [=](Shell& shell, std::vector<std::string> args, const std::string&) {
        EXPECT_TRUE(shell.main_thread().is_main_thread());
        std::lock_guard lock(*received_mutex);
        received->push_back(std::move(args));
    };

    run(config, handlers, [&](Shell&) {
        ASSERT_TRUE(reports_->wait("main", "ready"));
        // The second start is this test program again, in a role of its own.
        std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        ::setenv("LRPM_TEST_SECOND_START_ID", ("app.lumenreach.secondstart" + std::to_string(::getpid())).c_str(), 1);
        pid_t second = lrpm::testing::start_process(
            {self, "--gtest_filter=SecondStartRole.HandsOverItsArguments", "--gtest_also_run_disabled_tests"});
        ::unsetenv("LRPM_TEST_SECOND_START_ID");
        auto code = lrpm::testing::wait_exit(second);
        ASSERT_TRUE(code);
        EXPECT_EQ(*code, 0);
        std::lock_guard lock(*received_mutex);
        ASSERT_EQ(received->size(), 1u);
        ASSERT_EQ(received->front().size(), 2u);
        EXPECT_EQ(received->front()[1], "lumenreach://install/example-plugin");
    });
}

// Not a test of its own: the second process of the test above (and of the
// single-instance tests, which pass the link in LRPM_TEST_SECOND_START_ARG).
TEST(SecondStartRole, HandsOverItsArguments) {
    const char* id = std::getenv("LRPM_TEST_SECOND_START_ID");
    if (!id) GTEST_SKIP() << "runs only as the second start of another test";
    LinuxDesktop desktop;
    GtkRuntime runtime(desktop);
    AppConfig config;
    config.info.identifier = id;
    AppHandlers handlers;
    handlers.setup = [](Shell&) -> core::Status { return core::fail("a second start must not build anything"); };
    const char* link = std::getenv("LRPM_TEST_SECOND_START_ARG");
    auto outcome = runtime.run(config, handlers, {"tests_linux", link ? link : "lumenreach://install/example-plugin"});
    EXPECT_EQ(outcome.kind, RunOutcome::Kind::SecondInstance) << outcome.error;
    if (outcome.kind != RunOutcome::Kind::SecondInstance || outcome.exit_code != 0) std::exit(3);
}

}  // namespace test_shell
}  // namespace lrpm::platform::gtk::test
