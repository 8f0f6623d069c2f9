#pragma once
// JsonText: a JSON value written straight as compact text while it is
// built, through the part of nlohmann::ordered_json's interface that the
// record writers use (`J::object()`, `J::array()`, `out["key"] = value`,
// `push_back`, construction from null, booleans, numbers and texts). A
// writer templated on its JSON type (character_snapshot_json<J> and the
// like) then gives, with JsonText, the text that
// `ordered_json::dump(-1, ' ', false, error_handler_t::replace)` gives for
// its value, without building the tree: keys in the order they are set,
// strings, numbers and invalid UTF-8 written as in core/json_text.hpp.
//
// The writers set every key once; a repeated key would appear twice here
// where the tree keeps its last value.
//
// SortedJsonText: the same for nlohmann::json, whose objects keep their keys
// in ascending byte order (the envelopes' order): each object keeps its
// members until it is written, then writes them sorted by key, a repeated
// key with its last value.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "core/json_text.hpp"
#include "domain/envelope_text.hpp"

namespace lrpm::domain {

namespace detail {

// What both writers hold and how both write a scalar: its text at once; an
// object or array starts in a spare buffer, which goes back for the next one
// when the value is dropped (members are copied into their parent, a
// payload into its envelope).
class JsonTextValue {
public:
    JsonTextValue() = default;  // null
    JsonTextValue(std::nullptr_t) {}
    JsonTextValue(bool value) : text_(value ? "true" : "false") {}
    template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>) JsonTextValue(I value) {
        if constexpr (std::signed_integral<I>) {
            core::json::append_integer(text_, static_cast<int64_t>(value));
        } else {
            core::json::append_unsigned(text_, static_cast<uint64_t>(value));
        }
    }
    template <std::floating_point F>
    JsonTextValue(F value) {
        core::json::append_double(text_, static_cast<double>(value));
    }
    JsonTextValue(std::string_view text) { core::json::append_string(text_, text); }
    JsonTextValue(const std::string& text) : JsonTextValue(std::string_view(text)) {}
    JsonTextValue(const char* text) : JsonTextValue(std::string_view(text)) {}
    JsonTextValue(const JsonTextValue&) = default;
    JsonTextValue(JsonTextValue&&) noexcept = default;
    JsonTextValue& operator=(const JsonTextValue&) = default;
    JsonTextValue& operator=(JsonTextValue&&) noexcept = default;
    ~JsonTextValue() {
        if (kind_ != Kind::Scalar) TextBuffers::give(std::move(text_));
    }

protected:
    enum class Kind : uint8_t { Scalar, Object, Array };
    explicit JsonTextValue(Kind kind) : kind_(kind), text_(TextBuffers::take()) {}

    Kind kind_ = Kind::Scalar;
    std::string text_;
    std::size_t items_ = 0;
};

}  // namespace detail

class JsonText : public detail::JsonTextValue {
public:
    using JsonTextValue::JsonTextValue;

    static JsonText object() { return JsonText(Kind::Object, '{'); }
    static JsonText array() { return JsonText(Kind::Array, '['); }

    // One member of an object; assigning writes it.
    class Member {
    public:
        Member& operator=(const JsonText& value) {
            value.append_to(parent_.text_);
            return *this;
        }
        // A text goes straight into the parent, not through a value of its own.
        template <class Text>
        requires(std::convertible_to<const Text&, std::string_view> && !std::same_as<Text, std::nullptr_t> &&
                 !std::same_as<Text, JsonText>) Member&
        operator=(const Text& text) {
            core::json::append_string(parent_.text_, std::string_view(text));
            return *this;
        }

    private:
        friend class JsonText;
        explicit Member(JsonText& parent) : parent_(parent) {}
        JsonText& parent_;
    };
    // Starts the member `key` (a null value turns into an object first, as
    // in the tree); the value follows by assignment.
    Member operator[](std::string_view key) {
        if (kind_ == Kind::Scalar && text_.empty()) *this = object();
        open_item();
        core::json::append_string(text_, key);
        text_ += ':';
        return Member(*this);
    }
    void push_back(const JsonText& value) {
        if (kind_ == Kind::Scalar && text_.empty()) *this = array();
        open_item();
        value.append_to(text_);
    }

    // The compact text of the value.
    void append_to(std::string& out) const {
        if (kind_ == Kind::Scalar) {
            out += text_.empty() ? std::string_view("null") : std::string_view(text_);
            return;
        }
        out += text_;
        out += kind_ == Kind::Object ? '}' : ']';
    }
    std::string dump() const {
        std::string out;
        out.reserve(text_.size() + 1);
        append_to(out);
        return out;
    }

private:
    // text_: a scalar's text (empty: null), or an object or array without its closing mark.
    JsonText(Kind kind, char open) : JsonTextValue(kind) { text_ += open; }
    void open_item() {
        if (items_++ > 0) text_ += ',';
    }
};

class SortedJsonText : public detail::JsonTextValue {
public:
    using JsonTextValue::JsonTextValue;

    static SortedJsonText object() { return SortedJsonText(Kind::Object); }
    static SortedJsonText array() { return SortedJsonText(Kind::Array); }

    class Member {
    public:
        Member& operator=(const SortedJsonText& value) {
            value.append_to(parent_.text_);
            parent_.close_member(value_size_at_);
            return *this;
        }
        template <class Text>
        requires(std::convertible_to<const Text&, std::string_view> && !std::same_as<Text, std::nullptr_t> &&
                 !std::same_as<Text, SortedJsonText>) Member&
        operator=(const Text& text) {
            core::json::append_string(parent_.text_, std::string_view(text));
            parent_.close_member(value_size_at_);
            return *this;
        }

    private:
        friend class SortedJsonText;
        Member(SortedJsonText& parent, std::size_t value_size_at) : parent_(parent), value_size_at_(value_size_at) {}
        SortedJsonText& parent_;
        std::size_t value_size_at_;
    };
    // Starts the member `key` (a null value turns into an object first);
    // the value follows by assignment. A member never assigned reads null.
    Member operator[](std::string_view key) {
        if (kind_ == Kind::Scalar && text_.empty()) *this = object();
        ++items_;
        put_size(key.size());
        text_ += key;
        const std::size_t value_size_at = text_.size();
        put_size(unset_size);
        return Member(*this, value_size_at);
    }
    void push_back(const SortedJsonText& value) {
        if (kind_ == Kind::Scalar && text_.empty()) *this = array();
        if (items_++ > 0) text_ += ',';
        value.append_to(text_);
    }

    void append_to(std::string& out) const {
        switch (kind_) {
            case Kind::Scalar: out += text_.empty() ? std::string_view("null") : std::string_view(text_); return;
            case Kind::Array:
                out += text_;
                out += ']';
                return;
            case Kind::Object: append_object(out); return;
        }
    }
    std::string dump() const {
        std::string out;
        out.reserve(text_.size() + 1);
        append_to(out);
        return out;
    }

private:
    static constexpr uint32_t unset_size = UINT32_MAX;

    explicit SortedJsonText(Kind kind) : JsonTextValue(kind) {
        if (kind == Kind::Array) text_ += '[';
    }
    void put_size(std::size_t size) {
        const auto value = static_cast<uint32_t>(size);
        text_.append(reinterpret_cast<const char*>(&value), sizeof value);
    }
    void close_member(std::size_t value_size_at) {
        const auto size = static_cast<uint32_t>(text_.size() - value_size_at - sizeof(uint32_t));
        std::memcpy(text_.data() + value_size_at, &size, sizeof size);
    }
    // The members in key order.
    void append_object(std::string& out) const;

    // text_: a scalar's text (empty: null), an array without its closing
    // mark, or an object's members as written: key size, key, value size,
    // value text.
};

}  // namespace lrpm::domain
