#pragma once
// Running the GTK shell in the test process: the shell's loop on the test's
// thread, the scenario on a thread of its own, and test pages that report
// back through a command of the test's own, "test_report".
#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "capture/capture.hpp"
#include "platform/linux/gtk_runtime.hpp"
#include "platform/linux/linux_desktop.hpp"
#include "shell/run.hpp"
#include "x_session.hpp"

namespace lrpm::platform::gtk::test {

using lrpm::testing::DesktopTest;
using lrpm::testing::eventually;
using lrpm::testing::near;
using lrpm::testing::Rgb;
using lrpm::testing::run_output;
using lrpm::testing::take_screenshot;

using nlohmann::json;

// What the pages reported through the test's own command, "test_report".
class Reports {
public:
    void add(const std::string& label, json value) {
        {
            std::lock_guard lock(mutex_);
            items_.push_back({label, std::move(value)});
        }
        changed_.notify_all();
    }
    // The first report from `label` whose "what" is `what`.
    std::optional<json> wait(const std::string& label, const std::string& what,
                             std::chrono::seconds limit = std::chrono::seconds(60)) {
        std::unique_lock lock(mutex_);
        std::optional<json> found;
        changed_.wait_for(lock, limit, [&] {
            for (const auto& [l, v] : items_) {
                if (l == label && v.value("what", "") == what) {
                    found = v;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    // How many reports from `label` of that kind came (those `matches` accepts, when given).
    size_t count(const std::string& label, const std::string& what,
                 const std::function<bool(const json&)>& matches = {}) {
        std::lock_guard lock(mutex_);
        size_t n = 0;
        for (const auto& [l, v] : items_) n += l == label && v.value("what", "") == what && (!matches || matches(v));
        return n;
    }
    // Every report from `label` of that kind, in the order they came.
    std::vector<json> all(const std::string& label, const std::string& what) {
        std::lock_guard lock(mutex_);
        std::vector<json> found;
        for (const auto& [l, v] : items_)
            if (l == label && v.value("what", "") == what) found.push_back(v);
        return found;
    }
    bool has(const std::string& label, const std::string& what) {
        std::lock_guard lock(mutex_);
        for (const auto& [l, v] : items_) {
            if (l == label && v.value("what", "") == what) return true;
        }
        return false;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<std::string, json>> items_;
};

// Test pages, served through a scheme of the test's own.
inline std::string page(const std::string& body_style, const std::string& body, const std::string& script) {
    return "<!doctype html><html><head><meta charset=utf-8><style>html,body{margin:0;height:100%;" + body_style +
           "}</style></head><body>" + body +
           "<script>const B = window.__LRPM__;\n"
           "function report(what, extra) { return B.invoke('test_report', Object.assign({what}, extra || {})); }\n" +
           script + "\n</script></body></html>";
}

// What a script driving the compiled-in page opens its DOMContentLoaded
// handler with: the bridge B, report() through "test_report", $() for an
// element by id, pause() and until() (polls a test for a minute).
inline constexpr const char* kPageDriverHelpers = R"JS(
    const B = window.__LRPM__;
    const report = (what, extra) => B.invoke('test_report', Object.assign({what}, extra || {}));
    const $ = (id) => document.getElementById(id);
    const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
    const until = async (test) => {
      for (let i = 0; i < 1200; i++) { if (test()) return true; await pause(50); }
      return false;
    };
    // The page's start-up has run: the library is drawn, nothing is busy,
    // and the capture the page starts by itself (with the right) has its
    // outcome. Until then a click on a control may be refused as busy.
    const startedUp = () => $('npcap-compatible').textContent !== 'Checking…' &&
      !document.body.classList.contains('is-busy') &&
      ($('npcap-compatible').textContent !== 'Ready' || $('capture-running').textContent === 'Running' ||
       $('capture-message').textContent.startsWith('Capture error'));
)JS";

inline UriSchemeRegistration test_pages(std::map<std::string, std::string> pages) {
    return UriSchemeRegistration{
        "lrpmtest",
        [pages = std::move(pages)](Shell&, UriRequest request, UriResponderPtr responder) {
            std::thread([pages, request = std::move(request), responder = std::move(responder)] {
                auto path = request.url.substr(std::string("lrpmtest://localhost/").size());
                path = path.substr(0, path.find('?'));
                UriResponse answer;
                if (auto it = pages.find(path); it != pages.end()) {
                    answer.content_type = "text/html; charset=utf-8";
                    answer.body = it->second;
                } else {
                    answer.status = 404;
                    answer.body = "no page";
                }
                responder->respond(std::move(answer));
            }).detach();
        },
        false};
}

inline WindowOptions window(const std::string& label, const std::string& page_name, LogicalSize size,
                            LogicalPosition at) {
    WindowOptions options;
    options.label = label;
    options.url = "lrpmtest://localhost/" + page_name;
    options.url_is_external = true;
    options.title = "test " + label;
    options.inner_size = size;
    options.position = Position(at);
    return options;
}

// Waits until the main thread has handled every X event the server sent
// this process before the call: a round trip to the server on the toolkit's
// connection (what this process asked of the server is done by then, and
// what the server sent it is read), then turns of the main loop until the
// toolkit has no event left. Key presses have reached the grabs' handlers
// by then; what a page makes of an event, the page must report.
inline ::testing::AssertionResult x_events_handled(Shell& shell) {
    const auto synced = run_on_main_and_wait(shell.main_thread(), [] {
        gdk_display_sync(gdk_display_get_default());
        return true;
    });
    if (!synced) return ::testing::AssertionFailure() << synced.error();
    const bool drained = eventually([&] {
        const auto idle = run_on_main_and_wait(shell.main_thread(), [] { return gdk_events_pending() == FALSE; });
        return idle && *idle;
    });
    if (!drained) return ::testing::AssertionFailure() << "the toolkit's events never ran out";
    return ::testing::AssertionSuccess();
}

// xdotool's first key makes its keyboard the source of the core one; the
// server then tells every client the keymap changed and keybinder grabs
// every key again, which a press in between slips past. One key typed,
// and its keymap change handled, before the test's own keys gets that done.
inline void use_test_keyboard(Shell& shell) {
    run_output({"xdotool", "key", "Shift_L"});
    EXPECT_TRUE(x_events_handled(shell));
}

inline int identifier_counter = 0;

// The program's own handlers, as it starts with no arguments; `runtime`, when
// given, is where the plugin runtime they serve is kept for the test to look into.
inline AppHandlers program_handlers(std::shared_ptr<plugins::Runtime>* runtime = nullptr) {
    auto services = shell::default_shell_services();
    if (runtime) *runtime = services.plugins;
    return shell::make_app_handlers(std::move(services), {"lumenreach-pm"});
}

class ShellTest : public DesktopTest {
protected:
    // Runs the shell with `config` until `scenario` (on its own thread) ends.
    RunOutcome run(AppConfig config, AppHandlers handlers, const std::function<void(Shell&)>& scenario) {
        config.info.name = "Lumenreach Plugin Manager";
        config.info.version = "1.1.9";
        if (config.info.identifier.empty()) {
            config.info.identifier =
                "app.lumenreach.test" + std::to_string(::getpid()) + "n" + std::to_string(identifier_counter++);
        }
        auto reports = reports_;
        // The test's own command is in no permission set.
        auto policy = handlers.invoke_policy;
        handlers.invoke_policy = [policy](const PageCaller& caller, std::string_view command) -> core::Status {
            if (command == "test_report" || !policy) return {};
            return policy(caller, command);
        };
        auto previous = handlers.invoke;
        handlers.invoke = [reports, previous](Shell& shell, InvokeRequest request) {
            if (request.command == "test_report") {
                reports->add(request.caller.window_label, std::get<json>(request.args));
                request.reply->ok(nullptr);
                return;
            }
            if (previous) return previous(shell, std::move(request));
            request.reply->fail("Command " + request.command + " not found");
        };
        std::thread worker;
        auto real_setup = handlers.setup;
        handlers.setup = [&worker, real_setup, scenario](Shell& shell) -> core::Status {
            if (real_setup) {
                if (auto set_up = real_setup(shell); !set_up) return set_up;
            }
            worker = std::thread([&shell, scenario] {
                scenario(shell);
                (void)shell.request_exit(0);
            });
            return {};
        };
        GtkRuntime runtime(runtime_desktop_ ? *runtime_desktop_ : desktop_);
        auto outcome = runtime.run(std::move(config), std::move(handlers), {"tests_linux"});
        if (worker.joinable()) worker.join();
        return outcome;
    }

    // A new, empty app-data folder in the session's home, for this process
    // and the programs it starts.
    std::filesystem::path use_fresh_app_data(const std::string& prefix) {
        auto folder = session.home() / (prefix + std::to_string(identifier_counter++));
        std::filesystem::create_directories(folder);
        ::setenv("LUMENREACH_PM_APPDATA", folder.c_str(), 1);
        ::setenv("APPDATA", folder.c_str(), 1);
        return folder;
    }

    // Stops a capture the program's page started; an idle one keeps its "Capture idle.".
    static void stop_running_capture() {
        if (capture::capture_status(*capture::capture_state()).running) capture::stop_capture();
    }

    // The X window of one of our windows, found by its title through the probe.
    std::optional<TopLevelWindow> x_window(const std::string& title) {
        std::optional<TopLevelWindow> found;
        eventually([&] {
            for (const auto& w : desktop_.top_level_windows()) {
                if (w.title == title && w.process_id == static_cast<uint32_t>(::getpid()) && w.visible) found = w;
            }
            return found.has_value();
        });
        return found;
    }

    LinuxDesktop desktop_;
    // The desktop the shell is given, when a test watches what it is asked (else desktop_).
    Desktop* runtime_desktop_ = nullptr;
    std::shared_ptr<Reports> reports_ = std::make_shared<Reports>();
};

}  // namespace lrpm::platform::gtk::test
