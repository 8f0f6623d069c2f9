#pragma once
// Strict JSON reading.
//
// Text is first parsed into a `Value` tree that keeps what a strict record
// reader needs and nlohmann's DOM throws away: repeated keys, the kind of
// every number (unsigned, negative, float), and where each value ends in the
// text. Records are then read from the tree through a field list
// (`Record<T>`), so a reader is a table of keys and members:
//
//     const json::Record<CachedActor>& json_record(const CachedActor*) {
//         static const json::Record<CachedActor> record("CachedActor", {
//             json::field("actorId", &CachedActor::actor_id),
//             json::field("name", &CachedActor::name, json::Presence::Required),
//         });
//         return record;
//     }
//     auto actor = json::read_text<CachedActor>(text);  // core::Result<CachedActor>
//
// The same field list drives the writers (json_writer.hpp), so the key order
// of a file and of a command answer cannot drift apart.
//
// Rules: keys match exactly; keys a record does not name are skipped; a
// repeated key fails ("duplicate field `k`"); a missing required key fails
// ("missing field `k`"); null only where the member is std::optional;
// integers must fit the member's type; nesting deeper than 128 fails; only
// white space may follow the root. Failure texts follow serde's wording and
// end with " at line L column C". Nothing here throws to the caller.
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace lrpm::core::json {

inline constexpr int max_depth = 128;

// Where reading stopped: `line` counts from 1, `column` is the number of bytes
// read on that line. Line 0 means "no position" (a value that did not come
// from text, e.g. one converted from nlohmann::json).
struct Position {
    std::uint32_t line = 0;
    std::uint32_t column = 0;
};

enum class Kind : std::uint8_t { Null, Bool, Unsigned, Negative, Float, String, Array, Object };

struct Member;

class Value {
public:
    Kind kind = Kind::Null;
    Position end;                       // just after the value's last byte
    bool boolean = false;               // Kind::Bool
    std::uint64_t unsigned_number = 0;  // Kind::Unsigned
    std::int64_t negative_number = 0;   // Kind::Negative (a "-" integer, so <= 0)
    double float_number = 0.0;          // Kind::Float
    std::string text;                   // Kind::String (valid UTF-8)
    std::vector<Value> items;           // Kind::Array
    std::vector<Member> members;        // Kind::Object, document order, repeats kept

    bool is_null() const { return kind == Kind::Null; }
    bool is_object() const { return kind == Kind::Object; }
    bool is_array() const { return kind == Kind::Array; }
    bool is_string() const { return kind == Kind::String; }
    bool is_number() const { return kind == Kind::Unsigned || kind == Kind::Negative || kind == Kind::Float; }
    // First member with exactly this key, or nullptr.
    const Value* find(std::string_view key) const;
};

struct Member {
    std::string key;
    Position key_end;  // just after the key's closing quote
    Value value;
};

// A reading failure: serde-style message plus where reading stopped.
struct Error {
    std::string message;
    Position at;
    // The message, plus " at line L column C" when there is a position.
    std::string text() const;
};

// Parses one JSON text strictly (see the header comment). Never throws.
bool parse(std::string_view text, Value& out, Error& error);
Result<Value> parse(std::string_view text);

// nlohmann values (e.g. command arguments) into the tree, without positions;
// nesting deeper than max_depth fails with "recursion limit exceeded".
bool from_nlohmann(const nlohmann::json& source, Value& out, Error& error);
bool from_nlohmann(const nlohmann::ordered_json& source, Value& out, Error& error);
nlohmann::json to_nlohmann(const Value& value);
nlohmann::ordered_json to_ordered_json(const Value& value);

// serde's description of what was found: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe(const Value& found);
// "invalid type: <found>, expected <expected>" at the value's end.
Error invalid_type(const Value& found, std::string_view expected);
// "invalid value: <found>, expected <expected>" at the value's end.
Error invalid_value(const Value& found, std::string_view expected);

// ---------------------------------------------------------------------------
// Codecs: how one C++ type is read from a Value and written to JSON.
// Specialise Codec<T> for a type of your own, or give a record a field list
// through `json_record` (found by argument-dependent lookup).
//   static bool read(const Value&, T&, Error&);
//   static nlohmann::ordered_json write(const T&);
// ---------------------------------------------------------------------------

template <class T, class Enable = void>
struct Codec;

template <class T>
class Record;

template <class T>
concept HasRecord = requires(const T* p) {
    { json_record(p) } -> std::same_as<const Record<T>&>;
};

template <class T>
concept Readable = requires(const Value& v, T& out, Error& e) {
    { Codec<T>::read(v, out, e) } -> std::same_as<bool>;
};

enum class Presence {
    Defaulted,  // absent: the member keeps the value it had (the struct's default)
    Required,   // absent: "missing field `k`"
};

template <class T>
struct Field {
    std::string_view key;
    Presence presence = Presence::Defaulted;
    std::function<bool(const Value&, T&, Error&)> read;
    std::function<nlohmann::ordered_json(const T&)> write;
};

// A member read and written through its type's codec.
template <class T, class M>
Field<T> field(std::string_view key, M T::*member, Presence presence = Presence::Defaulted) {
    return Field<T>{key, presence,
                    [member](const Value& v, T& out, Error& e) { return Codec<M>::read(v, out.*member, e); },
                    [member](const T& in) { return Codec<M>::write(in.*member); }};
}

// A member with its own read and write (e.g. a text with a special format).
template <class T, class M>
Field<T> field_with(std::string_view key, M T::*member, Presence presence,
                    std::function<bool(const Value&, M&, Error&)> read_member,
                    std::function<nlohmann::ordered_json(const M&)> write_member) {
    return Field<T>{key, presence,
                    [member, read_member](const Value& v, T& out, Error& e) { return read_member(v, out.*member, e); },
                    [member, write_member](const T& in) { return write_member(in.*member); }};
}

// The field list of one record type, in declared (file) order.
template <class T>
class Record {
public:
    // `name` appears in texts as "struct <name>". A JSON array of the values
    // in field order is accepted as well unless `accept_array` is false.
    Record(std::string name, std::vector<Field<T>> fields, bool accept_array = true)
        : name_(std::move(name)), fields_(std::move(fields)), accept_array_(accept_array) {}

    const std::string& name() const { return name_; }
    const std::vector<Field<T>>& fields() const { return fields_; }
    std::string expected() const { return "struct " + name_; }

    // Reads into `out`, whose members hold the defaults for absent keys.
    bool read(const Value& value, T& out, Error& error) const {
        if (value.kind == Kind::Object) return read_object(value, out, error);
        if (value.kind == Kind::Array && accept_array_) return read_array(value, out, error);
        error = invalid_type(value, expected());
        return false;
    }

    nlohmann::ordered_json write(const T& in) const {
        nlohmann::ordered_json out = nlohmann::ordered_json::object();
        for (const auto& f : fields_) out[std::string(f.key)] = f.write(in);
        return out;
    }

private:
    bool read_object(const Value& value, T& out, Error& error) const {
        std::vector<bool> seen(fields_.size(), false);
        for (const Member& member : value.members) {
            std::size_t index = 0;
            while (index < fields_.size() && fields_[index].key != member.key) ++index;
            if (index == fields_.size()) continue;
            if (seen[index]) {
                error = Error{"duplicate field `" + member.key + "`", member.key_end};
                return false;
            }
            seen[index] = true;
            if (!fields_[index].read(member.value, out, error)) return false;
        }
        for (std::size_t i = 0; i < fields_.size(); ++i) {
            if (!seen[i] && fields_[i].presence == Presence::Required) {
                error = Error{"missing field `" + std::string(fields_[i].key) + "`", value.end};
                return false;
            }
        }
        return true;
    }

    bool read_array(const Value& value, T& out, Error& error) const {
        const std::size_t count = value.items.size();
        if (count > fields_.size()) {
            error = Error{length_text(count), value.end};
            return false;
        }
        for (std::size_t i = 0; i < count; ++i) {
            if (!fields_[i].read(value.items[i], out, error)) return false;
        }
        for (std::size_t i = count; i < fields_.size(); ++i) {
            if (fields_[i].presence == Presence::Required) {
                error = Error{length_text(count), value.end};
                return false;
            }
        }
        return true;
    }

    std::string length_text(std::size_t count) const {
        return "invalid length " + std::to_string(count) + ", expected " + expected() + " with " +
               std::to_string(fields_.size()) + (fields_.size() == 1 ? " element" : " elements");
    }

    std::string name_;
    std::vector<Field<T>> fields_;
    bool accept_array_;
};

template <class T>
requires HasRecord<T>
struct Codec<T> {
    static bool read(const Value& v, T& out, Error& e) {
        return json_record(static_cast<const T*>(nullptr)).read(v, out, e);
    }
    static nlohmann::ordered_json write(const T& in) { return json_record(static_cast<const T*>(nullptr)).write(in); }
};

template <>
struct Codec<bool> {
    static bool read(const Value& v, bool& out, Error& e) {
        if (v.kind != Kind::Bool) {
            e = invalid_type(v, "a boolean");
            return false;
        }
        out = v.boolean;
        return true;
    }
    static nlohmann::ordered_json write(bool in) { return in; }
};

template <>
struct Codec<std::string> {
    static bool read(const Value& v, std::string& out, Error& e) {
        if (v.kind != Kind::String) {
            e = invalid_type(v, "a string");
            return false;
        }
        out = v.text;
        return true;
    }
    static nlohmann::ordered_json write(const std::string& in) { return in; }
};

namespace detail {
template <class I>
constexpr const char* integer_name() {
    constexpr bool s = std::is_signed_v<I>;
    switch (sizeof(I)) {
        case 1: return s ? "i8" : "u8";
        case 2: return s ? "i16" : "u16";
        case 4: return s ? "i32" : "u32";
        default: return s ? "i64" : "u64";
    }
}
}  // namespace detail

template <class I>
requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>) struct Codec<I> {
    static bool read(const Value& v, I& out, Error& e) {
        constexpr const char* name = detail::integer_name<I>();
        if (v.kind == Kind::Unsigned) {
            if (v.unsigned_number > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
                e = invalid_value(v, name);
                return false;
            }
            out = static_cast<I>(v.unsigned_number);
            return true;
        }
        if (v.kind == Kind::Negative) {
            if constexpr (std::is_unsigned_v<I>) {
                if (v.negative_number != 0) {
                    e = invalid_value(v, name);
                    return false;
                }
                out = 0;
            } else {
                if (v.negative_number < static_cast<std::int64_t>(std::numeric_limits<I>::min())) {
                    e = invalid_value(v, name);
                    return false;
                }
                out = static_cast<I>(v.negative_number);
            }
            return true;
        }
        e = invalid_type(v, name);
        return false;
    }
    static nlohmann::ordered_json write(I in) { return in; }
};

template <class F>
requires std::is_floating_point_v<F>
struct Codec<F> {
    static bool read(const Value& v, F& out, Error& e) {
        switch (v.kind) {
            case Kind::Unsigned: out = static_cast<F>(v.unsigned_number); return true;
            case Kind::Negative: out = static_cast<F>(v.negative_number); return true;
            case Kind::Float: out = static_cast<F>(v.float_number); return true;
            default: e = invalid_type(v, sizeof(F) == 4 ? "f32" : "f64"); return false;
        }
    }
    // A float is written as the double of the same value (1.1f gives
    // 1.100000023841858); a non-finite value as null.
    static nlohmann::ordered_json write(F in) {
        const double d = static_cast<double>(in);
        if (!(d == d) || d == std::numeric_limits<double>::infinity() || d == -std::numeric_limits<double>::infinity())
            return nullptr;
        return d;
    }
};

template <class U>
struct Codec<std::optional<U>> {
    static bool read(const Value& v, std::optional<U>& out, Error& e) {
        if (v.kind == Kind::Null) {
            out.reset();
            return true;
        }
        U item{};
        if (!Codec<U>::read(v, item, e)) return false;
        out = std::move(item);
        return true;
    }
    static nlohmann::ordered_json write(const std::optional<U>& in) {
        if (!in) return nullptr;
        return Codec<U>::write(*in);
    }
};

template <class U>
struct Codec<std::vector<U>> {
    static bool read(const Value& v, std::vector<U>& out, Error& e) {
        if (v.kind != Kind::Array) {
            e = invalid_type(v, "a sequence");
            return false;
        }
        std::vector<U> items;
        items.reserve(v.items.size());
        for (const Value& item : v.items) {
            U element{};
            if (!Codec<U>::read(item, element, e)) return false;
            items.push_back(std::move(element));
        }
        out = std::move(items);
        return true;
    }
    static nlohmann::ordered_json write(const std::vector<U>& in) {
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        for (const U& item : in) out.push_back(Codec<U>::write(item));
        return out;
    }
};

// A JSON object of arbitrary keys; a repeated key fails like in a record.
// Written with keys in byte order.
template <class U>
struct Codec<std::map<std::string, U>> {
    static bool read(const Value& v, std::map<std::string, U>& out, Error& e) {
        if (v.kind != Kind::Object) {
            e = invalid_type(v, "a map");
            return false;
        }
        std::map<std::string, U> entries;
        for (const Member& member : v.members) {
            U element{};
            if (!Codec<U>::read(member.value, element, e)) return false;
            if (!entries.emplace(member.key, std::move(element)).second) {
                e = Error{"duplicate field `" + member.key + "`", member.key_end};
                return false;
            }
        }
        out = std::move(entries);
        return true;
    }
    static nlohmann::ordered_json write(const std::map<std::string, U>& in) {
        nlohmann::ordered_json out = nlohmann::ordered_json::object();
        for (const auto& [key, item] : in) out[key] = Codec<U>::write(item);
        return out;
    }
};

// Any value, kept as a tree (repeats and positions included).
template <>
struct Codec<Value> {
    static bool read(const Value& v, Value& out, Error&) {
        out = v;
        return true;
    }
    static nlohmann::ordered_json write(const Value& in) { return to_ordered_json(in); }
};

// Any value, as nlohmann's DOM (a repeated key keeps its last value).
template <>
struct Codec<nlohmann::json> {
    static bool read(const Value& v, nlohmann::json& out, Error&) {
        out = to_nlohmann(v);
        return true;
    }
    static nlohmann::ordered_json write(const nlohmann::json& in) { return nlohmann::ordered_json(in); }
};

// ---------------------------------------------------------------------------
// Entry points. Every failure text is complete ("... at line 3 column 14").
// ---------------------------------------------------------------------------

template <Readable T>
Result<T> read_value(const Value& value, T initial = T{}) {
    try {
        Error error;
        if (!Codec<T>::read(value, initial, error)) return fail(error.text());
        return initial;
    } catch (const std::exception& ex) {
        return fail(ex.what());
    }
}

// Parses `text` and reads it as T; `initial` holds the values of absent keys.
template <Readable T>
Result<T> read_text(std::string_view text, T initial = T{}) {
    try {
        Value root;
        Error error;
        if (!parse(text, root, error)) return fail(error.text());
        if (!Codec<T>::read(root, initial, error)) return fail(error.text());
        return initial;
    } catch (const std::exception& ex) {
        return fail(ex.what());
    }
}

// Reads an nlohmann value (e.g. a command argument) by the same rules;
// failure texts carry no position.
template <Readable T, class Json>
requires(std::is_same_v<Json, nlohmann::json> ||
         std::is_same_v<Json, nlohmann::ordered_json>) Result<T> read_json(const Json& source, T initial = T{}) {
    try {
        Value root;
        Error error;
        if (!from_nlohmann(source, root, error)) return fail(error.text());
        if (!Codec<T>::read(root, initial, error)) return fail(error.text());
        return initial;
    } catch (const std::exception& ex) {
        return fail(ex.what());
    }
}

}  // namespace lrpm::core::json
