// The web-process extension, which WebKit loads into every web process of
// the shell's web contexts. For each page it rewrites the http form of the
// shell's private schemes (sprite_rewrite.cpp) and receives the page's events
// on a channel of its own (page_events.cpp).
#include <dlfcn.h>
#include <webkit2/webkit-web-extension.h>

#include <atomic>
#include <cmath>

#include "page_events.hpp"
#include "sprite_rewrite.hpp"

namespace {

// The web engine's allocator hands the memory it has free back to the system
// ten times a second. A page fed every frame takes the same memory again
// moments later: each hand-back costs the process a TLB flush on every core
// it runs on (dear in a virtual machine) and each page taken again a fault;
// at a busy fight's rate that was half of a HUD's web process. Handed back
// once a second, free memory still goes back soon, for a fraction of that.
// The period is the allocator's own exported setting; where a build of the
// engine has none (or one that does not read as a period), nothing changes.
constexpr double kMemoryReturnPeriodMs = 1000;

void return_free_memory_less_often() {
    auto* period = static_cast<double*>(dlsym(RTLD_DEFAULT, "pas_scavenger_period_in_milliseconds"));
    if (!period) return;
    std::atomic_ref<double> setting(*period);
    const double now = setting.load(std::memory_order_relaxed);
    if (std::isfinite(now) && now >= 1 && now < kMemoryReturnPeriodMs)
        setting.store(kMemoryReturnPeriodMs, std::memory_order_relaxed);
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
    lrpm::web_extension::rewrite_http_requests(page);
    lrpm::web_extension::receive_page_events(page);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                               GVariant* user_data) {
    lrpm::web_extension::set_http_schemes(user_data);
    return_free_memory_less_often();
    g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
