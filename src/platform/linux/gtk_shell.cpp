// The shell itself: URI schemes, the page bridge, run events and the loop.
#include "platform/linux/gtk_shell.hpp"

#include <unistd.h>

#include <future>
#include <utility>

#include "core/assets.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "platform/linux/paced_stream.hpp"

namespace lrpm::platform::gtk {
namespace {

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

// --------------------------------------------------------------- URI schemes

struct SchemeEntry {
    GtkShell* shell = nullptr;
    UriSchemeRegistration registration;
};

// The answer's body as a stream and its length. A file is read by the
// toolkit as the page's web process takes it in (see paced_stream.hpp).
std::pair<GInputStream*, gint64> body_stream(WebKitURISchemeRequest* request, const UriResponse& answer) {
    if (answer.file) {
        return {paced_file_stream(webkit_uri_scheme_request_get_web_view(request), *answer.file),
                static_cast<gint64>(answer.file->size)};
    }
    GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    return {stream, static_cast<gint64>(answer.body.size())};
}

void finish_request(WebKitURISchemeRequest* request, const UriResponse& answer) {
    const int status = answer.status >= 100 && answer.status <= 999 ? answer.status : 500;
    auto [stream, length] = body_stream(request, answer);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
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
    answer.content_type = mime_type_for_path(asset);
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

namespace {

// One clearing of a data manager: its context, kept until the clearing is
// over, and what runs then.
struct WebDataClearing {
    WebKitWebContext* context = nullptr;
    std::function<void()> done;
};

void on_web_data_cleared(GObject* manager, GAsyncResult* result, gpointer data) {
    std::unique_ptr<WebDataClearing> clearing(static_cast<WebDataClearing*>(data));
    GError* error = nullptr;
    if (!webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(manager), result, &error)) {
        core::log_warn(std::string("clearing web data failed: ") + (error ? error->message : "unknown error"));
        g_clear_error(&error);
    }
    clearing->done();
    g_object_unref(clearing->context);
}

}  // namespace

void GtkShell::clear_web_context(const std::string& key, std::function<void()> done) {
    auto known = web_contexts_.find(key);
    if (known == web_contexts_.end()) return done();
    // Out of the cache first: a web view made from now on gets a context of
    // its own, never the in-memory storage of this one.
    WebKitWebContext* context = known->second;
    web_contexts_.erase(known);
    webkit_website_data_manager_clear(webkit_web_context_get_website_data_manager(context), WEBKIT_WEBSITE_DATA_ALL, 0,
                                      nullptr, on_web_data_cleared, new WebDataClearing{context, std::move(done)});
}

core::Status GtkShell::erase_web_data(const std::filesystem::path& data_dir) {
    const auto remove_folder = [data_dir]() -> core::Status {
        std::error_code error;
        std::filesystem::remove_all(data_dir, error);
        if (error) return core::fail(core::os_error_text(error));
        return {};
    };
    if (main_->is_main_thread()) {
        clear_web_context(data_dir.string(), [remove_folder] { (void)remove_folder(); });
        return {};
    }
    auto cleared = std::make_shared<std::promise<void>>();
    auto finished = cleared->get_future();
    auto posted = main_->post(
        [this, key = data_dir.string(), cleared] { clear_web_context(key, [cleared] { cleared->set_value(); }); });
    // Bounded: a loop that ends meanwhile never answers (or drops the task).
    if (posted) (void)finished.wait_for(std::chrono::seconds(10));
    return remove_folder();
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

std::optional<std::chrono::milliseconds> GtkShell::deliver_page_process_ended(const std::string& label,
                                                                              std::string reason) {
    RunEvent event = PageProcessEnded{label, std::move(reason)};
    deliver_run_event(event);
    return std::get<PageProcessEnded>(event).reload_after;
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
    auto held_reply = std::make_shared<MainThreadRef>(webkit_script_message_reply_ref(reply), unref_reply, main_);
    auto main = main_;
    // Called once, from any thread; the reply moves into the task so its
    // last reference is dropped on the main thread.
    PageReply answer = [main, held_reply](std::string text) mutable {
        // The answer goes back as the reply's error message, a plain text the
        // page's bridge reads its envelope from. A reply value would be a
        // script value, which the engine reads in the script context it
        // keeps for replies; it lets that context go after ten idle seconds
        // and makes a new one, and a value made in the context the call came
        // with, once that was let go (a main loop held up for that long by a
        // debugger or a stop, a call answered late), corrupted its heap.
        auto deliver = [held_reply = std::move(held_reply), text = std::move(text)] {
            webkit_script_message_reply_return_error_message(static_cast<WebKitScriptMessageReply*>(held_reply->get()),
                                                             text.c_str());
        };
        if (main->is_main_thread()) deliver();
        else (void)main->post(std::move(deliver));
    };

    PageCaller caller;
    caller.window_label = window->label;
    const char* uri = window->view ? webkit_web_view_get_uri(window->view) : nullptr;
    caller.origin = page_origin(uri ? uri : "");

    if (!jsc_value_is_string(message)) return PageMessages::refuse(answer, "the page bridge takes JSON text");
    // The string's length is known to the engine: a text over the window's
    // bound is refused before it is copied out.
    JSCValue* length = jsc_value_object_get_property(message, "length");
    const double units = length && jsc_value_is_number(length) ? jsc_value_to_double(length) : 0.0;
    if (length) g_object_unref(length);
    if (!(units >= 0.0 && units < 1e15)) return PageMessages::refuse(answer, "the page bridge takes JSON text");
    if (!page_messages_.admit_length(window->page_channel, caller, static_cast<std::size_t>(units), answer)) return;

    char* raw = jsc_value_to_string(message);
    page_messages_.receive(window->page_channel, caller, raw ? std::string_view(raw) : std::string_view(),
                           std::move(answer),
                           [&window](std::string_view event) { window->listened_events.emplace(event); });
    g_free(raw);
}

}  // namespace lrpm::platform::gtk
