#pragma once
// Readers for FishNet wire data. Every reader tests its bounds before it
// touches a byte and answers "no value" instead of failing; none of them ever
// reads past the end of the view it was given.
//
// Two calling styles:
//  - position form: takes a position, returns the value and the position just
//    after it (Positioned<T>), or nothing;
//  - cursor form: takes a Cursor, advances it on success and leaves it alone
//    on failure (read_packed_string and read_f32_array have their own rules).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lrpm::decode {

using Bytes = std::span<const uint8_t>;

template <class T>
struct Positioned {
    T value;
    std::size_t next;  // position just after the value
};

struct Cursor {
    std::size_t pos = 0;
};

// Fixed-width little-endian numbers, both forms.
std::optional<Positioned<uint8_t>> read_u8(Bytes bytes, std::size_t pos);
std::optional<uint8_t> read_u8(Bytes bytes, Cursor& cursor);
std::optional<Positioned<uint16_t>> read_u16_le(Bytes bytes, std::size_t pos);
std::optional<uint16_t> read_u16_le(Bytes bytes, Cursor& cursor);
std::optional<Positioned<int16_t>> read_i16_le(Bytes bytes, std::size_t pos);
std::optional<int16_t> read_i16_le(Bytes bytes, Cursor& cursor);
std::optional<Positioned<uint32_t>> read_u32_le(Bytes bytes, std::size_t pos);
std::optional<uint32_t> read_u32_le(Bytes bytes, Cursor& cursor);
std::optional<Positioned<int32_t>> read_i32_le(Bytes bytes, std::size_t pos);
std::optional<int32_t> read_i32_le(Bytes bytes, Cursor& cursor);
std::optional<Positioned<uint64_t>> read_u64_le(Bytes bytes, std::size_t pos);
std::optional<uint64_t> read_u64_le(Bytes bytes, Cursor& cursor);
std::optional<Positioned<int64_t>> read_i64_le(Bytes bytes, std::size_t pos);
std::optional<int64_t> read_i64_le(Bytes bytes, Cursor& cursor);
// IEEE 754 bit for bit; NaN and infinities pass through.
std::optional<Positioned<float>> read_f32_le(Bytes bytes, std::size_t pos);
std::optional<float> read_f32_le(Bytes bytes, Cursor& cursor);
std::optional<Positioned<double>> read_f64_le(Bytes bytes, std::size_t pos);
std::optional<double> read_f64_le(Bytes bytes, Cursor& cursor);

// `count` consecutive floats. On failure: no value, and the cursor stays where
// the last successful read left it (it is not rewound).
std::optional<std::vector<float>> read_f32_array(Bytes bytes, Cursor& cursor, std::size_t count);

// Raw little-endian base-128 number of at most 10 bytes (bits beyond 63 are
// lost), before zigzag. No value when the view ends first or the tenth byte
// still has its continuation bit.
// Defined here, not out of line: most fields of a message are such numbers,
// most of them one byte long, and the call cost more than the read.
inline std::optional<Positioned<uint64_t>> read_varint_raw(Bytes bytes, std::size_t pos) {
    if (pos < bytes.size() && bytes[pos] < 0x80) return Positioned<uint64_t>{bytes[pos], pos + 1};
    uint64_t raw = 0;
    for (int k = 0; k < 10; ++k) {
        if (pos >= bytes.size()) return std::nullopt;
        const uint8_t b = bytes[pos++];
        const int shift = 7 * k;
        if (shift < 64) raw |= uint64_t{b & 0x7Fu} << shift;
        if (b < 0x80) return Positioned<uint64_t>{raw, pos};
    }
    return std::nullopt;  // a tenth byte still asking for more
}
// Zigzag variable-length integer as a signed 64-bit number (same byte rules).
inline std::optional<Positioned<int64_t>> read_varint_i64(Bytes bytes, std::size_t pos) {
    const auto raw = read_varint_raw(bytes, pos);
    if (!raw) return std::nullopt;
    const uint64_t zigzag = (raw->value >> 1) ^ (uint64_t{0} - (raw->value & 1));
    return Positioned<int64_t>{static_cast<int64_t>(zigzag), raw->next};
}
// Zigzag variable-length integer that must fit in signed 32 bits.
inline std::optional<Positioned<int32_t>> read_varint_i32(Bytes bytes, std::size_t pos) {
    const auto v = read_varint_i64(bytes, pos);
    if (!v || v->value < INT32_MIN || v->value > INT32_MAX) return std::nullopt;
    return Positioned<int32_t>{static_cast<int32_t>(v->value), v->next};
}

// Outcome of read_packed_string: a text, a null string (length -1), or
// malformed input.
struct PackedString {
    enum class Kind { text, null, malformed };
    Kind kind = Kind::malformed;
    std::string text;  // only for Kind::text

    bool is_text() const { return kind == Kind::text; }
    bool is_null() const { return kind == Kind::null; }
    bool is_malformed() const { return kind == Kind::malformed; }
};

// Zigzag length, then that many bytes of UTF-8 (invalid sequences become
// U+FFFD). The cursor passes the length varint whenever it decodes, and the
// text bytes only when they are all inside the view.
PackedString read_packed_string(Bytes bytes, Cursor& cursor);

struct BehaviourRef {
    int32_t objectId;
    uint8_t componentIndex;
    std::size_t next;  // position after the component index
};

// Object id varint (not -1), a byte that must be 1, the component index byte.
std::optional<BehaviourRef> read_behaviour_ref(Bytes bytes, std::size_t pos);

// True when any code point is below U+0020 or is U+007F.
bool has_control_char(std::string_view text);

// UTF-8 decoding with replacement: every invalid sequence (maximal invalid
// subpart) becomes U+FFFD.
std::string utf8_lossy(Bytes bytes);

}  // namespace lrpm::decode
