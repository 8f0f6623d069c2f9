/*
 * Sorts code points into classes and upper-cases them, settling ASCII by direct comparison and
 * looking up the rest by binary search in the sorted tables of char_data.
 */
#include "decode/char_classes.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "decode/char_classes_data.hpp"

namespace lrpm::decode {

namespace {

bool in_ranges(std::span<const char_data::CodePointRange> ranges, char32_t c) {
    // Finds the first range that starts after c, so only the range before it can hold c. With
    // ranges 10-20 and 30-40, 25 lands on the second, steps back to the first and fails because 25
    // is above 20.
    auto it = std::upper_bound(ranges.begin(), ranges.end(), c,
                               [](char32_t v, const char_data::CodePointRange& r) { return v < r.first; });
    if (it == ranges.begin()) return false;
    --it;
    return c >= it->first && c <= it->last;
}

}  // namespace

// The view borrows the bytes, so they must outlive it.
std::string_view as_chars(std::span<const uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool is_valid_utf8(std::span<const uint8_t> bytes) { return core::is_valid_utf8(as_chars(bytes)); }

bool is_alphabetic(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return in_ranges(char_data::alphabetic, c);
}

bool is_numeric(char32_t c) {
    if (c < 0x80) return c >= '0' && c <= '9';
    return in_ranges(char_data::numeric, c);
}

bool is_uppercase(char32_t c) {
    if (c < 0x80) return c >= 'A' && c <= 'Z';
    return in_ranges(char_data::uppercase, c);
}

bool is_lowercase(char32_t c) {
    if (c < 0x80) return c >= 'a' && c <= 'z';
    return in_ranges(char_data::lowercase, c);
}

void append_uppercase(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c));
        return;
    }
    const auto& table = char_data::upper_mappings;
    auto it = std::lower_bound(table.begin(), table.end(), c,
                               [](const char_data::UpperMapping& m, char32_t v) { return m.code_point < v; });
    if (it == table.end() || it->code_point != c) {
        append_utf8(out, c);
        return;
    }
    // Zero marks an unused slot; U+0000 itself never gets here, the ASCII branch takes it.
    for (char32_t u : it->upper) {
        if (u != 0) append_utf8(out, u);
    }
}

}  // namespace lrpm::decode
