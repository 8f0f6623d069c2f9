#include "platform/linux/event_frame.hpp"

#include <cstring>
#include <deque>

#include "core/text.hpp"

namespace lrpm::platform::gtk {
namespace {

void append_number(std::string& out, uint32_t value) {
    char bytes[sizeof value];
    std::memcpy(bytes, &value, sizeof value);
    out.append(bytes, sizeof value);
}

// UTF-16 units of valid UTF-8: one per character, two for those above U+FFFF.
std::size_t utf16_units(std::string_view text) {
    std::size_t units = 0;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        units += (byte & 0xC0) != 0x80;
        units += byte >= 0xF0;
    }
    return units;
}

bool is_ascii(std::string_view text) {
    for (const char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

}  // namespace

std::string event_batch_frame(std::span<const PageEvent> events) {
    // Each text written once where it comes again at once under another
    // name (every envelope goes out so, twice in a row); names and labels
    // each written once.
    std::vector<std::string_view> texts, names;
    std::deque<std::string> kept;  // texts that had to be joined or mended (a deque: views into it stay)
    // The page reads UTF-8; an invalid byte reads as the replacement character.
    const auto readable = [&](std::string_view text) {
        return is_ascii(text) || core::is_valid_utf8(text)
                   ? text
                   : std::string_view(kept.emplace_back(core::to_valid_utf8(text)));
    };
    std::vector<int32_t> queue;
    queue.reserve(events.size() * 3);
    std::vector<std::string_view> named;  // the names as they were sent
    const auto index_of_name = [&](std::string_view name) {
        for (std::size_t i = 0; i < named.size(); ++i)
            if (named[i] == name) return static_cast<int32_t>(i);
        named.push_back(name);
        names.push_back(readable(name));
        return static_cast<int32_t>(names.size() - 1);
    };
    const core::SharedText* last = nullptr;
    for (const PageEvent& e : events) {
        if (e.payload.get() != last) {
            std::size_t pieces = 0;
            e.payload->for_each_piece([&](std::string_view) { ++pieces; });
            texts.push_back(readable(pieces == 1 ? e.payload->first_piece()
                                                 : std::string_view(kept.emplace_back(e.payload->joined()))));
            last = e.payload.get();
        }
        queue.push_back(static_cast<int32_t>(texts.size() - 1));
        queue.push_back(index_of_name(e.event));
        queue.push_back(e.windowLabel ? index_of_name(*e.windowLabel) : -1);
    }

    std::size_t text_bytes = 0;
    for (const auto text : texts) text_bytes += text.size();
    std::size_t name_bytes = 0;
    for (const auto name : names) name_bytes += sizeof(uint32_t) + name.size();
    const std::size_t index_count = 1 + texts.size() + queue.size();
    const std::size_t body = 2 * sizeof(uint32_t) + index_count * sizeof(int32_t) + name_bytes + text_bytes;
    std::string frame;
    frame.reserve(sizeof(uint32_t) + body);
    append_number(frame, static_cast<uint32_t>(body));
    append_number(frame, static_cast<uint32_t>(index_count));
    append_number(frame, static_cast<uint32_t>(texts.size()));
    std::size_t end = 0;
    for (const auto text : texts) {
        end += utf16_units(text);
        append_number(frame, static_cast<uint32_t>(end));
    }
    for (const int32_t n : queue) append_number(frame, static_cast<uint32_t>(n));
    append_number(frame, static_cast<uint32_t>(names.size()));
    for (const auto name : names) {
        append_number(frame, static_cast<uint32_t>(name.size()));
        frame += name;
    }
    for (const auto text : texts) frame += text;
    return frame;
}

}  // namespace lrpm::platform::gtk
