#pragma once
// JsonText: a JSON value written straight as compact text while it is
// built, through the part of nlohmann::ordered_json's interface that the
// record writers use (`J::object()`, `J::array()`, `out["key"] = value`,
// `push_back`, construction from null, booleans, numbers and texts). A
// writer templated on its JSON type (character_snapshot_json<J> and the
// like) then gives, with JsonText, the text that
// `ordered_json::dump(-1, ' ', false, error_handler_t::replace)` gives for
// its value, without building the tree: keys in the order they are set,
// strings, numbers and invalid UTF-8 written as in domain/envelope_text.hpp.
//
// The writers set every key once; a repeated key would appear twice here
// where the tree keeps its last value.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "domain/envelope_text.hpp"

namespace lrpm::domain {

class JsonText {
public:
    JsonText() = default;  // null
    JsonText(std::nullptr_t) {}
    JsonText(bool value) : text_(value ? "true" : "false") {}
    template <std::integral I>
        requires(!std::same_as<I, bool> && !std::same_as<I, char>)
    JsonText(I value) {
        if constexpr (std::signed_integral<I>) {
            append_json_integer(text_, static_cast<int64_t>(value));
        } else {
            append_json_unsigned(text_, static_cast<uint64_t>(value));
        }
    }
    template <std::floating_point F>
    JsonText(F value) {
        append_json_double(text_, static_cast<double>(value));
    }
    JsonText(std::string_view text) { append_json_string(text_, text); }
    JsonText(const std::string& text) : JsonText(std::string_view(text)) {}
    JsonText(const char* text) : JsonText(std::string_view(text)) {}
    JsonText(const JsonText&) = default;
    JsonText(JsonText&&) noexcept = default;
    JsonText& operator=(const JsonText&) = default;
    JsonText& operator=(JsonText&&) noexcept = default;
    // An object's or array's buffer goes back for the next one: members are
    // copied into their parent and dropped, and a payload into its envelope.
    ~JsonText() {
        if (kind_ != Kind::Scalar) give_back_text_buffer(std::move(text_));
    }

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
                     !std::same_as<Text, JsonText>)
        Member& operator=(const Text& text) {
            append_json_string(parent_.text_, std::string_view(text));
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
        append_json_string(text_, key);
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
    enum class Kind : uint8_t { Scalar, Object, Array };
    JsonText(Kind kind, char open) : kind_(kind), text_(spare_text_buffer()) { text_ += open; }
    void open_item() {
        if (items_++ > 0) text_ += ',';
    }

    Kind kind_ = Kind::Scalar;
    std::string text_;  // a scalar's text (empty: null), or an object or array without its closing mark
    std::size_t items_ = 0;
};

}  // namespace lrpm::domain
