#pragma once
// The text the back end sends pages: written once, then shared by everyone
// it goes to without a copy. The game state builds it; the platform's event
// sinks pass it on.
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lrpm::core {

// A part of a text read over characters of its own (shared_text_over): a
// range of those characters, or a text that lasts as long as the program
// (a literal), read in its place.
struct TextPart {
    std::size_t at = 0;
    std::size_t size = 0;
    std::string_view lasting{};
};

// An immutable text kept as pieces written one after another. It is shared,
// never copied, by everyone it goes to; a large text whose parts change one
// at a time shares its unchanged pieces with the texts made before it. Most
// texts are one piece written once (an envelope per message): that one is
// the whole text, and `pieces` is empty. A text written once in place may
// also be read as parts of its own characters, one of them more than once.
struct SharedText {
    std::vector<std::shared_ptr<const std::string>> pieces;

    SharedText() = default;
    explicit SharedText(std::string text) : owned_(std::move(text)), whole_(owned_) {}
    // Not copied: the one piece may be a view into this text's own allocation.
    SharedText(const SharedText&) = delete;
    SharedText& operator=(const SharedText&) = delete;

    // Calls `visit` with every piece, in order, as a string_view.
    template <class Visit>
    void for_each_piece(Visit&& visit) const {
        if (!pieces.empty()) {
            for (const auto& piece : pieces) visit(std::string_view(*piece));
        } else if (part_count_ > 0) {
            for (std::size_t i = 0; i < part_count_; ++i) visit(parts_[i]);
        } else {
            visit(whole_);
        }
    }
    std::string_view first_piece() const {
        if (!pieces.empty()) return *pieces.front();
        // parts_ is set whenever part_count_ is.
        return part_count_ > 0 ? parts_[0] : whole_;  // NOLINT(clang-analyzer-core.NonNullParamChecker)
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
        if (pieces.empty() && part_count_ == 0) return std::string(whole_);
        std::string out;
        out.reserve(size());
        append_to(out);
        return out;
    }

private:
    friend std::shared_ptr<const SharedText> shared_text_of(std::span<const std::string_view> parts);
    friend std::shared_ptr<const SharedText> shared_text_over(std::string characters, std::span<const TextPart> parts);

    std::string owned_;                        // the one piece, when it was handed over as a string
    std::string_view whole_;                   // the one piece: in `owned_` or just after this text in its allocation
    const std::string_view* parts_ = nullptr;  // parts over `owned_`, just after this text in its allocation
    std::size_t part_count_ = 0;
};
using SharedTextPtr = std::shared_ptr<const SharedText>;

// A shared text of one piece, taking over `text`.
inline SharedTextPtr shared_text(std::string text) { return std::make_shared<const SharedText>(std::move(text)); }

namespace detail {

// Hands out what it is asked for with `tail` bytes more after it, and tells
// where they start: the shared pointer's control block, the text object and
// its characters become one allocation.
template <class T>
class TailAllocator {
public:
    using value_type = T;

    TailAllocator(std::size_t tail, char** tail_at) : tail_(tail), tail_at_(tail_at) {}
    template <class U>
    TailAllocator(const TailAllocator<U>& other) : tail_(other.tail_), tail_at_(other.tail_at_) {}

    T* allocate(std::size_t count) {
        static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
        char* block = static_cast<char*>(::operator new(count * sizeof(T) + tail_));
        // Only the allocation itself asks: the copy kept for freeing never does.
        *tail_at_ = block + count * sizeof(T);
        return static_cast<T*>(static_cast<void*>(block));
    }
    // Unsized: clang (before 19) declares the sized form only with -fsized-deallocation.
    void deallocate(T* block, std::size_t) noexcept { ::operator delete(block); }

    template <class U>
    bool operator==(const TailAllocator<U>& other) const {
        return tail_ == other.tail_;
    }

private:
    template <class U>
    friend class TailAllocator;
    std::size_t tail_;
    char** tail_at_;
};

}  // namespace detail

// A shared text of one piece: `parts` written one after another, in a single
// allocation of the text's exact size that also holds the text object and
// its count. For a text written into a scratch buffer whose room is kept, or
// assembled from parts, this is the one allocation it costs.
inline SharedTextPtr shared_text_of(std::span<const std::string_view> parts) {
    std::size_t size = 0;
    for (const std::string_view part : parts) size += part.size();
    char* characters = nullptr;
    auto text = std::allocate_shared<SharedText>(detail::TailAllocator<SharedText>(size, &characters));
    char* at = characters;
    for (const std::string_view part : parts) {
        if (part.empty()) continue;
        std::memcpy(at, part.data(), part.size());
        at += part.size();
    }
    text->whole_ = std::string_view(characters, size);
    return text;
}

// A shared text read as `parts` of `characters`, which it takes over: a
// large text written once in place is sent without a copy, and a part may
// be read twice. The list of parts shares the text object's allocation.
inline SharedTextPtr shared_text_over(std::string characters, std::span<const TextPart> parts) {
    static_assert(alignof(std::string_view) <= alignof(SharedText));
    char* list = nullptr;
    auto text = std::allocate_shared<SharedText>(
        detail::TailAllocator<SharedText>(parts.size() * sizeof(std::string_view), &list), std::move(characters));
    const std::string_view own = text->owned_;
    std::string_view* at = nullptr;
    for (const TextPart& part : parts) {
        const std::string_view read = part.lasting.empty() ? own.substr(part.at, part.size) : part.lasting;
        at = ::new (static_cast<void*>(list)) std::string_view(read);
        if (!text->parts_) text->parts_ = at;
        list += sizeof(std::string_view);
    }
    text->part_count_ = parts.size();
    return text;
}

inline SharedTextPtr shared_text_of(std::initializer_list<std::string_view> parts) {
    return shared_text_of(std::span<const std::string_view>(parts.begin(), parts.size()));
}
inline SharedTextPtr shared_text_over(std::string characters, std::initializer_list<TextPart> parts) {
    return shared_text_over(std::move(characters), std::span<const TextPart>(parts.begin(), parts.size()));
}

}  // namespace lrpm::core
