/*
 * Recovers player names and unique ids from bytes whose layout is not known for certain. The
 * readers take length-prefixed UTF-8 at a position, and the text filters then decide whether it
 * can be a name or an id. Two readers scan offset after offset, while the identity block is walked
 * row by row in a fixed order, where one refused row refuses the block. A failed read gives an
 * empty optional, so callers can try another offset or layout. No state is kept between calls.
 */
#include "decode/identity.hpp"

#include <vector>

#include "core/text.hpp"
#include "decode/char_classes.hpp"

namespace lrpm::decode {

namespace {

bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }

bool is_forbidden_name_char(char32_t c) {
    return c == kReplacementChar || c <= 0x1F || (c >= 0x7F && c <= 0x9F) || (c >= 0xE000 && c <= 0xF8FF) ||
           (c >= 0xFFF0 && c <= 0xFFFF) || (c >= 0xF0000 && c <= 0xFFFFD) || (c >= 0x100000 && c <= 0x10FFFD);
}

// The gaps at U+00D7 and U+00F7 leave out the multiplication and division signs, which sit among
// the accented letters.
bool in_latin_letter_ranges(char32_t c) {
    return (c >= 0x00C0 && c <= 0x00D6) || (c >= 0x00D8 && c <= 0x00F6) || (c >= 0x00F8 && c <= 0x024F) ||
           (c >= 0x1E00 && c <= 0x1EFF) || (c >= 0x2C60 && c <= 0x2C7F) || (c >= 0xA720 && c <= 0xA7FF);
}

// A letter for the "needs a letter" rules: ASCII, or non-ASCII alphabetic.
bool is_name_letter(char32_t c) { return is_ascii_letter(c) || (c >= 0x80 && is_alphabetic(c)); }

// Letters and numbers of every script pass, but punctuation is limited to this short list, so one
// '/' or ':' refuses a whole name.
bool is_allowed_name_char(char32_t c) {
    if (is_forbidden_name_char(c)) return false;
    if (is_ascii_letter(c) || is_ascii_digit(c)) return true;
    if (is_alphabetic(c) || is_numeric(c)) return true;
    return c == ' ' || c == '\'' || c == '-' || c == '.' || c == '_' || c == 0x00B7;
}

// A length-prefixed text of `min_length`..`max_length` valid UTF-8 bytes at
// `pos`, and the position after it.
std::optional<Positioned<std::string>> read_sized_utf8(Bytes bytes, std::size_t pos, int32_t min_length,
                                                       int32_t max_length) {
    const auto length = read_varint_i32(bytes, pos);
    if (!length || length->value < min_length || length->value > max_length) return std::nullopt;
    const auto n = static_cast<std::size_t>(length->value);
    // The length is compared with the bytes left, so subspan below can never be asked for more
    // than the buffer holds.
    if (n > bytes.size() - length->next) return std::nullopt;
    const Bytes text = bytes.subspan(length->next, n);
    if (!is_valid_utf8(text)) return std::nullopt;
    return Positioned<std::string>{std::string(as_chars(text)), length->next + n};
}

}  // namespace

bool is_guid_shape(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

// Tells scripts apart for the mixed-script rule: accented Latin such as U+00E9 does not count, a
// Cyrillic or Greek letter does.
bool has_non_latin_letter(std::string_view text) {
    for (const char32_t c : CodePoints(text)) {
        if (!is_ascii_letter(c) && c >= 0x00AA && is_alphabetic(c) && !in_latin_letter_ranges(c)) return true;
    }
    return false;
}

// Works on the trimmed text, so surrounding spaces neither count towards the length nor refuse a
// name. Callers that keep the text must trim it themselves, as the result is only yes or no.
bool is_plausible_player_name(std::string_view text) {
    const std::string_view t = core::trim_unicode_whitespace(text);
    if (t.empty()) return false;
    // Case and the trailing space both matter here: "Actor 12" is refused, while "Actor" alone can
    // still be a name.
    if (t.starts_with("Actor ") || t.starts_with("Object ")) return false;
    // The whole text must match, in any ASCII case: "YOU" is refused and "Young" is not.
    for (std::string_view placeholder : {"you", "unknown", "monster", "local player"}) {
        if (core::equals_ignore_ascii_case(t, placeholder)) return false;
    }
    if (is_guid_shape(t)) return false;
    std::size_t length = 0;
    bool has_letter = false;
    bool has_ascii_letter = false;
    for (const char32_t c : CodePoints(t)) {
        // The limit counts code points, not bytes: 24 Cyrillic letters take 48 bytes and still
        // pass. The loop ends at the 25th code point, so long texts cost little.
        if (++length > 24 || !is_allowed_name_char(c)) return false;
        has_letter = has_letter || is_name_letter(c);
        has_ascii_letter = has_ascii_letter || is_ascii_letter(c);
    }
    if (length < 2 || !has_letter) return false;
    // A name may be wholly non-Latin, but ASCII letters mixed with another script are refused.
    // "Bob" with a Cyrillic middle letter fails; the same word with an accented Latin vowel
    // passes.
    if (has_ascii_letter && has_non_latin_letter(t)) return false;
    return true;
}

// Adds points per code point, so longer names score higher. "Bob 1" gives 3 + 3 + 3 + 1 + 1 = 11,
// and "A.B" gives 3 - 1 + 3 = 5 because a dot is not among the neutral characters.
int32_t score_name_text(std::string_view text) {
    if (text.empty()) return -50;
    int32_t sum = 0;
    bool has_letter = false;
    for (const char32_t c : CodePoints(text)) {
        // Returns at once, so letters already counted cannot outweigh a forbidden character.
        if (is_forbidden_name_char(c)) return -100;
        if (is_ascii_letter(c)) {
            sum += 3;
            has_letter = true;
        } else if (c >= 0x00AA && is_alphabetic(c)) {
            sum += 2;
            has_letter = true;
        } else if (is_ascii_digit(c) || c == ' ' || c == '\'' || c == '-' || c == '_') {
            sum += 1;
        } else {
            sum -= 1;
        }
    }
    // Digits and spaces alone would add up to a positive sum; without a letter that sum is
    // discarded.
    return has_letter ? sum : -50;
}

std::optional<std::string> choose_player_name(std::optional<std::string_view> first,
                                              std::optional<std::string_view> second, bool prefer_second) {
    auto plausible = [](std::optional<std::string_view> text) -> std::optional<std::string_view> {
        if (!text) return std::nullopt;
        const std::string_view trimmed = core::trim_unicode_whitespace(*text);
        if (!is_plausible_player_name(trimmed)) return std::nullopt;
        return trimmed;
    };
    const auto a = plausible(first);
    const auto b = plausible(second);
    if (a && b) {
        // When the two differ only in ASCII case, the first spelling wins even if prefer_second is
        // set: "Bob" and "BOB" give "Bob".
        if (core::equals_ignore_ascii_case(*a, *b)) return std::string(*a);
        return std::string(prefer_second ? *b : *a);
    }
    if (a) return std::string(*a);
    if (b) return std::string(*b);
    return std::nullopt;
}

// The 128-byte limit applies to the text as sent, before trimming. The integer must follow
// directly after the text, and its range helps to refuse chance matches.
std::optional<NamePair> read_name_level_pair(Bytes bytes, std::size_t start) {
    const auto text = read_sized_utf8(bytes, start, 1, 128);
    if (!text || !is_plausible_player_name(text->value)) return std::nullopt;
    const auto level = read_varint_i32(bytes, text->next);
    if (!level || level->value < 0 || level->value > 1000) return std::nullopt;
    return NamePair{std::string(core::trim_unicode_whitespace(text->value)), level->value};
}

std::optional<NamePair> scan_name_level_entries(Bytes bytes) {
    std::optional<NamePair> found;
    for (std::size_t i = 0; i + 2 < bytes.size(); ++i) {
        if (bytes[i] != 5) continue;
        // A failed read only rules out this marker. The scan goes on at the next byte, also inside
        // a pair already read, since a 5 may occur anywhere.
        auto pair = read_name_level_pair(bytes, i + 1);
        if (!pair) continue;
        if (!found) {
            // A repeat of the same name and number is harmless. The comparison is exact, so the
            // same name with another number, or in other letter case, makes the buffer ambiguous.
            found = std::move(pair);
        } else if (!(*found == *pair)) {
            return std::nullopt;  // two distinct pairs: ambiguous
        }
    }
    return found;
}

std::optional<std::string> find_guid_strings(Bytes bytes) {
    struct Candidate {
        std::string text;
        bool plausible;
        bool guid;
    };
    std::vector<Candidate> candidates;
    // Every offset is tried, so texts overlap; but a text read from inside a
    // unique id is a fragment of it (a '0' in a GUID reads as length 24, and
    // 24 hexadecimal digits and hyphens look like a name), never a name.
    std::size_t guid_end = 0;
    for (std::size_t i = 0; i + 2 < bytes.size(); ++i) {
        // Skips the offsets inside the last GUID found; guid_end is the first byte after it, where
        // the scan resumes.
        if (i < guid_end) continue;
        auto text = read_sized_utf8(bytes, i, 2, 48);
        if (!text) continue;
        const bool plausible = is_plausible_player_name(text->value);
        const bool guid = is_guid_shape(text->value);
        if (guid) guid_end = text->next;
        // A text is never both: the name filter refuses GUID shapes. Candidates are stored in
        // offset order, which the two searches below rely on.
        if (plausible || guid) candidates.push_back({std::move(text->value), plausible, guid});
    }
    std::size_t first_guid = 0;
    while (first_guid < candidates.size() && !candidates[first_guid].guid) ++first_guid;
    if (first_guid < candidates.size()) {
        for (std::size_t k = first_guid + 1; k < candidates.size(); ++k) {
            if (candidates[k].plausible) return candidates[k].text;
        }
    }
    // Reached when there is no GUID or no name follows the first one, so with a GUID present this
    // can only find a name that starts before it.
    for (const Candidate& candidate : candidates) {
        if (candidate.plausible) return candidate.text;
    }
    return std::nullopt;
}

namespace {

// read_bounded_text as a view into `bytes`: the identity rows are tried on
// most bodies and nearly always refused, so no text is built for them.
std::optional<std::string_view> bounded_text_view(Bytes bytes, std::size_t& pos, int32_t max_length) {
    const auto length = read_varint_i32(bytes, pos);
    if (!length || length->value < 0 || length->value > max_length) return std::nullopt;
    const auto n = static_cast<std::size_t>(length->value);
    if (n > bytes.size() - length->next) return std::nullopt;
    const Bytes text = bytes.subspan(length->next, n);
    if (!is_valid_utf8(text)) return std::nullopt;
    const std::string_view view = as_chars(text);
    if (has_control_char(view)) return std::nullopt;
    // Moved only after every check, so a refused read leaves the caller's position where it was.
    pos = length->next + n;
    return view;
}

}  // namespace

std::optional<std::string> read_bounded_text(Bytes bytes, std::size_t& pos, std::size_t max_length) {
    // Encoded lengths are 32-bit signed. Without this clamp a larger limit would turn negative in
    // the cast, for example 0x80000000, and every length would be refused.
    const int32_t max = max_length > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int32_t>(max_length);
    const auto text = bounded_text_view(bytes, pos, max);
    if (!text) return std::nullopt;
    return std::string(*text);
}

namespace {

// Whether row 2 can be a GUID: 36 bytes, dashes at 8, 13, 18 and 23. Rows
// are tried on most bodies and nearly always refused; this refuses them on
// their lengths before row 1's text is read through.
bool second_row_may_be_guid(Bytes bytes, std::size_t pos) {
    const auto first = read_varint_i32(bytes, pos);
    // Must allow the same row 1 lengths as read_identity_rows; a tighter limit here would refuse
    // blocks that the full walk accepts.
    if (!first || first->value < 0 || first->value > 80) return false;
    const auto n = static_cast<std::size_t>(first->value);
    if (n > bytes.size() - first->next) return false;
    const auto second = read_varint_i32(bytes, first->next + n);
    if (!second || second->value != 36 || bytes.size() - second->next < 36) return false;
    const Bytes guid = bytes.subspan(second->next, 36);
    // Only the dashes are looked at. The hexadecimal digits are checked later by is_guid_shape,
    // once row 1 has proved to be readable text.
    return guid[8] == '-' && guid[13] == '-' && guid[18] == '-' && guid[23] == '-';
}

// Each read moves `pos` to the next row, so the order of these statements is the layout. Rows 1,
// 3, 4 and 6 must parse but their values are dropped. `pos` is a copy, so a refused attempt does
// not disturb the caller.
std::optional<CharacterIdentity> read_identity_rows(Bytes bytes, std::size_t pos) {
    if (!second_row_may_be_guid(bytes, pos)) return std::nullopt;
    if (!bounded_text_view(bytes, pos, 80)) return std::nullopt;  // row 1
    const auto uid = bounded_text_view(bytes, pos, 80);           // row 2
    if (!uid || !is_guid_shape(*uid)) return std::nullopt;
    if (!bounded_text_view(bytes, pos, 80)) return std::nullopt;  // row 3
    const auto number = read_varint_i32(bytes, pos);              // row 4
    if (!number) return std::nullopt;
    pos = number->next;
    const auto second_id = bounded_text_view(bytes, pos, 80);  // row 5
    // This id may be absent, sent as an empty text, but anything else in its place must have the
    // GUID shape.
    if (!second_id || !(second_id->empty() || is_guid_shape(*second_id))) return std::nullopt;
    if (!bounded_text_view(bytes, pos, 80)) return std::nullopt;  // row 6
    const auto name = bounded_text_view(bytes, pos, 64);          // row 7
    if (!name) return std::nullopt;
    const std::string_view trimmed = core::trim_unicode_whitespace(*name);
    if (!is_plausible_player_name(trimmed)) return std::nullopt;
    // The strings are built only here, after all seven rows have passed.
    return CharacterIdentity{std::string(trimmed), std::string(*uid), std::nullopt};
}

}  // namespace

std::optional<CharacterIdentity> parse_character_identity(Bytes bytes) {
    if (!bytes.empty()) {
        // The leading integer's value is not checked; it only shifts the start of row 1. If the
        // rows do not fit there, the same bytes are read again from offset 0.
        if (const auto leading = read_varint_i32(bytes, 0)) {
            if (auto identity = read_identity_rows(bytes, leading->next)) return identity;
        }
    }
    return read_identity_rows(bytes, 0);
}

}  // namespace lrpm::decode
