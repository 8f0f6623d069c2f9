// The number texts of the compact writer against the library's dump, which
// every golden text was made with: the same bytes for every double, whatever
// its size, sign or layout, through both sinks.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "core/json_text.hpp"

namespace lrpm::core {
namespace test_json_number_text {

std::string dumped(double value) {
    return nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Both sinks, each after text already there, and each of them second
// (copying the text the first one kept) for every other value.
::testing::AssertionResult written_as_dumped(double value) {
    static bool buffer_first = false;
    buffer_first = !buffer_first;
    std::string appended = "[";
    json::TextBuffer buffer;
    buffer.put('[');
    if (buffer_first) json::write_double(buffer, value);
    json::append_double(appended, value);
    if (!buffer_first) json::write_double(buffer, value);
    const std::string expected = "[" + dumped(value);
    if (appended == expected && buffer.text() == expected) return ::testing::AssertionSuccess();
    char bits[24];
    std::snprintf(bits, sizeof bits, "%016llx", static_cast<unsigned long long>(std::bit_cast<uint64_t>(value)));
    return ::testing::AssertionFailure() << "bits " << bits << ": dump " << expected << ", appended " << appended
                                         << ", buffered " << buffer.text();
}

// Every layout the library picks (integers with ".0", a point inside the
// digits, leading zeros, exponents of one, two and three digits either way)
// at and around the values where it switches, the ends of the range, signed
// zeros, the widened floats the trackers store, and large integers.
TEST(JsonNumberText, EveryLayoutAndEdgeIsWrittenAsTheLibraryDumpsIt) {
    constexpr double max = std::numeric_limits<double>::max();
    constexpr double min_normal = std::numeric_limits<double>::min();
    constexpr double min_subnormal = std::numeric_limits<double>::denorm_min();
    std::vector<double> values = {0.0,
                                  -0.0,
                                  1.0,
                                  -1.0,
                                  1.5,
                                  3.0,
                                  0.1,
                                  0.5,
                                  2.0 / 3.0,
                                  static_cast<double>(1.1f),
                                  static_cast<double>(12.5f),
                                  static_cast<double>(-3.3f),
                                  1e-4,
                                  1e-5,
                                  1.5e-5,
                                  9.999e-5,
                                  0.001234,
                                  1e15,
                                  1e16,
                                  1e17,
                                  999999999999999.0,
                                  1234567890123456.0,
                                  123456789012345678.0,
                                  9007199254740992.0,
                                  9007199254740993.0,
                                  9223372036854775807.0,
                                  18446744073709551615.0,
                                  1e22,
                                  1e23,
                                  1e100,
                                  1e300,
                                  1e-300,
                                  max,
                                  -max,
                                  min_normal,
                                  min_subnormal,
                                  -min_subnormal,
                                  std::nextafter(min_normal, 0.0),
                                  std::nextafter(1.0, 2.0),
                                  std::nextafter(1.0, 0.0),
                                  5e-324 * 3,
                                  2.2250738585072014e-308};
    for (int power = -330; power <= 310; ++power) {
        const double ten = std::pow(10.0, power);
        values.push_back(ten);
        values.push_back(std::nextafter(ten, 0.0));
        values.push_back(std::nextafter(ten, max));
        values.push_back(-3.0 * ten);
    }
    for (int power = -1074; power <= 1023; ++power) {
        const double two = std::ldexp(1.0, power);
        values.push_back(two);
        values.push_back(std::nextafter(two, 0.0));
    }
    for (int64_t n = 0; n <= 2000; ++n) values.push_back(static_cast<double>(n) / 8.0);
    for (double value : values) {
        ASSERT_TRUE(written_as_dumped(value));
        ASSERT_TRUE(written_as_dumped(-value));
    }
}

// Random doubles of every exponent, the kinds of value the meter writes
// (damage over seconds, shares, rates), widened floats and integers: about one
// in seven hundred of these is one where the shortest round-trip text is not
// the library's.
TEST(JsonNumberText, RandomValuesOfEveryKindAreWrittenAsTheLibraryDumpsThem) {
    std::mt19937_64 random(20261217);
    for (int i = 0; i < 60000; ++i) {
        const uint64_t bits = random();
        const double any = std::bit_cast<double>(bits);
        if (std::isfinite(any)) {
            ASSERT_TRUE(written_as_dumped(any));
        }
        const double total = static_cast<double>(random() % 100000000);
        ASSERT_TRUE(written_as_dumped(total / (1.0 + static_cast<double>(random() % 1000000) / 1000.0)));
        ASSERT_TRUE(written_as_dumped(total / static_cast<double>(1 + random() % 100000000)));
        const float wide = std::bit_cast<float>(static_cast<uint32_t>(bits >> 32));
        if (std::isfinite(wide)) {
            ASSERT_TRUE(written_as_dumped(static_cast<double>(wide)));
        }
        ASSERT_TRUE(written_as_dumped(static_cast<double>(static_cast<int64_t>(random()))));
        ASSERT_TRUE(written_as_dumped(std::bit_cast<double>(random() % (uint64_t{1} << 52))));
    }
}

// Whole values take a path of their own up to 10^15: every digit count up
// to 2^53 and past it, the ends of that path and their neighbours, and
// values a fraction away from whole, which must not take it.
TEST(JsonNumberText, WholeValuesOfEveryLengthAreWrittenAsTheLibraryDumpsThem) {
    std::vector<double> values = {1e15 - 1, 1e15, 1e15 + 1, 9007199254740991.0, 9007199254740992.0, 0.5, 1.5, 2.5};
    for (int power = 0; power <= 16; ++power) {
        const double ten = std::pow(10.0, power);
        for (double step : {-1.0, 0.0, 1.0}) values.push_back(ten + step);
        values.push_back(std::nextafter(ten, 0.0));
        values.push_back(std::nextafter(ten, 2 * ten));
    }
    for (int power = 0; power <= 54; ++power) {
        const double two = std::ldexp(1.0, power);
        for (double step : {-1.0, 0.0, 1.0}) values.push_back(two + step);
        values.push_back(two + 0.5);
        values.push_back(std::nextafter(two, 0.0));
    }
    std::mt19937_64 random(43);
    for (int i = 0; i < 200000; ++i) {
        // Every bit length from 1 to 54 alike, so that long and short values are as many.
        const uint64_t whole = random() >> (10 + random() % 54);
        values.push_back(static_cast<double>(whole));
        values.push_back(static_cast<double>(whole) + 0.25);
    }
    for (double value : values) {
        ASSERT_TRUE(written_as_dumped(value));
        ASSERT_TRUE(written_as_dumped(-value));
    }
}

// An integer through both sinks, each after text already there.
template <class Integer>
::testing::AssertionResult integer_written_as_dumped(Integer value) {
    std::string appended = "[";
    json::TextBuffer buffer;
    buffer.put('[');
    if constexpr (std::is_signed_v<Integer>) {
        json::append_integer(appended, value);
        json::write_integer(buffer, value);
    } else {
        json::append_unsigned(appended, value);
        json::write_unsigned(buffer, value);
    }
    const std::string expected = "[" + nlohmann::json(value).dump();
    if (appended == expected && buffer.text() == expected) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "dump " << expected << ", appended " << appended << ", buffered "
                                         << buffer.text();
}

// Integers through both sinks: one, two, ... twenty digits, the ends of each
// length, the ends of the types and random values of every length.
TEST(JsonNumberText, IntegersOfEveryLengthAreWrittenAsTheLibraryDumpsThem) {
    std::vector<uint64_t> magnitudes = {0, std::numeric_limits<uint64_t>::max(),
                                        std::numeric_limits<uint64_t>::max() - 1};
    uint64_t ten = 1;
    for (int digits = 1; digits <= 19; ++digits) {
        ten *= 10;
        magnitudes.insert(magnitudes.end(), {ten - 1, ten, ten + 1, ten / 2});
    }
    std::mt19937_64 random(44);
    for (int i = 0; i < 100000; ++i) magnitudes.push_back(random() >> (random() % 64));
    for (uint64_t magnitude : magnitudes) {
        ASSERT_TRUE(integer_written_as_dumped(magnitude));
        ASSERT_TRUE(integer_written_as_dumped(static_cast<int64_t>(magnitude)));
        ASSERT_TRUE(integer_written_as_dumped(-static_cast<int64_t>(magnitude >> 1)));
    }
    for (int64_t value : {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()}) {
        EXPECT_TRUE(integer_written_as_dumped(value));
    }
}

TEST(JsonNumberText, NonFiniteNumbersAreNull) {
    for (double value : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                         -std::numeric_limits<double>::infinity()}) {
        std::string out;
        json::append_double(out, value);
        EXPECT_EQ(out, "null");
        EXPECT_EQ(out, dumped(value));
    }
}

}  // namespace test_json_number_text
}  // namespace lrpm::core
