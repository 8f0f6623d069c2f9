#pragma once
// The little Unicode the mod names need: white-space splitting and the
// upper-case mapping of a word's first character.
#include <string>
#include <string_view>
#include <vector>

namespace lrpm::library {

// Pieces between runs of Unicode white space; empty pieces dropped. Bytes
// that are not valid UTF-8 count as text.
std::vector<std::string> split_unicode_whitespace(std::string_view text);

// The word with its first character upper-cased by the full mapping (which
// may give more than one character, "ß" gives "SS"); the rest unchanged.
std::string upper_first_character(std::string_view word);

}  // namespace lrpm::library
