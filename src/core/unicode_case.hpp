#pragma once
// The little Unicode case mapping the program needs: white-space splitting
// and the upper-case mapping of a word's first character (mod names), and
// full lower case (Steam install folder names).
#include <string>
#include <string_view>
#include <vector>

namespace lrpm::core {

// Pieces between runs of Unicode white space; empty pieces dropped. Bytes
// that are not valid UTF-8 count as text.
std::vector<std::string> split_unicode_whitespace(std::string_view text);

// The word with its first character upper-cased by the full mapping (which
// may give more than one character, "ß" gives "SS"); the rest unchanged.
std::string upper_first_character(std::string_view word);

// Every character lower-cased by the C library's Unicode tables (ASCII only
// when no UTF-8 locale is available); invalid bytes become U+FFFD.
std::string to_unicode_lower(std::string_view text);

}  // namespace lrpm::core
