// Pages address some private schemes (the sprite scheme) as
// http://<scheme>.localhost/..., but WebKit does not let an application
// answer http requests itself. Every such request is rewritten, before it
// leaves the web process, to the private scheme the shell answers:
// <scheme>://<scheme>.localhost/... (the shell hands the handler the address
// in its http form again).
#include "sprite_rewrite.hpp"

#include <string>
#include <vector>

namespace lrpm::web_extension {
namespace {

struct Rewrite {
    std::string http_prefix;    // "http://qzsprites.localhost/"
    std::string scheme_prefix;  // "qzsprites://qzsprites.localhost/"
};

std::vector<Rewrite>& rewrites() {
    static std::vector<Rewrite> list;
    return list;
}

gboolean on_send_request(WebKitWebPage*, WebKitURIRequest* request, WebKitURIResponse*, gpointer) {
    const char* uri = webkit_uri_request_get_uri(request);
    if (uri == nullptr) return FALSE;
    for (const auto& r : rewrites()) {
        // Only the exact host followed by a path is ours (not a port, not a longer host).
        if (g_ascii_strncasecmp(uri, r.http_prefix.c_str(), r.http_prefix.size()) != 0) continue;
        std::string rewritten = r.scheme_prefix + (uri + r.http_prefix.size());
        webkit_uri_request_set_uri(request, rewritten.c_str());
        break;
    }
    return FALSE;  // go on with the (rewritten) request
}

}  // namespace

void set_http_schemes(GVariant* schemes) {
    if (!schemes || !g_variant_is_of_type(schemes, G_VARIANT_TYPE("as"))) return;
    GVariantIter iter;
    const char* scheme = nullptr;
    g_variant_iter_init(&iter, schemes);
    while (g_variant_iter_next(&iter, "&s", &scheme)) {
        std::string name = scheme;
        // Once per scheme, when the web process starts.
        // NOLINTNEXTLINE(performance-inefficient-string-concatenation)
        rewrites().push_back(Rewrite{"http://" + name + ".localhost/", name + "://" + name + ".localhost/"});
    }
}

void rewrite_http_requests(WebKitWebPage* page) {
    g_signal_connect(page, "send-request", G_CALLBACK(on_send_request), nullptr);
}

}  // namespace lrpm::web_extension
