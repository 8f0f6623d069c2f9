// The web-process end of a page's event channel (event_channel.hpp): frames
// are read as they come, in the web process's main loop, and each is handed
// to the page's bridge as three values, with no script to compile and no
// payload to read out of a literal; then the shell is told it is done.
#include "page_events.hpp"

#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/linux/event_channel.hpp"

namespace lrpm::web_extension {
namespace {

using platform::gtk::EventFrame;

constexpr const char* kChannelKey = "lrpm-event-channel";
constexpr const char* kMainFrameKey = "lrpm-main-frame";
// Frames are far smaller; a size beyond this is not one.
constexpr std::size_t kLargestFrame = std::size_t{1} << 30;

struct Channel {
    WebKitWebPage* page = nullptr;  // owns the channel
    int fd = -1;
    guint watch = 0;
    std::vector<char> bytes{};  // read and not yet handed over, from `start`
    std::size_t start = 0;
};

// The page's main frame, as the script world last saw it get a new window
// object (the page itself no longer answers for its frames).
struct MainFrame {
    WebKitFrame* frame = nullptr;  // a weak pointer: none once the frame is gone
};

void free_main_frame(gpointer data) {
    auto* main = static_cast<MainFrame*>(data);
    if (main->frame) g_object_remove_weak_pointer(G_OBJECT(main->frame), reinterpret_cast<gpointer*>(&main->frame));
    delete main;
}

void on_window_object_cleared(WebKitScriptWorld*, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
    if (!webkit_frame_is_main_frame(frame)) return;
    auto* main = static_cast<MainFrame*>(g_object_get_data(G_OBJECT(page), kMainFrameKey));
    if (!main) {
        main = new MainFrame;
        g_object_set_data_full(G_OBJECT(page), kMainFrameKey, main, free_main_frame);
    }
    if (main->frame == frame) return;
    if (main->frame) g_object_remove_weak_pointer(G_OBJECT(main->frame), reinterpret_cast<gpointer*>(&main->frame));
    main->frame = frame;
    g_object_add_weak_pointer(G_OBJECT(frame), reinterpret_cast<gpointer*>(&main->frame));
}

void free_channel(gpointer data) {
    auto* channel = static_cast<Channel*>(data);
    if (channel->watch) g_source_remove(channel->watch);
    if (channel->fd >= 0) ::close(channel->fd);
    delete channel;
}

JSCValue* js_string(JSCContext* context, std::string_view text) {
    GBytes* bytes = g_bytes_new_static(text.data(), text.size());
    JSCValue* value = jsc_value_new_string_from_bytes(context, bytes);
    g_bytes_unref(bytes);
    return value;
}

// Calls the bridge's `_deliver` of the page's current document, if it has one.
void hand_to_page(WebKitWebPage* page, const EventFrame& frame) {
    const auto* main = static_cast<MainFrame*>(g_object_get_data(G_OBJECT(page), kMainFrameKey));
    if (!main || !main->frame) return;
    JSCContext* context = webkit_frame_get_js_context(main->frame);
    JSCValue* global = jsc_context_get_global_object(context);
    JSCValue* bridge = jsc_value_object_get_property(global, "__LRPM__");
    if (jsc_value_is_object(bridge)) {
        JSCValue* index = jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_INT32, frame.index.size());
        gsize length = 0;
        if (void* data = jsc_value_typed_array_get_data(index, &length); data && length == frame.index.size())
            std::memcpy(data, frame.index.data(), frame.index.size() * sizeof(int32_t));
        GPtrArray* name_values = g_ptr_array_new_with_free_func(g_object_unref);
        for (const auto name : frame.names) g_ptr_array_add(name_values, js_string(context, name));
        JSCValue* args[] = {js_string(context, frame.texts), index,
                            jsc_value_new_array_from_garray(context, name_values)};
        if (JSCValue* result = jsc_value_object_invoke_methodv(bridge, "_deliver", 3, args)) g_object_unref(result);
        jsc_context_clear_exception(context);
        for (JSCValue* arg : args) g_object_unref(arg);
        g_ptr_array_unref(name_values);
    }
    g_object_unref(bridge);
    g_object_unref(global);
    g_object_unref(context);
}

// Hands over every whole frame read so far; false when the bytes are not frames.
bool hand_over_frames(Channel& channel) {
    for (;;) {
        const std::span<const char> left(channel.bytes.data() + channel.start, channel.bytes.size() - channel.start);
        const auto size = platform::gtk::event_frame_size(left);
        if (size && *size > kLargestFrame) return false;
        if (!size || left.size() < *size) break;
        const auto frame = platform::gtk::read_event_frame(left.first(*size));
        if (!frame) return false;
        hand_to_page(channel.page, *frame);
        channel.start += *size;
        const char done = platform::gtk::kFrameDone;
        while (::send(channel.fd, &done, 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno == EINTR) {}
    }
    // What is left moves to the front once it is less than what was handed over.
    if (channel.start > 0 && channel.bytes.size() - channel.start <= channel.start) {
        channel.bytes.erase(channel.bytes.begin(), channel.bytes.begin() + static_cast<std::ptrdiff_t>(channel.start));
        channel.start = 0;
    }
    return true;
}

gboolean on_readable(gint fd, GIOCondition, gpointer data) {
    auto& channel = *static_cast<Channel*>(data);
    static char chunk[64 * 1024];  // the main thread's alone
    for (;;) {
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (got > 0) {
            channel.bytes.insert(channel.bytes.end(), chunk, chunk + got);
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (hand_over_frames(channel)) return G_SOURCE_CONTINUE;
        }
        break;  // closed by the shell, or not frames
    }
    // Ends the channel; this watch ends with the return.
    channel.watch = 0;
    g_object_set_data(G_OBJECT(channel.page), kChannelKey, nullptr);
    return G_SOURCE_REMOVE;
}

void on_channel_reply(GObject* source, GAsyncResult* result, gpointer) {
    auto* page = WEBKIT_WEB_PAGE(source);
    GError* error = nullptr;
    WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(page, result, &error);
    if (!reply) {
        g_error_free(error);
        return;
    }
    GUnixFDList* fds = webkit_user_message_get_fd_list(reply);
    const int fd = fds && g_unix_fd_list_get_length(fds) == 1 ? g_unix_fd_list_get(fds, 0, nullptr) : -1;
    g_object_unref(reply);
    if (fd < 0) return;
    auto* channel = new Channel{page, fd};
    channel->watch = g_unix_fd_add(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_readable, channel);
    g_object_set_data_full(G_OBJECT(page), kChannelKey, channel, free_channel);
}

}  // namespace

void receive_page_events(WebKitWebPage* page) {
    static const bool watching = [] {
        g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                         G_CALLBACK(on_window_object_cleared), nullptr);
        return true;
    }();
    (void)watching;
    // The request names this process, which the shell's log names when it ends.
    webkit_web_page_send_message_to_view(
        page,
        webkit_user_message_new(platform::gtk::kEventChannelMessage,
                                g_variant_new_uint32(static_cast<guint32>(::getpid()))),
        nullptr, on_channel_reply, nullptr);
}

}  // namespace lrpm::web_extension
