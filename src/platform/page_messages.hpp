#pragma once
// The page bridge's message protocol, the same in every shell: the page
// script that defines `window.__LRPM__`, the one JSON text it posts per call
// ({token, id, kind, name, args} or {..., bytes}), how that text is read and
// bounded, and the text that answers it. A shell's back end only carries the
// texts between a page and `PageMessages`.
//
// A message is bounded before anything of it is parsed or copied: its
// length first (a transport that can measure the page's string before
// copying it out asks `admit_length`), then its nesting while its envelope
// is read. The window's rights for the command are asked before its
// arguments are read, and the arguments are read only then, without
// recursion; a byte payload goes straight into its vector.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "platform/page_bridge.hpp"

namespace lrpm::platform {

class Shell;
struct AppHandlers;

// How much one message from a page may hold: its length in bytes of UTF-8,
// and how deeply its arrays and objects nest (the message's own object is 1,
// a command's argument object 2).
struct PageMessageBounds {
    std::size_t max_bytes = 0;
    int max_depth = 0;
};

// The compiled-in main page: its largest message is a plugin's config file
// saved from the editor (the file's text, escaped as JSON), far below this.
inline constexpr PageMessageBounds kAppPageMessageBounds{16u << 20, 64};
// Plugin and sprite pages, and any other: their commands take ids, numbers
// and short texts, and their events are a HUD's own small state.
inline constexpr PageMessageBounds kPluginPageMessageBounds{64u << 10, 32};

// The bounds of the messages from one caller.
using PageMessageBoundsPolicy = std::function<PageMessageBounds(const PageCaller& caller)>;
// Asked for every `invoke` before its arguments are read: a failure text
// answers the page, and the arguments are never looked at.
using InvokePolicy = std::function<core::Status(const PageCaller& caller, std::string_view command)>;

// The name of the script message handler the page script posts to.
inline constexpr std::string_view kPageBridgeHandlerName = "lrpm";

// A new secret for one window's bridge: 32 random hexadecimal digits.
std::string new_page_token();
// The page script for one window's page, with its token and label.
std::string page_bridge_script(std::string_view window_label, std::string_view token);

// The text the page script posts for one call: {token, id, kind, name, args}
// with the argument object, {token, id, kind, name, bytes} with a byte payload.
std::string page_message_text(std::string_view token, std::string_view kind, std::string_view name,
                              const InvokePayload& args);

// One window's end of the bridge. Main thread.
struct PageChannel {
    // The secret the window's page script puts into every message.
    std::string token;
    // An over-bound message from this window has been logged.
    bool over_bound_noted = false;
};

// The answer to one message as the page script reads it:
// {"ok":true,"value":<value>} or {"ok":false,"error":"<text>"}. Called once,
// from any thread.
using PageReply = std::function<void(std::string text)>;

// The reply text of a command's answer (a raw JSON answer goes in as it is).
std::string page_reply_text(const core::Result<AnswerJson>& answer);

class PageMessages {
public:
    // `handlers` is read at every message (a shell may install them late).
    PageMessages(Shell& shell, const AppHandlers& handlers) : shell_(shell), handlers_(handlers) {}

    PageMessageBounds bounds_for(const PageCaller& caller) const;

    // For a transport that knows how long the page's text is before it
    // copies it: a text of `units` UTF-16 code units holds at least that many
    // bytes of UTF-8. False when that is over the caller's bound; the page
    // has then been answered.
    bool admit_length(PageChannel& channel, const PageCaller& caller, std::size_t units, const PageReply& reply);

    // Reads one message from the window's page and carries it out (main
    // thread). Exactly one reply, now or later from any thread. `on_listen`
    // is told each event name the page listens to once the listen is allowed.
    void receive(PageChannel& channel, const PageCaller& caller, std::string_view text, PageReply reply,
                 const std::function<void(std::string_view event)>& on_listen = {});

    // A message the transport refuses itself (not a text at all).
    static void refuse(const PageReply& reply, std::string text);

private:
    void over_bound(PageChannel& channel, const PageCaller& caller, const std::string& text,
                    const PageReply& reply) const;

    Shell& shell_;
    const AppHandlers& handlers_;
};

}  // namespace lrpm::platform
