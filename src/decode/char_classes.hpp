#pragma once
// Code-point decoding and the Unicode character classes that the name and
// map-label rules are stated in (alphabetic, numeric, letter case, full
// upper-case mapping). Total: invalid input is never read past its end.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/text.hpp"

namespace lrpm::decode {

inline constexpr char32_t kReplacementChar = 0xFFFD;

using core::next_utf8;
using core::Utf8Step;

bool is_valid_utf8(std::span<const uint8_t> bytes);
std::string_view as_chars(std::span<const uint8_t> bytes);
// Code points of a text; invalid sequences become U+FFFD.
std::u32string code_points(std::string_view text);
using core::append_utf8;

bool is_alphabetic(char32_t c);
// Decimal digits, letter numbers and other numbers.
bool is_numeric(char32_t c);
bool is_uppercase(char32_t c);
bool is_lowercase(char32_t c);
// Full upper-case mapping (one to three code points), appended as UTF-8.
void append_uppercase(std::string& out, char32_t c);

}  // namespace lrpm::decode
