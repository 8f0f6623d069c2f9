/*
 * Pulls single values out of payload text by plain scanning. The keyed lookups share find_key_end,
 * which gives the position just after the colon; quoted_value_after_key and int_after_key read
 * forward from there, while first_quoted_run works without a key. Nothing is kept between calls,
 * and a missing or malformed value comes back as nullopt.
 */
#include "domain/payload_text.hpp"

#include <charconv>

#include "core/text.hpp"
#include "decode/wire.hpp"

namespace lrpm::domain {

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string payload_text(std::span<const uint8_t> payload) { return decode::utf8_lossy(payload); }

std::optional<std::size_t> find_key_end(std::string_view text, std::string_view key) {
    std::string needle;
    // Room for the key plus two quotes and the colon. The opening quote keeps Name from matching
    // inside "FullName":, and a space before the colon means no match.
    needle.reserve(key.size() + 3);
    needle += '"';
    needle += key;
    needle += "\":";
    const std::size_t at = text.find(needle);
    if (at == std::string_view::npos) return std::nullopt;
    return at + needle.size();
}

std::optional<std::string> quoted_value_after_key(std::string_view text, std::string_view key, Backslash backslash) {
    const auto end = find_key_end(text, key);
    if (!end) return std::nullopt;
    std::string_view rest = text.substr(*end);
    // Only the leading white space matters; the trimmed view starts where it ends.
    const std::string_view trimmed = core::trim_unicode_whitespace(rest);
    // Both views share one buffer, so the pointer difference is the length of the leading white
    // space. An all-blank rest is dropped whole, without relying on where an empty view points.
    rest.remove_prefix(trimmed.empty() ? rest.size() : static_cast<std::size_t>(trimmed.data() - rest.data()));
    if (rest.empty() || rest.front() != '"') return std::nullopt;
    rest.remove_prefix(1);

    if (backslash == Backslash::literal) {
        const std::size_t close = rest.find('"');
        if (close == std::string_view::npos) return std::nullopt;
        return std::string(rest.substr(0, close));
    }
    std::string value;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        const char c = rest[i];
        if (c == '"') return value;
        // No escape is translated: \n gives the letter n, and \" adds a quote without ending the
        // value. A backslash at the very end leaves the value unclosed, hence nullopt.
        if (c == '\\') {
            if (++i == rest.size()) break;
            // The escaped character may be the lead byte of a longer UTF-8
            // sequence; its continuation bytes follow as ordinary characters.
            value += rest[i];
            continue;
        }
        value += c;
    }
    return std::nullopt;
}

std::optional<int32_t> int_after_key(std::string_view text, std::string_view key) {
    const auto end = find_key_end(text, key);
    if (!end) return std::nullopt;
    // For "Hp":null,"Mp":-7 a search for Hp skips on to the minus sign and returns -7.
    std::size_t start = *end;
    while (start < text.size() && text[start] != '-' && !is_ascii_digit(text[start])) ++start;
    std::size_t stop = start;
    while (stop < text.size() && (text[stop] == '-' || is_ascii_digit(text[stop]))) ++stop;
    const std::string_view run = text.substr(start, stop - start);
    if (run.empty()) return std::nullopt;
    // from_chars takes exactly "-?digits"; anything left over ("1-2", "--3") fails.
    int32_t value = 0;
    const auto [ptr, error] = std::from_chars(run.data(), run.data() + run.size(), value);
    // A number outside the range, such as 2147483648, sets the error and gives nullopt instead of
    // a clipped value.
    if (error != std::errc() || ptr != run.data() + run.size()) return std::nullopt;
    return value;
}

std::optional<std::string> first_quoted_run(std::string_view text) {
    const std::size_t open = text.find('"');
    if (open == std::string_view::npos) return std::nullopt;
    const std::size_t close = text.find('"', open + 1);
    if (close == std::string_view::npos) return std::nullopt;
    return std::string(text.substr(open + 1, close - open - 1));
}

}  // namespace lrpm::domain
