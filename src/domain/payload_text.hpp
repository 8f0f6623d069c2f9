#pragma once
// Values read from the text of a message's payload, for the trackers that
// meet game messages whose values the decoder did not name. The payload is
// read as UTF-8 text (invalid sequences become U+FFFD), and a value is found
// after the first occurrence of a double-quoted key followed by a colon:
// `"Key":`. This is a scan, not a JSON parse: the payloads are binary
// records with JSON-like runs inside, often cut or mixed with other bytes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace lrpm::domain {

// The payload bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string payload_text(std::span<const uint8_t> payload);

// Position just after the first `"key":` in `text`; nothing when absent.
std::optional<std::size_t> find_key_end(std::string_view text, std::string_view key);

// How a backslash inside a quoted value reads.
enum class Backslash : uint8_t {
    literal,  // an ordinary character; the next double quote ends the value
    escape,   // dropped, and the character after it is taken literally
};

// The double-quoted text after the first `"key":`, leading Unicode white
// space skipped. Nothing when the key is absent, the value does not begin
// with a double quote, or the closing double quote is missing.
std::optional<std::string> quoted_value_after_key(std::string_view text, std::string_view key,
                                                  Backslash backslash = Backslash::literal);

// The first signed 32-bit decimal number after the first `"key":`: every
// character that is neither '-' nor an ASCII digit is skipped (the skip may
// run into later keys), then the longest run of '-' and digits must read as
// an optional minus sign and digits within the 32-bit range.
std::optional<int32_t> int_after_key(std::string_view text, std::string_view key);

// The text between the first double quote and the next one; nothing when
// the text holds fewer than two double quotes. Backslashes are literal.
std::optional<std::string> first_quoted_run(std::string_view text);

}  // namespace lrpm::domain
