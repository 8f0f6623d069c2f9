#include "platform/headless/shell.hpp"

#include <condition_variable>
#include <filesystem>
#include <map>
#include <type_traits>

namespace lrpm::platform::headless {
namespace {

// Primary instances of this process by identifier: the headless form of the
// single-instance rule.
std::mutex registry_mutex;
std::map<std::string, HeadlessRuntime*>& registry() {
    static std::map<std::string, HeadlessRuntime*> primaries;
    return primaries;
}

std::string run_event_name(const RunEvent& event) {
    return std::visit(
        [](const auto& e) -> std::string {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, WindowCloseRequested>) return "WindowCloseRequested:" + e.label;
            else if constexpr (std::is_same_v<T, WindowDestroyed>) return "WindowDestroyed:" + e.label;
            else if constexpr (std::is_same_v<T, WindowMoved>) return "WindowMoved:" + e.label;
            else if constexpr (std::is_same_v<T, PageGone>) return "PageGone:" + e.label;
            else if constexpr (std::is_same_v<T, ExitRequested>)
                return e.code ? "ExitRequested:" + std::to_string(*e.code) : std::string("ExitRequested");
            else return "Exit";
        },
        event);
}

struct PendingAnswer {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<core::Result<AnswerJson>> answer;
    std::optional<UriResponse> response;
};

}  // namespace

HeadlessShell::HeadlessShell(AppInfo info, Desktop* desktop) : info_(std::move(info)) {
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
    windows_.set_hooks(nullptr, nullptr);
    main_.close();
}

std::optional<std::filesystem::path> HeadlessShell::resource_dir() const {
    std::lock_guard lock(state_mutex_);
    return resource_dir_;
}
std::optional<Icon> HeadlessShell::default_window_icon() const {
    std::lock_guard lock(state_mutex_);
    return default_icon_;
}
void HeadlessShell::set_default_window_icon(std::optional<Icon> icon) {
    std::lock_guard lock(state_mutex_);
    default_icon_ = std::move(icon);
}
void HeadlessShell::set_resource_dir(std::optional<std::filesystem::path> dir) {
    std::lock_guard lock(state_mutex_);
    resource_dir_ = std::move(dir);
}
void HeadlessShell::set_handlers(AppHandlers handlers) { handlers_ = std::move(handlers); }

core::Status HeadlessShell::request_exit(int code) {
    return main_.post([this, code] { exit_now(code, code); });
}

void HeadlessShell::exit_now(std::optional<int> requested, int code) {
    {
        std::lock_guard lock(state_mutex_);
        if (exit_delivered_) return;
        exit_delivered_ = true;
    }
    RunEvent asked = ExitRequested{requested};
    deliver_run_event(asked);
    RunEvent exit = Exit{};
    deliver_run_event(exit);
    {
        std::lock_guard lock(state_mutex_);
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
        run_events_.push_back(run_event_name(event));
    }
    if (handlers_.on_run_event) handlers_.on_run_event(*this, event);
}

bool HeadlessShell::deliver_close_requested(const std::string& label) {
    RunEvent event = WindowCloseRequested{label, false};
    deliver_run_event(event);
    return std::get<WindowCloseRequested>(event).prevent_close;
}

void HeadlessShell::deliver_destroyed(const std::string& label) {
    RunEvent event = WindowDestroyed{label};
    deliver_run_event(event);
    if (exit_on_last_window_ && windows_.window_labels().empty()) {
        (void)main_.post([this] { exit_now(std::nullopt, 0); });
    }
}

core::Result<nlohmann::json> HeadlessShell::call(const PageCaller& caller, std::string command, InvokePayload args,
                                                 std::chrono::milliseconds limit) {
    return call_ordered(caller, std::move(command), std::move(args), limit);
}

core::Result<AnswerJson> HeadlessShell::call_ordered(const PageCaller& caller, std::string command, InvokePayload args,
                                                     std::chrono::milliseconds limit) {
    auto pending = std::make_shared<PendingAnswer>();
    auto reply = std::make_shared<InvokeReply>([pending](core::Result<AnswerJson> answer) {
        // A page gets a raw answer's text as it is; the test reads it as the value it is.
        if (answer) {
            if (const auto raw = raw_json_text(answer.value())) answer = AnswerJson::parse(*raw);
        }
        {
            std::lock_guard lock(pending->mutex);
            if (!pending->answer) pending->answer = std::move(answer);
        }
        pending->done.notify_all();
    });
    InvokeRequest request{caller, std::move(command), std::move(args), std::move(reply)};
    auto deliver = [this, request = std::move(request)]() mutable {
        if (handlers_.invoke) {
            handlers_.invoke(*this, std::move(request));
        } else {
            request.reply->fail("no command handler installed");
        }
    };
    if (main_.is_main_thread()) {
        deliver();
    } else if (auto posted = main_.post(std::move(deliver)); !posted) {
        return core::fail(posted.error());
    }
    auto answered = [&] {
        std::lock_guard lock(pending->mutex);
        return pending->answer.has_value();
    };
    if (main_.is_main_thread()) {
        main_.run_until(answered, limit);
    } else {
        std::unique_lock lock(pending->mutex);
        pending->done.wait_for(lock, limit, [&] { return pending->answer.has_value(); });
    }
    std::lock_guard lock(pending->mutex);
    if (!pending->answer) return core::fail("no answer");
    return std::move(*pending->answer);
}

core::Status HeadlessShell::page_facility(const PageCaller& caller, PageFacility facility, std::string_view event) {
    if (!handlers_.page_policy) return {};
    return handlers_.page_policy(caller, facility, event);
}

core::Status HeadlessShell::page_emit(const PageCaller& caller, std::string_view event, std::string payload_json) {
    if (auto allowed = page_facility(caller, PageFacility::Emit, event); !allowed) return allowed;
    events_.emit_all(event, std::move(payload_json));
    return {};
}

bool HeadlessShell::navigate(std::string_view window_label, std::string url) {
    auto window = windows_.headless_window(window_label);
    if (!window) return false;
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
    auto pending = std::make_shared<PendingAnswer>();
    auto responder = std::make_shared<UriResponder>([pending](UriResponse response) {
        {
            std::lock_guard lock(pending->mutex);
            pending->response = std::move(response);
        }
        pending->done.notify_all();
    });
    UriRequest request;
    request.url = std::move(url);
    request.window_label = std::move(window_label);
    found->handler(*this, std::move(request), std::move(responder));
    auto answered = [&] {
        std::lock_guard lock(pending->mutex);
        return pending->response.has_value();
    };
    if (main_.is_main_thread()) {
        main_.run_until(answered, limit);
    } else {
        std::unique_lock lock(pending->mutex);
        pending->done.wait_for(lock, limit, [&] { return pending->response.has_value(); });
    }
    std::lock_guard lock(pending->mutex);
    if (!pending->response) {
        UriResponse late;
        late.status = 504;
        return late;
    }
    return *pending->response;
}

void HeadlessShell::press_shortcut(std::string accelerator, ShortcutState state) {
    auto reported = shortcuts_.key_report(std::move(accelerator), state);
    if (!reported) return;
    auto deliver = [this, event = std::move(*reported)] {
        if (handlers_.on_shortcut) handlers_.on_shortcut(*this, event);
    };
    if (main_.is_main_thread()) deliver();
    else (void)main_.post(deliver);
}

void HeadlessShell::hold_shortcut(const std::string& accelerator, int repeats) {
    for (int i = 0; i <= repeats; ++i) press_shortcut(accelerator, ShortcutState::Pressed);
    press_shortcut(accelerator, ShortcutState::Released);
}

void HeadlessShell::second_instance(std::vector<std::string> args, std::string working_dir) {
    (void)main_.post([this, args = std::move(args), working_dir = std::move(working_dir)]() mutable {
        if (handlers_.on_second_instance) handlers_.on_second_instance(*this, std::move(args), std::move(working_dir));
    });
}

void HeadlessShell::page_gone(std::string label) {
    (void)main_.post([this, label = std::move(label)] {
        RunEvent event = PageGone{label};
        deliver_run_event(event);
    });
}

HeadlessRuntime::HeadlessRuntime(Options options) : options_(options) {}

HeadlessRuntime::~HeadlessRuntime() { leave_registry(); }

void HeadlessRuntime::leave_registry() {
    std::lock_guard lock(registry_mutex);
    auto it = registry().find(identifier_);
    if (it != registry().end() && it->second == this) registry().erase(it);
}

std::optional<RunOutcome> HeadlessRuntime::start(AppConfig config, AppHandlers handlers,
                                                 std::vector<std::string> args) {
    identifier_ = config.info.identifier;
    {
        std::lock_guard lock(registry_mutex);
        auto& primaries = registry();
        if (auto it = primaries.find(identifier_); it != primaries.end() && it->second != this) {
            std::error_code ec;
            auto cwd = std::filesystem::current_path(ec);
            it->second->shell_->second_instance(std::move(args), ec ? std::string() : cwd.string());
            return RunOutcome{RunOutcome::Kind::SecondInstance, 0, {}};
        }
        primaries[identifier_] = this;
    }
    shell_ = std::make_unique<HeadlessShell>(config.info, options_.desktop);
    shell_->headless_main().bind_to_current_thread();
    shell_->set_default_window_icon(config.default_window_icon);
    shell_->headless_deep_links().set_schemes(config.deep_link_schemes);
    shell_->set_exit_on_last_window(true);
    shell_->set_handlers(std::move(handlers));
    for (auto& options : config.windows) {
        auto created = shell_->windows().create_window(std::move(options));
        if (!created) {
            leave_registry();
            return RunOutcome{RunOutcome::Kind::BuildFailed, 0, created.error()};
        }
    }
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
    if (options_.stop_after_setup) (void)shell_->request_exit(0);
    while (!shell_->exited())
        shell_->headless_main().run_until([&] { return shell_->exited(); }, std::chrono::hours(24));
    leave_registry();
    return RunOutcome{RunOutcome::Kind::Exited, shell_->exit_code().value_or(0), {}};
}

}  // namespace lrpm::platform::headless
