/*
 * Reads binary character records by walking a cursor through fields in a fixed order, marked H1 to
 * H7 and B1 to B14 below. Three readers, for the character, for the map label alone and for the
 * stat block, share the head up to B5 and then go their own ways. Fields that nobody wants must
 * still be consumed, since each field starts where the one before it ended. Early fields fail the
 * whole attempt, while later ones may fall back to a default.
 */
#include "decode/character_record.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "decode/char_classes.hpp"
#include "decode/class_names.hpp"
#include "decode/identity.hpp"
#include "decode/map_labels.hpp"

namespace lrpm::decode {

namespace {

// Callers compare n with what is left instead of adding it to pos, so a large n cannot wrap
// around. A position at or past the end leaves 0.
std::size_t remaining(const RecordCursor& c) { return c.pos < c.bytes.size() ? c.bytes.size() - c.pos : 0; }
bool has_bytes(const RecordCursor& c, std::size_t n) { return remaining(c) >= n; }

bool skip_bytes(RecordCursor& c, std::size_t n) {
    if (!has_bytes(c, n)) return false;
    c.pos += n;
    return true;
}

std::optional<uint8_t> take_byte(RecordCursor& c) {
    if (!has_bytes(c, 1)) return std::nullopt;
    return c.bytes[c.pos++];
}

// A varint that fits and, when asked, is followed by at least one more byte.
std::optional<int32_t> read_required_i32(RecordCursor& c, bool needs_following_byte) {
    // The cursor moves only on success. With 10 bytes in all, a varint ending at position 10 fits,
    // but fails when a following byte is asked for.
    const auto value = read_varint_i32(c.bytes, c.pos);
    if (!value) return std::nullopt;
    if (needs_following_byte && value->next >= c.bytes.size()) return std::nullopt;
    c.pos = value->next;
    return value->value;
}

// Array counts: -1 and 0 mean no elements; above the cap or below -1 fail.
std::optional<std::size_t> read_count(RecordCursor& c) {
    const auto count = read_varint_i32(c.bytes, c.pos);
    if (!count || count->value < -1 || count->value > kMaxRecordCount) return std::nullopt;
    c.pos = count->next;
    return count->value <= 0 ? 0 : static_cast<std::size_t>(count->value);
}

// Lenient count: a fitting varint is always consumed; only `min`..cap gives
// elements.
std::size_t read_lenient_count(RecordCursor& c, int32_t min) {
    const auto count = read_varint_i32(c.bytes, c.pos);
    if (!count) return 0;
    c.pos = count->next;
    if (count->value < min || count->value > kMaxRecordCount) return 0;
    return static_cast<std::size_t>(count->value);
}

// Optional leading varint: the buffer must not be empty and it must fit.
bool skip_leading_varint(RecordCursor& c, bool with_leading_varint) {
    if (!with_leading_varint) return true;
    if (c.bytes.empty()) return false;
    return read_required_i32(c, false).has_value();
}

// How strictly the shared head of the record (H1 to B5) is read by each of
// the three readers.
enum class HeadMode {
    character,   // name must be plausible; unused texts ignored
    map_scan,    // unused texts must not be malformed; name only non-empty
    stat_block,  // every text must not be malformed; name unchecked
};

// uid stays unset when the record holds a null text, and name is filled only in character mode;
// the other modes just check it.
struct RecordHead {
    std::optional<std::string> uid;
    std::string name;
};

std::optional<RecordHead> read_record_head(RecordCursor& c, HeadMode mode) {
    RecordHead head;
    // In character mode a malformed H3, H5 or H6 is passed over, and reading resumes where
    // cursor_read_text left the cursor, behind the length prefix at most.
    const bool strict_texts = mode != HeadMode::character;
    if (!skip_bytes(c, 1)) return std::nullopt;  // H1
    PackedString uid = cursor_read_text(c, 80);  // H2
    if (uid.is_malformed()) return std::nullopt;
    if (uid.is_text()) head.uid = std::move(uid.text);
    if (cursor_read_text(c, 80).is_malformed() && strict_texts) return std::nullopt;  // H3
    if (!read_required_i32(c, false)) return std::nullopt;                            // H4
    for (int k = 0; k < 2; ++k) {                                                     // H5, H6
        if (cursor_read_text(c, 80).is_malformed() && strict_texts) return std::nullopt;
    }
    PackedString name = cursor_read_text(c, 64);  // H7
    switch (mode) {
        case HeadMode::character: {
            if (!name.is_text()) return std::nullopt;
            const std::string_view trimmed = core::trim_unicode_whitespace(name.text);
            if (!is_plausible_player_name(trimmed)) return std::nullopt;
            head.name = std::string(trimmed);
            break;
        }
        case HeadMode::map_scan:
            if (!name.is_text() || core::trim_unicode_whitespace(name.text).empty()) return std::nullopt;
            break;
        case HeadMode::stat_block:
            if (name.is_malformed()) return std::nullopt;
            break;
    }
    const bool stat = mode == HeadMode::stat_block;
    if (!has_bytes(c, stat ? 1 : 2)) return std::nullopt;  // B1
    c.pos += 1;
    for (int k = 0; k < 10; ++k) {  // B2
        if (!read_required_i32(c, !stat)) return std::nullopt;
    }
    if (!skip_bytes(c, 1)) return std::nullopt;            // B3
    if (!cursor_skip_bool_array(c)) return std::nullopt;   // B4
    if (!cursor_skip_entry_array(c)) return std::nullopt;  // B5
    return head;
}

// The results are dropped, so a null or malformed text does not fail the record. After a malformed
// one the next read starts before its content.
void ignore_three_long_texts(RecordCursor& c) {  // B6
    for (int k = 0; k < 3; ++k) (void)cursor_read_text(c, 256);
}

std::optional<std::string> resolve_map_label(std::string_view label) {
    return map_label_or_raw(map_label_display_name(label), label);
}

std::optional<CharacterRecord> read_character_attempt(Bytes bytes, bool with_leading_varint) {
    RecordCursor c{bytes, 0};
    if (!skip_leading_varint(c, with_leading_varint)) return std::nullopt;
    auto head = read_record_head(c, HeadMode::character);
    if (!head) return std::nullopt;
    ignore_three_long_texts(c);
    const auto classes = cursor_read_i32_array(c);  // B7
    if (!classes) return std::nullopt;
    const auto level = cursor_read_i32(c);  // B8
    if (!level) return std::nullopt;
    // From here on a missing value no longer fails the record. A varint that does not parse leaves
    // the cursor in place, so the next read tries the same bytes.
    const auto experience = cursor_read_i32(c);
    const auto job_level = cursor_read_i32(c);

    CharacterRecord record;
    // read_map_slot takes the fourth B8 value itself before the label, so it has to come right
    // after the three reads above.
    record.mapLabel = read_map_slot(c);  // B9
    record.name = std::move(head->name);
    record.uid = std::move(head->uid);
    // The last class in the list is the one reported: 3, 7, 12 gives archetype 12.
    if (!classes->empty()) {
        record.archetypeId = classes->back();
        record.className = class_name_for_archetype(classes->back());
    }
    // A level below 1 is not stored, yet the record is still accepted.
    if (*level >= 1) record.level = level;
    if (job_level && *job_level >= 1) record.jobLevel = job_level;
    record.experience = experience;
    return record;
}

// Reads the label alone and is looser about the name than the character reader, but stricter
// further on: all four B8 values must parse, and a blank label counts as no result.
std::optional<std::string> scan_record_map_text_attempt(Bytes bytes, bool with_leading_varint) {
    RecordCursor c{bytes, 0};
    if (!skip_leading_varint(c, with_leading_varint)) return std::nullopt;
    if (!read_record_head(c, HeadMode::map_scan)) return std::nullopt;
    ignore_three_long_texts(c);
    if (!cursor_read_i32_array(c)) return std::nullopt;  // B7
    for (int k = 0; k < 4; ++k) {                        // B8
        if (!cursor_read_i32(c)) return std::nullopt;
    }
    const auto flag = take_byte(c);  // B9
    // A flag of 1 means that no label follows; after any other value come 8 skipped bytes and the
    // label text.
    if (!flag || *flag == 1) return std::nullopt;
    if (!skip_bytes(c, 8)) return std::nullopt;
    PackedString label = cursor_read_text(c, 256);
    if (!label.is_text()) return std::nullopt;
    const std::string_view trimmed = core::trim_unicode_whitespace(label.text);
    if (trimmed.empty()) return std::nullopt;
    return resolve_map_label(trimmed);
}

}  // namespace

std::optional<int32_t> cursor_read_i32(RecordCursor& cursor) {
    const auto value = read_varint_i32(cursor.bytes, cursor.pos);
    if (!value) return std::nullopt;
    cursor.pos = value->next;
    return value->value;
}

// Reads a varint length and then that many bytes of UTF-8. A length of -1 is a null text. One that
// is too long, cut off or not valid UTF-8 is malformed, and the cursor stays between the length
// and the content: with max_length 64, a length of 65 consumes only its varint. Callers that
// ignore a malformed result go on from there.
PackedString cursor_read_text(RecordCursor& cursor, std::size_t max_length) {
    PackedString out;  // malformed unless said otherwise
    const auto length = read_varint_i32(cursor.bytes, cursor.pos);
    if (!length) return out;
    cursor.pos = length->next;
    if (length->value == -1) {
        out.kind = PackedString::Kind::null;
        return out;
    }
    if (length->value < 0 || static_cast<std::size_t>(length->value) > max_length) return out;
    const auto n = static_cast<std::size_t>(length->value);
    if (!has_bytes(cursor, n)) return out;
    const Bytes text = cursor.bytes.subspan(cursor.pos, n);
    if (!is_valid_utf8(text)) return out;
    cursor.pos += n;
    out.kind = PackedString::Kind::text;
    out.text.assign(as_chars(text));
    return out;
}

bool cursor_skip_bool_array(RecordCursor& cursor) {
    const auto count = read_count(cursor);
    return count && skip_bytes(cursor, *count);
}

std::optional<std::vector<int32_t>> cursor_read_i32_array(RecordCursor& cursor) {
    const auto count = read_count(cursor);
    if (!count) return std::nullopt;
    std::vector<int32_t> values;
    values.reserve(std::min(*count, remaining(cursor)));  // every element takes a byte at least
    for (std::size_t k = 0; k < *count; ++k) {
        const auto value = read_required_i32(cursor, false);
        if (!value) return std::nullopt;
        values.push_back(*value);
    }
    return values;
}

// An entry is a byte, a varint, a text that may be null, a varint and a byte. Nothing is kept, but
// each part is parsed because varints and texts differ in length.
bool cursor_skip_entry_array(RecordCursor& cursor) {
    const auto count = read_count(cursor);
    if (!count) return false;
    for (std::size_t k = 0; k < *count; ++k) {
        if (!skip_bytes(cursor, 1)) return false;
        if (!read_required_i32(cursor, false)) return false;
        if (cursor_read_text(cursor, 256).is_malformed()) return false;
        if (!read_required_i32(cursor, false)) return false;
        if (!skip_bytes(cursor, 1)) return false;
    }
    return true;
}

// Gives one entry for each filled slot and none for an empty one, so an index in the list is not a
// slot number: for the slots empty, filled, filled, the second slot is at index 0. Problems up to
// the name fail the whole list; what follows the name is read leniently.
std::optional<NamedValueList> cursor_read_slot_list(RecordCursor& cursor) {
    const auto count = read_count(cursor);
    if (!count) return std::nullopt;
    NamedValueList entries;
    for (std::size_t k = 0; k < *count; ++k) {
        const auto flag_a = take_byte(cursor);
        if (!flag_a) return std::nullopt;
        // Either flag at 1 ends the slot at once, with no further fields to consume.
        if (*flag_a == 1) continue;
        if (!read_required_i32(cursor, true)) return std::nullopt;
        const auto flag_b = take_byte(cursor);
        if (!flag_b) return std::nullopt;
        if (*flag_b == 1) continue;
        PackedString name = cursor_read_text(cursor, 256);
        if (!name.is_text()) return std::nullopt;
        const int32_t value = cursor_read_i32(cursor).value_or(0);
        (void)cursor_read_i32(cursor);
        (void)cursor_read_i32(cursor);
        // Sub-entries: a byte and three varints, each followed by another
        // byte; the first one that does not parse ends them where it stopped.
        const std::size_t sub_count = read_lenient_count(cursor, 1);
        for (std::size_t s = 0; s < sub_count; ++s) {
            if (!has_bytes(cursor, 2)) break;
            cursor.pos += 1;
            bool complete = true;
            for (int v = 0; v < 3 && complete; ++v) complete = read_required_i32(cursor, true).has_value();
            if (!complete) break;
        }
        (void)cursor_read_i32(cursor);
        const std::size_t name_count = read_lenient_count(cursor, 0);
        for (std::size_t s = 0; s < name_count; ++s) {
            if (cursor_read_text(cursor, 256).is_malformed()) break;
        }
        entries.push_back({std::move(name.text), value});
    }
    return entries;
}

// A shorter form of the slot list, with one flag, a name and a value. A name that is null or
// malformed fails the whole list, while a value that does not parse becomes 0.
std::optional<NamedValueList> cursor_read_named_values(RecordCursor& cursor) {
    const auto count = read_count(cursor);
    if (!count) return std::nullopt;
    NamedValueList entries;
    for (std::size_t k = 0; k < *count; ++k) {
        const auto flag = take_byte(cursor);
        if (!flag) return std::nullopt;
        if (*flag == 1) continue;
        PackedString name = cursor_read_text(cursor, 256);
        if (!name.is_text()) return std::nullopt;
        const int32_t value = cursor_read_i32(cursor).value_or(0);
        entries.push_back({std::move(name.text), value});
    }
    return entries;
}

// Unlike the map scan, this accepts a fourth value that does not parse, and passes a blank label
// on to resolve_map_label.
std::optional<std::string> read_map_slot(RecordCursor& cursor) {
    (void)cursor_read_i32(cursor);  // the fourth level-block value
    const auto flag = take_byte(cursor);
    if (!flag || *flag == 1) return std::nullopt;
    if (!skip_bytes(cursor, 8)) return std::nullopt;
    PackedString label = cursor_read_text(cursor, 256);
    if (!label.is_text()) return std::nullopt;
    return resolve_map_label(core::trim_unicode_whitespace(label.text));
}

// The caller does not say whether a leading varint is present, so both layouts are tried, each
// from position 0, and the first that parses wins.
std::optional<CharacterRecord> parse_character_record(Bytes bytes) {
    if (auto record = read_character_attempt(bytes, true)) return record;
    return read_character_attempt(bytes, false);
}

std::optional<std::string> scan_record_map_text(Bytes bytes, bool with_leading_varint) {
    return scan_record_map_text_attempt(bytes, with_leading_varint);
}

std::optional<std::string> map_text_from_payload(Bytes bytes) {
    // A record that parses but has no map label is not enough; the looser scans then get their
    // turn.
    if (auto record = parse_character_record(bytes); record && record->mapLabel) return record->mapLabel;
    if (auto text = scan_record_map_text(bytes, true)) return text;
    return scan_record_map_text(bytes, false);
}

// Up to the equipped list (B11) a failed read fails the block. From B12 on it gives 0 or an empty
// list instead, and the block is still returned.
std::optional<StatBlock> parse_stat_block(Bytes bytes, bool with_leading_varint) {
    RecordCursor c{bytes, 0};
    if (!skip_leading_varint(c, with_leading_varint)) return std::nullopt;
    if (!read_record_head(c, HeadMode::stat_block)) return std::nullopt;
    ignore_three_long_texts(c);
    if (!cursor_read_i32_array(c)) return std::nullopt;  // B7
    StatBlock block;
    for (int32_t* value : {&block.level, &block.experience, &block.jobLevel, &block.jobExperience}) {  // B8
        const auto read = cursor_read_i32(c);
        if (!read) return std::nullopt;
        *value = *read;
    }
    const auto flag = take_byte(c);  // B9
    if (!flag) return std::nullopt;
    if (*flag != 1) {
        if (!skip_bytes(c, 8)) return std::nullopt;
        if (cursor_read_text(c, 256).is_malformed()) return std::nullopt;
    }
    const auto attributes = cursor_read_i32_array(c);  // B10
    if (!attributes) return std::nullopt;
    // Values are matched to keys by position: 10, 8, 5, 7, 3, 4 gives STR 10, VIT 8 and so on to
    // LUK 4. Fewer than six set nothing, and values after the sixth are ignored.
    if (attributes->size() >= 6) {
        static constexpr const char* kAttributeKeys[] = {"STR", "VIT", "AGI", "DEX", "INT", "LUK"};
        for (std::size_t k = 0; k < 6; ++k) block.attributes[kAttributeKeys[k]] = (*attributes)[k];
    }
    auto equipped = cursor_read_slot_list(c);  // B11
    if (!equipped) return std::nullopt;
    block.equipped = std::move(*equipped);
    block.activeLoadout = cursor_read_i32(c).value_or(0);  // B12
    std::array<NamedValueList, 5> later;                   // B13
    // A list that fails becomes empty as a whole, and the next one is read from where the cursor
    // stopped.
    for (auto& list : later) list = cursor_read_slot_list(c).value_or(NamedValueList{});
    // The first three lists are the loadouts and the fifth is the bag; the fourth is read only to
    // move the cursor past it.
    block.loadouts = {std::move(later[0]), std::move(later[1]), std::move(later[2])};
    block.bag = std::move(later[4]);
    block.skills = cursor_read_named_values(c).value_or(NamedValueList{});  // B14
    block.assignedSkills = cursor_read_named_values(c).value_or(NamedValueList{});
    return block;
}

}  // namespace lrpm::decode
