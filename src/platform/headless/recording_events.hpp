/*
 * Appends one record per emitted event to a list under a mutex and hands tests copies of it, in
 * whole or filtered by name. A shared text comes in through the base class, which joins it and
 * calls emit_all, so it is recorded like a plain one.
 */
#pragma once
// An event sink that keeps every event, with the virtual time it was sent at.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "platform/events.hpp"

namespace lrpm::platform::headless {

struct RecordedEvent {
    std::optional<std::string> window_label;  // none: to every page
    std::string event;
    std::string payload_json;
    core::MonoTime at;
};

class RecordingEventSink final : public EventSink {
public:
    void emit_all(std::string_view event, std::string payload_json) override {
        record(std::nullopt, event, std::move(payload_json));
    }
    void emit_to(std::string_view window_label, std::string_view event, std::string payload_json) override {
        record(std::string(window_label), event, std::move(payload_json));
    }

    std::vector<RecordedEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // Matches the event name alone: records for one window and records for every page are returned
    // together, in recorded order.
    std::vector<RecordedEvent> named(std::string_view event) const {
        std::lock_guard lock(mutex_);
        std::vector<RecordedEvent> found;
        for (const auto& e : events_)
            if (e.event == event) found.push_back(e);
        return found;
    }
    // named takes the lock, so it must not be held here.
    size_t count(std::string_view event) const { return named(event).size(); }
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

private:
    void record(std::optional<std::string> label, std::string_view event, std::string payload) {
        // The record is built and its time read before locking, which keeps the locked part to one
        // append. When two threads emit at once, the stored order can therefore differ from the
        // order of the times.
        RecordedEvent e{std::move(label), std::string(event), std::move(payload), core::clock().monotonic_now()};
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(e));
    }

    mutable std::mutex mutex_;
    std::vector<RecordedEvent> events_;
};

}  // namespace lrpm::platform::headless
