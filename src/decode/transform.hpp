#pragma once
// Transform deltas: the compact argument block of the three transform RPCs
// (a length, a flags byte saying which axes follow and in which precision,
// and optionally a rotation) turned into optional x, y, z and heading.
// Allocates nothing; bounded by the block and the argument bytes.
#include <cstddef>
#include <optional>

#include "decode/wire.hpp"

namespace lrpm::decode {

struct TransformDelta {
    std::optional<float> x;
    std::optional<float> y;
    std::optional<float> z;
    std::optional<float> heading;  // radians, from the rotation quaternion
    std::size_t end = 0;           // end of the block within the argument bytes
};

std::optional<TransformDelta> decode_transform_delta(Bytes args);

}  // namespace lrpm::decode
