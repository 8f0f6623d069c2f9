/*
 * Hashes byte streams with a keyed 64-bit SipHash whose round counts are template parameters.
 * write gathers bytes into little-endian words for compress, keeping a rest of up to seven in
 * tail_. finish mixes that rest and the length into a copy of the state, so writing can go on
 * afterwards. The two free functions do all of this in one call.
 */
#include "core/siphash.hpp"

#include <bit>

namespace lrpm::core {

template <int C, int D>
void SipHasher<C, D>::round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
}

template <int C, int D>
void SipHasher<C, D>::compress(uint64_t m) {
    v3_ ^= m;
    for (int i = 0; i < C; ++i) round(v0_, v1_, v2_, v3_);
    v0_ ^= m;
}

template <int C, int D>
void SipHasher<C, D>::write(std::span<const uint8_t> bytes) {
    length_ += bytes.size();
    std::size_t i = 0;
    // Top up a partial word first.
    while (ntail_ != 0 && i < bytes.size()) {
        tail_ |= uint64_t{bytes[i]} << (8 * ntail_);
        ++i;
        if (++ntail_ == 8) {
            compress(tail_);
            tail_ = 0;
            ntail_ = 0;
        }
    }
    // Here tail_ is empty or the input is used up, so whole words can bypass it; at most seven
    // bytes then remain for the last loop.
    for (; i + 8 <= bytes.size(); i += 8) {
        uint64_t m = 0;
        for (int b = 0; b < 8; ++b) m |= uint64_t{bytes[i + b]} << (8 * b);
        compress(m);
    }
    for (; i < bytes.size(); ++i) {
        tail_ |= uint64_t{bytes[i]} << (8 * ntail_);
        ++ntail_;
    }
}

template <int C, int D>
void SipHasher<C, D>::write_u64_le(uint64_t value) {
    uint8_t le[8];
    for (int b = 0; b < 8; ++b) le[b] = static_cast<uint8_t>(value >> (8 * b));
    write(le);
}

template <int C, int D>
uint64_t SipHasher<C, D>::finish() const {
    uint64_t v0 = v0_, v1 = v1_, v2 = v2_, v3 = v3_;
    // tail_ holds at most seven bytes here, so its top byte is free for the length modulo 256:
    // after "abc" the word is 0x0300000000636261.
    const uint64_t last = ((length_ & 0xff) << 56) | tail_;
    v3 ^= last;
    for (int i = 0; i < C; ++i) round(v0, v1, v2, v3);
    v0 ^= last;
    v2 ^= 0xff;
    for (int i = 0; i < D; ++i) round(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

template class SipHasher<1, 3>;
template class SipHasher<2, 4>;

uint64_t siphash13(std::span<const uint8_t> bytes, uint64_t k0, uint64_t k1) {
    SipHasher13 hasher(k0, k1);
    hasher.write(bytes);
    return hasher.finish();
}

uint64_t siphash24(std::span<const uint8_t> bytes, uint64_t k0, uint64_t k1) {
    SipHasher24 hasher(k0, k1);
    hasher.write(bytes);
    return hasher.finish();
}

}  // namespace lrpm::core
