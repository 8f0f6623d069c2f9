// Windows, web views, the main-thread queue and events to pages.
#include <cmath>
#include <utility>

#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/linux/event_channel.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "platform/linux/testing/web_process.hpp"
#include "platform/page_messages.hpp"

// Xlib last: it defines macros (Status, Bool, None) that clash with ordinary names.
#include <gdk/gdkx.h>
#undef Status

namespace lrpm::platform::gtk {
namespace {

// act and read both answer with this text for a window that is gone; read also gives it when the
// window went while its request was waiting for the main thread.
constexpr const char* kWindowDestroyed = "window destroyed";

// Callers divide by this value, so it is held at 1 or more. A null window counts as unscaled.
int scale_of(::GtkWindow* window) { return window ? std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window))) : 1; }

// Logical (toolkit) units from a position or size the caller gave.
std::pair<int, int> logical_point(const Position& position, double scale) {
    if (auto* logical = std::get_if<LogicalPosition>(&position)) {
        return {static_cast<int>(std::lround(logical->x)), static_cast<int>(std::lround(logical->y))};
    }
    // A variant that is not logical is taken to be physical here; std::get would throw for a
    // further kind of position, so adding one needs its own branch above.
    const auto& physical = std::get<PhysicalPosition>(position);
    // lround rounds halves away from zero on both sides of the origin: 301 physical at scale 2 is
    // 150.5 and becomes 151, and -301 becomes -151.
    return {static_cast<int>(std::lround(physical.x / scale)), static_cast<int>(std::lround(physical.y / scale))};
}

// Works like logical_point, but no side comes out below 1, because gtk_window_resize refuses a
// width or height of zero. One physical unit at scale 4 is 0.25, rounds to 0 and is raised to 1.
std::pair<int, int> logical_extent(const Size& size, double scale) {
    if (auto* logical = std::get_if<LogicalSize>(&size)) {
        return {std::max(1, static_cast<int>(std::lround(logical->width))),
                std::max(1, static_cast<int>(std::lround(logical->height)))};
    }
    const auto& physical = std::get<PhysicalSize>(size);
    return {std::max(1, static_cast<int>(std::lround(physical.width / scale))),
            std::max(1, static_cast<int>(std::lround(physical.height / scale)))};
}

// GDK describes a monitor in logical units, so position and size are multiplied back: an area of
// 1920 x 1080 at (1920, 0) with scale 2 is recorded as 3840 x 2160 at (3840, 0).
Monitor monitor_record(GdkMonitor* monitor) {
    Monitor out;
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);
    const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
    out.position = PhysicalPosition{area.x * scale, area.y * scale};
    // The clamp comes before the cast: a negative int turned into uint32_t would become a size of
    // some four billion.
    out.size = PhysicalSize{static_cast<uint32_t>(std::max(0, area.width * scale)),
                            static_cast<uint32_t>(std::max(0, area.height * scale))};
    out.scale_factor = scale;
    // GDK may know no model, or an empty one; the name then keeps the default it has in Monitor.
    if (const char* model = gdk_monitor_get_model(monitor); model && *model) out.name = model;
    return out;
}

// Serves create_window, which has to convert a physical position before the window is on any
// monitor. A display need not have a primary monitor set, so the first one stands in, and 1.0 when
// there is no display or monitor at all.
double primary_scale() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return 1.0;
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    return monitor ? std::max(1, gdk_monitor_get_scale_factor(monitor)) : 1.0;
}

// The input shape belongs to the native window, not to the widget. That is why the setter only
// stores the flag and calls this, and why on_realize and on_map call it again: a newly realized
// window starts without the shape.
void apply_input_shape(WindowState& state) {
    if (!state.window) return;
    GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(state.window));
    if (!native) return;  // applied on realize
    if (state.ignore_cursor_events) {
        // An empty region and a null one mean opposite things. The empty one leaves no spot that
        // takes the pointer, so clicks reach what lies beneath; null removes the shape and the
        // whole window takes input again.
        cairo_region_t* empty = cairo_region_create();
        gdk_window_input_shape_combine_region(native, empty, 0, 0);
        // GDK does not take the region over, so it is released here.
        cairo_region_destroy(empty);
    } else {
        gdk_window_input_shape_combine_region(native, nullptr, 0, 0);
    }
}

guint32 server_time(::GtkWindow* window) {
    GdkWindow* native = window ? gtk_widget_get_window(GTK_WIDGET(window)) : nullptr;
    // While an event is being handled, its timestamp lets the window manager see a focus request
    // as the answer to something the user did. Outside of one there is no such time.
    guint32 event_time = gtk_get_current_event_time();
    if (event_time != GDK_CURRENT_TIME) return event_time;
    (void)native;
    return GDK_CURRENT_TIME;
}

// A window that is not realized has no native state; it reads as zero, so as neither maximized nor
// minimized.
GdkWindowState native_state(WindowState& state) {
    GdkWindow* native = state.window ? gtk_widget_get_window(GTK_WIDGET(state.window)) : nullptr;
    return native ? gdk_window_get_state(native) : static_cast<GdkWindowState>(0);
}

// A window created at a position says in its size hints that the position
// was asked for (USPosition): the window manager then maps it there, where
// it would otherwise place it as a new window (openbox pushes such a window
// wholly onto the screen, an overlay saved at the screen's edge included).
GdkWindowHints asked_position_hint(bool asked) { return asked ? GDK_HINT_USER_POS : static_cast<GdkWindowHints>(0); }

// A window the user may not resize is held at one size by its size hints
// (minimum = maximum), which the program moves with every size it sets.
// The toolkit's own non-resizable mode would hold it at its first size, or
// at the web view's size request, for good: such a window never shrinks.
void hold_size(::GtkWindow* window, int width, int height, bool asked_position) {
    // Only the fields named in the mask count. Each call replaces the hints of the one before, so
    // the asked-position flag has to be passed again with every new size or it would be lost.
    GdkGeometry geometry{};
    geometry.min_width = geometry.max_width = width;
    geometry.min_height = geometry.max_height = height;
    gtk_window_set_geometry_hints(
        window, nullptr, &geometry,
        static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE | asked_position_hint(asked_position)));
}

// Channels run from 0 to 255 here and from 0 to 1 in GDK: 51 becomes 0.2. The divisor is a double,
// since an integer division would give 0 for everything below 255.
GdkRGBA to_gdk(const Rgba& c) { return GdkRGBA{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0}; }

// Signal handlers get a heap copy of the state's shared pointer, freed with the handler.
using StateHolder = std::shared_ptr<WindowState>;
// GLib calls this when a handler is disconnected, also when that happens because the widget is
// finalized.
void free_holder(gpointer data, GClosure*) { delete static_cast<StateHolder*>(data); }
// The holder keeps the state alive as long as the handler is connected, so a handler run late in a
// widget's teardown still has a state whose destroyed flag it can test. G_CALLBACK drops the
// handler's type: the compiler does not check its parameters against the signal, so they have to
// be matched by hand.
template <class Handler>
void connect(gpointer instance, const char* signal, Handler handler, const std::shared_ptr<WindowState>& state) {
    g_signal_connect_data(instance, signal, G_CALLBACK(handler), new StateHolder(state), free_holder,
                          static_cast<GConnectFlags>(0));
}

// TRUE stops the toolkit's default, which is to destroy the window; FALSE lets it go ahead. The
// shell's answer thus decides whether the window stays open. WebWindow::close arrives here too,
// WebWindow::destroy does not.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto& state = *static_cast<StateHolder*>(data);
    if (state->destroyed || !state->shell) return FALSE;
    return state->shell->deliver_close_requested(state->label) ? TRUE : FALSE;
}

// How long a window must stay at a new place before its move is reported.
constexpr guint kMoveSettleMs = 300;

// Zero means that no timer runs. GLib complains when asked to remove a source that is gone, so the
// id is cleared here and by on_move_settled itself when the timer fires.
void stop_move_settle_timer(WindowState& state) {
    if (state.move_settle_timer) g_source_remove(state.move_settle_timer);
    state.move_settle_timer = 0;
}

gboolean on_move_settled(gpointer data) {
    auto& state = *static_cast<StateHolder*>(data);
    // Returning G_SOURCE_REMOVE ends this source, so its id must not stay behind for
    // stop_move_settle_timer to remove a second time.
    state->move_settle_timer = 0;
    if (state->destroyed || !state->shell || !state->window) return G_SOURCE_REMOVE;
    GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(state->window));
    // A window hidden during the wait is not reported, and settled_place keeps the last place that
    // was.
    if (!native || !gtk_widget_get_mapped(GTK_WIDGET(state->window))) return G_SOURCE_REMOVE;
    GdkRectangle frame{};
    // The place compared here is the corner of the frame, decorations included, whereas
    // on_configure compares the coordinates in the event. The two can differ by the height of a
    // title bar, hence two separate fields.
    gdk_window_get_frame_extents(native, &frame);
    const std::pair place{frame.x, frame.y};
    if (state->settled_place == place) return G_SOURCE_REMOVE;  // resized, or back where it was
    // Stored before the call out, so whatever the listener does to the window is measured against
    // the place just reported.
    state->settled_place = place;
    state->shell->deliver_moved(state->label);
    return G_SOURCE_REMOVE;
}

// Every configure event starts the wait and every step of a move restarts
// it (a native drag sends one per step). An event that leaves the window
// where it was does not put a running wait off: the window manager answers
// each raise with one, and the overlays are raised more often than the wait
// lasts, so a moved overlay would never be reported.
gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
    auto& state = *static_cast<StateHolder*>(data);
    if (state->destroyed) return FALSE;
    const std::pair place{event->x, event->y};
    const bool moved = state->configured_place != place;
    state->configured_place = place;
    // Say the window moves at 0 ms and at 100 ms and is raised in place at 200 ms. The second move
    // restarts the wait, the raise leaves it alone, and the move is reported at about 400 ms.
    if (state->move_settle_timer && !moved) return FALSE;
    // With no wait running, an event that did not move the window, such as a resize, starts one
    // all the same; on_move_settled then finds the place unchanged and reports nothing.
    stop_move_settle_timer(*state);
    // The destroy function frees the holder in both cases, when the timer has fired and when
    // stop_move_settle_timer removes it early.
    state->move_settle_timer =
        g_timeout_add_full(G_PRIORITY_DEFAULT, kMoveSettleMs, on_move_settled, new StateHolder(state),
                           [](gpointer holder) { delete static_cast<StateHolder*>(holder); });
    return FALSE;
}

// Called before a new reload is planned, so that two ends of the web process do not leave two
// reloads pending, and from on_destroy, so that none comes due for a window that is gone.
void stop_reload_timer(WindowState& state) {
    if (state.reload_timer) g_source_remove(state.reload_timer);
    state.reload_timer = 0;
}

void on_destroy(GtkWidget*, gpointer data) {
    // A copy of the shared pointer, not a reference: forget below drops the manager's handle, and
    // the state has to last until this function returns.
    auto state = *static_cast<StateHolder*>(data);
    stop_move_settle_timer(*state);
    stop_reload_timer(*state);
    close_event_channel(*state);
    // A widget can emit "destroy" more than once. The exchange lets the first call alone go on to
    // announce the end of the window.
    if (state->destroyed.exchange(true)) return;
    state->native_id = 0;
    // From here on the pointers are null, which is what the reader in WebWindow::read tests before
    // it touches the window.
    state->window = nullptr;
    state->view = nullptr;
    if (state->shell) {
        // Forgotten first, announced second: create_window refuses a label that is still in the
        // list, so a listener that opens a new window under the same label needs the old entry
        // gone.
        state->shell->window_manager().forget(state->label);
        state->shell->deliver_destroyed(state->label);
    }
}

void on_realize(GtkWidget* widget, gpointer data) {
    auto& state = *static_cast<StateHolder*>(data);
    GdkWindow* native = gtk_widget_get_window(widget);
    // The X id exists only from realization on. On a display that is not X11 it stays 0 and
    // WebWindow::native_id answers with nothing.
    if (native && GDK_IS_X11_WINDOW(native)) state->native_id = gdk_x11_window_get_xid(native);
    if (native && !state->options.shadow) {
        // Compositors that draw shadows honour this per-window switch.
        gulong off = 0;
        // Xlib takes 32-bit property data as an array of C longs, whatever their width, which is
        // why the value is a gulong and not a 32-bit integer.
        gdk_property_change(native, gdk_atom_intern_static_string("_COMPTON_SHADOW"),
                            gdk_atom_intern_static_string("CARDINAL"), 32, GDK_PROP_MODE_REPLACE,
                            reinterpret_cast<const guchar*>(&off), 1);
    }
    // A call to set_ignore_cursor_events before realization only left its flag; this is where it
    // takes effect.
    apply_input_shape(*state);
}

// The X window is going away, and its number must not be handed out any more. A later realize
// stores a new one.
void on_unrealize(GtkWidget*, gpointer data) { (*static_cast<StateHolder*>(data))->native_id = 0; }

gboolean on_map(GtkWidget*, GdkEvent*, gpointer data) {
    apply_input_shape(**static_cast<StateHolder*>(data));
    return FALSE;
}

// The window manager wrote the window's state: what it says of "above" is
// read again when next needed.
gboolean on_property_notify(GtkWidget*, GdkEventProperty* event, gpointer data) {
    if (event->atom == gdk_atom_intern_static_string("_NET_WM_STATE"))
        (*static_cast<StateHolder*>(data))->wm_keeps_above.reset();
    return FALSE;
}

// A transparent window paints nothing of its own: what the page leaves
// transparent shows the desktop beneath.
gboolean on_draw_transparent(GtkWidget*, cairo_t* cr, gpointer) {
    cairo_save(cr);
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
    // The source operator writes the transparent colour over what is there. With cairo's default,
    // painting at alpha 0 would change nothing and old pixels would stay.
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    cairo_restore(cr);
    // FALSE lets drawing go on, so the web view is painted on top of the cleared ground.
    return FALSE;
}

// The page's web process asks for the channel its events come by, and says
// which process it is.
gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
    auto& state = *static_cast<StateHolder*>(data);
    // Messages with another name are declined with FALSE, which leaves them to WebKit's default
    // handling.
    if (state->destroyed || g_strcmp0(webkit_user_message_get_name(message), kEventChannelMessage) != 0) return FALSE;
    GVariant* sender = webkit_user_message_get_parameters(message);
    // The type is tested first because reading a uint32 out of a variant of another type is an
    // error in GLib. Zero stands for an unknown process, and the readers of this field treat it
    // so.
    state->web_process_id =
        sender && g_variant_is_of_type(sender, G_VARIANT_TYPE_UINT32) ? g_variant_get_uint32(sender) : 0;
    open_event_channel(state, message);
    return TRUE;
}

// There is no default case: a reason that a newer WebKit adds falls through to the plain "ended".
// The text goes into the log and to the shell.
std::string termination_text(WebKitWebProcessTerminationReason reason) {
    switch (reason) {
        case WEBKIT_WEB_PROCESS_CRASHED: return "crashed";
        case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "exceeded its memory limit";
        case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: return "was ended by the program";
    }
    return "ended";
}

gboolean on_reload_due(gpointer data) {
    auto& state = *static_cast<StateHolder*>(data);
    state->reload_timer = 0;
    // The reload goes to the address the window was created with, not to the one its page had
    // since moved to.
    if (!state->destroyed && state->view) webkit_web_view_load_uri(state->view, state->home_url.c_str());
    return G_SOURCE_REMOVE;
}

// The page's process is gone (a crash, a kill from outside, its memory):
// the view shows its last frame and takes no input until it loads a page
// again, which starts a new process. The application says when, if at all:
// a page that takes its process down each time it loads must not do so
// without end.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    const auto& state = *static_cast<StateHolder*>(data);
    if (state->destroyed || !state->shell) return;
    // The first part of the line is put together now because the process id is cleared a few lines
    // further down.
    std::string line = "window " + state->label + ": its web process";
    if (state->web_process_id) line += " (pid " + std::to_string(state->web_process_id) + ")";
    line += " " + termination_text(reason);
    state->web_process_id = 0;
    // What the page listened to and what waited for it went with it; the
    // next page asks for its channel and its events again.
    close_event_channel(*state);
    state->listened_events.clear();
    state->queued_events.clear();
    // The page is reported gone right below. With the flag still set, on_load_changed would report
    // it a second time when the reload commits.
    state->page_committed = false;
    state->shell->deliver_page_gone(state->label);
    // The listener may have destroyed the window, so the state is tested again before the shell is
    // asked anything more.
    if (state->destroyed || !state->shell) return;
    const auto after = state->shell->deliver_page_process_ended(state->label, termination_text(reason));
    // An empty answer means no reload: the window stays open with the last frame of its page.
    if (!after) {
        core::log_warn(line + "; its page is not loaded again");
        return;
    }
    // Rounded up for the log alone: a wait of 1500 ms is logged as 2 s, and only a wait of zero or
    // less reads as an immediate reload. The timer below uses the exact value.
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(*after).count();
    core::log_warn(line + (seconds > 0 ? "; its page is loaded again in " + std::to_string(seconds) + " s"
                                       : "; its page is loaded again"));
    stop_reload_timer(*state);
    if (state->destroyed) return;
    // A negative wait is raised to zero first, as the conversion to an unsigned number would turn
    // it into weeks. Even a wait of zero goes through the main loop, so the load starts after this
    // signal has been dealt with.
    state->reload_timer =
        g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(std::max<int64_t>(0, after->count())), on_reload_due,
                           new StateHolder(state), [](gpointer holder) { delete static_cast<StateHolder*>(holder); });
}

gboolean on_bridge_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto& state = *static_cast<StateHolder*>(data);
    if (state->destroyed || !state->shell) return FALSE;
    // TRUE below claims the message, so answering the page through the reply object is the shell's
    // task from here on.
    state->shell->on_bridge_message(state, value, reply);
    return TRUE;
}

// Where a page may go: the window's own rule, asked of every load. WebKit
// does not tell a frame's navigation from the page's, so a page's frames are
// held to the same rule. Opening windows of their own is refused to every page.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    auto& state = *static_cast<StateHolder*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    // Decisions about responses are left to WebKit; the window's rule concerns where a navigation
    // goes.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // Whatever is missing counts as a refusal: a destroyed window, no shell, or a request without
    // an address.
    if (state->destroyed || !state->shell || !uri || !state->shell->may_navigate(*state, uri)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;  // the toolkit's own decision
}

// The window's page is replaced when another document is committed in its
// place, and lost with its web process.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto& state = *static_cast<StateHolder*>(data);
    if (event != WEBKIT_LOAD_COMMITTED || state->destroyed || !state->shell) return;
    // The flag is set and its old value tested in one step. The first commit finds false and
    // reports nothing; the second finds true, so the page before it is gone.
    if (std::exchange(state->page_committed, true)) state->shell->deliver_page_gone(state->label);
}

// A link or a file dropped on a page would be loaded in its place: the web
// view takes no dropped addresses, only what a page may read as text.
void refuse_dropped_addresses(GtkWidget* view) {
    GtkTargetList* offered = gtk_drag_dest_get_target_list(view);
    if (!offered) return;
    int count = 0;
    GtkTargetEntry* entries = gtk_target_table_new_from_list(offered, &count);
    GtkTargetList* kept = gtk_target_list_new(nullptr, 0);
    for (int i = 0; i < count; ++i) {
        // A target without a name is compared as an empty string, since a string_view must not be
        // built from null.
        const std::string_view name = entries[i].target ? entries[i].target : "";
        if (name == "text/uri-list" || name == "_NETSCAPE_URL" || name == "text/x-moz-url") continue;
        // Flags and info are carried over unchanged: info is the number by which the view's own
        // drop handling recognises a target.
        gtk_target_list_add(kept, gdk_atom_intern(entries[i].target, FALSE), entries[i].flags, entries[i].info);
    }
    // The widget holds its own reference to the new list, so the one made here is given up right
    // after.
    gtk_drag_dest_set_target_list(view, kept);
    gtk_target_list_unref(kept);
    gtk_target_table_free(entries, count);
}

}  // namespace

// ---------------------------------------------------------------- helpers

std::string page_origin(std::string_view url) {
    auto colon = url.find(':');
    // "null" is how web standards write an opaque origin, and it is the answer for anything that
    // cannot be taken apart. An address without a scheme or with an empty one ends here.
    if (colon == std::string_view::npos || colon == 0) return "null";
    std::string scheme = core::to_ascii_lower(url.substr(0, colon));
    for (char c : scheme) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return "null";
    }
    std::string_view rest = url.substr(colon + 1);
    // Addresses without an authority, such as those of the data, about and blob schemes, have no
    // host to name.
    if (rest.substr(0, 2) != "//") return "null";
    rest.remove_prefix(2);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // A user name or password is not part of an origin. The last @ counts, so nothing in front of
    // it can pass for the host: u@Host:8080 leaves Host:8080.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    std::string_view port;
    // A bracketed IPv6 host contains colons itself, so the port is looked for only after the
    // closing bracket. The brackets stay part of the host.
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return "null";
        host = authority.substr(0, close + 1);
        if (close + 1 < authority.size() && authority[close + 1] == ':') port = authority.substr(close + 2);
    } else if (auto c = authority.rfind(':'); c != std::string_view::npos) {
        host = authority.substr(0, c);
        port = authority.substr(c + 1);
    }
    // A file address may well name a host, yet it is treated as opaque, like an address with an
    // empty host.
    if (host.empty() || scheme == "file") return "null";
    std::string origin = scheme + "://" + core::to_ascii_lower(host);
    if (!port.empty()) origin += ":" + std::string(port);
    return origin;
}

// Slashes at the front are stripped and one is put back, so /index.html and index.html give the
// same address. An empty path gives the origin with a slash.
std::string app_page_url(std::string_view page_path) {
    while (!page_path.empty() && page_path.front() == '/') page_path.remove_prefix(1);
    std::string url(kAppPageOrigin);
    url += '/';
    url += page_path;
    return url;
}

// ---------------------------------------------------------------- main thread

MainLoopThread::MainLoopThread() : main_id_(std::this_thread::get_id()) {}

// May be called from any thread. The task never runs inside this call, not even on the main
// thread: it waits for the loop's next turn. After close the task is dropped and the caller gets
// the failure.
core::Status MainLoopThread::post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return core::fail("event loop closed");
        queue_.push_back(std::move(task));
        // One idle source serves a whole batch. If three tasks are posted before the loop turns,
        // the first schedules drain, the other two only join the queue, and one drain runs all
        // three in order.
        if (scheduled_) return {};
        scheduled_ = true;
    }
    // Thread-safe; wakes the main context.
    g_idle_add_full(G_PRIORITY_DEFAULT, &MainLoopThread::drain, this, nullptr);
    return {};
}

// The thread that constructed this object counts as the main one, so it has to be the one that
// runs the GTK loop.
bool MainLoopThread::is_main_thread() const { return std::this_thread::get_id() == main_id_; }

void MainLoopThread::close() {
    // Declared outside the locked block so that the tasks are destroyed after the lock is
    // released. What they captured may run code of its own as it goes, and that code could call
    // back into this object.
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        dropped.swap(queue_);
    }
    // Dropping the tasks here fails the promises of waiting readers.
}

bool MainLoopThread::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

gboolean MainLoopThread::drain(gpointer self) {
    // The idle source holds a bare pointer, so this object has to outlive any drain that is still
    // scheduled.
    static_cast<MainLoopThread*>(self)->run_queued();
    return G_SOURCE_REMOVE;
}

void MainLoopThread::run_queued() {
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(mutex_);
        // The whole queue is taken at once and run without the lock, so tasks may post further
        // ones. As scheduled_ is cleared in the same step, such a post schedules a new drain, and
        // a task that keeps posting itself does not hold up the loop.
        batch.swap(queue_);
        scheduled_ = false;
    }
    for (auto& task : batch) {
        // An exception must not travel through GLib's C code, which called this. Catching it per
        // task also lets the rest of the batch run.
        try {
            task();
        } catch (const std::exception& e) {
            core::log_error(std::string("panic: ") + e.what());
        } catch (...) {
            core::log_error("panic: unknown exception on the main thread");
        }
    }
}

// ---------------------------------------------------------------- windows

core::Status WebWindow::act(std::function<core::Status(WindowState&)> action) {
    if (state_->destroyed) return core::fail(kWindowDestroyed);
    // On the main thread the action runs at once and the caller gets its own result.
    if (state_->main->is_main_thread()) return action(*state_);
    // From another thread the caller learns only whether the action was queued; its result is
    // dropped. A bad PNG given to set_icon is reported on the main thread but not here. The task
    // shares the state, so the WebWindow itself may be gone by the time it runs.
    return state_->main->post([state = state_, action = std::move(action)] {
        if (!state->destroyed) (void)action(*state);
    });
}

// Blocks a caller on another thread until the main loop has run the reader, so that thread must
// not hold anything the main thread is waiting for.
template <class T>
core::Result<T> WebWindow::read(std::function<core::Result<T>(WindowState&)> reader) const {
    if (state_->destroyed) return core::fail(kWindowDestroyed);
    auto answer =
        run_on_main_and_wait(*state_->main, [state = state_, reader = std::move(reader)]() -> core::Result<T> {
            // Tested again because the window may have been destroyed between the check above and
            // the moment the loop gets to this task.
            if (state->destroyed || !state->window) return core::fail(kWindowDestroyed);
            return reader(*state);
        });
    // Two results are nested here: the outer one says whether the reader could be run at all, the
    // inner one is what the reader answered.
    if (!answer) return core::fail(answer.error());
    return std::move(answer).value();
}

namespace {

// Maps a window without giving it the keyboard, where it stood when it was
// hidden (unless it was moved meanwhile).
void map_without_focus(WindowState& s) {
    // The window manager is free to choose a new place each time a window is mapped, so the old
    // one is asked for before the show. A visible window is left where it is.
    if (s.place_when_hidden && !gtk_widget_get_visible(GTK_WIDGET(s.window))) {
        gtk_window_move(s.window, s.place_when_hidden->first, s.place_when_hidden->second);
    }
    s.place_when_hidden.reset();
    // This stays off after the call, until set_focusable sets it again.
    gtk_window_set_focus_on_map(s.window, FALSE);
    gtk_widget_show(GTK_WIDGET(s.window));
}

}  // namespace

// Needs no trip to the main thread, as the id is atomic. There is none before the window is
// realized, after it is unrealized or destroyed, or on a display other than X11.
std::optional<NativeWindowId> WebWindow::native_id() const {
    const uint64_t id = state_->native_id.load();
    if (id == 0 || state_->destroyed) return std::nullopt;
    return id;
}

core::Status WebWindow::show() {
    // Showing never takes the focus: callers re-show windows on a timer, and
    // presenting them each time would pull the keyboard away from whatever
    // the user is typing in. set_focus is the request that focuses.
    return act([](WindowState& s) -> core::Status {
        if (gtk_widget_get_visible(GTK_WIDGET(s.window))) return {};
        map_without_focus(s);
        return {};
    });
}

core::Status WebWindow::show_without_activating() {
    return act([](WindowState& s) -> core::Status {
        map_without_focus(s);
        return {};
    });
}

core::Status WebWindow::hide() {
    return act([](WindowState& s) -> core::Status {
        // Hiding a hidden window must not record a place: that would overwrite the one saved by
        // the first hide, or undo a set_position made since.
        if (gtk_widget_get_visible(GTK_WIDGET(s.window))) {
            int x = 0, y = 0;
            // Read before the hide, and in the same terms that gtk_window_move takes, so
            // map_without_focus can pass it back as it is.
            gtk_window_get_position(s.window, &x, &y);
            s.place_when_hidden = std::pair{x, y};
        }
        gtk_widget_hide(GTK_WIDGET(s.window));
        return {};
    });
}

core::Status WebWindow::minimize() {
    return act([](WindowState& s) -> core::Status {
        gtk_window_iconify(s.window);
        return {};
    });
}

core::Status WebWindow::unminimize() {
    return act([](WindowState& s) -> core::Status {
        gtk_window_deiconify(s.window);
        return {};
    });
}

core::Status WebWindow::toggle_maximize() {
    return act([](WindowState& s) -> core::Status {
        // Goes by the state the window manager last reported, not by a flag kept here, so it also
        // follows a user who maximized the window by hand.
        if (native_state(s) & GDK_WINDOW_STATE_MAXIMIZED) gtk_window_unmaximize(s.window);
        else gtk_window_maximize(s.window);
        return {};
    });
}

core::Status WebWindow::set_focus() {
    return act([](WindowState& s) -> core::Status {
        // A window that does not take the focus reports success and does nothing.
        if (!s.focusable) return {};
        // Presenting also shows a hidden window and restores a minimized one.
        gtk_window_present_with_time(s.window, server_time(s.window));
        return {};
    });
}

core::Status WebWindow::set_title(std::string title) {
    return act([title = std::move(title)](WindowState& s) -> core::Status {
        gtk_window_set_title(s.window, title.c_str());
        return {};
    });
}

core::Status WebWindow::set_icon(Icon icon) {
    return act([icon = std::move(icon)](WindowState& s) -> core::Status {
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
        GError* error = nullptr;
        // The steps stop at the first that fails. The close belongs to the check: it finishes the
        // decoding, so data that breaks off early is noticed there.
        bool ok = loader &&
                  gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(icon.png.data()), icon.png.size(),
                                          &error) &&
                  gdk_pixbuf_loader_close(loader, &error);
        // The failure is collected rather than returned on the spot, so that the error and the
        // loader are released on every path.
        std::string failure;
        if (ok) {
            // The pixbuf belongs to the loader. The window takes its own reference, which is why
            // the loader can be let go below.
            if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(s.window, pixbuf);
            else failure = "the icon holds no image";
        } else {
            failure = std::string("invalid icon: ") + (error ? error->message : "not a PNG image");
        }
        if (error) g_error_free(error);
        if (loader) g_object_unref(loader);
        if (!failure.empty()) return core::fail(failure);
        return {};
    });
}

core::Status WebWindow::set_skip_taskbar(bool skip) {
    return act([skip](WindowState& s) -> core::Status {
        gtk_window_set_skip_taskbar_hint(s.window, skip);
        gtk_window_set_skip_pager_hint(s.window, skip);
        return {};
    });
}

namespace {

// Whether the window manager's state of the window says it keeps it above
// the others: read from the window once, and again after the manager wrote
// the state anew (the toolkit does not follow that part of the state).
bool wm_keeps_above(WindowState& s, GdkWindow* native) {
    if (!s.wm_keeps_above) {
        GdkAtom type = GDK_NONE;
        gint format = 0, length = 0;
        guchar* data = nullptr;
        bool above = false;
        // GDK hands atoms over as an array of GdkAtom, which is pointer-sized, and gives the
        // length in bytes: on a 64-bit system three atoms are 24 bytes and make three rounds of
        // the loop below.
        if (gdk_property_get(native, gdk_atom_intern_static_string("_NET_WM_STATE"),
                             gdk_atom_intern_static_string("ATOM"), 0, 64 * sizeof(GdkAtom), FALSE, &type, &format,
                             &length, &data) &&
            data) {
            GdkAtom wanted = gdk_atom_intern_static_string("_NET_WM_STATE_ABOVE");
            const auto* atoms = reinterpret_cast<const GdkAtom*>(data);
            for (gint i = 0; i < length / static_cast<gint>(sizeof(GdkAtom)); ++i) above = above || atoms[i] == wanted;
        }
        g_free(data);
        // A property that cannot be read counts as "not above", which makes keep_above ask the
        // window manager again.
        s.wm_keeps_above = above;
    }
    return *s.wm_keeps_above;
}

// Asks the window manager to keep the window above the others, unless it
// already does so at our asking: the overlays are raised four times a
// second, and every such request makes the manager write the window's state
// again and the toolkit read it back, for nothing.
void keep_above(WindowState& s) {
    GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(s.window));
    // The native window is tested before it is read. A hidden window is always asked for anew, as
    // window managers clear this state when a window is withdrawn. For an overlay raised
    // repeatedly, the first call asks, the manager's write empties the cache, the next call reads
    // it once, and later ones use the stored answer.
    const bool kept = s.always_on_top && native && gdk_window_is_visible(native) && wm_keeps_above(s, native);
    s.always_on_top = true;
    if (!kept) gtk_window_set_keep_above(s.window, TRUE);
}

}  // namespace

core::Status WebWindow::set_always_on_top(bool on_top) {
    return act([on_top](WindowState& s) -> core::Status {
        if (on_top) {
            keep_above(s);
        } else {
            // Cleared so that the next raise_to_top does not ask for the window to be kept above
            // again.
            s.always_on_top = false;
            gtk_window_set_keep_above(s.window, FALSE);
        }
        return {};
    });
}

core::Status WebWindow::raise_to_top() {
    return act([](WindowState& s) -> core::Status {
        if (s.always_on_top) keep_above(s);
        // A window that is not realized has nothing to raise, and the call still succeeds.
        if (GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(s.window))) gdk_window_raise(native);
        return {};
    });
}

core::Status WebWindow::set_ignore_cursor_events(bool ignore) {
    return act([ignore](WindowState& s) -> core::Status {
        // The flag is stored before it is applied: without a native window apply_input_shape does
        // nothing, and on_realize picks the flag up later.
        s.ignore_cursor_events = ignore;
        apply_input_shape(s);
        return {};
    });
}

core::Status WebWindow::set_focusable(bool focusable) {
    return act([focusable](WindowState& s) -> core::Status {
        // Kept in the state as well, because set_focus looks at this flag before it presents the
        // window.
        s.focusable = focusable;
        gtk_window_set_accept_focus(s.window, focusable);
        gtk_window_set_focus_on_map(s.window, focusable);
        return {};
    });
}

core::Status WebWindow::set_position(Position position) {
    return act([position](WindowState& s) -> core::Status {
        auto [x, y] = logical_point(position, scale_of(s.window));
        // An explicit position outdates the place saved by hide; without this the next show would
        // move the window back there.
        s.place_when_hidden.reset();
        gtk_window_move(s.window, x, y);
        return {};
    });
}

core::Status WebWindow::set_size(Size inner_size) {
    return act([inner_size](WindowState& s) -> core::Status {
        auto [w, h] = logical_extent(inner_size, scale_of(s.window));
        // The hints go first. The window manager holds the window between the old minimum and
        // maximum, so a resize from 800 x 600 to 400 x 300 would be turned down while both still
        // say 800 x 600.
        if (!s.options.resizable) hold_size(s.window, w, h, s.options.position.has_value());
        gtk_window_resize(s.window, w, h);
        return {};
    });
}

core::Result<PhysicalPosition> WebWindow::outer_position() const {
    return read<PhysicalPosition>([](WindowState& s) -> core::Result<PhysicalPosition> {
        const int scale = scale_of(s.window);
        GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(s.window));
        // While the window is mapped the frame, decorations included, is measured. Otherwise only
        // the position GTK remembers is available. Both are logical and are scaled to physical
        // units.
        if (native && gtk_widget_get_mapped(GTK_WIDGET(s.window))) {
            GdkRectangle frame{};
            gdk_window_get_frame_extents(native, &frame);
            return PhysicalPosition{frame.x * scale, frame.y * scale};
        }
        int x = 0, y = 0;
        gtk_window_get_position(s.window, &x, &y);
        return PhysicalPosition{x * scale, y * scale};
    });
}

core::Result<PhysicalPosition> WebWindow::inner_position() const {
    return read<PhysicalPosition>([](WindowState& s) -> core::Result<PhysicalPosition> {
        const int scale = scale_of(s.window);
        GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(s.window));
        int x = 0, y = 0;
        // The origin of the native window is the corner of its content, inside the decorations.
        // Unmapped, there is no frame to tell apart and the answer equals that of outer_position.
        if (native && gtk_widget_get_mapped(GTK_WIDGET(s.window))) gdk_window_get_origin(native, &x, &y);
        else gtk_window_get_position(s.window, &x, &y);
        return PhysicalPosition{x * scale, y * scale};
    });
}

core::Result<PhysicalSize> WebWindow::outer_size() const {
    return read<PhysicalSize>([](WindowState& s) -> core::Result<PhysicalSize> {
        const int scale = scale_of(s.window);
        GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(s.window));
        int w = 0, h = 0;
        if (native && gtk_widget_get_mapped(GTK_WIDGET(s.window))) {
            GdkRectangle frame{};
            gdk_window_get_frame_extents(native, &frame);
            w = frame.width;
            h = frame.height;
        } else {
            // Without a mapped frame the size of the content stands in, so outer_size and
            // inner_size then agree.
            gtk_window_get_size(s.window, &w, &h);
        }
        return PhysicalSize{static_cast<uint32_t>(std::max(0, w * scale)),
                            static_cast<uint32_t>(std::max(0, h * scale))};
    });
}

core::Result<PhysicalSize> WebWindow::inner_size() const {
    return read<PhysicalSize>([](WindowState& s) -> core::Result<PhysicalSize> {
        const int scale = scale_of(s.window);
        int w = 0, h = 0;
        gtk_window_get_size(s.window, &w, &h);
        return PhysicalSize{static_cast<uint32_t>(std::max(0, w * scale)),
                            static_cast<uint32_t>(std::max(0, h * scale))};
    });
}

core::Result<double> WebWindow::scale_factor() const {
    return read<double>([](WindowState& s) -> core::Result<double> { return static_cast<double>(scale_of(s.window)); });
}

core::Result<std::optional<Monitor>> WebWindow::current_monitor() const {
    return read<std::optional<Monitor>>([](WindowState& s) -> core::Result<std::optional<Monitor>> {
        GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(s.window));
        GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(s.window));
        GdkMonitor* monitor = nullptr;
        // A realized window is matched by the area it covers, an unrealized one by the point where
        // GTK would put it.
        if (native) {
            monitor = gdk_display_get_monitor_at_window(display, native);
        } else {
            int x = 0, y = 0;
            gtk_window_get_position(s.window, &x, &y);
            monitor = gdk_display_get_monitor_at_point(display, x, y);
        }
        // No monitor is a valid answer, an empty optional; the error is kept for a window that is
        // gone or a main loop that is closed.
        if (!monitor) return std::optional<Monitor>();
        return std::optional<Monitor>(monitor_record(monitor));
    });
}

// This is GTK's own flag, set by show and cleared by hide. A minimized window still counts as
// visible.
core::Result<bool> WebWindow::is_visible() const {
    return read<bool>(
        [](WindowState& s) -> core::Result<bool> { return gtk_widget_get_visible(GTK_WIDGET(s.window)) != FALSE; });
}

core::Result<bool> WebWindow::is_minimized() const {
    return read<bool>(
        [](WindowState& s) -> core::Result<bool> { return (native_state(s) & GDK_WINDOW_STATE_ICONIFIED) != 0; });
}

core::Result<bool> WebWindow::is_maximized() const {
    return read<bool>(
        [](WindowState& s) -> core::Result<bool> { return (native_state(s) & GDK_WINDOW_STATE_MAXIMIZED) != 0; });
}

core::Result<bool> WebWindow::is_focused() const {
    return read<bool>([](WindowState& s) -> core::Result<bool> { return gtk_window_is_active(s.window) != FALSE; });
}

core::Result<bool> WebWindow::is_always_on_top() const {
    // What the program last asked for, not what the window manager made of it; wm_keeps_above
    // reads the latter.
    return read<bool>([](WindowState& s) -> core::Result<bool> { return s.always_on_top; });
}

core::Status WebWindow::start_dragging() {
    return act([](WindowState& s) -> core::Status {
        GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(s.window));
        GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (!pointer) return core::fail("no pointer to drag with");
        int x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        // Button 1 is the one the user holds for the drag. The window manager runs the move from
        // the pointer's place onwards, and its steps come back through on_configure.
        gtk_window_begin_move_drag(s.window, 1, x, y, gtk_get_current_event_time());
        return {};
    });
}

core::Status WebWindow::close() {
    return act([](WindowState& s) -> core::Status {
        // A request, as from the title bar's button: it goes through on_delete, where the shell
        // may keep the window open.
        gtk_window_close(s.window);
        return {};
    });
}

core::Status WebWindow::destroy() {
    return act([](WindowState& s) -> core::Status {
        // Skips on_delete. By the time this returns on_destroy has run and s.window is null, so
        // nothing may use it afterwards.
        gtk_widget_destroy(GTK_WIDGET(s.window));
        return {};
    });
}

// ---------------------------------------------------------------- window manager

core::Result<WindowPtr> WebWindowManager::create_window(WindowOptions options) {
    // Refused rather than posted, because the caller is to get the finished handle back.
    if (!shell_.main_loop()->is_main_thread()) return core::fail("windows are created on the main thread");
    {
        // The lock is held for the search alone. The GTK calls below can run handlers that come
        // back into this manager. Only the main thread gets this far, so no other thread can take
        // the label before it is added at the end.
        std::lock_guard lock(mutex_);
        for (const auto& w : windows_) {
            if (w->label() == options.label) {
                return core::fail("a window with the label `" + options.label + "` already exists");
            }
        }
    }
    auto state = std::make_shared<WindowState>();
    state->label = options.label;
    state->main = shell_.main_loop();
    state->shell = &shell_;
    // Needed before the bridge script is built below, as the script is given the token.
    state->page_channel.token = new_page_token();
    state->always_on_top = options.always_on_top;
    state->focusable = options.focusable;

    auto* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    state->window = window;
    gtk_window_set_title(window, options.title.c_str());
    const auto [width, height] = logical_extent(options.inner_size, 1.0);
    gtk_window_set_default_size(window, width, height);
    GdkGeometry geometry{};
    auto hints = asked_position_hint(options.position.has_value());
    if (options.min_inner_size) {
        auto [min_w, min_h] = logical_extent(*options.min_inner_size, 1.0);
        geometry.min_width = min_w;
        geometry.min_height = min_h;
        hints = static_cast<GdkWindowHints>(hints | GDK_HINT_MIN_SIZE);
    }
    if (hints) gtk_window_set_geometry_hints(window, nullptr, &geometry, hints);
    // Stays TRUE even for a window of fixed size, which is held by its hints instead. Those
    // replace the ones set just above, so hold_size has to come after them.
    gtk_window_set_resizable(window, TRUE);
    if (!options.resizable) hold_size(window, width, height, options.position.has_value());
    gtk_window_set_decorated(window, options.decorations);
    gtk_window_set_skip_taskbar_hint(window, options.skip_taskbar);
    gtk_window_set_skip_pager_hint(window, options.skip_taskbar);
    gtk_window_set_keep_above(window, options.always_on_top);
    gtk_window_set_accept_focus(window, options.focusable);
    gtk_window_set_focus_on_map(window, options.focused && options.focusable);
    if (options.position) {
        // A physical position needs a scale, and the new window is on no monitor yet, so the
        // primary monitor's is used: 300 physical at scale 2 is 150 here.
        auto [x, y] = logical_point(*options.position, primary_scale());
        gtk_window_move(window, x, y);
    }
    const bool transparent = options.transparent || options.webview.transparent;
    if (transparent) {
        // The visual has to be chosen before the window is realized. Where the screen offers none
        // with an alpha channel, the window keeps its ordinary one.
        if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(GTK_WIDGET(window)))) {
            gtk_widget_set_visual(GTK_WIDGET(window), rgba);
        }
        // Keeps the theme from painting its background under the page.
        gtk_widget_set_app_paintable(GTK_WIDGET(window), TRUE);
        g_signal_connect(window, "draw", G_CALLBACK(on_draw_transparent), nullptr);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    auto add_script = [content](const std::string& source, bool top_only) {
        WebKitUserScript* script = webkit_user_script_new(
            source.c_str(), top_only ? WEBKIT_USER_CONTENT_INJECT_TOP_FRAME : WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    };
    // Goes into the top frame only, so frames embedded in the page do not receive the token.
    add_script(page_bridge_script(options.label, state->page_channel.token), true);
    for (const auto& startup : options.webview.startup_scripts) add_script(startup.source, startup.top_level_only);
    // Connected before the handler is registered, so no message can arrive unheard. The part after
    // the two colons is the handler's name and has to match kPageBridgeHandlerName.
    connect(content, "script-message-with-reply-received::lrpm", on_bridge_message, state);
    webkit_user_content_manager_register_script_message_handler_with_reply(
        content, std::string(kPageBridgeHandlerName).c_str(), nullptr);

    // The context and the content manager can be given to a web view only at construction, so they
    // are passed as properties here and not set later.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context",
                                              shell_.web_context_for(options.webview.data_dir), "user-content-manager",
                                              content, nullptr));
    // The view holds its own reference by now; this gives up the one from
    // webkit_user_content_manager_new.
    g_object_unref(content);
    state->view = view;
    // Transparency wins over any colour, and the web view's own colour wins over the window's.
    if (transparent) {
        GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(view, &clear);
    } else if (auto color =
                   options.webview.background_color ? options.webview.background_color : options.background_color) {
        GdkRGBA rgba = to_gdk(*color);
        webkit_web_view_set_background_color(view, &rgba);
    }
    // The window takes ownership of the view, which is destroyed along with it.
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));
    refuse_dropped_addresses(GTK_WIDGET(view));
    // The handlers are connected before the load at the end of this function, so the first page
    // already passes through on_decide_policy and on_load_changed.
    connect(view, "decide-policy", on_decide_policy, state);
    connect(view, "user-message-received", on_user_message, state);
    connect(view, "web-process-terminated", on_web_process_terminated, state);

    connect(window, "delete-event", on_delete, state);
    connect(window, "destroy", on_destroy, state);
    connect(window, "realize", on_realize, state);
    connect(window, "unrealize", on_unrealize, state);
    connect(window, "map-event", on_map, state);
    connect(window, "configure-event", on_configure, state);
    // Asks for the events on_property_notify depends on; without them a stale wm_keeps_above would
    // never be dropped.
    gtk_widget_add_events(GTK_WIDGET(window), GDK_PROPERTY_CHANGE_MASK);
    connect(window, "property-notify-event", on_property_notify, state);
    connect(view, "load-changed", on_load_changed, state);

    const std::string url = options.url_is_external ? options.url : app_page_url(options.url);
    state->home_url = url;
    // Copied out because options is moved into the state just below. That move has to come before
    // the show, as showing realizes the window and on_realize reads the shadow option from there.
    const bool visible = options.visible;
    const bool focused = options.focused && options.focusable;
    state->options = std::move(options);
    auto handle = std::make_shared<WebWindow>(state);
    {
        std::lock_guard lock(mutex_);
        // Listed before the load begins, so that find_window and state_of_view know the window by
        // the time its page starts to ask for things.
        windows_.push_back(handle);
    }
    webkit_web_view_load_uri(view, url.c_str());
    if (visible) {
        gtk_widget_show(GTK_WIDGET(window));
        if (focused) gtk_window_present_with_time(window, server_time(window));
    }
    return WindowPtr(handle);
}

// The destroyed test covers the short time in on_destroy between setting the flag and forget, when
// the entry is still in the list.
WindowPtr WebWindowManager::find_window(std::string_view label) const {
    std::lock_guard lock(mutex_);
    for (const auto& w : windows_) {
        if (w->label() == label && !w->state()->destroyed) return w;
    }
    return nullptr;
}

std::vector<std::string> WebWindowManager::window_labels() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> labels;
    for (const auto& w : windows_) {
        if (!w->state()->destroyed) labels.push_back(w->label());
    }
    return labels;
}

// Hands out shared copies so the caller can go through them without the lock. A window may be
// destroyed meanwhile, so destroyed has to be tested again at use.
std::vector<std::shared_ptr<WindowState>> WebWindowManager::live_states() const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<WindowState>> states;
    for (const auto& w : windows_) {
        if (!w->state()->destroyed) states.push_back(w->state());
    }
    return states;
}

// The view pointer is cleared by on_destroy on the main thread without this lock, so this lookup
// belongs on that thread.
std::shared_ptr<WindowState> WebWindowManager::state_of_view(WebKitWebView* view) const {
    std::lock_guard lock(mutex_);
    for (const auto& w : windows_) {
        if (w->state()->view == view && !w->state()->destroyed) return w->state();
    }
    return nullptr;
}

// Only the manager's entry goes. Handles held elsewhere stay valid objects whose act and read
// answer that the window is destroyed.
void WebWindowManager::forget(const std::string& label) {
    std::lock_guard lock(mutex_);
    std::erase_if(windows_, [&](const auto& w) { return w->label() == label; });
}

std::optional<uint32_t> web_process_id_for_testing(Shell& shell, std::string_view label) {
    auto window = std::dynamic_pointer_cast<WebWindow>(shell.windows().find_window(label));
    if (!window) return std::nullopt;
    // The id is written by signal handlers on the main thread, so it is read there too.
    const auto id =
        run_on_main_and_wait(shell.main_thread(), [state = window->state()] { return state->web_process_id; });
    // Zero means that the page's process has not yet asked for its event channel or has ended
    // since.
    if (!id || *id == 0) return std::nullopt;
    return *id;
}

core::Result<std::optional<Monitor>> WebWindowManager::primary_monitor() const {
    auto answer = run_on_main_and_wait(*shell_.main_loop(), []() -> std::optional<Monitor> {
        GdkDisplay* display = gdk_display_get_default();
        if (!display) return std::nullopt;
        GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
        // The same fallback as in primary_scale, so the monitor reported here is the one whose
        // scale create_window uses for positions.
        if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
        if (!monitor) return std::nullopt;
        return monitor_record(monitor);
    });
    if (!answer) return core::fail(answer.error());
    return *answer;
}

// The GDK objects are used only on the main thread; what leaves it are plain records. Without a
// display the list is empty, which is not an error.
core::Result<std::vector<Monitor>> WebWindowManager::available_monitors() const {
    auto answer = run_on_main_and_wait(*shell_.main_loop(), []() -> std::vector<Monitor> {
        std::vector<Monitor> monitors;
        GdkDisplay* display = gdk_display_get_default();
        if (!display) return monitors;
        for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
            monitors.push_back(monitor_record(gdk_display_get_monitor(display, i)));
        }
        return monitors;
    });
    if (!answer) return core::fail(answer.error());
    return *answer;
}

}  // namespace lrpm::platform::gtk
