#include "core/json_text.hpp"

#include <bit>
#include <charconv>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/json_writer.hpp"

namespace lrpm::core::json {

namespace {

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";
constexpr char hex_digits[] = "0123456789abcdef";

// The escape of one ASCII byte that cannot stand as itself inside a string.
char* write_escape(char* at, unsigned char byte) {
    char second;
    switch (byte) {
        case '\b': second = 'b'; break;
        case '\t': second = 't'; break;
        case '\n': second = 'n'; break;
        case '\f': second = 'f'; break;
        case '\r': second = 'r'; break;
        case '"': second = '"'; break;
        case '\\': second = '\\'; break;
        default: {
            const char escape[] = {'\\', 'u', '0', '0', hex_digits[byte >> 4], hex_digits[byte & 0xF]};
            std::memcpy(at, escape, sizeof escape);
            return at + sizeof escape;
        }
    }
    at[0] = '\\';
    at[1] = second;
    return at + 2;
}

uint64_t load_word(const char* bytes) {
    uint64_t word;
    std::memcpy(&word, bytes, sizeof word);
    return word;
}

uint32_t load_half_word(const char* bytes) {
    uint32_t half;
    std::memcpy(&half, bytes, sizeof half);
    return half;
}

// Nonzero when one of eight bytes needs a second look: a control
// character, `"`, `\` or anything outside ASCII.
uint64_t escape_bits(uint64_t word) {
    constexpr uint64_t ones = 0x0101010101010101u;
    constexpr uint64_t highs = 0x8080808080808080u;
    const uint64_t below_space = (word - ones * 0x20) & ~word;
    const uint64_t quote = word ^ (ones * '"');
    const uint64_t backslash = word ^ (ones * '\\');
    const uint64_t has_quote = (quote - ones) & ~quote;
    const uint64_t has_backslash = (backslash - ones) & ~backslash;
    return (below_space | has_quote | has_backslash | word) & highs;
}

bool plain_ascii_word(const unsigned char* bytes) {
    return escape_bits(load_word(reinterpret_cast<const char*>(bytes))) == 0;
}

// Whether a byte stands as itself in a string: printable ASCII other than `"` and `\`.
constexpr std::array<bool, 256> plain_bytes = [] {
    std::array<bool, 256> plain{};
    for (int byte = 0x20; byte < 0x80; ++byte) plain[static_cast<std::size_t>(byte)] = byte != '"' && byte != '\\';
    return plain;
}();

// How many leading bytes stand as themselves.
std::size_t plain_prefix_length(const unsigned char* bytes, std::size_t size) {
    std::size_t i = 0;
    while (i + 8 <= size && plain_ascii_word(bytes + i)) i += 8;
    while (i < size && plain_bytes[bytes[i]]) ++i;
    return i;
}

#if defined(__SSE2__)
// One bit for each of sixteen bytes that needs a second look. Taken as
// signed, the bytes below a space are the control characters and all those
// outside ASCII.
int escape_mask(__m128i bytes) {
    const __m128i below_space = _mm_cmplt_epi8(bytes, _mm_set1_epi8(' '));
    const __m128i quote = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('"'));
    const __m128i backslash = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'));
    return _mm_movemask_epi8(_mm_or_si128(below_space, _mm_or_si128(quote, backslash)));
}
#endif

// Copies `size` bytes and tells whether every one stands as itself in a
// quoted text (when one does not, `to` holds an unfinished copy): one pass
// of whole blocks, the last one overlapping the one before it, for the keys
// and names that make most of the text. Reads no byte outside `from`.
[[gnu::always_inline]] inline bool copy_plain(char* to, const char* from, std::size_t size) {
#if defined(__SSE2__)
    if (size >= 16) {
        int escapes = 0;
        for (std::size_t i = 0; i + 16 < size; i += 16) {
            const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i));
            escapes |= escape_mask(block);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i), block);
        }
        const __m128i last = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + size - 16));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + size - 16), last);
        return (escapes | escape_mask(last)) == 0;
    }
    if (size >= 8) {
        const __m128i first = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(from));
        const __m128i last = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(from + size - 8));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(to), first);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(to + size - 8), last);
        return escape_mask(_mm_unpacklo_epi64(first, last)) == 0;
    }
#else
    if (size >= 8) {
        uint64_t escapes = 0;
        for (std::size_t i = 0; i + 8 < size; i += 8) {
            const uint64_t word = load_word(from + i);
            escapes |= escape_bits(word);
            std::memcpy(to + i, &word, sizeof word);
        }
        const uint64_t last = load_word(from + size - 8);
        std::memcpy(to + size - 8, &last, sizeof last);
        return (escapes | escape_bits(last)) == 0;
    }
#endif
    if (size >= 4) {
        const uint32_t first = load_half_word(from);
        const uint32_t last = load_half_word(from + size - 4);
        std::memcpy(to, &first, sizeof first);
        std::memcpy(to + size - 4, &last, sizeof last);
        return escape_bits(first | (uint64_t{last} << 32)) == 0;
    }
    bool plain = true;
    for (std::size_t i = 0; i < size; ++i) {
        to[i] = from[i];
        plain &= plain_bytes[static_cast<unsigned char>(from[i])];
    }
    return plain;
}

// Texts up to this length are quoted on the stack and appended in one piece.
constexpr std::size_t short_text = 126;

// The most a text of `size` bytes takes quoted: each byte is at most a
// six-byte escape (a broken sequence of one or more bytes becomes one
// three-byte replacement).
constexpr std::size_t quoted_room(std::size_t size) { return 6 * size + 2; }

// Length of a well-formed UTF-8 sequence led by `lead`, with the range its
// second byte must fall in (overlong forms, surrogates and code points past
// U+10FFFF are excluded there); 0 for a byte that cannot lead one.
struct SequenceShape {
    std::size_t length;
    unsigned char second_low;
    unsigned char second_high;
};

SequenceShape sequence_shape(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
    if (lead == 0xE0) return {3, 0xA0, 0xBF};
    if (lead == 0xED) return {3, 0x80, 0x9F};
    if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF};
    if (lead == 0xF0) return {4, 0x90, 0xBF};
    if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
    if (lead == 0xF4) return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

// The quoted text of `text`, whose first `plain` bytes stand as themselves,
// at `at` (with quoted_room(text.size()) bytes there); returns its end.
char* write_escaped_string(char* at, std::string_view text, std::size_t plain) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    *at++ = '"';
    std::size_t i = plain;
    std::size_t plain_from = 0;  // start of the bytes copied as they are, not yet written
    auto flush_plain = [&] {
        std::memcpy(at, text.data() + plain_from, i - plain_from);
        at += i - plain_from;
    };
    while (i < size) {
        // Eight plain bytes at a time: most texts are ASCII without escapes.
        while (i + 8 <= size && plain_ascii_word(bytes + i)) i += 8;
        if (i >= size) break;
        const unsigned char byte = bytes[i];
        if (byte < 0x80) {
            if (plain_bytes[byte]) {
                ++i;
                continue;
            }
            flush_plain();
            at = write_escape(at, byte);
            plain_from = ++i;
            continue;
        }
        const SequenceShape shape = sequence_shape(byte);
        if (shape.length == 0) {
            // A byte that leads nothing is replaced on its own.
            flush_plain();
            std::memcpy(at, replacement_character.data(), replacement_character.size());
            at += replacement_character.size();
            plain_from = ++i;
            continue;
        }
        std::size_t next = 1;
        for (; next < shape.length && i + next < size; ++next) {
            const unsigned char follower = bytes[i + next];
            const unsigned char low = next == 1 ? shape.second_low : 0x80;
            const unsigned char high = next == 1 ? shape.second_high : 0xBF;
            if (follower < low || follower > high) break;
        }
        if (next == shape.length) {
            i += shape.length;
            continue;
        }
        // A broken sequence is replaced as a whole; the byte that broke it
        // (if any) is read again as the start of what follows.
        flush_plain();
        std::memcpy(at, replacement_character.data(), replacement_character.size());
        at += replacement_character.size();
        i += next;
        plain_from = i;
    }
    i = size;
    flush_plain();
    *at++ = '"';
    return at;
}

// The long way, for a text with something to escape or replace.
[[gnu::noinline]] void write_escaped(TextBuffer& out, std::string_view text) {
    const std::size_t plain = plain_prefix_length(reinterpret_cast<const unsigned char*>(text.data()), text.size());
    out.advance(write_escaped_string(out.room(quoted_room(text.size())), text, plain));
}

// `"key":`, after a comma unless it is an object's first key.
[[gnu::always_inline]] inline void write_key(TextBuffer& out, std::string_view key, bool first) {
    const std::size_t size = key.size();
    char* at = out.room(size + 4);
    if (!first) *at++ = ',';
    if (copy_plain(at + 1, key.data(), size)) [[likely]] {
        at[0] = '"';
        at[size + 1] = '"';
        at[size + 2] = ':';
        out.advance(at + size + 3);
        return;
    }
    out.advance(at);  // past the comma
    write_escaped(out, key);
    out.put(':');
}

// Room double_text may write into: nlohmann's formatting asks for 25 bytes
// at most (a sign, 17 digits, a point and an exponent or leading zeros).
constexpr std::size_t double_text_room = 32;

// A finite double as nlohmann's dump writes it, into `out`; returns the end.
// The library's shortest round-trip formatting is not always the shortest
// text (std::to_chars gives another one for about one double in a
// thousand), so it is the library's own. Its public way there, the dump of
// the number alone, allocates twice per number, and a raid's leaderboard
// writes two fresh numbers per row per hit; the formatter the dump calls is
// used directly instead, in this one place. The same value is written
// several times per message (a position in the packet description, then in
// the entity envelope), so the texts of the last values formatted on this
// thread are kept, by bit pattern, and copied instead of formatted again.
char* double_text(char* out, double value) {
    struct Slot {
        uint64_t bits = 0;
        uint8_t size = 0;  // 0: empty
        char text[27];
    };
    // The place is the top bits of the value's bits times a large odd number.
    constexpr int place_bits = 8;
    thread_local std::array<Slot, std::size_t{1} << place_bits> kept{};
    const uint64_t bits = std::bit_cast<uint64_t>(value);
    Slot& slot = kept[static_cast<std::size_t>((bits * 0x9E3779B97F4A7C15ull) >> (64 - place_bits))];
    if (slot.size != 0 && slot.bits == bits) {
        std::memcpy(out, slot.text, slot.size);
        return out + slot.size;
    }
    char* end = nlohmann::detail::to_chars(out, out + double_text_room, value);
    const auto size = static_cast<std::size_t>(end - out);
    if (size <= sizeof slot.text) {
        slot.bits = bits;
        slot.size = static_cast<uint8_t>(size);
        std::memcpy(slot.text, out, size);
    }
    return end;
}

template <class Json, bool Replaces>
void write_any(TextBuffer& out, const Json& value, const MemberReplacement& replacement);

// The members of an object, each value replaced where the rule says so.
template <class Json, bool Replaces>
void write_members(TextBuffer& out, const typename Json::object_t& object, const MemberReplacement& replacement) {
    out.put('{');
    bool first = true;
    for (const auto& [key, member] : object) {
        write_key(out, key, first);
        first = false;
        if (Replaces && replacement.applies(key)) {
            out.put(replacement.text);
        } else {
            write_any<Json, Replaces>(out, member, replacement);
        }
    }
    out.put('}');
}

template <class Json, bool Replaces>
void write_any(TextBuffer& out, const Json& value, const MemberReplacement& replacement) {
    using value_t = typename Json::value_t;
    switch (value.type()) {
        case value_t::null: out.put("null"); return;
        case value_t::boolean:
            out.put(*value.template get_ptr<const typename Json::boolean_t*>() ? std::string_view("true")
                                                                               : std::string_view("false"));
            return;
        case value_t::number_integer:
            write_integer(out, *value.template get_ptr<const typename Json::number_integer_t*>());
            return;
        case value_t::number_unsigned:
            write_unsigned(out, *value.template get_ptr<const typename Json::number_unsigned_t*>());
            return;
        case value_t::number_float:
            write_double(out, *value.template get_ptr<const typename Json::number_float_t*>());
            return;
        case value_t::string: write_string(out, *value.template get_ptr<const typename Json::string_t*>()); return;
        case value_t::object:
            write_members<Json, Replaces>(out, *value.template get_ptr<const typename Json::object_t*>(), replacement);
            return;
        case value_t::array: {
            out.put('[');
            bool first = true;
            for (const Json& element : *value.template get_ptr<const typename Json::array_t*>()) {
                if (!first) out.put(',');
                first = false;
                write_any<Json, Replaces>(out, element, replacement);
            }
            out.put(']');
            return;
        }
        case value_t::binary:
        case value_t::discarded:
        default:
            // Never produced by the decoder or the trackers; written as the library writes them.
            out.put(dump_compact(value));
            return;
    }
}

}  // namespace

namespace detail {

char* write_long_decimal(char* at, uint64_t value) { return std::to_chars(at, at + integer_room, value).ptr; }

}  // namespace detail

void write_string(TextBuffer& out, std::string_view text) {
    const std::size_t size = text.size();
    char* at = out.room(size + 2);
    if (copy_plain(at + 1, text.data(), size)) [[likely]] {
        at[0] = '"';
        at[size + 1] = '"';
        out.advance(at + size + 2);
        return;
    }
    write_escaped(out, text);
}

void write_double(TextBuffer& out, double value) {
    if (!std::isfinite(value)) {
        out.put("null");
        return;
    }
    char* at = out.room(double_text_room);
    out.advance(double_text(at, value));
}

void write_value(TextBuffer& out, const nlohmann::json& value, MemberReplacement replacement) {
    if (replacement.applies) {
        write_any<nlohmann::json, true>(out, value, replacement);
    } else {
        write_any<nlohmann::json, false>(out, value, replacement);
    }
}

void write_value(TextBuffer& out, const nlohmann::ordered_json& value) {
    write_any<nlohmann::ordered_json, false>(out, value, {});
}

void append_string(std::string& out, std::string_view text) {
    const std::size_t size = text.size();
    if (size <= short_text) {
        // Most texts are short and need no escape: quote, bytes and quote go in at once.
        char quoted[short_text + 2];
        if (copy_plain(quoted + 1, text.data(), size)) {
            quoted[0] = '"';
            quoted[size + 1] = '"';
            out.append(quoted, size + 2);
            return;
        }
    }
    TextBuffer buffer;
    write_string(buffer, text);
    buffer.append_to(out);
}

void append_double(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += std::string_view("null");
        return;
    }
    char digits[double_text_room];
    const char* end = double_text(digits, value);
    out.append(digits, static_cast<std::size_t>(end - digits));
}

void append_value(std::string& out, const nlohmann::json& value, MemberReplacement replacement) {
    TextBuffer buffer;
    write_value(buffer, value, replacement);
    buffer.append_to(out);
}

void append_value(std::string& out, const nlohmann::ordered_json& value) {
    TextBuffer buffer;
    write_value(buffer, value);
    buffer.append_to(out);
}

}  // namespace lrpm::core::json
