// The shell itself: URI schemes, the page bridge, run events and the loop.
#include "platform/linux/gtk_shell.hpp"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/assets.hpp"
#include "core/log.hpp"

namespace lrpm::platform::gtk {
namespace {

using nlohmann::json;

// A toolkit object that a non-main thread may end up holding: released on the
// main thread only. When the last holder is another thread, the loop is gone
// and the process is ending, so the object is left as it is.
class MainThreadRef {
public:
    MainThreadRef(gpointer object, void (*unref)(gpointer), std::shared_ptr<MainLoopThread> main)
        : object_(object), unref_(unref), main_(std::move(main)) {}
    ~MainThreadRef() {
        if (object_ && main_->is_main_thread()) unref_(object_);
    }
    MainThreadRef(const MainThreadRef&) = delete;
    MainThreadRef& operator=(const MainThreadRef&) = delete;
    gpointer get() const { return object_; }

private:
    gpointer object_;
    void (*unref_)(gpointer);
    std::shared_ptr<MainLoopThread> main_;
};

void unref_gobject(gpointer object) { g_object_unref(object); }
void unref_reply(gpointer reply) { webkit_script_message_reply_unref(static_cast<WebKitScriptMessageReply*>(reply)); }

std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// Tolerant readers of the page's option objects: a wrong type counts as absent.
bool get_bool(const json& object, const char* key, bool fallback = false) {
    if (!object.is_object()) return fallback;
    auto it = object.find(key);
    return it != object.end() && it->is_boolean() ? it->get<bool>() : fallback;
}
std::string get_string(const json& object, const char* key, std::string fallback = {}) {
    if (!object.is_object()) return fallback;
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}
std::optional<std::string> get_optional_string(const json& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::vector<FileFilter> get_filters(const json& object) {
    std::vector<FileFilter> filters;
    if (!object.is_object()) return filters;
    auto it = object.find("filters");
    if (it == object.end() || !it->is_array()) return filters;
    for (const auto& f : *it) {
        FileFilter filter;
        filter.name = get_string(f, "name");
        if (auto ext = f.is_object() ? f.find("extensions") : f.end();
            f.is_object() && ext != f.end() && ext->is_array()) {
            for (const auto& e : *ext) {
                if (e.is_string()) filter.extensions.push_back(e.get<std::string>());
            }
        }
        filters.push_back(std::move(filter));
    }
    return filters;
}

MessageKind get_kind(const json& options) {
    const auto kind = get_string(options, "kind", "info");
    if (kind == "warning") return MessageKind::Warning;
    if (kind == "error") return MessageKind::Error;
    return MessageKind::Info;
}

// --------------------------------------------------------------- URI schemes

struct SchemeEntry {
    GtkShell* shell = nullptr;
    UriSchemeRegistration registration;
};

void finish_request(WebKitURISchemeRequest* request, const UriResponse& answer) {
    GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
    const int status = answer.status >= 100 && answer.status <= 999 ? answer.status : 500;
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    auto header_safe = [](const std::string& text) { return text.find_first_of("\r\n") == std::string::npos; };
    if (!answer.content_type.empty() && header_safe(answer.content_type)) {
        webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
        soup_message_headers_replace(headers, "Content-Type", answer.content_type.c_str());
    }
    for (const auto& h : answer.headers) {
        if (h.name.empty() || !header_safe(h.name) || !header_safe(h.value) || h.name.find(':') != std::string::npos)
            continue;
        soup_message_headers_append(headers, h.name.c_str(), h.value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

UriResponse not_found(std::string text) {
    UriResponse answer;
    answer.status = 404;
    answer.content_type = "text/plain; charset=utf-8";
    // Pages of the other schemes may read the failure too.
    answer.headers.push_back(HttpHeader{"Access-Control-Allow-Origin", "*"});
    answer.body = std::move(text);
    return answer;
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* entry = static_cast<SchemeEntry*>(data);
    GtkShell& shell = *entry->shell;
    const auto& registration = entry->registration;

    UriRequest described;
    described.url = webkit_uri_scheme_request_get_uri(request) ? webkit_uri_scheme_request_get_uri(request) : "";
    if (registration.also_as_http_localhost) {
        // The web-process extension turned http://<scheme>.localhost/... into
        // <scheme>://<scheme>.localhost/...; the handler sees what the page asked for.
        const std::string rewritten = registration.scheme + "://" + registration.scheme + ".localhost";
        if (described.url.rfind(rewritten, 0) == 0) {
            described.url = "http://" + registration.scheme + ".localhost" + described.url.substr(rewritten.size());
        }
    }
    if (const char* method = webkit_uri_scheme_request_get_http_method(request)) described.method = method;
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
        soup_message_headers_foreach(
            headers,
            [](const char* name, const char* value, gpointer out) {
                static_cast<std::vector<HttpHeader>*>(out)->push_back(HttpHeader{name, value});
            },
            &described.headers);
    }
    if (WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request)) {
        if (auto state = shell.window_manager().state_of_view(view)) described.window_label = state->label;
    }

    auto main = shell.main_loop();
    auto held = std::make_shared<MainThreadRef>(g_object_ref(request), unref_gobject, main);
    auto responder = std::make_shared<UriResponder>([main, held](UriResponse answer) mutable {
        auto finish = [held = std::move(held), answer = std::move(answer)] {
            finish_request(static_cast<WebKitURISchemeRequest*>(held->get()), answer);
        };
        if (main->is_main_thread()) finish();
        else (void)main->post(std::move(finish));
    });
    if (registration.handler) {
        registration.handler(shell, std::move(described), std::move(responder));
    } else {
        responder->respond(not_found("Not found"));
    }
}

// The compiled-in page, under lrpm://localhost/<path>.
void respond_app_page(Shell&, const UriRequest& request, const UriResponderPtr& responder) {
    std::string_view url = request.url;
    const std::string prefix = std::string(kAppPageOrigin) + "/";
    if (url.substr(0, prefix.size()) != prefix) {
        responder->respond(not_found("Not found"));
        return;
    }
    std::string_view path = url.substr(prefix.size());
    path = path.substr(0, path.find_first_of("?#"));
    std::string asset = path.empty() ? std::string("index.html") : std::string(path);
    auto contents = assets::find("ui/" + asset);
    if (!contents) {
        responder->respond(not_found("Not found: " + asset));
        return;
    }
    UriResponse answer;
    answer.content_type = app_page_content_type(asset);
    answer.body = std::string(*contents);
    responder->respond(std::move(answer));
}

std::filesystem::path executable_dir() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : exe.parent_path();
}

}  // namespace

// --------------------------------------------------------------- the shell

GtkShell::GtkShell(AppConfig config, AppHandlers handlers, Desktop& desktop)
    : config_(std::move(config)),
      handlers_(std::move(handlers)),
      desktop_(desktop),
      main_(std::make_shared<MainLoopThread>()),
      deep_links_(*this, config_.deep_link_schemes) {
    loop_ = g_main_loop_new(nullptr, FALSE);
}

// The shell is kept for the life of the process (see GtkRuntime::run).
GtkShell::~GtkShell() = default;

std::optional<std::filesystem::path> GtkShell::resource_dir() const {
    auto dir = executable_dir();
    if (dir.empty()) return std::nullopt;
    return dir;
}

core::Status GtkShell::request_exit(int code) {
    return main_->post([this, code] { end_loop(code, code); });
}

void GtkShell::register_schemes() {
    std::vector<UriSchemeRegistration> registrations;
    registrations.push_back(UriSchemeRegistration{"lrpm", respond_app_page, false});
    // The plugin and sprite schemes always exist; until their handlers are
    // installed every request is answered 404.
    bool have_plugin = false, have_sprites = false;
    for (auto& r : handlers_.uri_schemes) {
        have_plugin = have_plugin || r.scheme == "qzplugin";
        have_sprites = have_sprites || r.scheme == "qzsprites";
        registrations.push_back(r);
    }
    if (!have_plugin) registrations.push_back(UriSchemeRegistration{"qzplugin", nullptr, false});
    if (!have_sprites) registrations.push_back(UriSchemeRegistration{"qzsprites", nullptr, true});
    for (auto& r : registrations) {
        auto entry = std::make_shared<SchemeEntry>();
        entry->shell = this;
        entry->registration = std::move(r);
        schemes_.push_back(std::move(entry));
    }
}

WebKitWebContext* GtkShell::web_context_for(const std::optional<std::filesystem::path>& data_dir) {
    const std::string key = data_dir ? data_dir->string() : std::string();
    if (auto known = web_contexts_.find(key); known != web_contexts_.end()) return known->second;
    WebKitWebContext* context = new_web_context(data_dir);
    web_contexts_.emplace(key, context);
    return context;
}

WebKitWebContext* GtkShell::new_web_context(const std::optional<std::filesystem::path>& data_dir) {
    // One data manager per folder: local storage, IndexedDB, caches and
    // cookies of one folder's web views are out of every other's reach, even
    // for pages of the same origin.
    WebKitWebsiteDataManager* data = nullptr;
    if (data_dir) {
        const auto stored = *data_dir / "data";
        const auto cached = *data_dir / "cache";
        data = webkit_website_data_manager_new("base-data-directory", stored.c_str(), "base-cache-directory",
                                               cached.c_str(), nullptr);
        const auto cookies = *data_dir / "cookies.sqlite";
        webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data),
                                                     cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    } else {
        data = webkit_website_data_manager_new_ephemeral();
    }
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    const auto extensions = executable_dir() / "webkit-extensions";
    webkit_web_context_set_web_extensions_directory(context, extensions.c_str());

    GVariantBuilder http_hosts;
    g_variant_builder_init(&http_hosts, G_VARIANT_TYPE("as"));
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    for (const auto& held : schemes_) {
        auto* entry = static_cast<SchemeEntry*>(held.get());
        const auto& r = entry->registration;
        // The entry lives as long as the shell, which outlives the context's use of it.
        webkit_web_context_register_uri_scheme(context, r.scheme.c_str(), on_scheme_request, entry, nullptr);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, r.scheme.c_str());
        if (r.also_as_http_localhost) g_variant_builder_add(&http_hosts, "s", r.scheme.c_str());
    }
    webkit_web_context_set_web_extensions_initialization_user_data(context, g_variant_builder_end(&http_hosts));
    return context;
}

bool GtkShell::may_navigate(const WindowState& window, std::string_view url) const {
    return platform::may_navigate(handlers_.navigation_policy, window.label, window.home_url, url);
}

core::Status GtkShell::build() {
    register_schemes();
    for (auto& options : config_.windows) {
        auto created = windows_.create_window(options);
        if (!created) return core::fail(created.error());
    }
    if (handlers_.setup) {
        auto set_up = handlers_.setup(*this);
        if (!set_up) return set_up;
    }
    return {};
}

int GtkShell::run_loop() {
    if (!loop_ending_) g_main_loop_run(loop_);
    // Closed before the exit handler runs: a thread it waits for may itself
    // be waiting for the main thread, and must get its failure at once.
    main_->close();
    RunEvent exit = Exit{};
    deliver_run_event(exit);
    // The loop is over: what is left goes without further run events, so
    // nothing of this run stays on the desktop.
    discard_windows();
    tray_.remove_all();
    (void)shortcuts_.unregister_on_main();
    // Let the toolkit carry the unmapping out (bounded: web processes may keep it busy).
    for (int i = 0; i < 200 && g_main_context_iteration(nullptr, FALSE); ++i) {}
    return exit_code_;
}

void GtkShell::discard_windows() {
    for (const auto& state : windows_.live_states()) {
        state->shell = nullptr;
        state->destroyed = true;
        if (state->window) gtk_widget_destroy(GTK_WIDGET(state->window));
        state->window = nullptr;
        state->view = nullptr;
        windows_.forget(state->label);
    }
}

void GtkShell::show_start_failure(const std::string& text) {
    // The configured windows exist by now; their pages must not run on a
    // process that did not start.
    discard_windows();
    const std::string& name = config_.info.name;
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s",
                                               (name + " cannot start.").c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), name.c_str());
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    // Let the toolkit take the dialog off the screen before the process ends.
    for (int i = 0; i < 50 && g_main_context_iteration(nullptr, FALSE); ++i) {}
}

void GtkShell::end_loop(std::optional<int> requested, int code) {
    if (loop_ending_) return;
    loop_ending_ = true;
    RunEvent asked = ExitRequested{requested};
    deliver_run_event(asked);
    exit_code_ = code;
    g_main_loop_quit(loop_);
}

void GtkShell::deliver_run_event(RunEvent& event) {
    if (handlers_.on_run_event) handlers_.on_run_event(*this, event);
}

bool GtkShell::deliver_close_requested(const std::string& label) {
    RunEvent event = WindowCloseRequested{label, false};
    deliver_run_event(event);
    return std::get<WindowCloseRequested>(event).prevent_close;
}

void GtkShell::deliver_destroyed(const std::string& label) {
    RunEvent event = WindowDestroyed{label};
    deliver_run_event(event);
    if (windows_.window_labels().empty()) end_loop(std::nullopt, 0);
}

void GtkShell::deliver_moved(const std::string& label) {
    RunEvent event = WindowMoved{label};
    deliver_run_event(event);
}

void GtkShell::deliver_page_gone(const std::string& label) {
    RunEvent event = PageGone{label};
    deliver_run_event(event);
}

void GtkShell::second_instance(std::vector<std::string> args, std::string working_dir) {
    if (handlers_.on_second_instance) handlers_.on_second_instance(*this, std::move(args), std::move(working_dir));
}

void GtkShell::on_shortcut(const std::string& accelerator) {
    if (handlers_.on_shortcut) handlers_.on_shortcut(*this, ShortcutEvent{accelerator, ShortcutState::Pressed});
}

::GtkWindow* GtkShell::dialog_parent() const {
    for (const auto& state : windows_.live_states()) {
        if (state->label == "main" && state->window && gtk_widget_get_visible(GTK_WIDGET(state->window))) {
            return state->window;
        }
    }
    return nullptr;
}

// --------------------------------------------------------------- the bridge

void GtkShell::on_bridge_message(const std::shared_ptr<WindowState>& window, JSCValue* message,
                                 WebKitScriptMessageReply* reply) {
    auto context = std::make_shared<MainThreadRef>(g_object_ref(jsc_value_get_context(message)), unref_gobject, main_);
    auto held_reply = std::make_shared<MainThreadRef>(webkit_script_message_reply_ref(reply), unref_reply, main_);
    auto main = main_;
    // Called once, from any thread; the toolkit objects move into the task
    // so the last reference is dropped on the main thread.
    auto answer = [main, context, held_reply](core::Result<AnswerJson> result) mutable {
        // Ordered, so a record answered in its declared key order reaches the page in it.
        std::string text;
        if (const auto raw = result ? raw_json_text(result.value()) : std::nullopt) {
            text = "{\"ok\":true,\"value\":";
            text += *raw;
            text += '}';
        } else {
            AnswerJson envelope = result ? AnswerJson{{"ok", true}, {"value", std::move(result.value())}}
                                         : AnswerJson{{"ok", false}, {"error", result.error()}};
            text = envelope.dump(-1, ' ', false, json::error_handler_t::replace);
        }
        auto deliver = [context = std::move(context), held_reply = std::move(held_reply), text = std::move(text)] {
            JSCValue* value = jsc_value_new_string(static_cast<JSCContext*>(context->get()), text.c_str());
            webkit_script_message_reply_return_value(static_cast<WebKitScriptMessageReply*>(held_reply->get()), value);
            g_object_unref(value);
        };
        if (main->is_main_thread()) deliver();
        else (void)main->post(std::move(deliver));
    };
    auto refuse = [&](std::string text) { answer(core::fail(std::move(text))); };

    if (!jsc_value_is_string(message)) return refuse("the page bridge takes JSON text");
    char* raw = jsc_value_to_string(message);
    json parsed = json::parse(raw ? raw : "", nullptr, false);
    g_free(raw);
    if (!parsed.is_object()) return refuse("the page bridge takes a JSON object");
    if (get_string(parsed, "token") != window->bridge_token) {
        return refuse("the page bridge answers only the window's own top-level page");
    }
    const std::string kind = get_string(parsed, "kind");
    const std::string name = get_string(parsed, "name");
    const json none = json::object();
    const json& args = parsed.contains("args") ? parsed["args"] : none;

    PageCaller caller;
    caller.window_label = window->label;
    const char* uri = window->view ? webkit_web_view_get_uri(window->view) : nullptr;
    caller.origin = page_origin(uri ? uri : "");

    if (kind == "invoke") {
        InvokeRequest request;
        request.caller = caller;
        request.command = name;
        if (auto bytes = parsed.find("bytes"); bytes != parsed.end() && bytes->is_array()) {
            std::vector<uint8_t> payload;
            for (const auto& b : *bytes) {
                if (!b.is_number_unsigned() || b.get<uint64_t>() > 255)
                    return refuse("the page bridge takes bytes 0 to 255");
                payload.push_back(static_cast<uint8_t>(b.get<uint64_t>()));
            }
            request.args = std::move(payload);
        } else {
            request.args = args;
        }
        request.reply = std::make_shared<InvokeReply>(std::move(answer));
        if (!handlers_.invoke) {
            request.reply->fail("Command " + name + " not found");
            return;
        }
        handlers_.invoke(*this, std::move(request));
        return;
    }

    auto rule = [&](PageFacility facility, std::string_view event = {}) -> core::Status {
        if (!handlers_.page_policy) return {};
        return handlers_.page_policy(caller, facility, event);
    };
    auto ruled = [&](PageFacility facility, std::string_view event = {}) {
        auto allowed = rule(facility, event);
        if (!allowed) answer(core::fail(allowed.error()));
        return allowed.ok();
    };
    auto own_window = [&]() { return windows_.find_window(window->label); };

    if (kind == "listen") {
        if (!ruled(PageFacility::Listen, name)) return;
        window->listened_events.insert(name);
        answer(json(nullptr));
        return;
    }
    if (kind == "emit") {
        if (!ruled(PageFacility::Emit, name)) return;
        const json payload = args.is_object() && args.contains("payload") ? args["payload"] : json(nullptr);
        events_.emit_all(name, dump(payload));
        answer(json(nullptr));
        return;
    }
    if (kind == "window") {
        static const std::map<std::string, PageFacility, std::less<>> ops = {
            {"minimize", PageFacility::WindowMinimize},
            {"toggleMaximize", PageFacility::WindowToggleMaximize},
            {"isMaximized", PageFacility::WindowIsMaximized},
            {"close", PageFacility::WindowClose},
            {"startDragging", PageFacility::WindowStartDragging}};
        auto op = ops.find(name);
        if (op == ops.end()) return refuse("unknown window operation: " + name);
        if (!ruled(op->second)) return;
        auto handle = own_window();
        if (!handle) return refuse("window destroyed");
        core::Status done;
        switch (op->second) {
            case PageFacility::WindowMinimize: done = handle->minimize(); break;
            case PageFacility::WindowToggleMaximize: done = handle->toggle_maximize(); break;
            case PageFacility::WindowClose: done = handle->close(); break;
            case PageFacility::WindowStartDragging: done = handle->start_dragging(); break;
            default: {
                auto maximized = handle->is_maximized();
                if (!maximized) return refuse(maximized.error());
                answer(json(*maximized));
                return;
            }
        }
        if (!done) return refuse(done.error());
        answer(json(nullptr));
        return;
    }
    if (kind == "dialog") {
        if (name == "open") {
            if (!ruled(PageFacility::DialogOpen)) return;
            OpenDialogOptions options;
            options.directory = get_bool(args, "directory");
            options.multiple = get_bool(args, "multiple");
            options.title = get_string(args, "title");
            options.filters = get_filters(args);
            options.default_path = get_optional_string(args, "defaultPath");
            const bool multiple = options.multiple;
            dialogs_.open(std::move(options),
                          [answer, multiple](std::optional<std::vector<std::string>> chosen) mutable {
                              if (!chosen || chosen->empty()) return answer(json(nullptr));
                              if (multiple) return answer(json(*chosen));
                              answer(json(chosen->front()));
                          });
            return;
        }
        if (name == "message" || name == "ask") {
            const bool asking = name == "ask";
            if (!ruled(asking ? PageFacility::DialogAsk : PageFacility::DialogMessage)) return;
            const json options_json = args.is_object() && args.contains("options") ? args["options"] : json::object();
            MessageOptions options;
            options.title = get_string(options_json, "title");
            options.kind = get_kind(options_json);
            options.ok_label = get_string(options_json, "okLabel");
            options.cancel_label = get_string(options_json, "cancelLabel");
            std::string text = get_string(args, "text");
            if (asking) {
                dialogs_.ask(std::move(text), std::move(options), [answer](bool yes) mutable { answer(json(yes)); });
            } else {
                dialogs_.message(std::move(text), std::move(options), [answer]() mutable { answer(json(nullptr)); });
            }
            return;
        }
        return refuse("unknown dialog: " + name);
    }
    if (kind == "app" && name == "getVersion") {
        if (ruled(PageFacility::AppVersion)) answer(json(config_.info.version));
        return;
    }
    if (kind == "deepLink" && name == "getCurrent") {
        if (!ruled(PageFacility::DeepLinkCurrent)) return;
        auto current = deep_links_.current();
        answer(current ? json(*current) : json(nullptr));
        return;
    }
    refuse("unknown bridge call: " + kind + " " + name);
}

}  // namespace lrpm::platform::gtk
