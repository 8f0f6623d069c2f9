#pragma once
// JSON helpers shared by the trackers: optional values written as null, and
// the one reader for JSON documents found inside network text.
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace lrpm::domain {

// An optional as its value or null, in either JSON flavour.
template <class J, class T>
J optional_value(const std::optional<T>& value) {
    return value ? J(*value) : J(nullptr);
}

// One whole JSON document (white space around it allowed), or nothing. Read
// with the depth-bounded core reader, so hostile nesting in a payload cannot
// exhaust the stack; a repeated key keeps its last value.
std::optional<nlohmann::json> parse_json_document(std::string_view text);

}  // namespace lrpm::domain
