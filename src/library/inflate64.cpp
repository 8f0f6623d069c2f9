/*
 * Unpacks a raw Deflate64 stream and hands the bytes to a sink in pieces. Inflater reads blocks
 * through BitReader, decodes symbols with Huffman, and sends each output byte through put, which
 * enforces the size limit, fills the circular window used by back references and flushes every
 * half window. Errors in the data unwind by throwing Failure, and run turns that into a status, so
 * no exception of this kind leaves the code. Pieces already given to the sink are not taken back
 * when a later error occurs.
 */
#include "library/inflate64.hpp"

#include <array>
#include <vector>

namespace lrpm::library {
namespace {

// 64 KiB, twice the window of plain Deflate. It must stay a power of two, because positions are
// mapped to slots with a mask.
constexpr std::size_t kWindow = 1u << 16;

// Indexed by symbol - 257, and the matching entry of length_extra says how many bits to add.
// Symbol 265 is index 8: base 11 plus 1 bit gives 11 or 12. The last entry is the Deflate64 one:
// base 3 plus 16 bits, so 3 to 65538.
constexpr std::uint16_t length_base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                           31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 3};
constexpr std::uint8_t length_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
// The last code reaches 49153 + 16383 = 65536, exactly the window size.
constexpr std::uint32_t dist_base[32] = {1,    2,    3,    4,    5,    7,     9,     13,    17,    25,   33,
                                         49,   65,   97,   129,  193,  257,   385,   513,   769,   1025, 1537,
                                         2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr std::uint8_t dist_extra[32] = {0, 0, 0, 0, 1, 1, 2,  2,  3,  3,  4,  4,  5,  5,  6,  6,
                                         7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};

// Carries no text: Inflater leaves its message in error_, and a throw from BitReader or Huffman
// gets the general message in run.
struct Failure {};

// Hands out bits lowest first. Bytes are loaded only when needed, so fewer than 8 bits are left
// over after each read, and with reads of at most 16 bits the buffer cannot overflow.
class BitReader {
public:
    explicit BitReader(std::span<const std::uint8_t> in) : in_(in) {}
    // A count of 0 reads nothing and returns 0, which is what codes without extra bits rely on.
    std::uint32_t bits(unsigned count) {
        while (held_ < count) {
            if (at_ >= in_.size()) throw Failure{};
            buffer_ |= static_cast<std::uint64_t>(in_[at_++]) << held_;
            held_ += 8;
        }
        const auto value = static_cast<std::uint32_t>(buffer_ & ((std::uint64_t{1} << count) - 1));
        buffer_ >>= count;
        held_ -= count;
        return value;
    }
    // Skips the rest of a partly used byte; at a byte boundary it drops nothing.
    void align() {
        const unsigned drop = held_ % 8;
        buffer_ >>= drop;
        held_ -= drop;
    }
    std::uint8_t byte() { return static_cast<std::uint8_t>(bits(8)); }

private:
    std::span<const std::uint8_t> in_;
    std::size_t at_ = 0;
    std::uint64_t buffer_ = 0;
    unsigned held_ = 0;
};

// Canonical Huffman code read symbol by symbol (counts per length).
class Huffman {
public:
    // False when the lengths do not form a usable code.
    bool build(const std::uint8_t* lengths, std::size_t count) {
        counts_.fill(0);
        for (std::size_t i = 0; i < count; ++i) ++counts_[lengths[i]];
        counts_[0] = 0;
        // Counts the codes still free at each length: doubled for every further bit, less those in
        // use. Lengths {2, 1, 2} give 1, then 0, a complete code. A positive rest is accepted as
        // well, and decode fails if the data runs into the gap.
        int left = 1;
        for (int len = 1; len <= 15; ++len) {
            left <<= 1;
            left -= counts_[len];
            if (left < 0) return false;  // over-subscribed
        }
        // offsets[len] is where the symbols of that length begin in symbols_, which is sorted by
        // length and then by symbol. For lengths {2, 1, 2} the result is {1, 0, 2}.
        std::array<std::uint16_t, 16> offsets{};
        for (int len = 1; len < 15; ++len) offsets[len + 1] = offsets[len] + counts_[len];
        symbols_.assign(count, 0);
        for (std::size_t i = 0; i < count; ++i)
            if (lengths[i] != 0) symbols_[offsets[lengths[i]]++] = static_cast<std::uint16_t>(i);
        return true;
    }
    // Walks the lengths, with first as the lowest code of the current length and index as its
    // place in symbols_. For lengths {2, 1, 2} the bits 1, 0 miss at length 1, then code 2 meets
    // first 2 at index 1 and gives symbol 0.
    int decode(BitReader& reader) const {
        int code = 0, first = 0, index = 0;
        for (int len = 1; len <= 15; ++len) {
            code |= static_cast<int>(reader.bits(1));
            const int count = counts_[len];
            if (code - count < first) return symbols_[index + (code - first)];
            index += count;
            first += count;
            first <<= 1;
            code <<= 1;
        }
        throw Failure{};  // incomplete code ran out
    }

private:
    std::array<std::uint16_t, 16> counts_{};
    std::vector<std::uint16_t> symbols_;
};

// Good for one run only: positions, window and status are never reset. The sink and the input are
// held by reference and must outlive the object.
class Inflater {
public:
    Inflater(std::span<const std::uint8_t> in, std::uint64_t limit, const ByteSink& sink)
        : reader_(in), limit_(limit), sink_(sink), window_(kWindow) {}

    core::Status run() {
        try {
            bool last = false;
            while (!last) {
                // The flag marks the final block, which is still decoded before the loop ends.
                // Input after it is not looked at.
                last = reader_.bits(1) != 0;
                switch (reader_.bits(2)) {
                    case 0: stored(); break;
                    case 1: fixed(); break;
                    case 2: dynamic(); break;
                    default: return core::fail("invalid deflate64 block type");
                }
                if (!status_) return status_;
            }
            // Delivers the tail shorter than half a window. Output below the limit is not an error
            // here, so a caller that needs an exact size has to count the bytes.
            flush();
            return status_;
        } catch (const Failure&) {
            // A refusal by the sink comes first, so its own message is returned rather than the
            // general one about bad data.
            if (!status_) return status_;
            return core::fail(error_.empty() ? "truncated or invalid deflate64 data" : error_);
        }
    }

private:
    void put(std::uint8_t byte) {
        // Checked before the byte is stored, so exactly limit_ bytes are accepted and the next one
        // fails.
        if (produced_ >= limit_) fail("deflate64 data is longer than its declared size");
        window_[position_ & (kWindow - 1)] = byte;
        ++position_;
        ++produced_;
        if ((position_ & (kWindow / 2 - 1)) == 0) flush();
    }
    // Goes byte by byte because source and target may overlap: distance 1 with length 5 repeats
    // the last byte five times. At distance 65536 the source is the very slot that put overwrites,
    // which works because it is read first.
    void copy(std::uint32_t distance, std::uint32_t length) {
        // The first test refuses references to before the start of the output, where the window
        // holds only its initial zeros.
        if (distance > position_ || distance > kWindow) fail("deflate64 distance too far back");
        for (std::uint32_t i = 0; i < length; ++i) put(window_[(position_ - distance) & (kWindow - 1)]);
    }
    // Hands the bytes produced since the last flush to the sink (at most half
    // a window, so none of them has been overwritten yet).
    void flush() {
        while (flushed_ < position_) {
            const std::size_t start = flushed_ & (kWindow - 1);
            // Limits the piece to the end of the window buffer, since a span cannot wrap around.
            const std::size_t run = std::min<std::uint64_t>(position_ - flushed_, kWindow - start);
            if (auto sent = sink_(std::span<const std::uint8_t>(window_.data() + start, run)); !sent) {
                status_ = sent;
                throw Failure{};
            }
            flushed_ += run;
        }
    }
    [[noreturn]] void fail(const char* text) {
        error_ = text;
        throw Failure{};
    }

    void stored() {
        reader_.align();
        const std::uint32_t length = reader_.bits(16);
        const std::uint32_t complement = reader_.bits(16);
        // The second field is the first with its bits inverted: length 5 goes with 0xFFFA. The
        // bytes then pass through put, so later blocks can refer back to them.
        if ((length ^ 0xFFFF) != complement) fail("deflate64 stored block length mismatch");
        for (std::uint32_t i = 0; i < length; ++i) put(reader_.byte());
    }
    // Both sets of lengths form complete codes, so the results of build need no check. Literal
    // symbols 286 and 287 have codes but no meaning, and codes refuses them.
    void fixed() {
        std::array<std::uint8_t, 288 + 32> lengths{};
        for (int i = 0; i < 144; ++i) lengths[i] = 8;
        for (int i = 144; i < 256; ++i) lengths[i] = 9;
        for (int i = 256; i < 280; ++i) lengths[i] = 7;
        for (int i = 280; i < 288; ++i) lengths[i] = 8;
        for (int i = 0; i < 32; ++i) lengths[288 + i] = 5;
        Huffman literal, distance;
        literal.build(lengths.data(), 288);
        distance.build(lengths.data() + 288, 32);
        codes(literal, distance);
    }
    void dynamic() {
        const unsigned hlit = reader_.bits(5) + 257;
        const unsigned hdist = reader_.bits(5) + 1;
        const unsigned hclen = reader_.bits(4) + 4;
        // Also protects the lengths array below, which has room for 286 + 32 entries; the 5-bit
        // distance count cannot exceed 32.
        if (hlit > 286) fail("deflate64 block has too many length codes");
        static constexpr std::uint8_t order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
        std::array<std::uint8_t, 19> code_lengths{};
        // Lengths arrive in this fixed order, and those not sent stay 0, meaning unused.
        for (unsigned i = 0; i < hclen; ++i) code_lengths[order[i]] = static_cast<std::uint8_t>(reader_.bits(3));
        Huffman lencode;
        if (!lencode.build(code_lengths.data(), 19)) fail("invalid deflate64 code lengths");
        // One array serves both codes because a repeat may run from the literal lengths into the
        // distance lengths.
        std::array<std::uint8_t, 286 + 32> lengths{};
        for (unsigned i = 0; i < hlit + hdist;) {
            const int symbol = lencode.decode(reader_);
            if (symbol < 16) {
                lengths[i++] = static_cast<std::uint8_t>(symbol);
                continue;
            }
            // Symbol 16 repeats the previous length 3 to 6 times; 17 and 18 write zeros, 3 to 10
            // and 11 to 138 of them.
            std::uint8_t value = 0;
            unsigned repeat = 0;
            if (symbol == 16) {
                if (i == 0) fail("deflate64 repeat with no previous length");
                value = lengths[i - 1];
                repeat = 3 + reader_.bits(2);
            } else if (symbol == 17) {
                repeat = 3 + reader_.bits(3);
            } else {
                repeat = 11 + reader_.bits(7);
            }
            if (i + repeat > hlit + hdist) fail("deflate64 code lengths overrun");
            while (repeat-- > 0) lengths[i++] = value;
        }
        // Symbol 256 ends a block; without a code for it, codes could stop only on an error.
        if (lengths[256] == 0) fail("deflate64 block has no end code");
        Huffman literal, distance;
        if (!literal.build(lengths.data(), hlit) || !distance.build(lengths.data() + hlit, hdist))
            fail("invalid deflate64 literal or distance code");
        codes(literal, distance);
    }
    // Returns only at symbol 256; bad or exhausted input leaves by Failure. Extra length bits must
    // be read before the distance symbol, as they come in that order in the stream.
    void codes(const Huffman& literal, const Huffman& distance) {
        for (;;) {
            int symbol = literal.decode(reader_);
            if (symbol < 256) {
                put(static_cast<std::uint8_t>(symbol));
            } else if (symbol == 256) {
                return;
            } else {
                symbol -= 257;
                if (symbol >= 29) fail("invalid deflate64 length code");
                const std::uint32_t length = length_base[symbol] + reader_.bits(length_extra[symbol]);
                const int dsym = distance.decode(reader_);
                if (dsym >= 32) fail("invalid deflate64 distance code");
                const std::uint32_t dist = dist_base[dsym] + reader_.bits(dist_extra[dsym]);
                copy(dist, length);
            }
        }
    }

    BitReader reader_;
    std::uint64_t limit_;
    const ByteSink& sink_;
    std::vector<std::uint8_t> window_;
    std::uint64_t position_ = 0;
    std::uint64_t flushed_ = 0;
    std::uint64_t produced_ = 0;
    core::Status status_;
    std::string error_;
};

}  // namespace

core::Status inflate64(std::span<const std::uint8_t> input, std::uint64_t output_limit, const ByteSink& sink) {
    Inflater inflater(input, output_limit, sink);
    return inflater.run();
}

}  // namespace lrpm::library
