#pragma once
// SipHash with a 128-bit key given as two little-endian 64-bit halves.
// SipHash-1-3 fingerprints payloads in the decoder's duplicate filter;
// SipHash-2-4 shares the code and has published reference vectors.
#include <cstddef>
#include <cstdint>
#include <span>

namespace lrpm::core {

template <int CompressionRounds, int FinalizationRounds>
class SipHasher {
public:
    explicit SipHasher(uint64_t k0 = 0, uint64_t k1 = 0)
        : v0_(k0 ^ 0x736f6d6570736575ULL),
          v1_(k1 ^ 0x646f72616e646f6dULL),
          v2_(k0 ^ 0x6c7967656e657261ULL),
          v3_(k1 ^ 0x7465646279746573ULL) {}

    // Feeds bytes; several writes hash like one write of their concatenation.
    void write(std::span<const uint8_t> bytes);
    void write_u64_le(uint64_t value);
    uint64_t finish() const;

private:
    void compress(uint64_t m);
    static void round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3);

    uint64_t v0_, v1_, v2_, v3_;
    uint64_t tail_ = 0;      // pending bytes, little-endian
    std::size_t ntail_ = 0;  // how many bytes tail_ holds
    uint64_t length_ = 0;    // total bytes written
};

using SipHasher13 = SipHasher<1, 3>;
using SipHasher24 = SipHasher<2, 4>;

uint64_t siphash13(std::span<const uint8_t> bytes, uint64_t k0 = 0, uint64_t k1 = 0);
uint64_t siphash24(std::span<const uint8_t> bytes, uint64_t k0 = 0, uint64_t k1 = 0);

extern template class SipHasher<1, 3>;
extern template class SipHasher<2, 4>;

}  // namespace lrpm::core
