#pragma once
// The page-side bridge object `window.__LRPM__`, injected into the top-level
// document of every web view before the page's own scripts.
#include <string>
#include <string_view>

namespace lrpm::platform::gtk {

// The script message handler the bridge posts to (with reply).
inline constexpr const char* kBridgeHandlerName = "lrpm";

// The bridge script for one web view. `token` is a per-view secret that the
// bridge puts into every message: the handler is reachable from every frame
// of the page, but only the top-level document's bridge knows the token, so
// a framed page of another origin cannot speak with the calling window's
// rights.
std::string bridge_script(std::string_view window_label, std::string_view token);

// The JavaScript that delivers one event to a page; `payload_json` is parsed
// by the page (never spliced into the script as code). `window_label` is the
// window the event was addressed to, empty for an event to every page.
std::string event_dispatch_script(std::string_view event, std::string_view payload_json,
                                  std::string_view window_label);

}  // namespace lrpm::platform::gtk
