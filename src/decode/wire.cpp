/*
 * Reads little-endian numbers, float arrays, strings and object references out of a byte view. The
 * named number readers are thin wrappers over two read_fixed templates, where the cursor form
 * calls the position form and moves the cursor only on success. Strings and references start from
 * the header's zigzag varint and then test the remaining length before they touch further bytes.
 */
#include "decode/wire.hpp"

#include "core/text.hpp"

#include <bit>
#include <cstring>

namespace lrpm::decode {
namespace {

// Builds the value from single bytes, so the result does not depend on the host's byte order or on
// alignment. Floating-point types are gathered in an unsigned integer of the same size first,
// because shifts and ors need an integer.
template <class T>
std::optional<Positioned<T>> read_fixed(Bytes bytes, std::size_t pos) {
    constexpr std::size_t size = sizeof(T);
    // The first test keeps the subtraction from wrapping when pos lies past the end.
    if (pos > bytes.size() || bytes.size() - pos < size) return std::nullopt;
    using Unsigned = std::make_unsigned_t<
        std::conditional_t<std::is_floating_point_v<T>, std::conditional_t<sizeof(T) == 4, int32_t, int64_t>, T>>;
    Unsigned raw = 0;
    // Each byte is widened before its shift, so a 64-bit value can shift by up to 56. The bytes 34
    // 12 give 0x34 | 0x1200 = 0x1234.
    for (std::size_t i = 0; i < size; ++i) raw |= static_cast<Unsigned>(Unsigned{bytes[pos + i]} << (8 * i));
    return Positioned<T>{std::bit_cast<T>(raw), pos + size};
}

template <class T>
std::optional<T> read_fixed(Bytes bytes, Cursor& cursor) {
    auto read = read_fixed<T>(bytes, cursor.pos);
    if (!read) return std::nullopt;
    cursor.pos = read->next;
    return read->value;
}

}  // namespace

std::optional<Positioned<uint8_t>> read_u8(Bytes b, std::size_t p) { return read_fixed<uint8_t>(b, p); }
std::optional<uint8_t> read_u8(Bytes b, Cursor& c) { return read_fixed<uint8_t>(b, c); }
std::optional<Positioned<uint16_t>> read_u16_le(Bytes b, std::size_t p) { return read_fixed<uint16_t>(b, p); }
std::optional<uint16_t> read_u16_le(Bytes b, Cursor& c) { return read_fixed<uint16_t>(b, c); }
std::optional<Positioned<int16_t>> read_i16_le(Bytes b, std::size_t p) { return read_fixed<int16_t>(b, p); }
std::optional<int16_t> read_i16_le(Bytes b, Cursor& c) { return read_fixed<int16_t>(b, c); }
std::optional<Positioned<uint32_t>> read_u32_le(Bytes b, std::size_t p) { return read_fixed<uint32_t>(b, p); }
std::optional<uint32_t> read_u32_le(Bytes b, Cursor& c) { return read_fixed<uint32_t>(b, c); }
std::optional<Positioned<int32_t>> read_i32_le(Bytes b, std::size_t p) { return read_fixed<int32_t>(b, p); }
std::optional<int32_t> read_i32_le(Bytes b, Cursor& c) { return read_fixed<int32_t>(b, c); }
std::optional<Positioned<uint64_t>> read_u64_le(Bytes b, std::size_t p) { return read_fixed<uint64_t>(b, p); }
std::optional<uint64_t> read_u64_le(Bytes b, Cursor& c) { return read_fixed<uint64_t>(b, c); }
std::optional<Positioned<int64_t>> read_i64_le(Bytes b, std::size_t p) { return read_fixed<int64_t>(b, p); }
std::optional<int64_t> read_i64_le(Bytes b, Cursor& c) { return read_fixed<int64_t>(b, c); }
std::optional<Positioned<float>> read_f32_le(Bytes b, std::size_t p) { return read_fixed<float>(b, p); }
std::optional<float> read_f32_le(Bytes b, Cursor& c) { return read_fixed<float>(b, c); }
std::optional<Positioned<double>> read_f64_le(Bytes b, std::size_t p) { return read_fixed<double>(b, p); }
std::optional<double> read_f64_le(Bytes b, Cursor& c) { return read_fixed<double>(b, c); }

std::optional<std::vector<float>> read_f32_array(Bytes bytes, Cursor& cursor, std::size_t count) {
    // Never reserve more than the view can hold: the count may come from the wire.
    const std::size_t left = cursor.pos < bytes.size() ? bytes.size() - cursor.pos : 0;
    // Dividing the bytes left, rather than multiplying count by 4, cannot overflow for a huge
    // count. With 10 bytes left and a count of 3, 10 / 4 = 2 is too few, so the cursor moves 8
    // bytes and there is no value.
    if (count > left / 4) {
        // Fails somewhere; advance as far as the whole floats go, like reading one by one.
        cursor.pos += (left / 4) * 4;
        return std::nullopt;
    }
    // A count of zero ends here as an empty list, which differs from no value.
    std::vector<float> values;
    values.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        auto v = read_f32_le(bytes, cursor);
        if (!v) return std::nullopt;
        values.push_back(*v);
    }
    return values;
}

std::string utf8_lossy(Bytes bytes) {
    return core::utf8_lossy({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}

PackedString read_packed_string(Bytes bytes, Cursor& cursor) {
    PackedString result;
    auto length = read_varint_i32(bytes, cursor.pos);
    if (!length) return result;  // malformed, cursor unchanged
    cursor.pos = length->next;
    // Zigzag turns the single byte 01 into -1. A null string has no text bytes, so the cursor
    // already stands after it.
    if (length->value == -1) {
        result.kind = PackedString::Kind::null;
        return result;
    }
    // Other negative lengths stay malformed, the kind a fresh result starts with, and the cursor
    // remains just after the length.
    if (length->value < 0) return result;
    const auto n = static_cast<std::size_t>(length->value);
    if (cursor.pos > bytes.size() || bytes.size() - cursor.pos < n) return result;
    // A length of zero passes the test above and gives an empty text, not a null string.
    result.text = utf8_lossy(bytes.subspan(cursor.pos, n));
    result.kind = PackedString::Kind::text;
    cursor.pos += n;
    return result;
}

// The bytes 54 01 02 give object id 42, the required 1 and component index 2, with next three past
// pos.
std::optional<BehaviourRef> read_behaviour_ref(Bytes bytes, std::size_t pos) {
    auto object_id = read_varint_i32(bytes, pos);
    if (!object_id || object_id->value == -1) return std::nullopt;
    std::size_t p = object_id->next;
    if (p >= bytes.size() || bytes[p] != 1) return std::nullopt;
    ++p;
    if (p >= bytes.size()) return std::nullopt;
    return BehaviourRef{object_id->value, bytes[p], p + 1};
}

bool has_control_char(std::string_view text) {
    // In UTF-8 every byte below 0x80 is a code point of its own, so a byte
    // test finds exactly the code points below U+0020 and U+007F.
    for (char c : text) {
        // Plain char may be signed; without the cast, bytes from 0x80 up could be negative and
        // count as below 0x20.
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F) return true;
    }
    return false;
}

}  // namespace lrpm::decode
