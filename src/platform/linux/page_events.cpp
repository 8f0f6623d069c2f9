// Delivery of back-end events to the pages of every window.
//
// Sending a script to a web view has a fixed cost far above that of a small
// event, and the capture thread sends thousands of events a second. So the
// events wait in one queue, in sending order, until the main loop next runs;
// then each window gets a single script that dispatches its pending events
// in that order, with the same names and texts as one script per event.
#include "platform/linux/bridge_script.hpp"
#include "platform/linux/gtk_shell.hpp"

namespace lrpm::platform::gtk {

namespace {

void run_script(WindowState& state, const std::string& script) {
    if (state.view) {
        webkit_web_view_evaluate_javascript(state.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
    }
}

}  // namespace

void PageEvents::emit_all(std::string_view event, std::string payload_json) {
    enqueue({std::string(event), shared_text(std::move(payload_json)), std::nullopt});
}

void PageEvents::emit_all_shared(std::string_view event, const SharedTextPtr& payload_json) {
    enqueue({std::string(event), payload_json, std::nullopt});
}

void PageEvents::emit_to(std::string_view window_label, std::string_view event, std::string payload_json) {
    enqueue({std::string(event), shared_text(std::move(payload_json)), std::string(window_label)});
}

void PageEvents::enqueue(Pending pending) {
    {
        std::lock_guard lock(mutex_);
        pending_.push_back(std::move(pending));
        if (flushScheduled_) return;
        flushScheduled_ = true;
    }
    if (!shell_.main_loop()->post([this] { flush(); })) {
        // The loop is gone: nothing will deliver these any more.
        std::lock_guard lock(mutex_);
        pending_.clear();
        flushScheduled_ = false;
    }
}

void PageEvents::flush() {
    std::vector<Pending> batch;
    {
        std::lock_guard lock(mutex_);
        batch.swap(pending_);
        flushScheduled_ = false;
    }
    if (batch.empty()) return;

    // Each window gets the events addressed to it, in order, but only those
    // its page listens to: the main page, for one, takes none of the game
    // feed, and parsing thousands of unused texts a second would keep its
    // web process busy for nothing.
    EscapedTexts escaped;
    std::vector<BatchedEvent> mine;
    for (const auto& state : shell_.window_manager().live_states()) {
        mine.clear();
        for (const Pending& p : batch) {
            if (p.windowLabel && *p.windowLabel != state->label) continue;
            if (!state->listened_events.contains(p.event)) continue;
            mine.push_back({p.event, p.payload.get(), p.windowLabel ? std::string_view(*p.windowLabel) : std::string_view()});
        }
        if (!mine.empty()) run_script(*state, event_batch_script(mine, escaped));
    }
}

}  // namespace lrpm::platform::gtk
