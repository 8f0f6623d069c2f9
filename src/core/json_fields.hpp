#pragma once
// A record's field list for the JSON writers: one constexpr tuple of
// (key, member) pairs in the record's declared order drives its text in
// declared order, its text in ascending byte order of the keys (the order of
// nlohmann::json objects, which envelopes use) and its nlohmann value, so a
// field is named and written in one place.
//
//     inline constexpr auto row_fields = std::tuple{
//         core::json::member("actorId", &Row::actorId),
//         core::json::member("displayName", &Row::displayName),
//         core::json::computed("kind", [](const Row& row) { return row.kind_name(); }),
//     };
//     core::json::append_fields<row_fields, core::json::KeyOrder::Bytes>(out, row);
//
// Values are written as core/json_text.hpp writes them: integers, doubles
// (null when not finite), booleans, texts, std::optional of those (null
// when absent), std::vector of those (an array), std::unordered_map of
// text to those (an object: the map's own order, by key in byte order),
// and records with field lists of their own, nested alone or as a
// std::vector of them:
//
//     core::json::nested<row_fields>("row", &Event::row),
//     core::json::list<row_fields>("rows", &Table::rows),
//
// Keys must be plain ASCII needing no escape.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/json_text.hpp"
#include "core/spares.hpp"

namespace lrpm::core::json {

// A field that is a member of the record, or a value computed from it.
template <class Record, class Value>
struct MemberField {
    std::string_view key;
    Value Record::*member;
    const Value& of(const Record& record) const { return record.*member; }
};
template <class Get>
struct ComputedField {
    std::string_view key;
    Get get;
    template <class Record>
    auto of(const Record& record) const {
        return get(record);
    }
};

// A member that is itself a record, written with its own field list `Fields`.
template <const auto& Fields, class Value>
struct Nested {
    const Value& record;
};
template <const auto& Fields, class Record, class Value>
struct NestedField {
    std::string_view key;
    Value Record::*member;
    Nested<Fields, Value> of(const Record& record) const { return {record.*member}; }
};

// A member that is a list of records, each written with `Fields`.
template <const auto& Fields, class Value>
struct NestedList {
    const std::vector<Value>& records;
};
template <const auto& Fields, class Record, class Value>
struct NestedListField {
    std::string_view key;
    std::vector<Value> Record::*member;
    NestedList<Fields, Value> of(const Record& record) const { return {record.*member}; }
};

template <class Record, class Value>
constexpr MemberField<Record, Value> member(std::string_view key, Value Record::*member) {
    return {key, member};
}
template <const auto& Fields, class Record, class Value>
constexpr NestedField<Fields, Record, Value> nested(std::string_view key, Value Record::*member) {
    return {key, member};
}
template <const auto& Fields, class Record, class Value>
constexpr NestedListField<Fields, Record, Value> list(std::string_view key, std::vector<Value> Record::*member) {
    return {key, member};
}

// `get` is a lambda without captures, called with the record.
template <class Get>
constexpr ComputedField<Get> computed(std::string_view key, Get get) {
    return {key, get};
}

enum class KeyOrder { Declared, Bytes };

template <const auto& Fields, KeyOrder Order, class Record>
void write_fields(TextBuffer& out, const Record& record);
template <const auto& Fields, KeyOrder Order, class Record>
void append_fields(std::string& out, const Record& record);
template <class J, const auto& Fields, class Record>
J fields_json(const Record& record);

template <class T>
inline constexpr bool is_nested = false;
template <const auto& Fields, class Value>
inline constexpr bool is_nested<Nested<Fields, Value>> = true;

template <const auto& Fields, class Value>
inline constexpr bool is_nested<NestedList<Fields, Value>> = true;

template <KeyOrder Order, const auto& Fields, class Value>
void write_nested(TextBuffer& out, const Nested<Fields, Value>& value) {
    write_fields<Fields, Order>(out, value.record);
}
// The records as one JSON array, each with its keys in `Order`.
template <const auto& Fields, KeyOrder Order, class Record>
void write_records(TextBuffer& out, const std::vector<Record>& records) {
    out.put('[');
    for (std::size_t at = 0; at < records.size(); ++at) {
        if (at > 0) out.put(',');
        write_fields<Fields, Order>(out, records[at]);
    }
    out.put(']');
}
template <const auto& Fields, KeyOrder Order, class Record>
void append_records(std::string& out, const std::vector<Record>& records) {
    TextBuffer buffer;
    write_records<Fields, Order>(buffer, records);
    buffer.append_to(out);
}
template <KeyOrder Order, const auto& Fields, class Value>
void write_nested(TextBuffer& out, const NestedList<Fields, Value>& list) {
    write_records<Fields, Order>(out, list.records);
}
template <class J, const auto& Fields, class Value>
J nested_json(const Nested<Fields, Value>& value) {
    return fields_json<J, Fields>(value.record);
}
template <class J, const auto& Fields, class Value>
J nested_json(const NestedList<Fields, Value>& list) {
    J out = J::array();
    for (const Value& record : list.records) out.push_back(fields_json<J, Fields>(record));
    return out;
}

template <class T>
inline constexpr bool is_vector = false;
template <class T>
inline constexpr bool is_vector<std::vector<T>> = true;
template <class T>
inline constexpr bool is_text_map = false;
template <class V>
inline constexpr bool is_text_map<std::unordered_map<std::string, V>> = true;

// One value as the text writer writes it (a std::string_view or text is
// quoted, a nested record's keys come in `Order`, a std::vector of values
// is an array). Written into a TextBuffer, whose pieces cost a bounds
// check each rather than a call into a string.
template <KeyOrder Order = KeyOrder::Declared, class T>
void write_field_value(TextBuffer& out, const T& value) {
    if constexpr (is_nested<T>) {
        write_nested<Order>(out, value);
    } else if constexpr (std::is_same_v<T, bool>) {
        out.put(value ? std::string_view("true") : std::string_view("false"));
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        write_integer(out, value);
    } else if constexpr (std::is_integral_v<T>) {
        write_unsigned(out, value);
    } else if constexpr (std::is_floating_point_v<T>) {
        write_double(out, static_cast<double>(value));
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        write_string(out, value);
    } else if constexpr (is_text_map<T>) {
        // The members in the map's own order, or by key as nlohmann::json
        // keeps them, through a list kept for its room.
        auto member = [&out, first = true](const typename T::value_type& entry) mutable {
            if (!first) out.put(',');
            first = false;
            write_string(out, entry.first);
            out.put(':');
            write_field_value<Order>(out, entry.second);
        };
        out.put('{');
        if constexpr (Order == KeyOrder::Bytes) {
            using Entry = const typename T::value_type*;
            typename Spares<std::vector<Entry>>::Lease lease;
            std::vector<Entry>& entries = *lease;
            for (const auto& entry : value) entries.push_back(&entry);
            std::sort(entries.begin(), entries.end(), [](Entry a, Entry b) { return a->first < b->first; });
            for (Entry entry : entries) member(*entry);
        } else {
            for (const auto& entry : value) member(entry);
        }
        out.put('}');
    } else if constexpr (is_vector<T>) {
        out.put('[');
        for (std::size_t at = 0; at < value.size(); ++at) {
            if (at > 0) out.put(',');
            write_field_value<Order>(out, value[at]);
        }
        out.put(']');
    } else {
        // std::optional of one of the above.
        if (value) {
            write_field_value<Order>(out, *value);
        } else {
            out.put(std::string_view("null"));
        }
    }
}

// The same appended to a string.
template <KeyOrder Order = KeyOrder::Declared, class T>
void append_field_value(std::string& out, const T& value) {
    TextBuffer buffer;
    write_field_value<Order>(buffer, value);
    buffer.append_to(out);
}

// One value as an nlohmann value of type J: null where the text has null.
template <class J, class T>
J field_json_value(const T& value) {
    if constexpr (is_nested<T>) {
        return nested_json<J>(value);
    } else if constexpr (requires { value.has_value(); }) {
        return value ? field_json_value<J>(*value) : J(nullptr);
    } else if constexpr (std::is_floating_point_v<T>) {
        return std::isfinite(value) ? J(value) : J(nullptr);
    } else if constexpr (is_text_map<T>) {
        J out = J::object();
        for (const auto& [key, member] : value) out[key] = field_json_value<J>(member);
        return out;
    } else if constexpr (is_vector<T>) {
        J out = J::array();
        for (const auto& item : value) out.push_back(field_json_value<J>(item));
        return out;
    } else {
        return J(value);
    }
}

namespace detail {

template <class Fields>
inline constexpr std::size_t field_count = std::tuple_size_v<std::remove_cvref_t<Fields>>;

template <const auto& Fields>
constexpr auto field_keys() {
    return std::apply(
        [](const auto&... fields) { return std::array<std::string_view, sizeof...(fields)>{fields.key...}; }, Fields);
}

}  // namespace detail

// Which field each written position takes, in `Order`.
template <const auto& Fields, KeyOrder Order>
constexpr auto field_order() {
    constexpr auto keys = detail::field_keys<Fields>();
    std::array<std::size_t, keys.size()> order{};
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    if (Order == KeyOrder::Bytes) {
        for (std::size_t i = 1; i < order.size(); ++i) {
            for (std::size_t j = i; j > 0 && keys[order[j]] < keys[order[j - 1]]; --j)
                std::swap(order[j], order[j - 1]);
        }
        for (std::size_t i = 1; i < order.size(); ++i) {
            if (keys[order[i]] == keys[order[i - 1]]) throw "a key named twice";  // fails the constant evaluation
        }
    }
    return order;
}

namespace detail {

// `{"key":` in front of the first value written, `,"key":` in front of the others.
template <const auto& Fields, KeyOrder Order>
constexpr auto field_prefixes() {
    constexpr auto keys = field_keys<Fields>();
    constexpr auto order = field_order<Fields, Order>();
    std::array<FixedText, keys.size()> prefixes{};
    for (std::size_t at = 0; at < keys.size(); ++at) {
        prefixes[at].add(at == 0 ? "{\"" : ",\"");
        prefixes[at].add(keys[order[at]]);
        prefixes[at].add("\":");
    }
    return prefixes;
}

template <const auto& Fields, KeyOrder Order>
inline constexpr auto order_of = field_order<Fields, Order>();
template <const auto& Fields, KeyOrder Order>
inline constexpr auto prefixes_of = field_prefixes<Fields, Order>();

template <const auto& Fields, KeyOrder Order, class Record, class Visit, std::size_t... At>
void visit_fields(const Record& record, Visit& visit, std::index_sequence<At...>) {
    (visit(prefixes_of<Fields, Order>[At].view(), order_of<Fields, Order>[At],
           std::get<order_of<Fields, Order>[At]>(Fields).of(record)),
     ...);
}

}  // namespace detail

// The position of `key` in the field list (declared order).
template <const auto& Fields>
constexpr std::size_t field_index(std::string_view key) {
    constexpr auto keys = detail::field_keys<Fields>();
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (keys[i] == key) return i;
    }
    throw "no such key";  // fails the constant evaluation
}

// Calls visit(prefix, field index, value) for every field in `Order`, where
// prefix is the text in front of the value (`{"key":` first, `,"key":` after).
template <const auto& Fields, KeyOrder Order, class Record, class Visit>
void for_each_field(const Record& record, Visit&& visit) {
    detail::visit_fields<Fields, Order>(record, visit,
                                        std::make_index_sequence<detail::field_count<decltype(Fields)>>());
}

// The record's compact text, its keys in `Order`.
template <const auto& Fields, KeyOrder Order, class Record>
void write_fields(TextBuffer& out, const Record& record) {
    for_each_field<Fields, Order>(record, [&out](std::string_view prefix, std::size_t, const auto& value) {
        out.put(prefix);
        write_field_value<Order>(out, value);
    });
    out.put('}');
}
template <const auto& Fields, KeyOrder Order, class Record>
void append_fields(std::string& out, const Record& record) {
    TextBuffer buffer;
    write_fields<Fields, Order>(buffer, record);
    buffer.append_to(out);
}

// The record as an nlohmann value of type J (json: byte order; ordered_json: declared order).
template <class J, const auto& Fields, class Record>
J fields_json(const Record& record) {
    J out = J::object();
    std::apply(
        [&](const auto&... fields) { ((out[std::string(fields.key)] = field_json_value<J>(fields.of(record))), ...); },
        Fields);
    return out;
}

}  // namespace lrpm::core::json
