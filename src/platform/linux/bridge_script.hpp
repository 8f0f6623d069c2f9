#pragma once
// The page-side bridge object `window.__LRPM__`, injected into the top-level
// document of every web view before the page's own scripts.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/shared_text.hpp"

namespace lrpm::platform::gtk {

// The script message handler the bridge posts to (with reply).
inline constexpr const char* kBridgeHandlerName = "lrpm";

// The bridge script for one web view. `token` is a per-view secret that the
// bridge puts into every message: the handler is reachable from every frame
// of the page, but only the top-level document's bridge knows the token, so
// a framed page of another origin cannot speak with the calling window's
// rights.
std::string bridge_script(std::string_view window_label, std::string_view token);

// `text` as a JavaScript string literal in single quotes, ASCII only: the
// quote, the backslash, controls and every non-ASCII character are written
// as escapes (invalid UTF-8 as U+FFFD). JSON texts, full of double quotes,
// mostly need none, so the page reads them without unescaping.
void append_script_literal(std::string& out, std::string_view text);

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
