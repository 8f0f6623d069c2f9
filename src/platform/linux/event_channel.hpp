#pragma once
// The channel that carries back-end events into a web process, shared by the
// shell and the web-process extension (which includes this header alone:
// nothing here may need more than the standard library).
//
// A script evaluated in a page crosses to its web process as a message of
// WebKit's own, and one larger than a few kilobytes goes through shared
// memory that both processes map and unmap each time; the page then compiles
// the script and reads every payload back out of its literals. The game feed
// sends tens of kilobytes a frame, so each page has a socket of its own
// instead: the extension asks the shell for it when the page is created, the
// shell hands it over (the web view's reply carries the file descriptor),
// and the extension gives each frame it reads to the page's bridge as
// ready-made values, then answers with one byte.
//
// A frame, every number a 32-bit integer in the host's byte order:
//   the size of what follows
//   the number of index entries, then the entries: the bridge's `_deliver`
//     index (the number of texts, where each ends in UTF-16 units, then three
//     numbers per event)
//   the number of names, then each name as its size and its UTF-8 bytes
//   the texts, one after another, UTF-8, to the end of the frame
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace lrpm::platform::gtk {

// The user message the extension sends the web view for its channel; its
// parameter is the web process's id (a uint32).
inline constexpr const char* kEventChannelMessage = "lrpm-event-channel";
// What the extension writes back once it has handed a frame to the page.
inline constexpr char kFrameDone = 1;

// A frame's parts, as views into its bytes.
struct EventFrame {
    std::vector<int32_t> index;
    std::vector<std::string_view> names;
    std::string_view texts;
};

// The size of the first frame in `bytes`, its size field included, once the
// field is there; none before.
inline std::optional<std::size_t> event_frame_size(std::span<const char> bytes) {
    uint32_t body = 0;
    if (bytes.size() < sizeof body) return std::nullopt;
    std::memcpy(&body, bytes.data(), sizeof body);
    return sizeof body + std::size_t{body};
}

// Reads one whole frame (its size field included); none when its parts do
// not fit in it.
inline std::optional<EventFrame> read_event_frame(std::span<const char> frame) {
    std::size_t at = sizeof(uint32_t);
    const auto number = [&](uint32_t& out) {
        if (frame.size() - at < sizeof out) return false;
        std::memcpy(&out, frame.data() + at, sizeof out);
        at += sizeof out;
        return true;
    };
    EventFrame out;
    uint32_t count = 0;
    if (frame.size() < at || !number(count) || (frame.size() - at) / sizeof(int32_t) < count) return std::nullopt;
    out.index.resize(count);
    if (count > 0) std::memcpy(out.index.data(), frame.data() + at, count * sizeof(int32_t));
    at += count * sizeof(int32_t);
    if (!number(count) || (frame.size() - at) / sizeof(uint32_t) < count) return std::nullopt;
    out.names.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t size = 0;
        if (!number(size) || frame.size() - at < size) return std::nullopt;
        out.names.emplace_back(frame.data() + at, size);
        at += size;
    }
    out.texts = std::string_view(frame.data() + at, frame.size() - at);
    return out;
}

}  // namespace lrpm::platform::gtk
