/*
 * Turns timestamp text into a UTC time point by walking the string at fixed positions: date, time
 * of day, optional fraction, then the offset. A helper reads the numeric fields, and a failed step
 * ends the parse with no value. The result is built in whole seconds first; the fraction is added
 * only after the range check.
 */
#include "library/rfc3339.hpp"

#include <chrono>

namespace lrpm::library {
namespace {

// Reads exactly `count` decimal digits from `at`. Too little text or any other character, a sign
// included, gives false and leaves `out` as it was.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& out) {
    if (at + count > text.size()) return false;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = text[at + i];
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    out = value;
    return true;
}

}  // namespace

std::optional<core::UtcTime> parse_rfc3339(std::string_view text) {
    using namespace std::chrono;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // The length test comes before text[4] is touched; after it, indexes up to 18 exist.
    if (!digits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' || !digits(text, 5, 2, month) ||
        text[7] != '-' || !digits(text, 8, 2, day))
        return std::nullopt;
    if (text[10] != 'T' && text[10] != 't' && text[10] != ' ') return std::nullopt;
    if (!digits(text, 11, 2, hour) || text[13] != ':' || !digits(text, 14, 2, minute) || text[16] != ':' ||
        !digits(text, 17, 2, second))
        return std::nullopt;
    const year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                              std::chrono::day(static_cast<unsigned>(day))};
    if (!date.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;

    std::size_t at = 19;
    long long nanos = 0;
    if (at < text.size() && text[at] == '.') {
        ++at;
        const std::size_t start = at;
        // The first digit is worth 100,000,000 ns, so ".25" gives 200,000,000 + 50,000,000. After
        // nine digits `scale` is 0 and further ones add nothing.
        long long scale = 100'000'000;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            nanos += (text[at] - '0') * scale;
            scale /= 10;
            ++at;
        }
        if (at == start) return std::nullopt;
    }
    if (at >= text.size()) return std::nullopt;
    int offset_minutes = 0;
    if (text[at] == 'Z' || text[at] == 'z') {
        ++at;
    } else if (text[at] == '+' || text[at] == '-') {
        const int sign = text[at] == '-' ? -1 : 1;
        int oh = 0, om = 0;
        if (!digits(text, at + 1, 2, oh) || at + 3 >= text.size() || text[at + 3] != ':' ||
            !digits(text, at + 4, 2, om) || oh > 23 || om > 59)
            return std::nullopt;
        // "-05:30" gives -330, and subtracting that below moves the time 330 minutes later.
        offset_minutes = sign * (oh * 60 + om);
        at += 6;
    } else {
        return std::nullopt;
    }
    if (at != text.size()) return std::nullopt;

    // A leap second counts as the first instant of the next minute.
    const sys_seconds local = sys_days(date) + hours(hour) + minutes(minute) + seconds(second);
    const sys_seconds utc = local - minutes(offset_minutes);
    // UtcTime counts nanoseconds in 64 bits: years outside about 1678 to
    // 2262 would overflow it.
    constexpr seconds limit = duration_cast<seconds>(system_clock::duration::max());
    // The upper bound itself is excluded so that a fraction of up to 999,999,999 ns can still be
    // added.
    if (utc.time_since_epoch() < -limit || utc.time_since_epoch() >= limit) return std::nullopt;
    return core::UtcTime(duration_cast<system_clock::duration>(utc.time_since_epoch() + nanoseconds(nanos)));
}

}  // namespace lrpm::library
