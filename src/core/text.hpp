#pragma once
// Small text helpers over UTF-8.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace lrpm::core {

// One step of UTF-8 decoding at byte `pos` (inside the text): the code point
// and how many bytes it took, or, for an invalid sequence (overlong forms,
// surrogates and values above U+10FFFF included), no code point and the
// length of its maximal invalid prefix (at least 1). Never reads past the end.
struct Utf8Step {
    std::optional<char32_t> code_point;
    std::size_t length;
};
Utf8Step next_utf8(std::string_view text, std::size_t pos);

bool is_valid_utf8(std::string_view text);
// Unicode White_Space at both ends removed (invalid bytes count as text).
std::string_view trim_unicode_whitespace(std::string_view text);
// Empty once white space is removed at both ends.
inline bool is_blank(std::string_view text) { return trim_unicode_whitespace(text).empty(); }
// ASCII letters compared without case, every other byte exactly.
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);
// ASCII letters lower-cased, every other byte as it is.
inline char to_ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string to_ascii_lower(std::string_view text);
// Not empty and only the digits 0 to 9.
bool is_ascii_digits(std::string_view text);
std::string to_ascii_upper(std::string_view text);
// Appends one code point as UTF-8.
void append_utf8(std::string& out, char32_t code_point);
// Each invalid byte replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);
// Each maximal invalid prefix replaced by one U+FFFD (as network texts are
// decoded).
std::string utf8_lossy(std::string_view text);
// Decodes the character at byte `at`: its length in bytes, with the code
// point in `code_point`; 0 when no valid UTF-8 sequence starts there.
std::size_t decode_utf8_at(std::string_view text, std::size_t at, char32_t& code_point);

}  // namespace lrpm::core
