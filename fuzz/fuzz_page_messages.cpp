// Feeds untrusted text to the page bridge's reader, as a page of the main
// window or of a plugin window posts it: every message gets exactly one
// reply, a JSON object that says whether it went through, and a command is
// reached only by a message within its window's bounds.
//
// Input: [selector][text]. Selector bit 0: the main page (else a plugin
// page); bit 1: the text follows the window's own token, as `{"token":"...",`.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/headless/shell.hpp"
#include "support.hpp"

namespace {

using lrpm::fuzz::require;
using namespace lrpm::platform;

struct Bridge {
    headless::HeadlessShell shell;
    int reached = 0;

    Bridge() {
        AppHandlers handlers;
        handlers.message_bounds = [](const PageCaller& caller) {
            return caller.window_label == "main" ? kAppPageMessageBounds : kPluginPageMessageBounds;
        };
        // The headless dialogs and events keep a record of everything asked
        // and sent; the arguments are read for `invoke` all the same.
        handlers.page_policy = [](const PageCaller&, PageFacility facility, std::string_view) -> lrpm::core::Status {
            if (facility == PageFacility::DialogOpen || facility == PageFacility::DialogMessage ||
                facility == PageFacility::DialogAsk || facility == PageFacility::Emit)
                return lrpm::core::fail("not here");
            return {};
        };
        handlers.invoke = [this](Shell&, InvokeRequest request) {
            ++reached;
            request.reply->ok(nullptr);
        };
        shell.set_handlers(std::move(handlers));
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static Bridge bridge;
    const bool from_main = (data[0] & 1) != 0;
    const PageCaller caller =
        from_main ? PageCaller{"main", std::string(kAppPageOrigin)} : PageCaller{"plugin-fuzz", "qzplugin://localhost"};
    std::string text;
    if (data[0] & 2) text = R"({"token":")" + bridge.shell.page_token(caller.window_label) + "\",";
    text.append(reinterpret_cast<const char*>(data + 1), size - 1);

    const int reached_before = bridge.reached;
    const std::string reply = bridge.shell.post_page_message(caller, text);
    const auto read = nlohmann::json::parse(reply, nullptr, false);
    require(read.is_object() && read.contains("ok") && read["ok"].is_boolean());
    require(read["ok"] ? !read.contains("error") : read["error"].is_string());
    const auto bounds = from_main ? kAppPageMessageBounds : kPluginPageMessageBounds;
    if (bridge.reached != reached_before) require(text.size() <= bounds.max_bytes);
    return 0;
}
