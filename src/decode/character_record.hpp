#pragma once
// The character save record that the character callback, load and sync RPCs
// and the player-save behaviour carry as raw argument bytes. Read by hand
// (the schema does not describe it); every reader is pure, never throws and
// never reads outside the buffer: a malformed or truncated record gives
// nothing, or an empty value for the lenient parts.
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "decode/wire.hpp"

namespace lrpm::decode {

// A buffer and a read position. Readers advance the position as they read;
// lenient readers only when they succeed.
struct RecordCursor {
    Bytes bytes;
    std::size_t pos = 0;
};

// Element counts above this are refused before anything is reserved.
inline constexpr int32_t kMaxRecordCount = 100000;

// Zigzag varint that fits in 32 bits (lenient: position unchanged on failure).
std::optional<int32_t> cursor_read_i32(RecordCursor& cursor);
// Length, then that many bytes of valid UTF-8. Length -1: null; any other
// failure: malformed (after the length varint when that was readable).
PackedString cursor_read_text(RecordCursor& cursor, std::size_t max_length);
bool cursor_skip_bool_array(RecordCursor& cursor);
std::optional<std::vector<int32_t>> cursor_read_i32_array(RecordCursor& cursor);
bool cursor_skip_entry_array(RecordCursor& cursor);

struct NamedValue {
    std::string name;
    int32_t value = 0;
    bool operator==(const NamedValue&) const = default;
};
using NamedValueList = std::vector<NamedValue>;

// The named entries of a slot list / named-value list, or nothing.
std::optional<NamedValueList> cursor_read_slot_list(RecordCursor& cursor);
std::optional<NamedValueList> cursor_read_named_values(RecordCursor& cursor);

struct CharacterRecord {
    std::string name;
    std::optional<std::string> uid;
    std::optional<std::string> className;
    std::optional<std::string> mapLabel;
    std::optional<int32_t> archetypeId;
    std::optional<int32_t> level;          // only when 1 or more
    std::optional<int32_t> jobLevel;       // only when 1 or more
    std::optional<int32_t> experience;     // the second level-block value
    std::optional<int32_t> jobExperience;  // never filled by this reader
    bool operator==(const CharacterRecord&) const = default;
};

// With the leading varint first, then from offset 0.
std::optional<CharacterRecord> parse_character_record(Bytes bytes);
std::optional<std::string> scan_record_map_text(Bytes bytes, bool with_leading_varint);
std::optional<std::string> map_text_from_payload(Bytes bytes);
// The map slot: the fourth level-block value, a flag byte, eight skipped
// bytes and the label, resolved to a canonical or plausible map name.
std::optional<std::string> read_map_slot(RecordCursor& cursor);

struct StatBlock {
    NamedValueList equipped;                 // the slot list after the attributes
    NamedValueList bag;                      // the fifth of the five later slot lists
    NamedValueList skills;                   // the first named-value list
    std::array<NamedValueList, 3> loadouts;  // the first three of the five later slot lists
    NamedValueList assignedSkills;           // the second named-value list
    int32_t level = 0;
    int32_t experience = 0;
    int32_t jobLevel = 0;
    int32_t jobExperience = 0;
    int32_t activeLoadout = 0;             // 0 when absent
    std::optional<int32_t> currentWeight;  // these four are never filled here
    std::optional<int32_t> monsterKills;
    std::optional<int32_t> bossKills;
    std::optional<int32_t> deaths;
    // "STR", "VIT", "AGI", "DEX", "INT", "LUK" when the record has six
    // attribute values or more; empty otherwise.
    std::map<std::string, int32_t> attributes;
    bool operator==(const StatBlock&) const = default;
};

// A single attempt, with or without the leading varint; nothing when invalid.
std::optional<StatBlock> parse_stat_block(Bytes bytes, bool with_leading_varint);

}  // namespace lrpm::decode
