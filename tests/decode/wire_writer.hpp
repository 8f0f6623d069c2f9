#pragma once
// Builds FishNet-style argument bytes for the identity, record and heuristic
// tests: zigzag varints, length-prefixed texts and raw bytes, back to back.
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace lrpm::decode::testing {

class WireWriter {
public:
    // Zigzag-encodes a signed value (64-bit, so out-of-range values can be written).
    WireWriter& varint(int64_t value) {
        const uint64_t raw = (static_cast<uint64_t>(value) << 1) ^ static_cast<uint64_t>(value >> 63);
        return raw_varint(raw);
    }
    WireWriter& raw_varint(uint64_t raw) {
        do {
            uint8_t b = raw & 0x7F;
            raw >>= 7;
            if (raw != 0) b |= 0x80;
            bytes_.push_back(b);
        } while (raw != 0);
        return *this;
    }
    WireWriter& byte(uint8_t b) {
        bytes_.push_back(b);
        return *this;
    }
    WireWriter& bytes(std::initializer_list<uint8_t> list) {
        bytes_.insert(bytes_.end(), list.begin(), list.end());
        return *this;
    }
    WireWriter& bytes(const std::vector<uint8_t>& list) {
        bytes_.insert(bytes_.end(), list.begin(), list.end());
        return *this;
    }
    WireWriter& zeros(std::size_t n) {
        bytes_.insert(bytes_.end(), n, 0);
        return *this;
    }
    // Length varint, then the bytes as given.
    WireWriter& text(std::string_view text) {
        varint(static_cast<int64_t>(text.size()));
        bytes_.insert(bytes_.end(), text.begin(), text.end());
        return *this;
    }
    WireWriter& null_text() { return varint(-1); }
    WireWriter& ascii(std::string_view text) {
        bytes_.insert(bytes_.end(), text.begin(), text.end());
        return *this;
    }

    const std::vector<uint8_t>& data() const { return bytes_; }
    std::vector<uint8_t> take() { return std::move(bytes_); }
    std::size_t size() const { return bytes_.size(); }

private:
    std::vector<uint8_t> bytes_;
};

}  // namespace lrpm::decode::testing
