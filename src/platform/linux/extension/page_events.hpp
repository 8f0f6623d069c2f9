#pragma once
#include <webkit2/webkit-web-extension.h>

namespace lrpm::web_extension {

// Asks the shell for the page's event channel and, once it has it, hands
// every frame that comes on it to the page's bridge.
void receive_page_events(WebKitWebPage* page);

}  // namespace lrpm::web_extension
