#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "decode/character_record.hpp"
#include "decode/class_names.hpp"
#include "datagram_builder.hpp"

namespace lrpm::decode {
namespace test_character_record {

using test_support::WireWriter;

constexpr std::string_view kGuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

struct SlotSpec {
    std::optional<std::string> name;  // none: an entry without a name (flag A = 1)
    int64_t value = 0;
};

void write_slot_list(WireWriter& w, const std::vector<SlotSpec>& slots) {
    w.varint(static_cast<int64_t>(slots.size()));
    for (const auto& slot : slots) {
        if (!slot.name) {
            w.u8(1);
            continue;
        }
        w.u8(0).varint(9).u8(0).packed_string(*slot.name).varint(slot.value);
        w.varint(1).varint(2);                            // two unused values
        w.varint(2).u8(0).varint(1).varint(2).varint(3);  // two sub-entries
        w.u8(0).varint(4).varint(5).varint(6);
        w.varint(0);                                     // unused
        w.varint(2).packed_string("tag").null_string();  // names list
    }
}

void write_named_values(WireWriter& w, const std::vector<SlotSpec>& entries) {
    w.varint(static_cast<int64_t>(entries.size()));
    for (const auto& entry : entries) {
        if (!entry.name) {
            w.u8(1);
            continue;
        }
        w.u8(0).packed_string(*entry.name).varint(entry.value);
    }
}

struct RecordSpec {
    std::optional<int64_t> leading;
    std::optional<std::string> uid = std::string(kGuid);  // none: null text
    std::string name = "Aria";
    std::vector<int64_t> classes = {1};
    std::vector<int64_t> levels = {42, 1234, 7, 99};
    std::optional<std::string> map_label = std::string("frost_cave");  // none: flag 1
    std::vector<int64_t> attributes = {10, 11, 12, 13, 14, 15};
    bool with_stat_tail = true;  // B11 to B14
};

std::vector<uint8_t> record_bytes(const RecordSpec& layout) {
    WireWriter w;
    if (layout.leading) w.varint(*layout.leading);
    w.u8(0);  // H1
    if (layout.uid) w.packed_string(*layout.uid);
    else w.null_string();                                                                                    // H2
    w.packed_string("realm").varint(3).packed_string("").packed_string("guild").packed_string(layout.name);  // H3..H7
    w.u8(0);                                                                                                 // B1
    for (int k = 1; k <= 10; ++k) w.varint(k);                                                               // B2
    w.u8(0);                                                                                                 // B3
    w.varint(2).u8(1).u8(0);                                                                                 // B4
    w.varint(1).u8(0).varint(5).packed_string("item").varint(6).u8(0);                                       // B5
    w.packed_string("a").packed_string("b").null_string();                                                   // B6
    w.varint(static_cast<int64_t>(layout.classes.size()));                                                   // B7
    for (auto c : layout.classes) w.varint(c);
    for (auto v : layout.levels) w.varint(v);  // B8
    if (layout.map_label) {                    // B9
        w.u8(0).zeros(8).packed_string(*layout.map_label);
    } else {
        w.u8(1);
    }
    w.varint(static_cast<int64_t>(layout.attributes.size()));  // B10
    for (auto a : layout.attributes) w.varint(a);
    if (layout.with_stat_tail) {
        write_slot_list(w, {{"Sword", 501}, {std::nullopt}, {"Helm", 502}});  // B11
        w.varint(2);                                                          // B12
        write_slot_list(w, {{"L1", 1}});                                      // B13
        write_slot_list(w, {{"L2", 2}});
        write_slot_list(w, {});
        write_slot_list(w, {{"discarded", 9}});
        write_slot_list(w, {{"Potion", 30}});
        write_named_values(w, {{"Fireball", 3}, {std::nullopt}});  // B14
        write_named_values(w, {{"Heal", 1}});
    }
    return w.take();
}

TEST(CharacterRecordParse, ReadsTheRecordFields) {
    const auto record = parse_character_record(record_bytes({}));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->name, "Aria");
    EXPECT_EQ(record->uid, kGuid);
    EXPECT_EQ(record->archetypeId, 1);
    EXPECT_EQ(record->className, class_name_for_archetype(1));
    EXPECT_TRUE(record->className);
    EXPECT_EQ(record->level, 42);
    EXPECT_EQ(record->experience, 1234);
    EXPECT_EQ(record->jobLevel, 7);
    EXPECT_FALSE(record->jobExperience);
    EXPECT_EQ(record->mapLabel, "Frost Cave");
}

TEST(CharacterRecordParse, WithAndWithoutLeadingVarint) {
    RecordSpec layout;
    layout.leading = 300;
    const auto with = parse_character_record(record_bytes(layout));
    const auto without = parse_character_record(record_bytes({}));
    ASSERT_TRUE(with);
    ASSERT_TRUE(without);
    EXPECT_EQ(*with, *without);
}

TEST(CharacterRecordParse, OptionalFieldsFollowTheirRules) {
    RecordSpec null_uid;
    null_uid.uid.reset();
    const auto no_uid = parse_character_record(record_bytes(null_uid));
    ASSERT_TRUE(no_uid);
    EXPECT_FALSE(no_uid->uid);

    RecordSpec placeholder;
    placeholder.name = "you";
    EXPECT_FALSE(parse_character_record(record_bytes(placeholder)));

    RecordSpec no_classes;
    no_classes.classes.clear();
    const auto classless = parse_character_record(record_bytes(no_classes));
    ASSERT_TRUE(classless);
    EXPECT_FALSE(classless->archetypeId);
    EXPECT_FALSE(classless->className);

    RecordSpec empty_slot;
    empty_slot.classes = {3, 8};
    const auto eight = parse_character_record(record_bytes(empty_slot));
    ASSERT_TRUE(eight);
    EXPECT_EQ(eight->archetypeId, 8);
    EXPECT_FALSE(eight->className);

    RecordSpec zero_levels;
    zero_levels.levels = {0, 5, 0, 0};
    const auto levelless = parse_character_record(record_bytes(zero_levels));
    ASSERT_TRUE(levelless);
    EXPECT_FALSE(levelless->level);
    EXPECT_FALSE(levelless->jobLevel);
    EXPECT_EQ(levelless->experience, 5);
}

struct MapSlotCase {
    std::optional<std::string> label;
    std::optional<std::string> map_label;
};

TEST(CharacterRecordParse, MapSlotForms) {
    const MapSlotCase cases[] = {
        {std::nullopt, std::nullopt},       // flag 1: no label
        {"  FROST CAVE ", "Frost Cave"},    // known map in other letter case
        {"mysticHollow", "Mystic Hollow"},  // unknown camel case: humanised
        {"???", std::nullopt},              // neither a map nor a plausible label
        // Humanised, this unknown label grows past 64 bytes, so the trimmed
        // label itself is kept.
        {" aBcDeFgHiJkLmNoPqRsTuVwXyZaBcDeFgHiJkLmNoPqRsTuVwXyZ ",
         "aBcDeFgHiJkLmNoPqRsTuVwXyZaBcDeFgHiJkLmNoPqRsTuVwXyZ"},
    };
    for (const auto& c : cases) {
        RecordSpec layout;
        layout.map_label = c.label;
        const auto record = parse_character_record(record_bytes(layout));
        ASSERT_TRUE(record) << c.label.value_or("<flag 1>");
        EXPECT_EQ(record->mapLabel, c.map_label) << c.label.value_or("<flag 1>");
    }
}

TEST(CharacterRecordParse, EveryTruncationIsSafeAndTheHeadIsRequired) {
    const auto full = record_bytes({});
    RecordSpec head_spec;
    head_spec.map_label.reset();
    head_spec.attributes.clear();
    head_spec.with_stat_tail = false;
    const auto head_only = record_bytes(head_spec);
    for (std::size_t n = 0; n <= full.size(); ++n) {
        const Bytes prefix(full.data(), n);
        (void)parse_character_record(prefix);
        (void)map_text_from_payload(prefix);
        (void)parse_stat_block(prefix, true);
        (void)parse_stat_block(prefix, false);
    }
    // Cut inside the level block: the first level value is required.
    RecordSpec no_levels;
    no_levels.levels = {};
    no_levels.map_label.reset();
    no_levels.attributes = {};
    no_levels.with_stat_tail = false;
    auto cut = record_bytes(no_levels);
    cut.pop_back();  // the B9 flag
    cut.pop_back();  // the B10 count
    EXPECT_FALSE(parse_character_record(cut));
    EXPECT_TRUE(parse_character_record(head_only));
}

TEST(MapTextFromPayload, PrefersTheRecordThenScans) {
    EXPECT_EQ(map_text_from_payload(record_bytes({})), "Frost Cave");

    // The name "you" fails the record, but the map scan does not test names:
    // with the leading varint it misreads the head, without it succeeds.
    RecordSpec placeholder;
    placeholder.name = "you";
    placeholder.map_label = "old_town";
    const auto bytes = record_bytes(placeholder);
    EXPECT_FALSE(parse_character_record(bytes));
    EXPECT_FALSE(scan_record_map_text(bytes, true));
    EXPECT_EQ(scan_record_map_text(bytes, false), "Old Town");
    EXPECT_EQ(map_text_from_payload(bytes), "Old Town");

    RecordSpec no_label;
    no_label.map_label.reset();
    EXPECT_FALSE(map_text_from_payload(record_bytes(no_label)));
}

TEST(StatBlockParse, ReadsListsLevelsAndAttributes) {
    RecordSpec layout;
    layout.leading = 1;
    const auto block = parse_stat_block(record_bytes(layout), true);
    ASSERT_TRUE(block);
    EXPECT_EQ(block->equipped, (NamedValueList{{"Sword", 501}, {"Helm", 502}}));
    EXPECT_EQ(block->loadouts[0], (NamedValueList{{"L1", 1}}));
    EXPECT_EQ(block->loadouts[1], (NamedValueList{{"L2", 2}}));
    EXPECT_TRUE(block->loadouts[2].empty());
    EXPECT_EQ(block->bag, (NamedValueList{{"Potion", 30}}));
    EXPECT_EQ(block->skills, (NamedValueList{{"Fireball", 3}}));
    EXPECT_EQ(block->assignedSkills, (NamedValueList{{"Heal", 1}}));
    EXPECT_EQ(block->level, 42);
    EXPECT_EQ(block->experience, 1234);
    EXPECT_EQ(block->jobLevel, 7);
    EXPECT_EQ(block->jobExperience, 99);
    EXPECT_EQ(block->activeLoadout, 2);
    EXPECT_FALSE(block->currentWeight);
    EXPECT_EQ(block->attributes, (std::map<std::string, int32_t>{
                                     {"STR", 10}, {"VIT", 11}, {"AGI", 12}, {"DEX", 13}, {"INT", 14}, {"LUK", 15}}));
    // A single attempt: the wrong flag does not fall back.
    EXPECT_FALSE(parse_stat_block(record_bytes({}), true));
    EXPECT_TRUE(parse_stat_block(record_bytes({}), false));
}

TEST(StatBlockParse, AttributeCounts) {
    RecordSpec five;
    five.attributes = {1, 2, 3, 4, 5};
    const auto a = parse_stat_block(record_bytes(five), false);
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->attributes.empty());

    RecordSpec seven;
    seven.attributes = {1, 2, 3, 4, 5, 6, 7};
    const auto b = parse_stat_block(record_bytes(seven), false);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->attributes.size(), 6u);
    EXPECT_EQ(b->attributes.at("STR"), 1);
    EXPECT_EQ(b->attributes.at("LUK"), 6);
}

TEST(StatBlockParse, NeedsTheEquippedListButNotWhatFollows) {
    RecordSpec layout;
    layout.with_stat_tail = false;
    EXPECT_FALSE(parse_stat_block(record_bytes(layout), false));  // B11 missing

    WireWriter w;
    w.bytes(record_bytes(layout));
    write_slot_list(w, {{"Sword", 501}});
    const auto block = parse_stat_block(w.data(), false);
    ASSERT_TRUE(block);
    EXPECT_EQ(block->equipped, (NamedValueList{{"Sword", 501}}));
    EXPECT_EQ(block->activeLoadout, 0);
    EXPECT_TRUE(block->bag.empty());
    EXPECT_TRUE(block->skills.empty());
    EXPECT_TRUE(block->assignedSkills.empty());

    // A map slot flag of 1 goes straight to the attribute values; the stat
    // block does not need a player name.
    RecordSpec flagged;
    flagged.map_label.reset();
    flagged.name = "you";
    EXPECT_TRUE(parse_stat_block(record_bytes(flagged), false));
}

TEST(RecordCursorReaders, TextOutcomes) {
    const auto bytes = WireWriter().null_string().varint(-2).varint(5).ascii("ab").take();
    RecordCursor c{bytes, 0};
    EXPECT_TRUE(cursor_read_text(c, 10).is_null());
    EXPECT_EQ(c.pos, 1u);
    EXPECT_TRUE(cursor_read_text(c, 10).is_malformed());  // length -2
    EXPECT_EQ(c.pos, 2u);
    EXPECT_TRUE(cursor_read_text(c, 10).is_malformed());  // runs past the end, stays after the length
    EXPECT_EQ(c.pos, 3u);

    const auto long_text = WireWriter().packed_string("abcd").take();
    RecordCursor over{long_text, 0};
    EXPECT_TRUE(cursor_read_text(over, 3).is_malformed());
    EXPECT_EQ(over.pos, 1u);

    const auto invalid = WireWriter().varint(2).bytes({0xC3, 0x28}).take();
    RecordCursor bad{invalid, 0};
    EXPECT_TRUE(cursor_read_text(bad, 10).is_malformed());

    const std::vector<uint8_t> unreadable = {0x80};
    RecordCursor none{unreadable, 0};
    EXPECT_TRUE(cursor_read_text(none, 10).is_malformed());
    EXPECT_EQ(none.pos, 0u);
    EXPECT_FALSE(cursor_read_i32(none));
    EXPECT_EQ(none.pos, 0u);
}

TEST(RecordCursorReaders, CountRules) {
    struct CountCase {
        int64_t count;
        bool ok;
    };
    for (const auto& c : {CountCase{-1, true}, CountCase{0, true}, CountCase{-2, false}, CountCase{100001, false}}) {
        const auto bytes = WireWriter().varint(c.count).take();
        RecordCursor a{bytes, 0};
        EXPECT_EQ(cursor_skip_bool_array(a), c.ok) << c.count;
        RecordCursor b{bytes, 0};
        EXPECT_EQ(cursor_read_i32_array(b).has_value(), c.ok) << c.count;
        RecordCursor d{bytes, 0};
        EXPECT_EQ(cursor_skip_entry_array(d), c.ok) << c.count;
        RecordCursor e{bytes, 0};
        EXPECT_EQ(cursor_read_slot_list(e).has_value(), c.ok) << c.count;
        RecordCursor f{bytes, 0};
        EXPECT_EQ(cursor_read_named_values(f).has_value(), c.ok) << c.count;
    }
    // A huge count with few bytes fails without reserving for it.
    const auto huge = WireWriter().varint(100000).varint(1).take();
    RecordCursor h{huge, 0};
    EXPECT_FALSE(cursor_read_i32_array(h));

    const auto three = WireWriter().varint(3).varint(-5).varint(0).varint(70000).take();
    RecordCursor t{three, 0};
    EXPECT_EQ(cursor_read_i32_array(t), (std::vector<int32_t>{-5, 0, 70000}));
}

TEST(RecordCursorReaders, SlotListFailsOnlyWhereItsPiecesAreDue) {
    // Named entry whose optional tail is cut off: still read.
    const auto short_tail = WireWriter().varint(1).u8(0).varint(9).u8(0).packed_string("Ring").take();
    RecordCursor a{short_tail, 0};
    EXPECT_EQ(cursor_read_slot_list(a), (NamedValueList{{"Ring", 0}}));

    // The name is due but null: the whole list fails.
    const auto null_name = WireWriter().varint(1).u8(0).varint(9).u8(0).null_string().take();
    RecordCursor b{null_name, 0};
    EXPECT_FALSE(cursor_read_slot_list(b));

    // The step-2 varint must be followed by a byte.
    const auto cut = WireWriter().varint(1).u8(0).varint(9).take();
    RecordCursor c{cut, 0};
    EXPECT_FALSE(cursor_read_slot_list(c));

    // Flag B of 1: an entry without a name.
    const auto unnamed = WireWriter().varint(1).u8(0).varint(9).u8(1).take();
    RecordCursor d{unnamed, 0};
    EXPECT_EQ(cursor_read_slot_list(d), NamedValueList{});
}

}  // namespace test_character_record
}  // namespace lrpm::decode
