#pragma once
// Sending events from the back end to pages. Implementations never block the
// caller: the capture thread emits while it holds the game-state lock.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace lrpm::platform {

// An immutable text kept as pieces written one after another. It is shared,
// never copied, by everyone it goes to; a large text whose parts change one
// at a time shares its unchanged pieces with the texts made before it.
struct SharedText {
    std::vector<std::shared_ptr<const std::string>> pieces;

    std::size_t size() const {
        std::size_t total = 0;
        for (const auto& piece : pieces) total += piece->size();
        return total;
    }
    void append_to(std::string& out) const {
        for (const auto& piece : pieces) out += *piece;
    }
    std::string joined() const {
        std::string out;
        out.reserve(size());
        append_to(out);
        return out;
    }
};
using SharedTextPtr = std::shared_ptr<const SharedText>;

// A shared text of one piece, taking over `text`.
inline SharedTextPtr shared_text(std::string text) {
    return std::make_shared<const SharedText>(SharedText{{std::make_shared<const std::string>(std::move(text))}});
}

class EventSink {
public:
    virtual ~EventSink() = default;
    // To every page of every window. `payload_json` is the event's payload as JSON text.
    virtual void emit_all(std::string_view event, std::string payload_json) = 0;
    // The same for a shared text. A sink that can pass the text on without
    // joining it overrides this; by default it is joined into one string.
    virtual void emit_all_shared(std::string_view event, const SharedTextPtr& payload_json) {
        emit_all(event, payload_json->joined());
    }
    // To the pages of one window, by label.
    virtual void emit_to(std::string_view window_label, std::string_view event, std::string payload_json) = 0;
};

}  // namespace lrpm::platform
