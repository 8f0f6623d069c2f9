#pragma once
// Code-point decoding and the Unicode character classes that the name and
// map-label rules are stated in (alphabetic, numeric, letter case, full
// upper-case mapping). Total: invalid input is never read past its end.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/text.hpp"

namespace lrpm::decode {

inline constexpr char32_t kReplacementChar = 0xFFFD;

using core::next_utf8;
using core::Utf8Step;

bool is_valid_utf8(std::span<const uint8_t> bytes);
std::string_view as_chars(std::span<const uint8_t> bytes);
// The code points of a text, decoded as they are visited (invalid sequences
// become U+FFFD): `for (char32_t c : CodePoints(text))`, nothing copied.
class CodePoints {
public:
    class iterator {
    public:
        iterator(std::string_view text, std::size_t pos) : text_(text), pos_(pos) { read(); }
        char32_t operator*() const { return step_.code_point.value_or(kReplacementChar); }
        iterator& operator++() {
            pos_ += step_.length;
            read();
            return *this;
        }
        bool operator==(const iterator& other) const { return pos_ == other.pos_; }

    private:
        void read() {
            if (pos_ < text_.size()) step_ = next_utf8(text_, pos_);
        }
        std::string_view text_;
        std::size_t pos_;
        Utf8Step step_{};
    };
    explicit CodePoints(std::string_view text) : text_(text) {}
    iterator begin() const { return {text_, 0}; }
    iterator end() const { return {text_, text_.size()}; }

private:
    std::string_view text_;
};
using core::append_utf8;

bool is_alphabetic(char32_t c);
// Decimal digits, letter numbers and other numbers.
bool is_numeric(char32_t c);
bool is_uppercase(char32_t c);
bool is_lowercase(char32_t c);
// Full upper-case mapping (one to three code points), appended as UTF-8.
void append_uppercase(std::string& out, char32_t c);

}  // namespace lrpm::decode
