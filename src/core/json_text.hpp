#pragma once
// The one compact JSON text writer. Texts come out byte for byte as
// nlohmann's `dump(-1, ' ', false, error_handler_t::replace)` of the same
// value: no white space, strings escaped the same way (`"`, `\` and control
// characters; everything else as is), invalid UTF-8 replaced by U+FFFD the
// same way, integers in decimal, doubles in the library's own shortest
// round-trip form ("1.5", "3.0", "1e+300"), non-finite numbers as null.
//
// Two sinks: a std::string to append to, and TextBuffer, a buffer on the
// stack for the busy paths that goes into its string once, at the end.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace lrpm::core::json {

// Text written on the stack, moved to the heap only when it outgrows the
// room there, and copied into its string once at the end: a piece costs a
// bounds check and a copy rather than a call into a string, and the string
// made from it is allocated at its size.
class TextBuffer {
public:
    TextBuffer() = default;
    TextBuffer(const TextBuffer&) = delete;
    TextBuffer& operator=(const TextBuffer&) = delete;

    // At least `size` writable bytes from the cursor on; written ones are
    // taken by `advance`.
    [[gnu::always_inline]] char* room(std::size_t size) {
        if (static_cast<std::size_t>(end_ - at_) < size) grow(size);
        return at_;
    }
    [[gnu::always_inline]] void advance(char* written_to) { at_ = written_to; }

    [[gnu::always_inline]] void put(std::string_view text) {
        std::memcpy(room(text.size()), text.data(), text.size());
        at_ += text.size();
    }
    [[gnu::always_inline]] void put(char c) {
        *room(1) = c;
        ++at_;
    }

    std::string_view text() const { return {begin_, static_cast<std::size_t>(at_ - begin_)}; }
    void append_to(std::string& out) const { out.append(begin_, static_cast<std::size_t>(at_ - begin_)); }
    std::string take() {
        if (begin_ == on_stack_) return std::string(text());
        heap_.resize(static_cast<std::size_t>(at_ - begin_));
        return std::move(heap_);
    }

private:
    // Most envelopes fit; the rest move to the heap once.
    static constexpr std::size_t stack_room = 2048;

    [[gnu::noinline]] void grow(std::size_t size) {
        const auto used = static_cast<std::size_t>(at_ - begin_);
        const std::size_t wanted = std::max(2 * static_cast<std::size_t>(end_ - begin_), used + size);
        if (begin_ == on_stack_) {
            heap_.reserve(wanted);
            heap_.assign(on_stack_, used);
        }
        heap_.resize(wanted);
        begin_ = heap_.data();
        at_ = begin_ + used;
        end_ = begin_ + heap_.size();
    }

    char on_stack_[stack_room];
    std::string heap_;
    char* begin_ = on_stack_;
    char* at_ = on_stack_;
    char* end_ = on_stack_ + stack_room;
};

// Object members whose value is written as a fixed text instead of their
// own, at any depth (the credentials of a packet description).
struct MemberReplacement {
    bool (*applies)(std::string_view key) = nullptr;
    std::string_view text;  // JSON text
};

namespace detail {

// "00" to "99", two bytes each.
inline constexpr std::array<char, 200> digit_pairs = [] {
    std::array<char, 200> pairs{};
    for (std::size_t n = 0; n < 100; ++n) {
        pairs[2 * n] = static_cast<char>('0' + n / 10);
        pairs[2 * n + 1] = static_cast<char>('0' + n % 10);
    }
    return pairs;
}();

// The decimal digits of a value of 10,000 or more at `at` (20 bytes there); returns their end.
char* write_long_decimal(char* at, uint64_t value);

// The decimal digits of `value` at `at` (20 bytes there); returns their end.
// Most numbers in the records are below 10,000 and are written from the
// table of pairs.
[[gnu::always_inline]] inline char* write_decimal(char* at, uint64_t value) {
    if (value < 100) {
        if (value < 10) {
            *at = static_cast<char>('0' + value);
            return at + 1;
        }
        std::memcpy(at, &digit_pairs[2 * value], 2);
        return at + 2;
    }
    if (value < 10000) {
        const uint64_t high = value / 100;
        const uint64_t low = value % 100;
        if (high < 10) {
            *at++ = static_cast<char>('0' + high);
        } else {
            std::memcpy(at, &digit_pairs[2 * high], 2);
            at += 2;
        }
        std::memcpy(at, &digit_pairs[2 * low], 2);
        return at + 2;
    }
    return write_long_decimal(at, value);
}

[[gnu::always_inline]] inline char* write_signed_decimal(char* at, int64_t value) {
    uint64_t magnitude = static_cast<uint64_t>(value);
    if (value < 0) {
        *at++ = '-';
        magnitude = 0 - magnitude;
    }
    return write_decimal(at, magnitude);
}

}  // namespace detail

// Room the longest integer takes: "-9223372036854775808", "18446744073709551615".
inline constexpr std::size_t integer_room = 20;

// Into a TextBuffer.
void write_string(TextBuffer& out, std::string_view text);
[[gnu::always_inline]] inline void write_integer(TextBuffer& out, int64_t value) {
    out.advance(detail::write_signed_decimal(out.room(integer_room), value));
}
[[gnu::always_inline]] inline void write_unsigned(TextBuffer& out, uint64_t value) {
    out.advance(detail::write_decimal(out.room(integer_room), value));
}
void write_double(TextBuffer& out, double value);
void write_value(TextBuffer& out, const nlohmann::json& value, MemberReplacement replacement = {});

// A double at `at`, which has double_room bytes (it may write past the
// text's end, within them); returns the text's end. Unlike the writers
// above it keeps no text of the value for the next time: for values that
// are new each time (rates that move with the clock).
inline constexpr std::size_t double_room = 40;
char* put_double(char* at, double value);
void write_value(TextBuffer& out, const nlohmann::ordered_json& value);

// Appended to a string.
void append_string(std::string& out, std::string_view text);
inline void append_integer(std::string& out, int64_t value) {
    char digits[integer_room];
    out.append(digits, static_cast<std::size_t>(detail::write_signed_decimal(digits, value) - digits));
}
inline void append_unsigned(std::string& out, uint64_t value) {
    char digits[integer_room];
    out.append(digits, static_cast<std::size_t>(detail::write_decimal(digits, value) - digits));
}
void append_double(std::string& out, double value);
void append_value(std::string& out, const nlohmann::json& value, MemberReplacement replacement = {});
void append_value(std::string& out, const nlohmann::ordered_json& value);

// A short text made at compile time (the fixed parts of a record's text).
struct FixedText {
    std::array<char, 64> bytes{};
    std::size_t size = 0;

    constexpr void add(std::string_view text) {
        if (size + text.size() > bytes.size()) throw "fixed text too long";  // fails the constant evaluation
        for (char c : text) bytes[size++] = c;
    }
    constexpr std::string_view view() const { return {bytes.data(), size}; }
};

// `{"key":` for the first key of a field list, `,"key":` for the others: the
// text in front of each value, written at once. The keys must be plain
// ASCII that needs no escape.
template <class Key, std::size_t N>
constexpr std::array<FixedText, N> member_prefixes(const Key (&keys)[N]) {
    std::array<FixedText, N> prefixes{};
    for (std::size_t index = 0; index < N; ++index) {
        prefixes[index].add(index == 0 ? "{\"" : ",\"");
        prefixes[index].add(keys[index].key);
        prefixes[index].add("\":");
    }
    return prefixes;
}

}  // namespace lrpm::core::json
