/*
 * Decodes, checks, trims and repairs UTF-8 text. next_utf8 is the one decoder, and the functions
 * that look at characters walk the text by the lengths it returns. The ASCII helpers work byte by
 * byte instead, which cannot damage longer characters because their bytes are all 0x80 or above.
 * Nothing here keeps state between calls.
 */
#include "core/text.hpp"

#include <cstdint>

namespace lrpm::core {
namespace {

// Length of the valid UTF-8 sequence at `i`, or 0.
std::size_t sequence_length(std::string_view s, std::size_t i) {
    const Utf8Step step = next_utf8(s, i);
    return step.code_point ? step.length : 0;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// A fixed list, so the answer does not depend on the locale. The zero width space U+200B is not in
// it.
bool is_white_space(std::uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

}  // namespace

Utf8Step next_utf8(std::string_view text, std::size_t pos) {
    const std::size_t left = text.size() - pos;
    const auto b0 = static_cast<unsigned char>(text[pos]);
    if (b0 < 0x80) return {b0, 1};
    std::size_t need = 0;
    char32_t cp = 0;
    // Only the second byte ever has a narrower range. After 0xE0, for instance, 0x80 to 0x9F would
    // spell a value below U+0800, which has a shorter form.
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return {std::nullopt, 1};
    }
    for (std::size_t k = 1; k <= need; ++k) {
        // The text ends inside the sequence: "E2 82" at the end gives length 2, the bytes that did
        // fit.
        if (k >= left) return {std::nullopt, k};
        const auto b = static_cast<unsigned char>(text[pos + k]);
        // The offending byte is not counted, so the caller decodes it afresh: in "E2 41" the step
        // has length 1 and the 'A' survives.
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return {std::nullopt, k};
        // Each later byte adds six bits: E2 82 AC goes from 0x02 to 0x82 to 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, need + 1};
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = sequence_length(text, i);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        const Utf8Step step = next_utf8(text, start);
        if (!step.code_point || !is_white_space(*step.code_point)) break;
        start += step.length;
    }
    // Walk forwards to find the end of the last non-white character.
    std::size_t end = start;
    // White space moves i but not end, so inner gaps are kept and trailing ones dropped: for "a b
    // " end goes to 1, then 3, and stays there.
    for (std::size_t i = start; i < text.size();) {
        const Utf8Step step = next_utf8(text, i);
        const bool white = step.code_point && is_white_space(*step.code_point);
        i += step.code_point ? step.length : 1;
        if (!white) end = i;
    }
    return text.substr(start, end - start);
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (to_ascii_lower(a[i]) != to_ascii_lower(b[i])) return false;
    return true;
}

std::string to_ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = to_ascii_lower(c);
    return out;
}

bool is_ascii_digits(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

std::size_t decode_utf8_at(std::string_view text, std::size_t at, char32_t& code_point) {
    if (at >= text.size()) return 0;
    const Utf8Step step = next_utf8(text, at);
    if (!step.code_point) return 0;
    code_point = *step.code_point;
    return step.length;
}

std::string to_ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string to_valid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = sequence_length(text, i);
        if (length == 0) {
            // Advancing by one byte gives a truncated "E2 82" two replacements, where utf8_lossy
            // skips the whole prefix and writes one. Each replacement takes three bytes, so the
            // result can outgrow the reserve.
            out += kReplacement;
            ++i;
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
    }
    return out;
}

std::string utf8_lossy(std::string_view text) {
    // Nearly every text on the wire is ASCII: its leading ASCII run is
    // copied in one piece, and only what follows is decoded.
    std::size_t i = 0;
    while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
    std::string out(text.substr(0, i));
    if (i == text.size()) return out;
    out.reserve(text.size());
    while (i < text.size()) {
        const Utf8Step step = next_utf8(text, i);
        if (step.code_point) out.append(text.substr(i, step.length));
        else out += kReplacement;
        i += step.length;
    }
    return out;
}

// The ranges only choose the length, so the caller must pass a value that may be encoded: no
// surrogate and nothing above U+10FFFF. U+20AC takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

}  // namespace lrpm::core
