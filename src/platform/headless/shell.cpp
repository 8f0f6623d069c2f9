/*
 * Simulates a running application in memory: page messages, scheme requests, shortcut keys and
 * window closes reach the installed handlers, with a main-thread queue standing between threads. A
 * caller that needs an answer waits on a shared Pending, which keeps that queue turning if the
 * caller is the main thread itself. Window closes and ends come back through hooks on the window
 * manager and become run events, logged before the handler sees them. The runtime registers itself
 * by identifier, builds and binds a shell, creates the windows, runs setup and then turns the
 * queue until an exit code is set.
 */
#include "platform/headless/shell.hpp"

#include "core/fs.hpp"
#include "core/json_writer.hpp"

#include <condition_variable>
#include <filesystem>
#include <map>
#include <type_traits>

namespace lrpm::platform::headless {
namespace {

// Primary instances of this process by identifier: the headless form of the
// single-instance rule.
std::mutex registry_mutex;
// Callers hold registry_mutex while they use the map. The pointers are not owned: a runtime must
// take its entry out before it dies, which its destructor does through leave_registry.
std::map<std::string, HeadlessRuntime*>& registry() {
    static std::map<std::string, HeadlessRuntime*> primaries;
    return primaries;
}

// Makes the log text, the kind followed by the label: ExitRequested with code 3 becomes
// "ExitRequested:3", and without a code plain "ExitRequested". The last branch takes whatever
// kinds are left, so a kind added to RunEvent needs its own branch to be told apart from Exit.
std::string run_event_name(const RunEvent& event) {
    return std::visit(
        [](const auto& e) -> std::string {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, WindowCloseRequested>) return "WindowCloseRequested:" + e.label;
            else if constexpr (std::is_same_v<T, WindowDestroyed>) return "WindowDestroyed:" + e.label;
            else if constexpr (std::is_same_v<T, WindowMoved>) return "WindowMoved:" + e.label;
            else if constexpr (std::is_same_v<T, PageProcessEnded>) return "PageProcessEnded:" + e.label;
            else if constexpr (std::is_same_v<T, PageGone>) return "PageGone:" + e.label;
            else if constexpr (std::is_same_v<T, ExitRequested>)
                return e.code ? "ExitRequested:" + std::to_string(*e.code) : std::string("ExitRequested");
            else return "Exit";
        },
        event);
}

// An answer that comes once, from any thread.
template <class T>
struct Pending {
    // Guards value. The object is held by shared_ptr on both sides, so an answer that comes after
    // the waiter gave up still finds it alive.
    std::mutex mutex;
    std::condition_variable done;
    std::optional<T> value;

    void set(T answer) {
        {
            std::lock_guard lock(mutex);
            // The first answer stays; a later one is dropped.
            if (!value) value = std::move(answer);
        }
        done.notify_all();
    }
    // Runs the main thread meanwhile when called on it.
    std::optional<T> wait(HeadlessMainThread& main, std::chrono::milliseconds limit) {
        const auto arrived = [&] { return value.has_value(); };
        // Blocking here on the main thread would stop the queue that may have to produce the
        // answer, so the queue is run instead. The predicate then takes the lock itself, whereas
        // wait_for below calls arrived with the lock already held.
        if (main.is_main_thread()) {
            main.run_until(
                [&] {
                    std::lock_guard lock(mutex);
                    return arrived();
                },
                limit);
        } else {
            std::unique_lock lock(mutex);
            done.wait_for(lock, limit, arrived);
        }
        // Locked again for the copy. An answer that slipped in just after the limit is still
        // returned; otherwise the result is empty.
        std::lock_guard lock(mutex);
        return value;
    }
};

}  // namespace

HeadlessShell::HeadlessShell(AppInfo info, Desktop* desktop) : info_(std::move(info)) {
    // A desktop passed in is borrowed and must outlive the shell; desktop_ points to the one in
    // use either way.
    if (desktop) {
        desktop_ = desktop;
    } else {
        owned_desktop_ = std::make_unique<HeadlessDesktop>();
        desktop_ = owned_desktop_.get();
    }
    windows_.set_hooks([this](const std::string& label) { return deliver_close_requested(label); },
                       [this](const std::string& label) { deliver_destroyed(label); });
}

HeadlessShell::~HeadlessShell() {
    // The hooks capture this, so they come off before any member is destroyed.
    windows_.set_hooks(nullptr, nullptr);
    main_.close();
}

// No resource folder lies beside a test.
std::optional<std::filesystem::path> HeadlessShell::resource_dir() const { return std::nullopt; }
std::optional<Icon> HeadlessShell::default_window_icon() const {
    std::lock_guard lock(state_mutex_);
    return default_icon_;
}
void HeadlessShell::set_default_window_icon(std::optional<Icon> icon) {
    std::lock_guard lock(state_mutex_);
    default_icon_ = std::move(icon);
}
// Call this before events can arrive: the other methods read handlers_ without a lock.
void HeadlessShell::set_handlers(AppHandlers handlers) { handlers_ = std::move(handlers); }

core::Status HeadlessShell::request_exit(int code) {
    // Only queues the exit, so the caller's current step finishes first. The returned status is
    // that of the queueing.
    return main_.post([this, code] { exit_now(code, code); });
}

core::Status HeadlessShell::erase_web_data(const std::filesystem::path& data_dir) {
    {
        // Noted before the removal, so a folder that could not be deleted is in the list too. A
        // folder that does not exist is no error for remove_all.
        std::lock_guard lock(state_mutex_);
        erased_web_data_.push_back(data_dir);
    }
    std::error_code error;
    std::filesystem::remove_all(data_dir, error);
    if (error) return core::fail(core::os_error_text(error));
    return {};
}

std::vector<std::filesystem::path> HeadlessShell::erased_web_data() const {
    std::lock_guard lock(state_mutex_);
    return erased_web_data_;
}

void HeadlessShell::exit_now(std::optional<int> requested, int code) {
    {
        std::lock_guard lock(state_mutex_);
        // Lets one exit through. A second request, or the last window ending while the handler is
        // busy with the exit, stops here, so ExitRequested and Exit are each delivered once.
        if (exit_delivered_) return;
        exit_delivered_ = true;
    }
    RunEvent asked = ExitRequested{requested};
    // Called with state_mutex_ released, because deliver_run_event takes it and the handler may
    // ask for the log or the exit state.
    deliver_run_event(asked);
    RunEvent exit = Exit{};
    deliver_run_event(exit);
    {
        std::lock_guard lock(state_mutex_);
        // Set after both events, so exited() turns true only when the handler has already seen
        // Exit. The loop in HeadlessRuntime::run ends on this value.
        exit_code_ = code;
    }
    main_.close();
}

bool HeadlessShell::exited() const {
    std::lock_guard lock(state_mutex_);
    return exit_code_.has_value();
}
std::optional<int> HeadlessShell::exit_code() const {
    std::lock_guard lock(state_mutex_);
    return exit_code_;
}
std::vector<std::string> HeadlessShell::run_event_log() const {
    std::lock_guard lock(state_mutex_);
    return run_events_;
}

void HeadlessShell::deliver_run_event(RunEvent& event) {
    {
        std::lock_guard lock(state_mutex_);
        // Logged before the handler runs, so events the handler itself causes come after this one
        // in the log.
        run_events_.push_back(run_event_name(event));
    }
    // The event goes by reference because the handler answers by writing into it; the callers read
    // fields such as prevent_close afterwards.
    if (handlers_.on_run_event) handlers_.on_run_event(*this, event);
}

bool HeadlessShell::deliver_close_requested(const std::string& label) {
    RunEvent event = WindowCloseRequested{label, false};
    deliver_run_event(event);
    // True keeps the window: HeadlessWindow::close then reports success without destroying it.
    return std::get<WindowCloseRequested>(event).prevent_close;
}

void HeadlessShell::deliver_destroyed(const std::string& label) {
    // A window made again under this label is a new page with a new secret.
    auto forget_channel = [this, label] { page_channels_.erase(label); };
    // page_channels_ has no lock and belongs to the main thread, so another thread posts the erase
    // instead of doing it.
    if (main_.is_main_thread()) forget_channel();
    else (void)main_.post(forget_channel);
    RunEvent event = WindowDestroyed{label};
    deliver_run_event(event);
    // The manager drops the window before it calls this hook, so an empty list means this was the
    // last one. A window created by the handler just above keeps the loop going. The exit carries
    // no requested code, which sets it apart from request_exit(0), though both end with code 0.
    if (exit_on_last_window_ && windows_.window_labels().empty()) {
        (void)main_.post([this] { exit_now(std::nullopt, 0); });
    }
}

core::Result<nlohmann::json> HeadlessShell::call(const PageCaller& caller, std::string command, InvokePayload args,
                                                 std::chrono::milliseconds limit) {
    // The conversion to nlohmann::json on return sorts the object keys, so a test that checks key
    // order needs call_ordered.
    return call_ordered(caller, std::move(command), std::move(args), limit);
}

PageChannel& HeadlessShell::page_channel(const std::string& label) {
    auto it = page_channels_.find(label);
    // The token is made once per label and then kept until deliver_destroyed erases the entry. The
    // reference returned stays valid while other labels are added, as map nodes do not move.
    if (it == page_channels_.end()) it = page_channels_.emplace(label, PageChannel{new_page_token(), false}).first;
    return it->second;
}

std::string HeadlessShell::page_token(const std::string& label) { return page_channel(label).token; }

std::string HeadlessShell::post_page_message(const PageCaller& caller, std::string text,
                                             std::chrono::milliseconds limit) {
    // The token is ignored and the text goes out as given; a caller that wants one in the message
    // puts it there itself, from page_token.
    return post_on_main(
        caller, [text = std::move(text)](const std::string&) { return text; }, limit);
}

std::string HeadlessShell::post_on_main(const PageCaller& caller,
                                        std::function<std::string(const std::string& token)> message,
                                        std::chrono::milliseconds limit) {
    auto pending = std::make_shared<Pending<std::string>>();
    // The text is made inside the closure, on the main thread, because the token comes from
    // page_channels_.
    auto deliver = [this, caller, message = std::move(message), pending] {
        auto& channel = page_channel(caller.window_label);
        page_messages_.receive(channel, caller, message(channel.token),
                               [pending](std::string reply) { pending->set(std::move(reply)); });
    };
    if (main_.is_main_thread()) {
        deliver();
    } else if (auto posted = main_.post(std::move(deliver)); !posted) {
        // A refused post is answered in the form of a page reply, so callers read it like any
        // other failure.
        return page_reply_text(core::fail(posted.error()));
    }
    return pending->wait(main_, limit).value_or(std::string());
}

core::Result<AnswerJson> HeadlessShell::call_ordered(const PageCaller& caller, std::string command, InvokePayload args,
                                                     std::chrono::milliseconds limit) {
    const std::string reply = post_on_main(
        caller,
        [command = std::move(command), args = std::move(args)](const std::string& token) {
            return page_message_text(token, "invoke", command, args);
        },
        limit);
    if (reply.empty()) return core::fail("no answer");
    // What the page reads: a raw answer's text reads as the value it holds.
    auto read = AnswerJson::parse(reply, nullptr, false);
    // With exceptions off, unparsable text yields a discarded value, which is not an object and so
    // ends here too.
    if (!read.is_object()) return core::fail("unreadable reply: " + reply);
    // A reply without "ok" counts as failed, and an "ok" reply without "value" answers null.
    if (read.value("ok", false)) return std::move(read["value"]);
    const auto& error = read["error"];
    // A string error is passed on as its bare text, while another kind of value, such as an
    // object, is passed on as JSON text.
    return core::fail(error.is_string() ? error.get<std::string>() : core::json::dump_compact(error));
}

bool HeadlessShell::navigate(std::string_view window_label, std::string url) {
    auto window = windows_.headless_window(window_label);
    if (!window) return false;
    // The ruling is given home_url, not the page shown now, so where the page has gone since does
    // not enter into it.
    if (!may_navigate(handlers_.navigation_policy, window_label, window->state().home_url, url)) return false;
    window->show_page(std::move(url));
    return true;
}

UriResponse HeadlessShell::fetch(std::string url, std::string window_label, std::chrono::milliseconds limit) {
    const UriSchemeRegistration* found = nullptr;
    for (const auto& reg : handlers_.uri_schemes) {
        const bool direct = url.rfind(reg.scheme + ":", 0) == 0;
        const std::string http_prefix = "http://" + reg.scheme + ".localhost";
        const bool via_http = reg.also_as_http_localhost && url.rfind(http_prefix, 0) == 0 &&
                              (url.size() == http_prefix.size() || url[http_prefix.size()] == '/' ||
                               url[http_prefix.size()] == '?' || url[http_prefix.size()] == ':');
        // The first match in registration order wins, and one without a handler answers 404 below
        // instead of giving way to a later match.
        if (direct || via_http) {
            found = &reg;
            break;
        }
    }
    if (!found || !found->handler) {
        UriResponse missing;
        missing.status = 404;
        missing.content_type = "text/plain; charset=utf-8";
        missing.body = "no scheme handler";
        return missing;
    }
    auto pending = std::make_shared<Pending<UriResponse>>();
    // Shared, so the handler may keep the responder and answer later from another thread.
    auto responder =
        std::make_shared<UriResponder>([pending](UriResponse response) { pending->set(std::move(response)); });
    UriRequest request;
    request.url = std::move(url);
    request.window_label = std::move(window_label);
    // Runs on the calling thread, not through the queue. The url is moved out only now, since the
    // matching above reads it.
    found->handler(*this, std::move(request), std::move(responder));
    auto answered = pending->wait(main_, limit);
    if (!answered) {
        UriResponse late;
        late.status = 504;
        return late;
    }
    UriResponse response = std::move(*answered);
    // What the page receives: a file's bytes take the place of the body, as
    // the real shell streams them.
    if (response.file) {
        // Read while the response still holds its file; afterwards the file is dropped whether or
        // not the read worked.
        auto bytes = response_bytes(response);
        response.file.reset();
        if (bytes) {
            response.body = std::move(bytes).value();
        } else {
            response.status = 500;
            response.body.clear();
        }
    }
    return response;
}

void HeadlessShell::press_shortcut(std::string accelerator, ShortcutState state) {
    auto reported = shortcuts_.key_report(std::move(accelerator), state);
    // Nothing comes back for an auto-repeat, an unregistered key or a suspended service, so the
    // handler is not called.
    if (!reported) return;
    auto deliver = [this, event = std::move(*reported)] {
        if (handlers_.on_shortcut) handlers_.on_shortcut(*this, event);
    };
    if (main_.is_main_thread()) deliver();
    else (void)main_.post(deliver);
}

void HeadlessShell::hold_shortcut(const std::string& accelerator, int repeats) {
    // The loop runs repeats + 1 times: with 2 there are three presses, of which a registered key's
    // handler sees one, and then the release.
    for (int i = 0; i <= repeats; ++i) press_shortcut(accelerator, ShortcutState::Pressed);
    press_shortcut(accelerator, ShortcutState::Released);
}

void HeadlessShell::end_page_process(const std::string& window_label, std::string reason) {
    auto deliver = [this, window_label, reason = std::move(reason)]() mutable {
        auto window = windows_.headless_window(window_label);
        // Looked up at delivery, not when reported, because the window may have gone while this
        // waited in the queue.
        if (!window || window->state().destroyed) return;
        RunEvent event = PageProcessEnded{window_label, std::move(reason)};
        deliver_run_event(event);
        // An empty reload_after leaves the page as it is. Otherwise the delay goes to
        // load_page_again, which loads at once for zero and only notes a positive one.
        if (const auto after = std::get<PageProcessEnded>(event).reload_after) window->load_page_again(*after);
    };
    if (main_.is_main_thread()) deliver();
    else (void)main_.post(std::move(deliver));
}

void HeadlessShell::second_instance(std::vector<std::string> args, std::string working_dir) {
    (void)main_.post([this, args = std::move(args), working_dir = std::move(working_dir)]() mutable {
        if (handlers_.on_second_instance) handlers_.on_second_instance(*this, std::move(args), std::move(working_dir));
    });
}

void HeadlessShell::page_gone(std::string label) {
    (void)main_.post([this, label = std::move(label)] {
        // Only the event goes out; the page_channels_ entry stays, unlike in deliver_destroyed.
        RunEvent event = PageGone{label};
        deliver_run_event(event);
    });
}

HeadlessRuntime::HeadlessRuntime(Options options) : options_(options) {}

HeadlessRuntime::~HeadlessRuntime() { leave_registry(); }

void HeadlessRuntime::leave_registry() {
    std::lock_guard lock(registry_mutex);
    auto it = registry().find(identifier_);
    // A second instance has the same identifier_ but is not the one registered, so its destructor
    // must not evict the primary. This also makes a repeated call harmless.
    if (it != registry().end() && it->second == this) registry().erase(it);
}

std::optional<RunOutcome> HeadlessRuntime::start(AppConfig config, AppHandlers handlers,
                                                 std::vector<std::string> args) {
    identifier_ = config.info.identifier;
    {
        std::lock_guard lock(registry_mutex);
        auto& primaries = registry();
        // Finding itself does not count, so one runtime can start again under the same identifier.
        if (auto it = primaries.find(identifier_); it != primaries.end() && it->second != this) {
            std::error_code ec;
            auto cwd = std::filesystem::current_path(ec);
            // A current directory that cannot be read is handed over as an empty string.
            it->second->shell_->second_instance(std::move(args), ec ? std::string() : cwd.string());
            return RunOutcome{RunOutcome::Kind::SecondInstance, 0, {}};
        }
        primaries[identifier_] = this;
    }
    shell_ = std::make_unique<HeadlessShell>(config.info, options_.desktop);
    // Must come before the windows, because create_window refuses any thread but the main one.
    shell_->headless_main().bind_to_current_thread();
    shell_->set_default_window_icon(config.default_window_icon);
    shell_->headless_deep_links().set_schemes(config.deep_link_schemes);
    shell_->set_exit_on_last_window(true);
    // Installed before the first window, so events during creation and setup already reach them.
    shell_->set_handlers(std::move(handlers));
    for (auto& options : config.windows) {
        auto created = shell_->windows().create_window(std::move(options));
        if (!created) {
            // Frees the identifier, so a later start can become the primary. The shell itself
            // stays available through shell().
            leave_registry();
            return RunOutcome{RunOutcome::Kind::BuildFailed, 0, created.error()};
        }
    }
    // Runs once the configured windows exist, so setup can look them up.
    if (shell_->handlers().setup) {
        auto set_up = shell_->handlers().setup(*shell_);
        if (!set_up) {
            leave_registry();
            return RunOutcome{RunOutcome::Kind::BuildFailed, 0, set_up.error()};
        }
    }
    return std::nullopt;
}

RunOutcome HeadlessRuntime::run(AppConfig config, AppHandlers handlers, std::vector<std::string> args) {
    if (auto ended = start(std::move(config), std::move(handlers), std::move(args))) return *ended;
    // Only queued here; the loop below delivers the exit events.
    if (options_.stop_after_setup) (void)shell_->request_exit(0);
    // The 24 hours bound one turn, not the run: the loop goes in again until an exit code is set.
    while (!shell_->exited())
        shell_->headless_main().run_until([&] { return shell_->exited(); }, std::chrono::hours(24));
    leave_registry();
    return RunOutcome{RunOutcome::Kind::Exited, shell_->exit_code().value_or(0), {}};
}

}  // namespace lrpm::platform::headless
