#pragma once
#include <webkit2/webkit-web-extension.h>

namespace lrpm::web_extension {

// The schemes whose http://<scheme>.localhost/ addresses are theirs: the
// shell's initialization data, an array of scheme names.
void set_http_schemes(GVariant* schemes);
// Rewrites the page's requests for those addresses to the schemes themselves.
void rewrite_http_requests(WebKitWebPage* page);

}  // namespace lrpm::web_extension
