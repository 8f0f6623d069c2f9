#pragma once
// Player names and identities pulled out of raw argument and sync bytes.
// Everything here is pure: no state, no side effects, never throws, never
// reads outside the bytes it is given. `is_plausible_player_name` is the one
// placeholder-name filter of the whole program.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "decode/wire.hpp"

namespace lrpm::decode {

// 36 bytes, '-' at 8, 13, 18 and 23, hexadecimal digits elsewhere.
bool is_guid_shape(std::string_view text);

bool is_plausible_player_name(std::string_view text);
bool has_non_latin_letter(std::string_view text);
// Higher is more name-like; -100 for a forbidden character, -50 for an empty
// text or one without a letter.
int32_t score_name_text(std::string_view text);
// The trimmed, plausible one of two candidate names (see the rules in the
// source); none when neither is plausible.
std::optional<std::string> choose_player_name(std::optional<std::string_view> first,
                                              std::optional<std::string_view> second, bool prefer_second);

struct NamePair {
    std::string name;                     // trimmed
    std::optional<int32_t> archetype_id;  // 0 to 1000; the readers always fill it
    bool operator==(const NamePair&) const = default;
};

// Length 1..128, that many bytes of UTF-8 forming a plausible name, then a
// zigzag integer 0..1000.
std::optional<NamePair> read_name_level_pair(Bytes bytes, std::size_t start);
// Tries a pair after every marker byte 5; answers only when exactly one
// distinct pair was found (an ambiguous buffer names nobody).
std::optional<NamePair> scan_name_level_entries(Bytes bytes);
// A player name found near a unique id: the first plausible text after the
// first GUID-shaped one, else the first plausible text. Returned as read.
std::optional<std::string> find_guid_strings(Bytes bytes);

// A zigzag length 0..max_length, that many bytes of valid UTF-8 without
// control characters. The position moves only when everything holds.
std::optional<std::string> read_bounded_text(Bytes bytes, std::size_t& pos, std::size_t max_length);

struct CharacterIdentity {
    std::string name;              // trimmed, plausible
    std::string uid;               // GUID shape
    std::optional<int32_t> extra;  // never filled by parse_character_identity
    bool operator==(const CharacterIdentity&) const = default;
};

// The identity block, with a leading varint first, then from offset 0.
std::optional<CharacterIdentity> parse_character_identity(Bytes bytes);

}  // namespace lrpm::decode
