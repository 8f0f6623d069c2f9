#include "decode/record.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>

namespace lrpm::decode {
namespace {

// Optional sign, then ASCII digits only, within signed 32 bits.
std::optional<int64_t> parse_decimal_i32(std::string_view text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    int64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        if (value > int64_t{1} << 31) return std::nullopt;  // past any 32-bit value
    }
    if (negative) value = -value;
    if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) return std::nullopt;
    return value;
}

// Optional sign, digits, optional fraction, optional exponent; the whole text.
std::optional<double> parse_decimal_f64(std::string_view text) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    auto digit = [&](std::size_t at) { return at < n && text[at] >= '0' && text[at] <= '9'; };
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t int_digits = 0, frac_digits = 0;
    while (digit(i)) ++i, ++int_digits;
    if (i < n && text[i] == '.') {
        ++i;
        while (digit(i)) ++i, ++frac_digits;
    }
    if (int_digits + frac_digits == 0) return std::nullopt;
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
        if (!digit(i)) return std::nullopt;
        while (digit(i)) ++i;
    }
    if (i != n) return std::nullopt;
    // The grammar is checked above; strtod reads it (locale-free for this form
    // under the "C" locale the program runs in).
    std::string copy(text.front() == '+' ? text.substr(1) : text);
    double value = 0;
    auto [ptr, ec] = std::from_chars(copy.data(), copy.data() + copy.size(), value);
    if (ptr != copy.data() + copy.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) return std::strtod(copy.c_str(), nullptr);
    if (ec != std::errc()) return std::nullopt;
    return value;
}

std::optional<int64_t> int_of(const nlohmann::json& value) {
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<int64_t>();
    if (value.is_number_unsigned()) {
        const auto u = value.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return static_cast<int64_t>(u);
    }
    if (value.is_string()) return parse_decimal_i32(value.get_ref<const std::string&>());
    return std::nullopt;
}

std::optional<double> f64_of(const nlohmann::json& value) {
    if (value.is_number_unsigned()) return static_cast<double>(value.get<uint64_t>());
    if (value.is_number_integer()) return static_cast<double>(value.get<int64_t>());
    if (value.is_number_float()) return value.get<double>();
    if (value.is_string()) return parse_decimal_f64(value.get_ref<const std::string&>());
    return std::nullopt;
}

template <class T, class Convert>
std::optional<T> first_qualifying(const DecodedMessage& record, std::span<const std::string_view> keys,
                                  Convert convert) {
    for (std::string_view key : keys) {
        auto it = record.fields.find(key);
        if (it == record.fields.end()) continue;
        if (auto v = convert(it->second)) return v;
    }
    return std::nullopt;
}

}  // namespace

DecodedMessage make_message_record(Bytes packet, std::size_t start, std::size_t end, uint32_t tick,
                                   uint16_t packet_id, std::string_view kind_name) {
    DecodedMessage record;
    record.tick = tick;
    record.packetId = packet_id;
    record.packetName = std::string(kind_name);
    const std::size_t stop = std::min(end, packet.size());
    if (start < stop) record.rawBytes.assign(packet.begin() + start, packet.begin() + stop);
    if (record.rawBytes.size() > 2) record.body.assign(record.rawBytes.begin() + 2, record.rawBytes.end());
    return record;
}

std::optional<int64_t> record_get_int(const DecodedMessage& record, std::span<const std::string_view> keys) {
    return first_qualifying<int64_t>(record, keys, int_of);
}

std::optional<int64_t> record_get_int(const DecodedMessage& record, std::initializer_list<std::string_view> keys) {
    return record_get_int(record, std::span<const std::string_view>(keys.begin(), keys.size()));
}

std::optional<int32_t> record_get_int32(const DecodedMessage& record, std::initializer_list<std::string_view> keys) {
    const std::optional<int64_t> value = record_get_int(record, keys);
    if (!value) return std::nullopt;
    return low_32_bits(*value);
}

std::optional<double> record_get_f64(const DecodedMessage& record, std::span<const std::string_view> keys) {
    return first_qualifying<double>(record, keys, f64_of);
}

std::optional<double> record_get_f64(const DecodedMessage& record, std::initializer_list<std::string_view> keys) {
    return record_get_f64(record, std::span<const std::string_view>(keys.begin(), keys.size()));
}

std::optional<std::string> record_get_str(const DecodedMessage& record, std::string_view key) {
    auto it = record.fields.find(key);
    if (it == record.fields.end() || !it->second.is_string()) return std::nullopt;
    return it->second.get<std::string>();
}

std::optional<std::string> record_get_str(const DecodedMessage& record, std::initializer_list<std::string_view> keys) {
    for (std::string_view key : keys) {
        if (auto text = record_get_str(record, key)) return text;
    }
    return std::nullopt;
}

std::string to_hex(Bytes bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

}  // namespace lrpm::decode
