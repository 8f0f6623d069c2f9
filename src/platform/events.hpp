#pragma once
// Sending events from the back end to pages. Implementations never block the
// caller: the capture thread emits while it holds the game-state lock.
#include <string>
#include <string_view>

#include "core/shared_text.hpp"

namespace lrpm::platform {

class EventSink {
public:
    virtual ~EventSink() = default;
    // To every page of every window. `payload_json` is the event's payload as JSON text.
    virtual void emit_all(std::string_view event, std::string payload_json) = 0;
    // The same for a shared text. A sink that can pass the text on without
    // joining it overrides this; by default it is joined into one string.
    virtual void emit_all_shared(std::string_view event, const core::SharedTextPtr& payload_json) {
        emit_all(event, payload_json->joined());
    }
    // To the pages of one window, by label.
    virtual void emit_to(std::string_view window_label, std::string_view event, std::string payload_json) = 0;
};

}  // namespace lrpm::platform
