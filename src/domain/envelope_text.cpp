#include "domain/envelope_text.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "domain/envelope.hpp"
#include "domain/json_text.hpp"

namespace lrpm::domain {

namespace {

using decode::DecodedMessage;
using value_t = nlohmann::json::value_t;

constexpr std::string_view credential_keys[] = {"admissionId", "bindingToken"};  // is_credential_key checks their last letters first
constexpr std::string_view replacement_character = "\xEF\xBF\xBD";
constexpr char hex_digits[] = "0123456789abcdef";

// Text written on the stack, moved to the heap only when it outgrows the
// room there, and copied into its string once at the end: a piece costs a
// bounds check and a copy rather than a call into a string, and the string
// made from it is allocated at its size.
class TextBuffer {
public:
    TextBuffer() = default;
    TextBuffer(const TextBuffer&) = delete;
    TextBuffer& operator=(const TextBuffer&) = delete;

    // At least `size` writable bytes from the cursor on; written ones are
    // taken by `advance`.
    [[gnu::always_inline]] char* room(std::size_t size) {
        if (static_cast<std::size_t>(end_ - at_) < size) grow(size);
        return at_;
    }
    [[gnu::always_inline]] void advance(char* written_to) { at_ = written_to; }

    [[gnu::always_inline]] void put(std::string_view text) {
        std::memcpy(room(text.size()), text.data(), text.size());
        at_ += text.size();
    }
    [[gnu::always_inline]] void put(char c) {
        *room(1) = c;
        ++at_;
    }

    std::string_view text() const { return {begin_, static_cast<std::size_t>(at_ - begin_)}; }
    void append_to(std::string& out) const { out.append(begin_, static_cast<std::size_t>(at_ - begin_)); }
    std::string take() {
        if (begin_ == on_stack_) return std::string(text());
        heap_.resize(static_cast<std::size_t>(at_ - begin_));
        return std::move(heap_);
    }

private:
    // Most envelopes fit; the rest move to the heap once.
    static constexpr std::size_t stack_room = 2048;

    [[gnu::noinline]] void grow(std::size_t size) {
        const auto used = static_cast<std::size_t>(at_ - begin_);
        const std::size_t wanted = std::max(2 * static_cast<std::size_t>(end_ - begin_), used + size);
        if (begin_ == on_stack_) {
            heap_.reserve(wanted);
            heap_.assign(on_stack_, used);
        }
        heap_.resize(wanted);
        begin_ = heap_.data();
        at_ = begin_ + used;
        end_ = begin_ + heap_.size();
    }

    char on_stack_[stack_room];
    std::string heap_;
    char* begin_ = on_stack_;
    char* at_ = on_stack_;
    char* end_ = on_stack_ + stack_room;
};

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

// "00" to "99", two bytes each.
constexpr std::array<char, 200> digit_pairs = [] {
    std::array<char, 200> pairs{};
    for (std::size_t n = 0; n < 100; ++n) {
        pairs[2 * n] = static_cast<char>('0' + n / 10);
        pairs[2 * n + 1] = static_cast<char>('0' + n % 10);
    }
    return pairs;
}();

// The decimal digits of `value` at `at` (20 bytes there); returns their end.
// Most numbers in the records are below 10,000 and are written from the
// table of pairs; std::to_chars writes the others.
char* write_decimal(char* at, uint64_t value) {
    if (value < 100) {
        if (value < 10) {
            *at = static_cast<char>('0' + value);
            return at + 1;
        }
        std::memcpy(at, &digit_pairs[2 * value], 2);
        return at + 2;
    }
    if (value < 10000) {
        const uint64_t high = value / 100;
        const uint64_t low = value % 100;
        if (high < 10) {
            *at++ = static_cast<char>('0' + high);
        } else {
            std::memcpy(at, &digit_pairs[2 * high], 2);
            at += 2;
        }
        std::memcpy(at, &digit_pairs[2 * low], 2);
        return at + 2;
    }
    return std::to_chars(at, at + 20, value).ptr;
}

[[gnu::always_inline]] inline void write_unsigned(TextBuffer& out, uint64_t value) {
    out.advance(write_decimal(out.room(20), value));  // "18446744073709551615"
}

[[gnu::always_inline]] inline void write_integer(TextBuffer& out, int64_t value) {
    char* at = out.room(20);  // "-9223372036854775808"
    uint64_t magnitude = static_cast<uint64_t>(value);
    if (value < 0) {
        *at++ = '-';
        magnitude = 0 - magnitude;
    }
    out.advance(write_decimal(at, magnitude));
}

// Room double_text may write into: nlohmann's formatting asks for 25 bytes
// at most (a sign, 17 digits, a point and an exponent or leading zeros).
constexpr std::size_t double_text_room = 32;

// A finite double as nlohmann's dump writes it (its own shortest round-trip
// formatting), into `out`; returns the end. The same value is written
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

void write_double(TextBuffer& out, double value) {
    if (!std::isfinite(value)) {
        out.put("null");
        return;
    }
    char* at = out.room(double_text_room);
    out.advance(double_text(at, value));
}

template <bool Redact>
void write_value(TextBuffer& out, const nlohmann::json& value);

// A JSON object, or the decoded record's fields (the same keys and values).
template <bool Redact, class Object>
void write_object(TextBuffer& out, const Object& object) {
    out.put('{');
    bool first = true;
    for (const auto& [key, member] : object) {
        write_key(out, key, first);
        first = false;
        if (Redact && is_credential_key(key)) {
            out.put(R"("[redacted]")");
        } else {
            write_value<Redact>(out, member);
        }
    }
    out.put('}');
}

template <bool Redact>
void write_value(TextBuffer& out, const nlohmann::json& value) {
    using json = nlohmann::json;
    switch (value.type()) {
        case value_t::null: out.put("null"); return;
        case value_t::boolean:
            out.put(*value.get_ptr<const json::boolean_t*>() ? std::string_view("true") : std::string_view("false"));
            return;
        case value_t::number_integer: write_integer(out, *value.get_ptr<const json::number_integer_t*>()); return;
        case value_t::number_unsigned: write_unsigned(out, *value.get_ptr<const json::number_unsigned_t*>()); return;
        case value_t::number_float: write_double(out, *value.get_ptr<const json::number_float_t*>()); return;
        case value_t::string: write_string(out, *value.get_ptr<const json::string_t*>()); return;
        case value_t::object: write_object<Redact>(out, *value.get_ptr<const json::object_t*>()); return;
        case value_t::array: {
            out.put('[');
            bool first = true;
            for (const json& element : *value.get_ptr<const json::array_t*>()) {
                if (!first) out.put(',');
                first = false;
                write_value<Redact>(out, element);
            }
            out.put(']');
            return;
        }
        case value_t::binary:
        case value_t::discarded:
        default:
            // Never produced by the decoder or the trackers; written as the library writes them.
            out.put(value.dump(-1, ' ', false, json::error_handler_t::replace));
            return;
    }
}

static_assert(redacted_text == "[redacted]", "the quoted credential stand-in written by write_object");

// A value copied with every credential value replaced, for the tree form.
nlohmann::json redacted_copy(const nlohmann::json& value) {
    if (value.is_object()) {
        nlohmann::json out = nlohmann::json::object();
        for (const auto& [key, member] : value.get_ref<const nlohmann::json::object_t&>()) {
            out[key] = is_credential_key(key) ? nlohmann::json(redacted_text) : redacted_copy(member);
        }
        return out;
    }
    if (value.is_array()) {
        nlohmann::json out = nlohmann::json::array();
        for (const nlohmann::json& element : value) out.push_back(redacted_copy(element));
        return out;
    }
    return value;
}

// The network transform's keys, in byte order.
struct TransformKey {
    std::string_view key;
    std::optional<float> decode::NetworkTransform::*member;
};

constexpr TransformKey transform_keys[] = {
    {"heading", &decode::NetworkTransform::heading},
    {"x", &decode::NetworkTransform::x},
    {"y", &decode::NetworkTransform::y},
    {"z", &decode::NetworkTransform::z},
};

// A short text made at compile time from the keys.
struct FixedText {
    std::array<char, 64> bytes{};
    std::size_t size = 0;

    constexpr void add(std::string_view text) {
        if (size + text.size() > bytes.size()) throw "fixed text too long";  // fails the constant evaluation
        for (char c : text) bytes[size++] = c;
    }
    constexpr std::string_view view() const { return {bytes.data(), size}; }
};

// `{"key":` for the first key of an object, `,"key":` for the others: the
// text in front of each value, written at once.
template <class Key, std::size_t N>
constexpr std::array<FixedText, N> member_prefixes(const Key (&keys)[N]) {
    std::array<FixedText, N> prefixes{};
    for (std::size_t index = 0; index < N; ++index) {
        prefixes[index].add(index == 0 ? "{\"" : ",\"");
        prefixes[index].add(keys[index].key);
        prefixes[index].add("\":");
    }
    return prefixes;
}

constexpr auto transform_prefixes = member_prefixes(transform_keys);

// The transform object when none of its values is there, the usual case.
constexpr FixedText absent_transform = [] {
    FixedText text;
    for (const FixedText& prefix : transform_prefixes) {
        text.add(prefix.view());
        text.add("null");
    }
    text.add("}");
    return text;
}();

// Where the packet description's values go: straight into the text, or into
// an nlohmann value (the tree form of the same description).
struct TextSink {
    TextBuffer& out;
    // The `spawnSyncEntries` field, once the fields have been written (they
    // come first): found on the way, not searched for again.
    bool fields_written = false;
    const nlohmann::json* spawn_sync_entries = nullptr;

    [[gnu::always_inline]] void null() { out.put("null"); }
    void text(std::string_view value) { write_string(out, value); }
    [[gnu::always_inline]] void optional_text(const std::optional<std::string>& value) {
        if (value) {
            text(*value);
        } else {
            null();
        }
    }
    template <class T>
    void number(const T& value) {
        if constexpr (std::is_signed_v<T>) {
            write_integer(out, value);
        } else {
            write_unsigned(out, value);
        }
    }
    template <class T>
    void optional_number(const std::optional<T>& value) {
        if (value) {
            number(*value);
        } else {
            null();
        }
    }
    // A 32-bit float as the double of the same value; null when absent or not finite.
    [[gnu::always_inline]] void float32(const std::optional<float>& value) {
        if (value) {
            write_double(out, static_cast<double>(*value));
        } else {
            null();
        }
    }
    void transform(const decode::NetworkTransform& transform) {
        if (!transform.x && !transform.y && !transform.z && !transform.heading) {
            out.put(absent_transform.view());
            return;
        }
        for (std::size_t index = 0; index < std::size(transform_keys); ++index) {
            out.put(transform_prefixes[index].view());
            float32(transform.*transform_keys[index].member);
        }
        out.put('}');
    }
    void redacted(const nlohmann::json& value) { write_value<true>(out, value); }
    void redacted(const decode::FieldMap& fields) {
        out.put('{');
        bool first = true;
        for (const auto& [key, member] : fields) {
            // A field key carries its member text, escaped once.
            const std::string_view head = key.member();
            char* at = out.room(head.size() + 1);
            if (!first) *at++ = ',';
            std::memcpy(at, head.data(), head.size());
            out.advance(at + head.size());
            first = false;
            if (is_credential_key(key)) {
                out.put(R"("[redacted]")");
            } else {
                if (member.type() == value_t::number_integer) {
                    // Most fields are integers: written here, not through the dispatch on kind.
                    write_integer(out, *member.get_ptr<const nlohmann::json::number_integer_t*>());
                } else {
                    write_value<true>(out, member);
                }
            }
            if (std::string_view(key) == "spawnSyncEntries") spawn_sync_entries = &member;
        }
        out.put('}');
        fields_written = true;
    }
    void spawn_sync_entries_of(const DecodedMessage& message) {
        const nlohmann::json* entries = spawn_sync_entries;
        if (!fields_written) {
            const auto found = message.fields.find("spawnSyncEntries");
            entries = found != message.fields.end() ? &found->second : nullptr;
        }
        if (entries) {
            redacted(*entries);
        } else {
            null();
        }
    }
};

struct TreeSink {
    nlohmann::json value;

    void null() { value = nullptr; }
    void text(std::string_view words) { value = words; }
    void optional_text(const std::optional<std::string>& text) { value = text ? nlohmann::json(*text) : nullptr; }
    template <class T>
    void number(const T& number) {
        value = number;
    }
    template <class T>
    void optional_number(const std::optional<T>& number) {
        value = number ? nlohmann::json(*number) : nullptr;
    }
    void float32(const std::optional<float>& number) {
        value = number && std::isfinite(*number) ? nlohmann::json(static_cast<double>(*number)) : nullptr;
    }
    void transform(const decode::NetworkTransform& transform) {
        value = nlohmann::json::object();
        for (const TransformKey& entry : transform_keys) {
            TreeSink member;
            member.float32(transform.*entry.member);
            value[entry.key] = std::move(member.value);
        }
    }
    void redacted(const nlohmann::json& source) { value = redacted_copy(source); }
    void redacted(const decode::FieldMap& fields) {
        value = nlohmann::json::object();
        for (const auto& [key, member] : fields) {
            value[key] = is_credential_key(key) ? nlohmann::json(redacted_text) : redacted_copy(member);
        }
    }
    void spawn_sync_entries_of(const DecodedMessage& message) {
        const auto entries = message.fields.find("spawnSyncEntries");
        if (entries != message.fields.end()) {
            redacted(entries->second);
        } else {
            null();
        }
    }
};

// The packet description: one writer per key, in ascending byte order of
// the keys. The keys are plain ASCII letters and are written without escaping.
template <class Sink>
struct PacketKey {
    std::string_view key;
    void (*write)(Sink& sink, const DecodedMessage& message);
};

template <class Sink>
constexpr PacketKey<Sink> packet_keys[] = {
    {"broadcastName", [](Sink& sink, const DecodedMessage& m) { sink.optional_text(m.broadcastName); }},
    {"componentIndex", [](Sink& sink, const DecodedMessage& m) { sink.optional_number(m.componentIndex); }},
    {"fields", [](Sink& sink, const DecodedMessage& m) { sink.redacted(m.fields); }},
    {"networkBehaviourType", [](Sink& sink, const DecodedMessage& m) { sink.optional_text(m.networkBehaviourType); }},
    {"networkTransform", [](Sink& sink, const DecodedMessage& m) { sink.transform(m.networkTransform); }},
    {"objectId", [](Sink& sink, const DecodedMessage& m) { sink.optional_number(m.objectId); }},
    {"packetId", [](Sink& sink, const DecodedMessage& m) { sink.number(m.packetId); }},
    {"packetName", [](Sink& sink, const DecodedMessage& m) { sink.text(m.packetName); }},
    {"rpcHash", [](Sink& sink, const DecodedMessage& m) { sink.optional_number(m.rpcHash); }},
    {"rpcName", [](Sink& sink, const DecodedMessage& m) { sink.optional_text(m.rpcName); }},
    {"rpcResolution", [](Sink& sink, const DecodedMessage& m) { sink.optional_text(m.rpcResolution); }},
    {"spawnHeading", [](Sink& sink, const DecodedMessage& m) { sink.float32(m.spawnHeading); }},
    {"spawnLocalX", [](Sink& sink, const DecodedMessage& m) { sink.float32(m.spawnLocalX); }},
    {"spawnLocalY", [](Sink& sink, const DecodedMessage& m) { sink.float32(m.spawnLocalY); }},
    {"spawnLocalZ", [](Sink& sink, const DecodedMessage& m) { sink.float32(m.spawnLocalZ); }},
    {"spawnSyncEntries", [](Sink& sink, const DecodedMessage& m) { sink.spawn_sync_entries_of(m); }},
    {"syncName", [](Sink& sink, const DecodedMessage& m) { sink.optional_text(m.syncName); }},
    {"tick", [](Sink& sink, const DecodedMessage& m) { sink.number(m.tick); }},
};

static_assert(std::ranges::is_sorted(packet_keys<TextSink>, {}, &PacketKey<TextSink>::key),
              "packet keys must be in byte order");
static_assert(std::ranges::is_sorted(transform_keys, {}, &TransformKey::key), "transform keys must be in byte order");

constexpr auto packet_prefixes = member_prefixes(packet_keys<TextSink>);

// Every key's prefix and writer in turn, unrolled so that each prefix is a
// copy of known length and each writer is called directly.
template <std::size_t... Index>
void write_packet_members(TextSink& sink, const DecodedMessage& message, std::index_sequence<Index...>) {
    ((sink.out.put(packet_prefixes[Index].view()), packet_keys<TextSink>[Index].write(sink, message)), ...);
}

void write_packet_description(TextBuffer& out, const DecodedMessage& message) {
    TextSink sink{out};
    write_packet_members(sink, message, std::make_index_sequence<std::size(packet_keys<TextSink>)>());
    out.put('}');
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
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

void append_json_integer(std::string& out, int64_t value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, static_cast<std::size_t>(end - digits));
}

void append_json_unsigned(std::string& out, uint64_t value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, static_cast<std::size_t>(end - digits));
}

void append_json_double(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += std::string_view("null");
        return;
    }
    char digits[double_text_room];
    const char* end = double_text(digits, value);
    out.append(digits, static_cast<std::size_t>(end - digits));
}

void append_json(std::string& out, const nlohmann::json& value) {
    TextBuffer buffer;
    write_value<false>(buffer, value);
    buffer.append_to(out);
}

bool is_credential_key(std::string_view key) {
    // Asked for every key written: most end in neither name's last letter.
    if (key.empty() || (key.back() != 'd' && key.back() != 'n')) return false;
    for (std::string_view name : credential_keys) {
        if (key == name) return true;
        if (key.size() > name.size() && key.ends_with(name) && key[key.size() - name.size() - 1] == '.') return true;
    }
    return false;
}

void SortedJsonText::append_object(std::string& out) const {
    struct Member {
        std::string_view key;
        std::string_view value;  // empty when never assigned
        uint32_t order;
        bool set;
    };
    // Only this function uses the list, and it calls nothing that writes an object.
    thread_local std::vector<Member> members;
    members.clear();
    const auto read_size = [](std::string_view& rest) {
        uint32_t size = 0;
        std::memcpy(&size, rest.data(), sizeof size);
        rest.remove_prefix(sizeof size);
        return size;
    };
    std::string_view rest = text_;
    for (uint32_t order = 0; !rest.empty(); ++order) {
        Member member{};
        member.order = order;
        const uint32_t key_size = read_size(rest);
        member.key = rest.substr(0, key_size);
        rest.remove_prefix(key_size);
        const uint32_t value_size = read_size(rest);
        member.set = value_size != unset_size;
        if (member.set) {
            member.value = rest.substr(0, value_size);
            rest.remove_prefix(value_size);
        }
        members.push_back(member);
    }
    const auto before = [](const Member& a, const Member& b) {
        const int order = a.key.compare(b.key);
        return order != 0 ? order < 0 : a.order < b.order;
    };
    // Most writers set their keys in byte order already.
    if (!std::is_sorted(members.begin(), members.end(), before)) std::sort(members.begin(), members.end(), before);
    out += '{';
    bool first = true;
    for (std::size_t i = 0; i < members.size(); ++i) {
        // A key set again keeps its last value, in its place by key.
        if (i + 1 < members.size() && members[i + 1].key == members[i].key) continue;
        if (!first) out += ',';
        first = false;
        append_json_string(out, members[i].key);
        out += ':';
        out += members[i].set ? members[i].value : std::string_view("null");
    }
    out += '}';
}

void append_json_redacted(std::string& out, const nlohmann::json& value) {
    TextBuffer buffer;
    write_value<true>(buffer, value);
    buffer.append_to(out);
}

namespace {

// Buffers no larger than this wait for reuse, at most spare_buffer_count of
// them: a burst of texts or one huge text is not held afterwards.
constexpr std::size_t spare_buffer_count = 16;
constexpr std::size_t spare_buffer_room = 256 * 1024;

std::vector<std::string>& spare_buffers() {
    thread_local std::vector<std::string> buffers;
    return buffers;
}

void write_envelope_head(TextBuffer& out, std::string_view domain, std::string_view event) {
    out.put("{\"domain\":");
    write_string(out, domain);
    out.put(",\"event\":");
    write_string(out, event);
    out.put(",\"payload\":");
}

void write_envelope(TextBuffer& out, std::string_view domain, std::string_view event, const nlohmann::json& payload) {
    write_envelope_head(out, domain, event);
    write_value<false>(out, payload);
    out.put('}');
}

}  // namespace

std::string spare_text_buffer() {
    std::vector<std::string>& spares = spare_buffers();
    if (spares.empty()) return {};
    std::string buffer = std::move(spares.back());
    spares.pop_back();
    return buffer;
}

void give_back_text_buffer(std::string&& buffer) {
    // A buffer within the string's own room holds nothing worth keeping.
    if (buffer.capacity() <= std::string().capacity() || buffer.capacity() > spare_buffer_room) return;
    std::vector<std::string>& spares = spare_buffers();
    if (spares.size() >= spare_buffer_count) return;
    if (spares.capacity() == 0) spares.reserve(spare_buffer_count);
    buffer.clear();
    spares.push_back(std::move(buffer));
}

std::string envelope_text(std::string_view domain, std::string_view event, const nlohmann::json& payload) {
    TextBuffer buffer;
    write_envelope(buffer, domain, event, payload);
    return buffer.take();
}

std::string envelope_text_head(std::string_view domain, std::string_view event, std::size_t payload_size) {
    TextBuffer head;
    write_envelope_head(head, domain, event);
    std::string out = spare_text_buffer();
    out.reserve(48 + domain.size() + event.size() + payload_size);  // nothing to do when the spare room suffices
    head.append_to(out);
    return out;
}

std::string envelope_text_around(std::string_view domain, std::string_view event, std::string_view payload_text) {
    std::string out = envelope_text_head(domain, event, payload_text.size());
    out += payload_text;
    out.push_back('}');
    return out;
}

std::string envelope_text(const nlohmann::json& envelope) {
    TextBuffer buffer;
    write_value<false>(buffer, envelope);
    return buffer.take();
}

core::SharedTextPtr envelope_shared_text(std::string_view domain, std::string_view event,
                                             const nlohmann::json& payload) {
    TextBuffer buffer;
    write_envelope(buffer, domain, event, payload);
    return core::shared_text_of({buffer.text()});
}

core::SharedTextPtr envelope_shared_text_around(std::string_view domain, std::string_view event,
                                                    std::string_view payload_text) {
    TextBuffer head;
    write_envelope_head(head, domain, event);
    return core::shared_text_of({head.text(), payload_text, "}"});
}

core::SharedTextPtr envelope_shared_text(const nlohmann::json& envelope) {
    TextBuffer buffer;
    write_value<false>(buffer, envelope);
    return core::shared_text_of({buffer.text()});
}

void append_packet_description(std::string& out, const DecodedMessage& message) {
    TextBuffer buffer;
    write_packet_description(buffer, message);
    buffer.append_to(out);
}

nlohmann::json packet_description_value(const DecodedMessage& message) {
    nlohmann::json out = nlohmann::json::object();
    for (const PacketKey<TreeSink>& entry : packet_keys<TreeSink>) {
        TreeSink sink;
        entry.write(sink, message);
        out[entry.key] = std::move(sink.value);
    }
    return out;
}

namespace {

void write_packet_envelope(TextBuffer& out, const DecodedMessage& message) {
    out.put(R"({"domain":"protocol","event":"packet","payload":)");
    write_packet_description(out, message);
    out.put('}');
}

}  // namespace

std::string packet_envelope_text(const DecodedMessage& message) {
    TextBuffer buffer;
    write_packet_envelope(buffer, message);
    return buffer.take();
}

core::SharedTextPtr packet_envelope_shared_text(const DecodedMessage& message) {
    TextBuffer buffer;
    write_packet_envelope(buffer, message);
    return core::shared_text_of({buffer.text()});
}

}  // namespace lrpm::domain
