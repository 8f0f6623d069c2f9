#pragma once
// The page-side bridge object `window.__LRPM__`, injected into the top-level
// document of every web view before the page's own scripts.
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/events.hpp"

namespace lrpm::platform::gtk {

// The script message handler the bridge posts to (with reply).
inline constexpr const char* kBridgeHandlerName = "lrpm";

// The bridge script for one web view. `token` is a per-view secret that the
// bridge puts into every message: the handler is reachable from every frame
// of the page, but only the top-level document's bridge knows the token, so
// a framed page of another origin cannot speak with the calling window's
// rights.
std::string bridge_script(std::string_view window_label, std::string_view token);

// One event for event_batch_script: its name, its payload as JSON text, and
// the window it was addressed to (empty for an event to every page).
struct BatchedEvent {
    std::string_view event;
    const platform::SharedText* payload;
    std::string_view windowLabel;
};

// The JavaScript that delivers events to a page, in order. Each payload is
// parsed by the page (never spliced into the script as code), once per
// event, so every listener gets a value of its own as before; a payload sent
// under several event names is written into the script once.
// `escaped` keeps each payload's script literal, so a text going to several
// windows in one turn of the loop is escaped once.
using EscapedTexts = std::unordered_map<const platform::SharedText*, std::string>;
std::string event_batch_script(const std::vector<BatchedEvent>& events, EscapedTexts& escaped);

}  // namespace lrpm::platform::gtk
