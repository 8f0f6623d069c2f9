// Delivery of back-end events to the pages of every window.
//
// A script sent to a web view costs far more than a small event: it crosses
// to the web process as a message of its own (a large one through shared
// memory mapped and unmapped each time), and the page compiles it. The
// capture thread sends thousands of events a second, so they wait in one
// queue, in sending order; the main loop takes them at most once a frame,
// and each page gets one script with all of its events of that frame. After
// an idle spell the first event goes at once. A page still running its last
// script gets the next one at the first frame after it is done: a page that
// falls behind gets fewer, larger scripts instead of a backlog of them in
// its process.
#include <chrono>

#include "platform/linux/bridge_script.hpp"
#include "platform/linux/gtk_shell.hpp"

namespace lrpm::platform::gtk {

namespace {

using Steady = std::chrono::steady_clock;

// One frame of a 60 Hz display.
constexpr guint kFrameMs = 16;
// A script that has not answered in this time no longer holds its page's
// next one back (the answer may have been lost with the page's process).
constexpr auto kScriptPatience = std::chrono::seconds(2);

// The page a script went to, and which of its scripts it was.
struct SentScript {
    std::shared_ptr<WindowState> state;
    uint64_t serial = 0;
};

void on_script_done(GObject* view, GAsyncResult* result, gpointer data) {
    const std::unique_ptr<SentScript> sent(static_cast<SentScript*>(data));
    GError* error = nullptr;
    if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error)) {
        g_object_unref(value);
    }
    if (error) g_error_free(error);
    // A late answer to a script given up on says nothing of the one after it.
    if (sent->state->events_script_serial == sent->serial) sent->state->events_script_since.reset();
}

bool script_running(const WindowState& state, Steady::time_point now) {
    return state.events_script_since && now - *state.events_script_since < kScriptPatience;
}

// Sends the page its queued events as one script.
void send_queued(const std::shared_ptr<WindowState>& state, Steady::time_point now) {
    const std::string script = event_batch_script(state->queued_events);
    state->queued_events.clear();
    if (!state->view) return;
    state->events_script_since = now;
    auto* sent = new SentScript{state, ++state->events_script_serial};
    webkit_web_view_evaluate_javascript(state->view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, on_script_done, sent);
}

}  // namespace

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
        if (!state->queued_events.empty() && !script_running(*state, now)) send_queued(state, now);
        more = more || !state->queued_events.empty() || script_running(*state, now);
    }
    std::lock_guard lock(mutex_);
    delivery_armed_ = more || !pending_.empty();
    return delivery_armed_;
}

}  // namespace lrpm::platform::gtk
