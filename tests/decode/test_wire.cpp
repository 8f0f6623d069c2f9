/*
 * Feeds hand-written bytes to the decoders of decode/wire.hpp and checks the value, the position
 * after it and the outcome for bad input. Some calls take a start position and return an optional
 * with the value and `next`; others take a Cursor and move it themselves. What a failure does to
 * the cursor depends on the call: a fixed-width read leaves it in place, while a packed string or
 * a float array can leave it past the part already read.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "decode/wire.hpp"

namespace lrpm::decode {
namespace test_wire {

using ByteVec = std::vector<uint8_t>;

// One input for read_varint_i32; an empty `value` means that the read has to fail.
struct VarintCase {
    ByteVec bytes;
    std::optional<int32_t> value;
};

TEST(WireVarint, DecodesZigzagWithinThirtyTwoBits) {
    // Each byte gives seven bits, lowest group first, and a set top bit announces another byte, so
    // 0x80 0x01 is raw 128. Zigzag maps an even raw value to raw / 2, here 64, and an odd one to
    // -(raw + 1) / 2, so 0x03 gives -2.
    const std::vector<VarintCase> cases = {
        {{0x00}, 0},
        {{0x01}, -1},
        {{0x02}, 1},
        {{0x03}, -2},
        {{0x80, 0x01}, 64},
        {{0xFE, 0xFF, 0xFF, 0xFF, 0x0F}, 2147483647},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, -2147483648},
        {{0x80, 0x80, 0x80, 0x80, 0x10}, std::nullopt},                     // raw 2^32: outside 32 bits
        {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, 0},  // ten bytes
        {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, std::nullopt},  // eleven
        {{0x80}, std::nullopt},                                                              // last byte missing
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto read = read_varint_i32(c.bytes, 0);
        // An assert, because a value where none is expected would make the lines below dereference
        // an empty optional.
        ASSERT_EQ(read.has_value(), c.value.has_value()) << ::testing::PrintToString(c.bytes);
        if (read) {
            EXPECT_EQ(read->value, *c.value);
            EXPECT_EQ(read->next, c.bytes.size());
        }
    }
}

TEST(WireVarint, PositionPastTheEndIsNoValue) {
    const ByteVec bytes = {0x02};
    EXPECT_FALSE(read_varint_i32(bytes, 1));
    EXPECT_FALSE(read_varint_i32(bytes, 7));
    // Starts at the second byte: raw 4 is 2. `next` counts from the start of the buffer, so it is
    // 2 and not the one byte consumed.
    auto at_one = read_varint_i32(ByteVec{0x7F, 0x04}, 1);
    ASSERT_TRUE(at_one);
    EXPECT_EQ(at_one->value, 2);
    EXPECT_EQ(at_one->next, 2u);
}

TEST(WirePackedString, OutcomesAndCursor) {
    struct Case {
        ByteVec bytes;
        PackedString::Kind kind;
        std::string text;
        std::size_t cursor_after;
    };
    // Length -1 (0x01) means null, and any other negative length is malformed. Once the length
    // decodes, the cursor stays behind it even if the text is malformed; if it does not decode,
    // the cursor stays put. The length counts raw bytes: 0x04 covers 0xC3 0x28, where the first
    // byte becomes U+FFFD and the second stays "(".
    const std::vector<Case> cases = {
        {{0x01}, PackedString::Kind::null, "", 1},
        {{0x03}, PackedString::Kind::malformed, "", 1},            // length -2
        {{0x06, 'a', 'b'}, PackedString::Kind::malformed, "", 1},  // length 3, two bytes
        {{0x00}, PackedString::Kind::text, "", 1},
        {{0x04, 0xC3, 0x28}, PackedString::Kind::text, "\xEF\xBF\xBD(", 3},
        {{0x06, 'a', 'b', 'c', 'z'}, PackedString::Kind::text, "abc", 4},
        {{0x80}, PackedString::Kind::malformed, "", 0},  // length varint does not decode
        {{}, PackedString::Kind::malformed, "", 0},
    };
    for (const auto& c : cases) {
        Cursor cursor;
        PackedString s = read_packed_string(c.bytes, cursor);
        EXPECT_EQ(s.kind, c.kind) << ::testing::PrintToString(c.bytes);
        EXPECT_EQ(s.text, c.text);
        EXPECT_EQ(cursor.pos, c.cursor_after);
    }
}

TEST(WireUtf8, ReplacesEachInvalidSequence) {
    EXPECT_EQ(utf8_lossy(ByteVec{'a', 0xFF, 'b'}),
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(utf8_lossy(ByteVec{0xE2, 0x82, 0xAC}), "\xE2\x82\xAC");  // euro sign
    EXPECT_EQ(utf8_lossy(ByteVec{0xE2, 0x82}), "\xEF\xBF\xBD");        // truncated: one replacement
    // 0xED may not be followed by 0xA0 in UTF-8, so no byte here starts a valid prefix and each
    // gets its own replacement, unlike the truncated sequence above.
    EXPECT_EQ(utf8_lossy(ByteVec{0xED, 0xA0, 0x80}), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
    EXPECT_EQ(utf8_lossy(ByteVec{0xF0, 0x9F, 0x98, 0x80}), "\xF0\x9F\x98\x80");
    // Plain runs before, between and after the bytes read one by one.
    EXPECT_EQ(utf8_lossy(ByteVec{}), "");
    EXPECT_EQ(utf8_lossy(ByteVec{'a', 'b', 'c'}), "abc");
    EXPECT_EQ(utf8_lossy(ByteVec{'a', 'b', 0xC3, 0xA9, 'c', 0x80, 'd'}),
              "ab\xC3\xA9"
              "c\xEF\xBF\xBD"
              "d");
}

TEST(WireBehaviourRef, RequiresMarkerAndObjectId) {
    // The object id is a zigzag varint (0x02 is 1), then comes the marker 0x01, then the component
    // index as a plain byte: 0x05 stays 5.
    auto ok = read_behaviour_ref(ByteVec{0x02, 0x01, 0x05}, 0);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->objectId, 1);
    EXPECT_EQ(ok->componentIndex, 5);
    EXPECT_EQ(ok->next, 3u);
    EXPECT_FALSE(read_behaviour_ref(ByteVec{0x02, 0x00, 0x05}, 0));
    // A marker that is merely non-zero is not enough.
    EXPECT_FALSE(read_behaviour_ref(ByteVec{0x02, 0x02, 0x05}, 0));
    EXPECT_FALSE(read_behaviour_ref(ByteVec{0x01, 0x01, 0x05}, 0));  // object id -1
    EXPECT_FALSE(read_behaviour_ref(ByteVec{0x02, 0x01}, 0));        // no component byte
    EXPECT_FALSE(read_behaviour_ref(ByteVec{0x02}, 0));
}

TEST(WireFixed, LittleEndianAndBounds) {
    const ByteVec bytes = {0x34, 0x12, 0xFF, 0xFF, 0x00, 0x00, 0x80, 0x3F};
    EXPECT_EQ(read_u16_le(bytes, 0)->value, 0x1234);
    EXPECT_EQ(read_i16_le(bytes, 2)->value, -1);
    EXPECT_EQ(read_u32_le(bytes, 0)->value, 0xFFFF1234u);
    EXPECT_EQ(read_i32_le(bytes, 0)->value, static_cast<int32_t>(0xFFFF1234u));
    EXPECT_FLOAT_EQ(read_f32_le(bytes, 4)->value, 1.0f);
    EXPECT_EQ(read_u32_le(bytes, 4)->next, 8u);
    EXPECT_FALSE(read_u16_le(bytes, 7));
    EXPECT_FALSE(read_u32_le(bytes, 5));
    // Seven bytes remain from position 1, one too few for a double; from position 0 exactly eight
    // do.
    EXPECT_FALSE(read_f64_le(bytes, 1));
    EXPECT_FALSE(read_u16_le(bytes, 100));
    EXPECT_TRUE(read_f64_le(bytes, 0));
}

TEST(WireFixed, CursorMovesOnlyOnSuccess) {
    const ByteVec bytes = {1, 2, 3, 4, 5, 6, 7};
    Cursor cursor{4};
    EXPECT_FALSE(read_f32_le(bytes, cursor));  // three bytes left
    EXPECT_EQ(cursor.pos, 4u);
    // The failed read left the cursor at 4, so this one takes the bytes 5 and 6, low byte first.
    EXPECT_EQ(read_u16_le(bytes, cursor), 0x0605);
    EXPECT_EQ(cursor.pos, 6u);
}

TEST(WireFixed, NonFiniteFloatsPassThrough) {
    const ByteVec nan = {0x00, 0x00, 0xC0, 0x7F};
    const ByteVec inf = {0x00, 0x00, 0x80, 0x7F};
    EXPECT_TRUE(std::isnan(read_f32_le(nan, 0)->value));
    EXPECT_EQ(read_f32_le(inf, 0)->value, std::numeric_limits<float>::infinity());
}

TEST(WireFloatArray, StopsWhereTheLastReadEnded) {
    const ByteVec bytes = {0, 0, 0x80, 0x3F, 0, 0, 0, 0x40, 0xAA};
    Cursor all;
    auto two = read_f32_array(bytes, all, 2);
    ASSERT_TRUE(two);
    EXPECT_EQ(*two, (std::vector<float>{1.0f, 2.0f}));
    EXPECT_EQ(all.pos, 8u);
    Cursor short_cursor;
    // Two floats fit into the first eight bytes; the third finds only 0xAA.
    EXPECT_FALSE(read_f32_array(bytes, short_cursor, 3));
    EXPECT_EQ(short_cursor.pos, 8u);  // not rewound
    Cursor huge;
    EXPECT_FALSE(read_f32_array(bytes, huge, std::size_t{1} << 40));  // no giant allocation
}

TEST(WireText, ControlCharacters) {
    EXPECT_TRUE(has_control_char("a\tb"));
    // The explicit length keeps the NUL inside the string; without it the text would end after
    // "a".
    EXPECT_TRUE(has_control_char(std::string("a\0b", 3)));
    EXPECT_TRUE(has_control_char("x\x7F"));
    EXPECT_FALSE(has_control_char("caf\xC3\xA9"));
    // A control character in Unicode, but encoded in two bytes above 0x7F, which do not count
    // here.
    EXPECT_FALSE(has_control_char("\xC2\x85"));  // U+0085
    EXPECT_FALSE(has_control_char(""));
}

}  // namespace test_wire
}  // namespace lrpm::decode
