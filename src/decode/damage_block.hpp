#pragma once
// The game's damage record, as the damage reader (codecs.hpp) yields it and
// a record keeps it once read.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace lrpm::decode {

// In wire order (the two flags are checked, not kept).
struct DamageBlock {
    int32_t team = 0;
    int32_t value = 0;
    int32_t type = 0;
    int32_t hit = 0;
    int32_t hits = 0;
    std::optional<std::string> damageSourceId;
    int32_t attackerId = 0;
    int32_t element = 0;
    int32_t weaponType = 0;
    int32_t range = 0;
    std::size_t end = 0;  // offset after Range

    friend bool operator==(const DamageBlock&, const DamageBlock&) = default;
};

}  // namespace lrpm::decode
