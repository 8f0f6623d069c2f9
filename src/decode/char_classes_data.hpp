#pragma once
// Generated Unicode tables (see tools/gen-char-classes). Ranges are sorted and
// disjoint; mappings are sorted by code point.
#include <cstdint>
#include <span>

namespace lrpm::decode::char_data {

struct CodePointRange {
    char32_t first;
    char32_t last;
};

struct UpperMapping {
    char32_t code_point;
    char32_t upper[3];  // unused slots are 0
};

extern const std::span<const CodePointRange> alphabetic;
extern const std::span<const CodePointRange> numeric;
extern const std::span<const CodePointRange> uppercase;
extern const std::span<const CodePointRange> lowercase;
extern const std::span<const UpperMapping> upper_mappings;

}  // namespace lrpm::decode::char_data
