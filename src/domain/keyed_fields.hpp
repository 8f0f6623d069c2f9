#pragma once
// Field reads for the trackers: the keys are FieldKeys made once per process
// ("dmg.Value"_field, or a `static const` FieldKey), so a lookup compares
// pointers, not texts. Each read answers what record_get_int, record_get_f64
// and record_get_str answer for the same key texts: the values are read by
// the same rules (decode::field_int_value and field_f64_value).
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>

#include "decode/field_key.hpp"
#include "decode/record.hpp"

namespace lrpm::domain {

using namespace decode::field_literals;

// Keys tried in order: the first one whose value qualifies answers.
using FieldKeys = std::initializer_list<std::reference_wrapper<const decode::FieldKey>>;

// record_get_int(message, {key}).
inline std::optional<int64_t> keyed_int(const decode::DecodedMessage& message, const decode::FieldKey& key) {
    const auto found = message.fields.find(key);
    if (found == message.fields.end()) return std::nullopt;
    return decode::field_int_value(found->second);
}

// record_get_int(message, {keys...}).
inline std::optional<int64_t> keyed_int(const decode::DecodedMessage& message, FieldKeys keys) {
    for (const decode::FieldKey& key : keys) {
        if (auto value = keyed_int(message, key)) return value;
    }
    return std::nullopt;
}

// record_get_int32(message, {keys...}).
inline std::optional<int32_t> keyed_int32(const decode::DecodedMessage& message, FieldKeys keys) {
    const std::optional<int64_t> value = keyed_int(message, keys);
    if (!value) return std::nullopt;
    return decode::low_32_bits(*value);
}
inline std::optional<int32_t> keyed_int32(const decode::DecodedMessage& message, const decode::FieldKey& key) {
    const std::optional<int64_t> value = keyed_int(message, key);
    if (!value) return std::nullopt;
    return decode::low_32_bits(*value);
}

// record_get_f64 of the field at `found` (none at the end).
inline std::optional<double> field_f64(const decode::DecodedMessage& message, decode::FieldMap::const_iterator found) {
    if (found == message.fields.end()) return std::nullopt;
    return decode::field_f64_value(found->second);
}

// record_get_f64(message, {key}).
inline std::optional<double> keyed_f64(const decode::DecodedMessage& message, const decode::FieldKey& key) {
    return field_f64(message, message.fields.find(key));
}

// record_get_f64(message, {keys...}).
inline std::optional<double> keyed_f64(const decode::DecodedMessage& message, FieldKeys keys) {
    for (const decode::FieldKey& key : keys) {
        if (auto value = keyed_f64(message, key)) return value;
    }
    return std::nullopt;
}

// record_get_str(message, key).
inline std::optional<std::string> keyed_str(const decode::DecodedMessage& message, const decode::FieldKey& key) {
    const auto found = message.fields.find(key);
    if (found == message.fields.end() || !found->second.is_string()) return std::nullopt;
    return found->second.get<std::string>();
}

// record_get_str(message, {keys...}).
inline std::optional<std::string> keyed_str(const decode::DecodedMessage& message, FieldKeys keys) {
    for (const decode::FieldKey& key : keys) {
        if (auto text = keyed_str(message, key)) return text;
    }
    return std::nullopt;
}

}  // namespace lrpm::domain
