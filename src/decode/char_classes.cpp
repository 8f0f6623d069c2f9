#include "decode/char_classes.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "decode/char_classes_data.hpp"

namespace lrpm::decode {

namespace {

bool in_ranges(std::span<const char_data::CodePointRange> ranges, char32_t c) {
    auto it = std::upper_bound(ranges.begin(), ranges.end(), c,
                               [](char32_t v, const char_data::CodePointRange& r) { return v < r.first; });
    if (it == ranges.begin()) return false;
    --it;
    return c >= it->first && c <= it->last;
}

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

Utf8Step next_utf8(std::string_view text, std::size_t pos) {
    const std::size_t left = text.size() - pos;
    const auto b0 = static_cast<unsigned char>(text[pos]);
    if (b0 < 0x80) return {b0, 1};
    std::size_t need = 0;
    char32_t cp = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return {std::nullopt, 1};
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (k >= left) return {std::nullopt, k};
        const auto b = static_cast<unsigned char>(text[pos + k]);
        const bool ok = k == 1 ? (b >= lo && b <= hi) : is_continuation(b);
        if (!ok) return {std::nullopt, k};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, need + 1};
}

std::string_view as_chars(std::span<const uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool is_valid_utf8(std::span<const uint8_t> bytes) { return core::is_valid_utf8(as_chars(bytes)); }

std::u32string code_points(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const Utf8Step step = next_utf8(text, pos);
        out.push_back(step.code_point.value_or(kReplacementChar));
        pos += step.length;
    }
    return out;
}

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
    for (char32_t u : it->upper) {
        if (u != 0) append_utf8(out, u);
    }
}

}  // namespace lrpm::decode
