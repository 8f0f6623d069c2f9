/*
 * Packs bits into bytes from the lowest bit up and builds Deflate64 blocks out of them. A caller
 * opens a fixed block, adds literals and matches, closes it with end_block and takes the bytes
 * from finish, while a stored block is written whole by one call. The final block needs its last
 * flag set, since a decoder stops there. Matches are not compared with the data written so far.
 */
#pragma once
// Hand-encoding Deflate64 for fixtures: fixed-Huffman blocks of literals
// and matches (with the 16-bit length extra of code 285 and the distance
// codes 30 and 31 that only Deflate64 has) and stored blocks.
#include <cstdint>
#include <string>

namespace lrpm::testing {

class Deflate64Writer {
public:
    void bits(std::uint32_t value, unsigned count) {  // least significant bit first
        for (unsigned i = 0; i < count; ++i) put_bit((value >> i) & 1u);
    }
    void code(std::uint32_t value, unsigned count) {  // Huffman codes: most significant bit first
        for (unsigned i = count; i-- > 0;) put_bit((value >> i) & 1u);
    }
    void begin_fixed(bool last) {
        bits(last ? 1 : 0, 1);
        bits(1, 2);
    }
    void literal(unsigned char byte) {
        // Bytes below 144 have 8-bit codes from 0x30 on, the others 9-bit codes from 0x190 on: 'A'
        // (65) becomes 0x71 and 255 becomes 0x1FF.
        if (byte < 144) code(0x30u + byte, 8);
        else code(0x190u + (byte - 144u), 9);
    }
    void end_block() { code(0, 7); }  // symbol 256
    // A match; length 3..65538 through code 285, any distance 1..65536.
    void match_long(std::uint32_t length, std::uint32_t distance) {
        code(0xC0u + (285 - 280), 8);
        // The extra bits hold the length less 3, so 3 is sent as 0 and 65538 as 65535, the largest
        // 16-bit value.
        bits(length - 3, 16);
        distance_code(distance);
    }
    void match_short(std::uint32_t length, std::uint32_t distance) {  // length 3..10: codes 257..264
        code(length - 2, 7);                                          // 257 + (length - 3) - 256
        distance_code(distance);
    }
    void stored(bool last, const std::string& data) {
        bits(last ? 1 : 0, 1);
        bits(0, 2);
        // A stored block's length starts on a byte boundary; the unused high bits of a started
        // byte stay zero.
        if (filled_ != 0) flush_byte();
        const auto length = static_cast<std::uint32_t>(data.size());
        // The length and then its complement go low byte first. Both fields have 16 bits, so data
        // may hold at most 65535 bytes.
        out_.push_back(static_cast<char>(length & 0xFF));
        out_.push_back(static_cast<char>(length >> 8));
        out_.push_back(static_cast<char>(~length & 0xFF));
        out_.push_back(static_cast<char>((~length >> 8) & 0xFF));
        out_ += data;
    }
    std::string finish() {
        if (filled_ != 0) flush_byte();
        return out_;
    }

private:
    void distance_code(std::uint32_t distance) {
        static constexpr std::uint32_t base[32] = {1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
                                                   49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
                                                   2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
        static constexpr unsigned extra[32] = {0, 0, 0, 0, 1, 1, 2,  2,  3,  3,  4,  4,  5,  5,  6,  6,
                                               7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
        // Walks down to the largest base not above the distance; base[0] is 1, so any distance
        // from 1 up ends the loop. 65536 gives symbol 31 with 16383 in its 14 extra bits.
        unsigned symbol = 31;
        while (base[symbol] > distance) --symbol;
        code(symbol, 5);
        bits(distance - base[symbol], extra[symbol]);
    }
    void put_bit(std::uint32_t bit) {
        current_ |= static_cast<unsigned char>(bit << filled_);
        if (++filled_ == 8) flush_byte();
    }
    void flush_byte() {
        out_.push_back(static_cast<char>(current_));
        current_ = 0;
        filled_ = 0;
    }
    std::string out_;
    unsigned char current_ = 0;
    unsigned filled_ = 0;
};

// The data as one final fixed-Huffman block of literals.
inline std::string deflate64_literals(const std::string& data) {
    Deflate64Writer writer;
    writer.begin_fixed(true);
    for (const char c : data) writer.literal(static_cast<unsigned char>(c));
    writer.end_block();
    return writer.finish();
}

}  // namespace lrpm::testing
