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
// at a time shares its unchanged pieces with the texts made before it. Most
// texts are one piece written once (an envelope per message): that one sits
// in `whole`, in the same allocation as the text itself, and `pieces` is
// empty.
struct SharedText {
    std::string whole;
    std::vector<std::shared_ptr<const std::string>> pieces;

    // Calls `visit` with every piece, in order, as a string_view.
    template <class Visit>
    void for_each_piece(Visit&& visit) const {
        if (pieces.empty()) {
            visit(std::string_view(whole));
            return;
        }
        for (const auto& piece : pieces) visit(std::string_view(*piece));
    }
    std::string_view first_piece() const {
        if (pieces.empty()) return whole;
        return *pieces.front();
    }
    std::size_t size() const {
        std::size_t total = 0;
        for_each_piece([&](std::string_view piece) { total += piece.size(); });
        return total;
    }
    void append_to(std::string& out) const {
        for_each_piece([&](std::string_view piece) { out += piece; });
    }
    std::string joined() const {
        if (pieces.empty()) return whole;
        std::string out;
        out.reserve(size());
        append_to(out);
        return out;
    }
};
using SharedTextPtr = std::shared_ptr<const SharedText>;

// A shared text of one piece, taking over `text`.
inline SharedTextPtr shared_text(std::string text) {
    return std::make_shared<const SharedText>(SharedText{std::move(text), {}});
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
