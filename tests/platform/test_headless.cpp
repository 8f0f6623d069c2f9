/*
 * Checks the in-memory shell that stands in for a real desktop: its main-thread queue, windows,
 * runtime, page requests and event recorder. The test's own thread plays the main thread, so
 * posted tasks and window moves take effect only once the test runs the queue with run_pending or
 * run_until. Windows are made through the shell and their state is read back through the headless
 * view of the same window. Page requests and commands go through the handlers given to the shell,
 * which may answer at once, from another thread or not at all. Failures are compared by their
 * exact text.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/clock.hpp"
#include "platform/headless/shell.hpp"
#include "temp_env.hpp"

namespace lrpm::platform::headless {
namespace {

// The size is logical: 400 x 300 becomes 500 x 375 physical pixels at a scale of 1.25 and 800 x
// 600 at 2.0. The tests below count on these numbers.
WindowOptions window_named(std::string label) {
    WindowOptions options;
    options.label = std::move(label);
    options.inner_size = {400, 300};
    return options;
}

TEST(HeadlessMainThread, RunsPostedTasksInOrderOnlyWhenTheTestRunsThem) {
    HeadlessMainThread main;
    std::vector<int> ran;
    ASSERT_TRUE(main.post([&] { ran.push_back(1); }));
    // The second task posts a third while the queue is being run. run_pending goes on until the
    // queue is empty, so it counts 3 tasks and not the 2 that were there when it was called.
    ASSERT_TRUE(main.post([&] {
        ran.push_back(2);
        (void)main.post([&] { ran.push_back(3); });
    }));
    EXPECT_TRUE(ran.empty());
    EXPECT_EQ(main.run_pending(), 3u);
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
    main.close();
    // A post after closing is refused with an error, so the caller learns that its task will not
    // run.
    EXPECT_EQ(main.post([] {}).error(), "event loop closed");
}

TEST(HeadlessMainThread, OtherThreadsWaitForValuesComputedOnTheMainThread) {
    HeadlessMainThread main;
    std::optional<core::Result<bool>> answer;
    std::atomic<bool> finished{false};
    std::thread worker([&] {
        // The worker blocks here until the test thread has run the inner function, which is why
        // is_main_thread is true although a worker asked.
        answer = run_on_main_and_wait(main, [&] { return main.is_main_thread(); });
        finished = true;
    });
    // The queue has to be run before the join: joining first would leave the worker waiting for
    // this thread and this thread for the worker.
    EXPECT_TRUE(main.run_until([&] { return finished.load(); }));
    worker.join();
    ASSERT_TRUE(answer.has_value());
    ASSERT_TRUE(answer->ok());
    EXPECT_TRUE(answer->value());
}

TEST(HeadlessMainThread, ATaskDroppedByClosingTheLoopFailsTheWaiter) {
    HeadlessMainThread main;
    std::optional<core::Result<int>> answer;
    std::thread worker([&] { answer = run_on_main_and_wait(main, [] { return 7; }); });
    while (main.pending() == 0) std::this_thread::yield();
    // The loop above waits until the task is in the queue. Closing sooner would try a refused post
    // instead of a task that was accepted and then dropped.
    main.close();
    worker.join();
    ASSERT_FALSE(answer->ok());
    EXPECT_EQ(answer->error(), "main thread dropped the task");
}

TEST(HeadlessWindows, KeepEveryPropertyAndConvertLogicalToPhysical) {
    HeadlessShell shell;
    auto& windows = shell.headless_windows();
    // The scale is set before the window is made, as the position and size given in the options
    // are converted with it: (100, 40) times 1.25 is (125, 50).
    windows.set_default_scale_factor(1.25);
    WindowOptions options = window_named("plugin-hud");
    options.visible = false;
    options.focusable = false;
    options.skip_taskbar = true;
    options.always_on_top = true;
    options.position = LogicalPosition{100, 40};
    ASSERT_TRUE(windows.create_window(options).ok());
    auto hud = windows.headless_window("plugin-hud");
    ASSERT_TRUE(hud);
    auto s = hud->state();
    EXPECT_FALSE(s.visible);
    EXPECT_FALSE(s.focused);
    EXPECT_TRUE(s.skip_taskbar);
    EXPECT_EQ(s.outer_position, (PhysicalPosition{125, 50}));
    EXPECT_EQ(s.inner_size, (PhysicalSize{500, 375}));

    ASSERT_TRUE(hud->show_without_activating());
    ASSERT_TRUE(hud->set_ignore_cursor_events(true));
    EXPECT_TRUE(hud->state().visible);
    EXPECT_FALSE(hud->state().focused);
    EXPECT_TRUE(hud->state().ignore_cursor_events);

    // Makes the named call on this window answer with the given error, so callers' failure paths
    // can be tried without a real fault.
    hud->set_failure("scale_factor", "no scale");
    EXPECT_EQ(hud->scale_factor().error(), "no scale");
    EXPECT_EQ(windows.create_window(window_named("plugin-hud")).error(),
              "a window with the label `plugin-hud` already exists");
}

TEST(HeadlessWindows, AreCreatedOnTheMainThreadOnly) {
    HeadlessShell shell;
    // Starts as a failure with a text of its own, so a thread that never stored its result cannot
    // pass for the refusal expected below.
    core::Result<WindowPtr> created = core::fail("not run");
    std::thread other([&] { created = shell.windows().create_window(window_named("x")); });
    other.join();
    EXPECT_EQ(created.error(), "windows are created on the main thread");
}

TEST(HeadlessWindows, CurrentMonitorFollowsTheWindowCentre) {
    HeadlessShell shell;
    shell.headless_windows().set_monitors(
        {Monitor{"a", {0, 0}, {1000, 800}, 1.0}, Monitor{"b", {1000, 0}, {800, 600}, 1.0}});
    auto w = *shell.windows().create_window(window_named("w"));
    // At scale 1 the window is 400 x 300, so at (1100, 10) its centre is (1300, 160), inside
    // monitor b, which spans x from 1000 to 1800. The queue is run before asking because the move
    // takes effect only then.
    ASSERT_TRUE(w->set_position(PhysicalPosition{1100, 10}));
    shell.headless_main().run_pending();
    auto m = w->current_monitor();
    ASSERT_TRUE(m.ok() && m->has_value());
    EXPECT_EQ((*m)->name, "b");
    ASSERT_TRUE(w->set_position(PhysicalPosition{5000, 5000}));
    shell.headless_main().run_pending();
    // With the centre at (5200, 5150) the window is on neither monitor. That is a successful
    // answer holding no monitor, not an error.
    EXPECT_FALSE(w->current_monitor()->has_value());
}

// What an X11 window manager does and the runtime must live with.
TEST(HeadlessWindows, GeometryTakesEffectWhenTheConfigureRunsNotAtTheCall) {
    HeadlessShell shell;
    shell.headless_windows().set_default_scale_factor(2.0);
    WindowOptions options = window_named("w");
    options.position = PhysicalPosition{10, 20};
    auto w = *shell.windows().create_window(options);
    auto hw = shell.headless_windows().headless_window("w");

    // At a scale of 2 these ask for position (200, 100) and size 120 x 60. Until the queue runs,
    // the getters go on answering the old geometry and each request counts as one pending
    // configure.
    ASSERT_TRUE(w->set_position(LogicalPosition{100, 50}));
    ASSERT_TRUE(w->set_size(LogicalSize{60, 30}));
    EXPECT_EQ(*w->outer_position(), (PhysicalPosition{10, 20})) << "still where it was";
    EXPECT_EQ(*w->inner_size(), (PhysicalSize{800, 600}));
    EXPECT_EQ(hw->state().pending_configures, 2u);

    // From another thread the request is queued just the same.
    std::thread([&] { ASSERT_TRUE(w->set_position(PhysicalPosition{7, 8})); }).join();
    // Two requests came from this thread and one from the other. They run in the order posted, so
    // the position goes to (200, 100) first and ends at (7, 8).
    EXPECT_EQ(shell.headless_main().run_pending(), 3u);
    EXPECT_EQ(*w->outer_position(), (PhysicalPosition{7, 8})) << "the last request wins";
    EXPECT_EQ(*w->inner_size(), (PhysicalSize{120, 60}));
    EXPECT_EQ(hw->state().pending_configures, 0u);

    // A refused request is answered at the call and never configured.
    hw->set_failure("set_size", "refused");
    EXPECT_EQ(w->set_size(LogicalSize{1, 1}).error(), "refused");
    EXPECT_EQ(shell.headless_main().run_pending(), 0u);
    // A window gone before its configure keeps nothing of it.
    ASSERT_TRUE(w->set_position(PhysicalPosition{1, 1}));
    ASSERT_TRUE(w->destroy());
    // The queued configure still counts as a task that ran, but it leaves the destroyed window's
    // state alone: the position stays (7, 8) and does not become (1, 1).
    EXPECT_EQ(shell.headless_main().run_pending(), 1u);
    EXPECT_EQ(hw->state().outer_position, (PhysicalPosition{7, 8}));
}

TEST(HeadlessWindows, ShowingNeverTakesTheFocusOnlyTheFocusRequestDoes) {
    HeadlessShell shell;
    auto typing = *shell.windows().create_window(window_named("typing"));
    WindowOptions hidden = window_named("settings");
    hidden.visible = false;
    auto settings = *shell.windows().create_window(hidden);
    auto state = [&](const char* label) { return shell.headless_windows().headless_window(label)->state(); };
    EXPECT_TRUE(state("typing").focused) << "created visible and focused";

    ASSERT_TRUE(settings->show());
    // The second call shows a window that is already visible, which must not bring it the focus
    // either.
    ASSERT_TRUE(settings->show());
    EXPECT_TRUE(state("settings").visible);
    EXPECT_FALSE(state("settings").focused);
    ASSERT_TRUE(settings->set_focus());
    EXPECT_TRUE(state("settings").focused);
}

class HeadlessRuntimeTest : public ::testing::Test {
protected:
    // The last info text ends in the name of the running test, so it differs from test to test.
    // Two starts within one test get the same text, which the second-instance test below needs.
    AppConfig config() {
        AppConfig c;
        c.info = {"App", "1.0",
                  "test.headless." + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name())};
        c.windows.push_back(window_named("main"));
        return c;
    }
};

TEST_F(HeadlessRuntimeTest, ClosingCanBePreventedAndTheLastWindowEndsTheLoop) {
    HeadlessRuntime runtime;
    AppHandlers handlers;
    bool keep = true;
    // The event is passed by reference, and a handler refuses the closing by setting a flag in it.
    // `keep` is captured by reference too, so changing it later changes what the next close does.
    handlers.on_run_event = [&](Shell&, RunEvent& e) {
        if (auto* close = std::get_if<WindowCloseRequested>(&e); close && keep) close->prevent_close = true;
    };
    // start answers an outcome only when the run is already over; an empty one means the app is up
    // and its shell can be used.
    ASSERT_FALSE(runtime.start(config(), std::move(handlers), {"app"}).has_value());
    auto* shell = runtime.shell();
    auto main = shell->windows().find_window("main");
    // close reports success even when the handler prevents it, so only looking the window up again
    // tells whether it is still there.
    ASSERT_TRUE(main->close());
    EXPECT_TRUE(shell->windows().find_window("main"));
    keep = false;
    ASSERT_TRUE(main->close());
    EXPECT_FALSE(shell->windows().find_window("main"));
    shell->headless_main().run_pending();
    EXPECT_EQ(shell->exit_code(), 0);
    // Both closes are logged as requests, but only the second is followed by the window's
    // destruction. As that was the last window, the exit request and the exit come after it.
    EXPECT_EQ(shell->run_event_log(),
              (std::vector<std::string>{"WindowCloseRequested:main", "WindowCloseRequested:main",
                                        "WindowDestroyed:main", "ExitRequested", "Exit"}));
}

TEST_F(HeadlessRuntimeTest, ASecondStartHandsItsArgumentsToTheFirst) {
    HeadlessRuntime first;
    std::vector<std::string> received;
    AppHandlers handlers;
    handlers.on_second_instance = [&](Shell&, std::vector<std::string> args, const std::string&) {
        received = std::move(args);
    };
    ASSERT_FALSE(first.start(config(), handlers, {"app"}).has_value());

    HeadlessRuntime second;
    bool second_setup_ran = false;
    AppHandlers second_handlers;
    second_handlers.setup = [&](Shell&) {
        second_setup_ran = true;
        return core::Status{};
    };
    auto outcome = second.start(config(), second_handlers, {"app", "lumenreach://install/x"});
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->kind, RunOutcome::Kind::SecondInstance);
    EXPECT_EQ(outcome->exit_code, 0);
    EXPECT_FALSE(second_setup_ran);
    // The second start only queues its arguments for the first instance. The handler there sees
    // them when that instance's main thread runs.
    first.shell()->headless_main().run_pending();
    EXPECT_EQ(received, (std::vector<std::string>{"app", "lumenreach://install/x"}));
}

TEST_F(HeadlessRuntimeTest, AFailingSetupEndsTheRunBeforeTheLoop) {
    HeadlessRuntime runtime;
    AppHandlers handlers;
    handlers.setup = [](Shell&) { return core::Status(core::fail("no folder")); };
    // run is used instead of start because the failure comes back as the outcome itself, with the
    // text of the setup's error.
    auto outcome = runtime.run(config(), handlers, {"app"});
    EXPECT_EQ(outcome.kind, RunOutcome::Kind::BuildFailed);
    EXPECT_EQ(outcome.error, "no folder");
}

TEST(HeadlessShellPages, SchemeRequestsAreAnsweredLaterFromAnotherThread) {
    HeadlessShell shell;
    AppHandlers handlers;
    // The request and the responder are copied into the thread, which goes on after the handler
    // has returned. fetch waits for the answer, wherever it is given.
    handlers.uri_schemes.push_back({"qzsprites",
                                    [](Shell&, const UriRequest& request, const UriResponderPtr& responder) {
                                        std::thread([request, responder] {
                                            UriResponse r;
                                            r.content_type = "image/png";
                                            r.body = request.url;
                                            responder->respond(r);
                                        }).detach();
                                    },
                                    true});
    shell.set_handlers(handlers);
    auto r = shell.fetch("http://qzsprites.localhost/a.png");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "http://qzsprites.localhost/a.png");
    // The scheme's name has to match the whole first part of the host; a longer name that merely
    // begins with it finds no handler.
    EXPECT_EQ(shell.fetch("http://qzspritesx.localhost/a.png").status, 404);
}

TEST(HeadlessShellPages, AFileAnswerArrivesAsTheBytesOfTheFileThatWasCheckedAndNoOther) {
    lrpm::testing::TempDir dir;
    const auto path = dir.path() / "asset.bin";
    std::string bytes(300'000, '\0');
    // Multiplying by 7 runs through all 256 byte values before repeating, zero and line ends among
    // them, so a copy that is cut short, shifted or treated as text would differ.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
    lrpm::testing::write_text_file(path, bytes);
    auto checked = core::check_readable_file(path);
    ASSERT_TRUE(checked) << checked.error();
    HeadlessShell shell;
    AppHandlers handlers;
    handlers.uri_schemes.push_back({"qzplugin",
                                    [&checked](Shell&, const UriRequest&, const UriResponderPtr& responder) {
                                        UriResponse r;
                                        // Both a body and a file are set to show that the file is
                                        // what gets sent.
                                        r.body = "not this";
                                        r.file = *checked;
                                        responder->respond(std::move(r));
                                    },
                                    false});
    shell.set_handlers(handlers);
    auto r = shell.fetch("qzplugin://localhost/hud/asset.bin");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.size(), bytes.size());
    // Compared as a plain truth value, so a mismatch does not print 300,000 bytes twice.
    EXPECT_TRUE(r.body == bytes);

    // Another file put at the path after the check is not sent (the
    // checked one is kept elsewhere, so the new one cannot take its inode).
    std::filesystem::rename(path, dir.path() / "kept.bin");
    lrpm::testing::write_text_file(path, "swapped");
    r = shell.fetch("qzplugin://localhost/hud/asset.bin");
    EXPECT_EQ(r.status, 500);
    // The body is empty, so neither the new file's text nor the handler's own body slips through
    // with the error.
    EXPECT_EQ(r.body, "");
}

// Holds the jobs that reach it until it is opened.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    int arrived = 0;
    bool open = false;
};

TEST(SchemeWorkers, ARequestBeyondThePoolsQueueIsAnsweredBusyAtOnce) {
    // One worker and room for one waiting job: the first request runs, the second waits and the
    // third is one too many.
    core::WorkerPool pool("test-scheme", 1, 1);
    Gate gate;
    std::vector<int> served;
    std::vector<UriResponse> answers;
    std::mutex answers_mutex;
    const auto request = [&](int n) {
        // Answers come from the pool's thread and, for a refused request, from the test's own, so
        // the list has a lock of its own.
        auto responder = std::make_shared<UriResponder>([&](UriResponse r) {
            std::lock_guard lock(answers_mutex);
            answers.push_back(std::move(r));
        });
        serve_on_pool(pool, responder, [&, n](const UriResponderPtr& answer) {
            std::unique_lock lock(gate.mutex);
            ++gate.arrived;
            gate.changed.notify_all();
            // Waiting lets go of the gate's mutex, so the test can take it to read `arrived` and
            // to open the gate.
            gate.changed.wait(lock, [&] { return gate.open; });
            served.push_back(n);
            answer->respond(UriResponse{});
        });
    };
    request(1);  // runs, held at the gate
    {
        // Waits until the worker has taken the first job. Were it still in the queue, the second
        // request would find no room and be the one refused.
        std::unique_lock lock(gate.mutex);
        gate.changed.wait(lock, [&] { return gate.arrived == 1; });
    }
    request(2);  // waits in the queue
    request(3);  // no room: answered here and now
    {
        std::lock_guard lock(answers_mutex);
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].status, 503);
        EXPECT_EQ(answers[0].content_type, "text/plain; charset=utf-8");
        EXPECT_EQ(answers[0].body, kBusyText);
    }
    {
        std::lock_guard lock(gate.mutex);
        gate.open = true;
        gate.changed.notify_all();
    }
    // The lock is released at the end of each pass, which lets the worker add its answers. Three
    // are due: the refusal and the two jobs served.
    for (;;) {
        std::lock_guard lock(answers_mutex);
        if (answers.size() == 3u) break;
    }
    std::lock_guard lock(gate.mutex);
    // The refused request's job never ran, and the queued one ran after the first.
    EXPECT_EQ(served, (std::vector<int>{1, 2}));
}

TEST(HeadlessShellPages, AReplyDroppedUnansweredStillAnswersOnce) {
    HeadlessShell shell;
    AppHandlers handlers;
    // The handler keeps no copy of the reply, so it goes away unanswered with the request, and the
    // caller gets an error instead of waiting forever.
    handlers.invoke = [](Shell&, const InvokeRequest&) {};  // drops the reply
    shell.set_handlers(handlers);
    auto answer = shell.call({"main", std::string(kAppPageOrigin)}, "anything");
    EXPECT_EQ(answer.error(), "command dropped without an answer");
}

// An answer already written as JSON text is handed on as it is; a page (here
// the test) reads the value it holds. Other binary values are not taken for one.
TEST(HeadlessShellPages, ARawJsonAnswerReadsAsTheValueItsTextHolds) {
    HeadlessShell shell;
    AppHandlers handlers;
    handlers.invoke = [](Shell&, const InvokeRequest& request) {
        request.reply->ok(raw_json_answer(R"({"b":1,"a":[true,null,"x"]})"));
    };
    shell.set_handlers(handlers);
    // The ordered call keeps the members as they were written, with "b" before "a"; sorting them
    // would change the dumped text.
    auto answer = shell.call_ordered({"main", std::string(kAppPageOrigin)}, "anything");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->dump(), R"({"b":1,"a":[true,null,"x"]})");

    EXPECT_EQ(raw_json_text(raw_json_answer("[1]")), "[1]");
    // The bytes 0x5B 0x5D spell "[]", which is valid JSON, yet only the exact subtype marks a
    // binary value as JSON text. One without a subtype, one with the next subtype and an ordinary
    // string are all turned down.
    EXPECT_FALSE(raw_json_text(AnswerJson::binary({0x5B, 0x5D})));
    EXPECT_FALSE(raw_json_text(AnswerJson::binary({0x5B, 0x5D}, raw_json_subtype + 1)));
    EXPECT_FALSE(raw_json_text(AnswerJson("[1]")));
}

TEST(HeadlessEvents, RecordTargetAndVirtualTime) {
    core::ManualClock clock;
    // While this object lives, the manual clock is the one the sink reads. Advancing it by 2
    // seconds sets the recorded times exactly 2 seconds apart without any waiting.
    core::ScopedClock scoped(clock);
    RecordingEventSink sink;
    sink.emit_all("qz://api", "{}");
    clock.advance(std::chrono::seconds(2));
    sink.emit_to("plugin-a", "qz://plugin-scale", "1.5");
    auto events = sink.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_FALSE(events[0].window_label.has_value());
    EXPECT_EQ(events[1].window_label, "plugin-a");
    EXPECT_EQ(events[1].at - events[0].at, std::chrono::seconds(2));
}

}  // namespace
}  // namespace lrpm::platform::headless
