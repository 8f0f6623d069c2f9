#pragma once
// The frames of events a page's channel carries to the page script's
// `_deliver` (event_channel.hpp).
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/shared_text.hpp"

namespace lrpm::platform::gtk {

// One event on its way to pages: its name, its payload as JSON text, and the
// window it is meant for (none: every window).
struct PageEvent {
    std::string event;
    core::SharedTextPtr payload;
    std::optional<std::string> windowLabel;
};

// One frame of events for a page's channel (event_channel.hpp), in order,
// for the bridge's `_deliver`: every listener parses its payload's text for
// itself (never spliced into a script as code); a payload sent again at once
// under another name is written once.
std::string event_batch_frame(std::span<const PageEvent> events);

}  // namespace lrpm::platform::gtk
