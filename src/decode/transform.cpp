/*
 * Turns a length-prefixed argument block into optional x, y, z and heading. decode_transform_delta
 * checks the length against the bytes at hand, then read_axis walks the block, with one position
 * carried from axis to axis and on to the rotation. Empty arguments, a length below one or a
 * length past the end give no delta.
 */
#include "decode/transform.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

namespace lrpm::decode {
namespace {

enum class Axis { absent, present, unreadable };

// One axis: `half` selects a 16-bit value in hundredths, `full` a float.
// Both bits set, or too few bytes left in the block, make it unreadable.
Axis read_axis(Bytes block, std::size_t& pos, uint8_t flags, uint8_t half, uint8_t full, std::optional<float>& out) {
    const bool want_half = (flags & half) != 0;
    const bool want_full = (flags & full) != 0;
    if (want_half && want_full) return Axis::unreadable;
    if (want_half) {
        auto v = read_i16_le(block, pos);
        if (!v) return Axis::unreadable;
        // The bytes D2 04 read as 1234 and become 12.34.
        out = static_cast<float>(v->value) / 100.0f;
        pos = v->next;
        return Axis::present;
    }
    if (want_full) {
        auto v = read_f32_le(block, pos);
        if (!v) return Axis::unreadable;
        out = v->value;
        pos = v->next;
        return Axis::present;
    }
    return Axis::absent;
}

}  // namespace

std::optional<TransformDelta> decode_transform_delta(Bytes args) {
    if (args.empty()) return std::nullopt;
    auto length = read_varint_i32(args, 0);
    if (!length || length->value <= 0) return std::nullopt;
    const std::size_t start = length->next;
    const auto n = static_cast<std::size_t>(length->value);
    // The length was read inside args, so start is at most args.size() and the subtraction cannot
    // wrap.
    if (n > args.size() - start) return std::nullopt;
    const Bytes block = args.subspan(start, n);

    TransformDelta delta;
    delta.end = start + n;
    // The length is at least 1 here, so the flags byte exists.
    const uint8_t flags = block[0];
    std::size_t pos = 1;

    std::optional<float> x, y, z;
    // The order matters: each axis starts where the last present one ended. With flags 0x09, x
    // takes two bytes and y four, which leaves pos at 7. One unreadable axis drops all three.
    if (read_axis(block, pos, flags, 0x01, 0x02, x) != Axis::unreadable &&
        read_axis(block, pos, flags, 0x04, 0x08, y) != Axis::unreadable &&
        read_axis(block, pos, flags, 0x10, 0x20, z) != Axis::unreadable) {
        delta.x = x;
        delta.y = y;
        delta.z = z;
    }

    if ((flags & 0xC0) == 0x40 && block.size() - pos == 16) {
        // The rotation quaternion's four floats, read in place (no list).
        float quaternion[4];
        for (float& part : quaternion) {
            auto v = read_f32_le(block, pos);
            if (!v) return std::nullopt;
            part = v->value;
            pos = v->next;
        }
        // The fourth component alone gives the angle: 1 yields 0 and 0 yields pi.
        delta.heading = 2.0f * std::acos(quaternion[3]);
    }
    return delta;
}

}  // namespace lrpm::decode
