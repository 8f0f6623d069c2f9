#include "core/json_text.hpp"

#include <bit>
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

constexpr uint64_t powers_of_ten[20] = {1ull,
                                        10ull,
                                        100ull,
                                        1000ull,
                                        10000ull,
                                        100000ull,
                                        1000000ull,
                                        10000000ull,
                                        100000000ull,
                                        1000000000ull,
                                        10000000000ull,
                                        100000000000ull,
                                        1000000000000ull,
                                        10000000000000ull,
                                        100000000000000ull,
                                        1000000000000000ull,
                                        10000000000000000ull,
                                        100000000000000000ull,
                                        1000000000000000000ull,
                                        10000000000000000000ull};

// Eight decimal digits of `value` < 10^8, zeros in front: value / 10^6 in
// fixed point with 48 fractional bits (the factor rounded up, which holds
// for every value below 10^8), its integral part the first pair and each
// next pair the integral part of the fraction times 100. One product per
// pair in place of a division and a remainder.
[[gnu::always_inline]] inline void put_eight(char* out, uint32_t value) {
    constexpr uint64_t fraction_mask = (uint64_t{1} << 48) - 1;
    uint64_t fixed = uint64_t{value} * 281474977;  // ceil(2^48 / 10^6)
    for (int pair = 0; pair < 4; ++pair) {
        std::memcpy(out + 2 * pair, &detail::digit_pairs[2 * (fixed >> 48)], 2);
        fixed = (fixed & fraction_mask) * 100;
    }
}

// How many decimal digits `value` > 0 has.
inline int digit_count(uint64_t value) {
    const int bits = 64 - std::countl_zero(value);
    const int below = (bits * 1233) >> 12;  // floor(log10(2^bits)), or one less
    return below + (value >= powers_of_ten[below] ? 1 : 0);
}

// Sixteen decimal digits of `value` < 10^16, zeros in front. With SSE2 the
// two halves of eight digits are worked on side by side: each split into
// two of four digits (a product by 2^45 / 10^4), each of those spread over
// four lanes, where products by 2^16 / 10^3, 2^16 / 10^2, 2^16 / 10 and 1
// (and the shifts that make them exact for every value below 10^4) give
// its leading one, two, three and four digits, and each of them less ten
// times the one before it its digit.
inline void put_sixteen(char* out, uint64_t value) {
    const auto high = static_cast<uint32_t>(value / 100000000);
    const auto low = static_cast<uint32_t>(value - uint64_t{high} * 100000000);
#if defined(__SSE2__)
    const __m128i halves = _mm_set_epi32(0, static_cast<int>(low), 0, static_cast<int>(high));
    const __m128i upper = _mm_srli_epi64(_mm_mul_epu32(halves, _mm_set1_epi32(static_cast<int>(0xD1B71759u))), 45);
    const __m128i lower = _mm_sub_epi32(halves, _mm_mul_epu32(upper, _mm_set1_epi32(10000)));
    // The four quarters as 16-bit lanes, times four, each twice and then four times.
    const __m128i quarters = _mm_packs_epi32(_mm_or_si128(upper, _mm_slli_epi64(lower, 32)), _mm_setzero_si128());
    const __m128i twice = _mm_unpacklo_epi16(_mm_slli_epi16(quarters, 2), _mm_slli_epi16(quarters, 2));
    const auto digits = [](__m128i fours) {
        const __m128i divisors = _mm_set_epi16(-32768, 13108, 5243, 8389, -32768, 13108, 5243, 8389);
        const __m128i shifts = _mm_set_epi16(-32768, 1 << 13, 1 << 11, 1 << 7, -32768, 1 << 13, 1 << 11, 1 << 7);
        const __m128i leading = _mm_mulhi_epu16(_mm_mulhi_epu16(fours, divisors), shifts);
        return _mm_sub_epi16(leading, _mm_slli_epi64(_mm_mullo_epi16(leading, _mm_set1_epi16(10)), 16));
    };
    const __m128i first = digits(_mm_unpacklo_epi32(twice, twice));
    const __m128i second = digits(_mm_unpackhi_epi32(twice, twice));
    const __m128i text = _mm_add_epi8(_mm_packus_epi16(first, second), _mm_set1_epi8('0'));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), text);
#else
    put_eight(out, high);
    put_eight(out + 8, low);
#endif
}

// Room double_text may write into: a text is 25 bytes at most (a sign, 17
// digits, a point and an exponent or leading zeros), and the writer below
// copies its digits in whole blocks past the text's end.
constexpr std::size_t double_text_room = double_room;

// The text nlohmann's dump writes for a finite double, worked out faster.
//
// The library writes the digits Grisu2 finds: the value and the halfway
// points to its neighbours are scaled by a cached power of ten into 64-bit
// fixed point, the bounds are narrowed by one unit each, and the digits are
// those of the coarsest decimal grid with a point inside the narrowed bounds,
// the point nearest the scaled value (ties upwards). That is not always the
// shortest round-trip text (std::to_chars, which finds that one, differs
// for about one double in seven hundred, in length or in the last digit), so
// the library's own answer is kept, here found the same way on the same
// integers: the scaling is the library's (its cached powers, its rounding
// of the products), and only the search for the digits differs. The
// library makes one digit per step with a division by a power of ten for
// each integral digit; here the integral digits come at once, and the
// fractional digits up to the first count at which the bounds are sure to
// hold a grid point are written at once too, the count being cut back
// where the digits after it allow. The layout around the digits (".0",
// "0.000ddd", exponents of two or three digits) is the library's.
namespace shortest {

// 10^k for k = -300, -292, ..., 324, each as a 64-bit significand
// (rounded to nearest, top bit set) and a binary exponent: f * 2^e ~ 10^k.
// Steps of eight decimal powers are fine enough that some entry scales
// every double's bounds into 2^32 to 2^60 units; these are the values
// the library scales with, so the digits come out as its digits.
struct CachedPower {
    uint64_t f;
    int e;
    int k;
};

constexpr CachedPower cached_powers[] = {
    {0xAB70FE17C79AC6CAu, -1060, -300}, {0xFF77B1FCBEBCDC4Fu, -1034, -292}, {0xBE5691EF416BD60Cu, -1007, -284},
    {0x8DD01FAD907FFC3Cu, -980, -276},  {0xD3515C2831559A83u, -954, -268},  {0x9D71AC8FADA6C9B5u, -927, -260},
    {0xEA9C227723EE8BCBu, -901, -252},  {0xAECC49914078536Du, -874, -244},  {0x823C12795DB6CE57u, -847, -236},
    {0xC21094364DFB5637u, -821, -228},  {0x9096EA6F3848984Fu, -794, -220},  {0xD77485CB25823AC7u, -768, -212},
    {0xA086CFCD97BF97F4u, -741, -204},  {0xEF340A98172AACE5u, -715, -196},  {0xB23867FB2A35B28Eu, -688, -188},
    {0x84C8D4DFD2C63F3Bu, -661, -180},  {0xC5DD44271AD3CDBAu, -635, -172},  {0x936B9FCEBB25C996u, -608, -164},
    {0xDBAC6C247D62A584u, -582, -156},  {0xA3AB66580D5FDAF6u, -555, -148},  {0xF3E2F893DEC3F126u, -529, -140},
    {0xB5B5ADA8AAFF80B8u, -502, -132},  {0x87625F056C7C4A8Bu, -475, -124},  {0xC9BCFF6034C13053u, -449, -116},
    {0x964E858C91BA2655u, -422, -108},  {0xDFF9772470297EBDu, -396, -100},  {0xA6DFBD9FB8E5B88Fu, -369, -92},
    {0xF8A95FCF88747D94u, -343, -84},   {0xB94470938FA89BCFu, -316, -76},   {0x8A08F0F8BF0F156Bu, -289, -68},
    {0xCDB02555653131B6u, -263, -60},   {0x993FE2C6D07B7FACu, -236, -52},   {0xE45C10C42A2B3B06u, -210, -44},
    {0xAA242499697392D3u, -183, -36},   {0xFD87B5F28300CA0Eu, -157, -28},   {0xBCE5086492111AEBu, -130, -20},
    {0x8CBCCC096F5088CCu, -103, -12},   {0xD1B71758E219652Cu, -77, -4},     {0x9C40000000000000u, -50, 4},
    {0xE8D4A51000000000u, -24, 12},     {0xAD78EBC5AC620000u, 3, 20},       {0x813F3978F8940984u, 30, 28},
    {0xC097CE7BC90715B3u, 56, 36},      {0x8F7E32CE7BEA5C70u, 83, 44},      {0xD5D238A4ABE98068u, 109, 52},
    {0x9F4F2726179A2245u, 136, 60},     {0xED63A231D4C4FB27u, 162, 68},     {0xB0DE65388CC8ADA8u, 189, 76},
    {0x83C7088E1AAB65DBu, 216, 84},     {0xC45D1DF942711D9Au, 242, 92},     {0x924D692CA61BE758u, 269, 100},
    {0xDA01EE641A708DEAu, 295, 108},    {0xA26DA3999AEF774Au, 322, 116},    {0xF209787BB47D6B85u, 348, 124},
    {0xB454E4A179DD1877u, 375, 132},    {0x865B86925B9BC5C2u, 402, 140},    {0xC83553C5C8965D3Du, 428, 148},
    {0x952AB45CFA97A0B3u, 455, 156},    {0xDE469FBD99A05FE3u, 481, 164},    {0xA59BC234DB398C25u, 508, 172},
    {0xF6C69A72A3989F5Cu, 534, 180},    {0xB7DCBF5354E9BECEu, 561, 188},    {0x88FCF317F22241E2u, 588, 196},
    {0xCC20CE9BD35C78A5u, 614, 204},    {0x98165AF37B2153DFu, 641, 212},    {0xE2A0B5DC971F303Au, 667, 220},
    {0xA8D9D1535CE3B396u, 694, 228},    {0xFB9B7CD9A4A7443Cu, 720, 236},    {0xBB764C4CA7A44410u, 747, 244},
    {0x8BAB8EEFB6409C1Au, 774, 252},    {0xD01FEF10A657842Cu, 800, 260},    {0x9B10A4E5E9913129u, 827, 268},
    {0xE7109BFBA19C0C9Du, 853, 276},    {0xAC2820D9623BF429u, 880, 284},    {0x80444B5E7AA7CF85u, 907, 292},
    {0xBF21E44003ACDD2Du, 933, 300},    {0x8E679C2F5E44FF8Fu, 960, 308},    {0xD433179D9C8CB841u, 986, 316},
    {0x9E19DB92B4E31BA9u, 1013, 324},
};

// The entry that scales a value of binary exponent `e` (of a 64-bit
// significand) into the range above: k = ceil((-61 - e) * log10(2)), with
// log10(2) as 78913 / 2^18, then the first entry at or above k.
constexpr std::size_t cached_power_index(int e) {
    constexpr int lowest_k = -300;
    constexpr int step = 8;
    const int f = -61 - e;
    const int k = (f * 78913) / (1 << 18) + static_cast<int>(f > 0);
    return static_cast<std::size_t>((-lowest_k + k + (step - 1)) / step);
}

// That entry's place for every exponent a double's upper bound can have
// (-1137 for the least subnormal to 960 for the largest double), worked
// out once.
constexpr int lowest_upper_exponent = -1137;
constexpr auto cached_power_places = [] {
    std::array<uint8_t, 960 - lowest_upper_exponent + 1> places{};
    for (std::size_t i = 0; i < places.size(); ++i) {
        places[i] = static_cast<uint8_t>(cached_power_index(lowest_upper_exponent + static_cast<int>(i)));
    }
    return places;
}();

inline const CachedPower& cached_power_for(int e) {
    return cached_powers[cached_power_places[static_cast<std::size_t>(e - lowest_upper_exponent)]];
}

// Moves the last of `count` digits down while that brings the text closer
// to the scaled value: `dist` is the value's distance below the upper bound,
// `delta` the width of the bounds, `rest` what the digits leave below the
// upper bound and `unit` one in the last digit, all in the same units.
inline void round_towards_value(char* digits, int count, uint64_t dist, uint64_t delta, uint64_t rest, uint64_t unit) {
    while (rest < dist && delta - rest >= unit && (rest + unit < dist || dist - rest > rest + unit - dist)) {
        digits[count - 1]--;
        rest += unit;
    }
}

// The last `count` (up to 19) of the decimal digits of `value`, zeros in
// front, at `out`, which has twenty bytes of room.
inline void put_digits(char* out, uint64_t value, int count) {
    constexpr uint64_t sixteen_digits = 10000000000000000ull;
    char all[40];
    if (count <= 16) {
        put_sixteen(all + 4, value);
    } else {
        const uint64_t top = value / sixteen_digits;  // below 1000
        std::memcpy(all, &detail::digit_pairs[2 * (top / 100)], 2);
        std::memcpy(all + 2, &detail::digit_pairs[2 * (top % 100)], 2);
        put_sixteen(all + 4, value - top * sixteen_digits);
    }
    std::memcpy(out, all + 20 - count, 20);
}

// The upper half of a * b, rounded (ties up), as the library's diyfp::mul.
inline uint64_t multiply_rounded(uint64_t a, uint64_t b) {
    const unsigned __int128 product = static_cast<unsigned __int128>(a) * b + (uint64_t{1} << 63);
    return static_cast<uint64_t>(product >> 64);
}

// `digits` (count of them, value digits * 10^exponent) laid out as the
// library lays them out; `digits` has 24 bytes of room. Returns the end.
inline char* lay_out(char* out, const char* digits, int count, int exponent) {
    constexpr int fixed_below = 15;  // the library's: digits10
    const int point = count + exponent;
    if (count <= point && point <= fixed_below) {
        // ddd000.0
        std::memcpy(out, digits, 16);
        std::memset(out + count, '0', 16);
        out[point] = '.';
        out[point + 1] = '0';
        return out + point + 2;
    }
    if (0 < point && point <= fixed_below) {
        // dd.ddd
        std::memcpy(out, digits, 16);
        out[point] = '.';
        std::memcpy(out + point + 1, digits + point, 16);
        return out + count + 1;
    }
    if (-4 < point && point <= 0) {
        // 0.000ddd
        std::memcpy(out, "0.000\0\0", 8);
        out += 2 - point;
        std::memcpy(out, digits, 24);
        return out + count;
    }
    // d.ddde+dd
    *out++ = digits[0];
    if (count > 1) {
        *out++ = '.';
        std::memcpy(out, digits + 1, 24);
        out += count - 1;
    }
    *out++ = 'e';
    int power = point - 1;
    *out++ = power < 0 ? '-' : '+';
    if (power < 0) power = -power;
    if (power >= 100) {
        *out++ = static_cast<char>('0' + power / 100);
        power %= 100;
    }
    std::memcpy(out, &detail::digit_pairs[2 * static_cast<std::size_t>(power)], 2);
    return out + 2;
}

// A whole value from 1 to 10^15 (the bits of a positive double) as its
// integer and ".0", else nullptr. Below 2^53 the bounds are less than a
// half apart either side, so no other integer, and no shorter decimal, lies
// within them: the library's digits are the integer's (its trailing zeros
// in the exponent), laid out in full up to fifteen digits.
inline char* write_whole(char* out, uint64_t bits) {
    const auto biased = static_cast<int>(bits >> 52);
    const int fraction_bits = 1075 - biased;  // below the units, 1 to 52 for values 1 to 2^52
    if (fraction_bits < 1 || fraction_bits > 52) return nullptr;
    const uint64_t significand = (bits & ((uint64_t{1} << 52) - 1)) | (uint64_t{1} << 52);
    if ((significand & ((uint64_t{1} << fraction_bits) - 1)) != 0) return nullptr;
    const uint64_t whole = significand >> fraction_bits;
    if (whole >= powers_of_ten[15]) return nullptr;
    out = detail::write_decimal(out, whole);
    std::memcpy(out, ".0", 2);
    return out + 2;
}

// The text of a positive double that is not whole (or past 10^15), from
// its bits, at `out`; returns the end.
[[gnu::noinline]] char* write_digits(char* out, uint64_t bits) {
    // The value and its two halfway points, normalised to one exponent
    // (the library's compute_boundaries).
    const uint64_t biased = bits >> 52;
    const uint64_t fraction = bits & ((uint64_t{1} << 52) - 1);
    const uint64_t significand = biased == 0 ? fraction : fraction + (uint64_t{1} << 52);
    const int exponent = biased == 0 ? 1 - 1075 : static_cast<int>(biased) - 1075;
    const uint64_t upper = 2 * significand + 1;
    const int zeros = std::countl_zero(upper);
    const int upper_exponent = exponent - 1 - zeros;
    const bool lower_closer = fraction == 0 && biased > 1;
    const uint64_t lower = lower_closer ? (4 * significand - 1) << (zeros - 1) : (2 * significand - 1) << zeros;
    // Scaled by the cached power of ten, the bounds narrowed by one unit.
    const CachedPower& cached = cached_power_for(upper_exponent);
    const uint64_t scaled_value = multiply_rounded(significand << (zeros + 1), cached.f);
    const uint64_t high = multiply_rounded(upper << zeros, cached.f) - 1;
    const uint64_t low = multiply_rounded(lower, cached.f) + 1;
    const int shift = -(upper_exponent + cached.e + 64);  // 32 to 60
    const uint64_t one = uint64_t{1} << shift;
    const uint64_t delta = high - low;
    const uint64_t dist = high - scaled_value;

    char digits[48];
    int count = 0;
    int decimal_exponent = -cached.k;
    const auto integral = static_cast<uint32_t>(high >> shift);
    const uint64_t fractional = high & (one - 1);
    const int integral_count = digit_count(integral);
    if (fractional <= delta) {
        // A grid of whole units (or tens of them) reaches into the bounds:
        // as many of the integral digits as keep the rest within delta.
        put_digits(digits, integral, integral_count);
        const uint64_t room = (delta - fractional) >> shift;
        int dropped = 0;
        if (room == 0) {
            while (dropped < integral_count - 1 && digits[integral_count - 1 - dropped] == '0') ++dropped;
        } else {
            for (dropped = integral_count - 1; dropped > 0; --dropped) {
                if (integral % powers_of_ten[dropped] <= room) break;
            }
        }
        count = integral_count - dropped;
        decimal_exponent += dropped;
        const uint64_t rest = ((integral % powers_of_ten[dropped]) << shift) + fractional;
        round_towards_value(digits, count, dist, delta, rest, powers_of_ten[dropped] << shift);
    } else {
        // Fractional digits. At `sure` of them the rest is below one unit
        // and delta * 10^sure is not, so the bounds hold a grid point there.
        // delta is below one unit here and has delta_bits bits, so the count
        // is the least exponent whose power of ten reaches
        // 2^(shift - delta_bits), or one more (that exponent is
        // ceil(x * log10 2), with log10 2 as 1233 / 2^12, exact for these
        // small x; the product stays below 10 * 2^60).
        const int delta_bits = 64 - std::countl_zero(delta);
        const int below = shift - delta_bits;
        int sure = below > 0 ? ((below * 1233) >> 12) + 1 : 1;
        if (delta * powers_of_ten[sure] < one) ++sure;
        const unsigned __int128 scaled = static_cast<unsigned __int128>(fractional) * powers_of_ten[sure];
        const auto fraction_digits = static_cast<uint64_t>(scaled >> shift);
        const uint64_t rest_at_sure = static_cast<uint64_t>(scaled) & (one - 1);
        if (integral_count + sure <= 19) {
            put_digits(digits, integral * powers_of_ten[sure] + fraction_digits, integral_count + sure);
        } else {
            put_digits(digits, integral, integral_count);
            put_digits(digits + integral_count, fraction_digits, sure);
        }
        // The library stops at the first count m whose rest is within
        // delta * 10^m. Before `sure`, that rest times 10^(sure - m) is the
        // digits after m, as a number, in units, plus the rest at `sure`;
        // delta * 10^sure is below ten units, so only digits that are all
        // zeros but a last one of at most `last_room` pass.
        const char* fraction_text = digits + integral_count;
        const uint64_t within = delta * powers_of_ten[sure];
        const uint64_t last_room = (within - rest_at_sure) >> shift;
        const auto last = static_cast<uint64_t>(fraction_text[sure - 1] - '0');
        int kept = sure;
        if (last <= last_room) {
            kept = sure - 1;
            while (kept > 1 && fraction_text[kept - 1] == '0') --kept;
            if (kept < 1) kept = 1;
        }
        count = integral_count + kept;
        decimal_exponent -= kept;
        const uint64_t rest = kept == sure ? rest_at_sure : (last * one + rest_at_sure) / powers_of_ten[sure - kept];
        round_towards_value(digits, count, dist * powers_of_ten[kept], delta * powers_of_ten[kept], rest, one);
    }
    return lay_out(out, digits, count, decimal_exponent);
}

// A finite double at `out` (double_text_room bytes there); returns the end.
// The sign, zero and whole values here, where they cost no more than a
// call; the search for digits in a function of its own.
[[gnu::always_inline]] inline char* write(char* out, double value) {
    uint64_t bits = std::bit_cast<uint64_t>(value);
    if (bits >> 63) {
        *out++ = '-';
        bits &= ~(uint64_t{1} << 63);
    }
    if (bits == 0) {
        std::memcpy(out, "0.0", 3);
        return out + 3;
    }
    if (char* end = write_whole(out, bits)) return end;
    return write_digits(out, bits);
}

}  // namespace shortest

// The same value is written several times per message (a position in the
// packet description, then in the entity envelope), so the texts of the
// last values formatted on this thread are kept, by bit pattern, and copied
// instead of formatted again.
struct KeptDouble {
    uint64_t bits = 0;
    std::size_t size = 0;  // 0: empty
    char text[32];         // copied whole: a fixed copy costs less than one of the text's length
};

// The place of a value's text: the top bits of its bits times a large odd number.
KeptDouble& kept_double(uint64_t bits) {
    constexpr int place_bits = 8;
    thread_local std::array<KeptDouble, std::size_t{1} << place_bits> kept{};
    return kept[static_cast<std::size_t>((bits * 0x9E3779B97F4A7C15ull) >> (64 - place_bits))];
}

// The kept text of a finite double as nlohmann's dump writes it, formatted
// first when its slot holds another value's.
const KeptDouble& kept_text(double value) {
    static_assert(sizeof(KeptDouble::text) <= double_text_room);
    const auto bits = std::bit_cast<uint64_t>(value);
    KeptDouble& slot = kept_double(bits);
    if (slot.size == 0 || slot.bits != bits) {
        char text[double_text_room];
        const char* end = shortest::write(text, value);
        slot.bits = bits;
        slot.size = static_cast<std::size_t>(end - text);
        std::memcpy(slot.text, text, sizeof slot.text);
    }
    return slot;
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

// Eight or sixteen digits at once, cut to those there are.
char* write_long_decimal(char* at, uint64_t value) {
    constexpr uint64_t sixteen_digits = 10000000000000000ull;
    // The digits end a block in the middle of a larger one, which the
    // fixed-size copy of them may read past.
    if (value < 100000000) {
        char block[24];
        const auto small = static_cast<uint32_t>(value);
        const int count = digit_count(small);
        put_eight(block + 8, small);
        std::memcpy(at, block + 16 - count, 8);
        return at + count;
    }
    if (value < sixteen_digits) {
        char block[32];
        put_sixteen(block, value);
        const int count = digit_count(value);
        std::memcpy(at, block + 16 - count, 16);
        return at + count;
    }
    const uint64_t top = value / sixteen_digits;  // below 1845
    at = write_decimal(at, top);
    put_sixteen(at, value - top * sixteen_digits);
    return at + 16;
}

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
    const KeptDouble& kept = kept_text(value);
    std::memcpy(at, kept.text, sizeof kept.text);
    out.advance(at + kept.size);
}

char* put_double(char* at, double value) {
    if (!std::isfinite(value)) {
        std::memcpy(at, "null", 4);
        return at + 4;
    }
    return shortest::write(at, value);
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
    const KeptDouble& kept = kept_text(value);
    out.append(kept.text, kept.size);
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
