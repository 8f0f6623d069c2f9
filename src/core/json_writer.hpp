#pragma once
// JSON writing. Objects keep their order: nlohmann::json sorts keys by bytes
// (what envelopes need), nlohmann::ordered_json and record field lists keep
// the declared order. Texts are written as UTF-8 without escapes beyond the
// standard ones; invalid UTF-8 is replaced by U+FFFD instead of throwing;
// non-finite numbers are written as null.
#include <string>

#include <nlohmann/json.hpp>

#include "core/json_reader.hpp"

namespace lrpm::core::json {

// No white space between tokens.
std::string dump_compact(const nlohmann::json& value);
std::string dump_compact(const nlohmann::ordered_json& value);
// Two-space indentation, one key per line, `[]` and `{}` for empty
// containers, no newline after the last bracket.
std::string dump_pretty(const nlohmann::json& value);
std::string dump_pretty(const nlohmann::ordered_json& value);

// The double of the same float: 1.1f is written as 1.100000023841858.
inline double float32_value(float value) { return static_cast<double>(value); }

// A value through its codec (records in field order).
template <class T>
nlohmann::ordered_json to_json(const T& value) {
    return Codec<T>::write(value);
}

template <class T>
std::string write_compact(const T& value) {
    return dump_compact(Codec<T>::write(value));
}

template <class T>
std::string write_pretty(const T& value) {
    return dump_pretty(Codec<T>::write(value));
}

}  // namespace lrpm::core::json
