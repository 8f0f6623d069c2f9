// Delivery of back-end events to the pages of every window.
//
// The capture thread sends thousands of events a second, so they wait in one
// queue, in sending order; the main loop takes them at most once a frame,
// and each page gets one frame with all of its events of that frame, on its
// own channel into its web process (event_channel.hpp). After an idle spell
// the first event goes at once. A page still busy with its last frame gets
// the next one at the first frame after it is done: a page that falls behind
// gets fewer, larger frames instead of a backlog of them in its process.
#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "core/log.hpp"
#include "platform/linux/event_frame.hpp"
#include "platform/linux/event_channel.hpp"
#include "platform/linux/gtk_shell.hpp"

namespace lrpm::platform::gtk {

namespace {

using Steady = std::chrono::steady_clock;

// One frame of a 60 Hz display.
constexpr guint kFrameMs = 16;
// A frame the page has not answered in this time no longer holds its next
// one back (the answer may have been lost with the page's process).
constexpr auto kFramePatience = std::chrono::seconds(2);
// A page that has taken none of its channel's bytes for this long is stuck
// (a script that never ends): what it would be sent meanwhile is let go
// rather than kept without end.
constexpr auto kStuckPage = std::chrono::seconds(10);

using StateHolder = std::shared_ptr<WindowState>;
void free_holder(gpointer holder) { delete static_cast<StateHolder*>(holder); }

void remove_watch(guint& watch) {
    if (watch) g_source_remove(watch);
    watch = 0;
}

bool frame_running(const WindowState& state, Steady::time_point now) {
    return state.events_frames_unanswered > 0 && now - state.events_frame_since < kFramePatience;
}

// Writes what is left of the frame on its way; true once all of it went.
bool write_unsent(WindowState& state) {
    while (state.events_unsent_at < state.events_unsent.size()) {
        const ssize_t sent = ::send(state.events_fd, state.events_unsent.data() + state.events_unsent_at,
                                    state.events_unsent.size() - state.events_unsent_at, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            state.events_unsent_at += static_cast<std::size_t>(sent);
            state.events_last_taken = Steady::now();
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
        // The page's process is gone; a new one asks for a channel of its own.
        close_event_channel(state);
        return false;
    }
    state.events_unsent.clear();
    state.events_unsent_at = 0;
    state.events_dropped_noted = false;
    return true;
}

gboolean on_channel_writable(gint, GIOCondition, gpointer data) {
    WindowState& state = **static_cast<StateHolder*>(data);
    if (!write_unsent(state)) return state.events_fd >= 0 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
    state.events_write_watch = 0;
    return G_SOURCE_REMOVE;
}

// The page's answers: a byte for each frame it has handed to its listeners.
gboolean on_channel_readable(gint fd, GIOCondition, gpointer data) {
    WindowState& state = **static_cast<StateHolder*>(data);
    char answers[256];
    for (;;) {
        const ssize_t got = ::recv(fd, answers, sizeof answers, MSG_DONTWAIT);
        if (got > 0) {
            for (ssize_t i = 0; i < got; ++i) {
                if (answers[i] == kFrameDone && state.events_frames_unanswered > 0) --state.events_frames_unanswered;
            }
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
        break;  // closed: the page's process is gone
    }
    state.events_read_watch = 0;  // this watch ends with the return
    close_event_channel(state);
    return G_SOURCE_REMOVE;
}

// Sends the page its queued events as one frame.
void send_queued(const std::shared_ptr<WindowState>& state, Steady::time_point now) {
    state->events_unsent = event_batch_frame(state->queued_events);
    state->events_unsent_at = 0;
    state->queued_events.clear();
    state->events_frame_since = now;
    state->events_last_taken = now;
    ++state->events_frames_unanswered;
    if (write_unsent(*state) || state->events_fd < 0) return;
    state->events_write_watch = g_unix_fd_add_full(G_PRIORITY_DEFAULT, state->events_fd, G_IO_OUT, on_channel_writable,
                                                   new StateHolder(state), free_holder);
}

// Hands the page what it has queued. When it has no channel (its web
// process is gone, or never asked for one) or is stuck, the events go
// nowhere: nobody would read them, and kept they would only pile up.
void send_or_drop(const std::shared_ptr<WindowState>& state, Steady::time_point now) {
    if (state->queued_events.empty()) return;
    const bool stuck = !state->events_unsent.empty() && now - state->events_last_taken >= kStuckPage;
    if (state->events_fd < 0 || stuck) {
        if (!state->events_dropped_noted) {
            core::log_warn("events for window " + state->label +
                           " are dropped: " + (stuck ? "its page reads none" : "its page has no event channel"));
            state->events_dropped_noted = true;
        }
        state->queued_events.clear();
        return;
    }
    if (!frame_running(*state, now) && state->events_unsent.empty()) send_queued(state, now);
}

}  // namespace

void open_event_channel(const std::shared_ptr<WindowState>& state, WebKitUserMessage* request) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0) {
        core::log_warn("no event channel for window " + state->label + ": " + std::string(g_strerror(errno)));
        return;
    }
    close_event_channel(*state);
    state->events_fd = ends[0];
    state->events_dropped_noted = false;
    state->events_read_watch =
        g_unix_fd_add_full(G_PRIORITY_DEFAULT, ends[0], static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                           on_channel_readable, new StateHolder(state), free_holder);
    GUnixFDList* handed = g_unix_fd_list_new_from_array(&ends[1], 1);  // the list owns the page's end now
    webkit_user_message_send_reply(request,
                                   webkit_user_message_new_with_fd_list(kEventChannelMessage, nullptr, handed));
    g_object_unref(handed);
}

void close_event_channel(WindowState& state) {
    remove_watch(state.events_read_watch);
    remove_watch(state.events_write_watch);
    if (state.events_fd >= 0) ::close(state.events_fd);
    state.events_fd = -1;
    state.events_unsent.clear();
    state.events_unsent_at = 0;
    state.events_frames_unanswered = 0;
}

PageEvents::~PageEvents() {
    if (frame_timer_) g_source_remove(frame_timer_);
}

void PageEvents::emit_all(std::string_view event, std::string payload_json) {
    enqueue({std::string(event), core::shared_text(std::move(payload_json)), std::nullopt});
}

void PageEvents::emit_all_shared(std::string_view event, const core::SharedTextPtr& payload_json) {
    enqueue({std::string(event), payload_json, std::nullopt});
}

void PageEvents::emit_to(std::string_view window_label, std::string_view event, std::string payload_json) {
    enqueue({std::string(event), core::shared_text(std::move(payload_json)), std::string(window_label)});
}

void PageEvents::enqueue(PageEvent event) {
    {
        std::lock_guard lock(mutex_);
        pending_.push_back(std::move(event));
        if (delivery_armed_) return;
        delivery_armed_ = true;
    }
    if (!shell_.main_loop()->post([this] { start_frames(); })) {
        // The loop is gone: nothing will deliver these any more.
        std::lock_guard lock(mutex_);
        pending_.clear();
        delivery_armed_ = false;
    }
}

void PageEvents::start_frames() {
    // Nothing was delivered in the last frame (else the timer would run).
    if (deliver()) frame_timer_ = g_timeout_add(kFrameMs, &PageEvents::on_frame, this);
}

gboolean PageEvents::on_frame(gpointer self) {
    auto& events = *static_cast<PageEvents*>(self);
    if (events.deliver()) return G_SOURCE_CONTINUE;
    events.frame_timer_ = 0;
    return G_SOURCE_REMOVE;
}

bool PageEvents::deliver() {
    std::vector<PageEvent> arrived;
    {
        std::lock_guard lock(mutex_);
        arrived.swap(pending_);
    }
    // Each window gets the events addressed to it, in order, but only those
    // its page listens to: the main page, for one, takes none of the game
    // feed, and parsing thousands of unused texts a second would keep its
    // web process busy for nothing.
    const auto states = shell_.window_manager().live_states();
    for (const auto& state : states) {
        for (const PageEvent& e : arrived) {
            if (e.windowLabel && *e.windowLabel != state->label) continue;
            if (!state->listened_events.contains(e.event)) continue;
            state->queued_events.push_back(e);
        }
    }
    const auto now = Steady::now();
    bool more = false;
    for (const auto& state : states) {
        send_or_drop(state, now);
        more = more || !state->queued_events.empty() || frame_running(*state, now);
    }
    std::lock_guard lock(mutex_);
    delivery_armed_ = more || !pending_.empty();
    return delivery_armed_;
}

}  // namespace lrpm::platform::gtk
