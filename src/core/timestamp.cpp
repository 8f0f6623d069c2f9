/*
 * Writes UTC times as text in two forms. Both formatters take their calendar fields from split and
 * differ only in the fraction: the log form has a fixed width, the other prints as many digits as
 * the value needs.
 */
#include "core/timestamp.hpp"

#include <chrono>
#include <cstdio>

namespace lrpm::core {
namespace {

struct Parts {
    int year;
    unsigned month, day, hour, minute, second;
    std::int64_t nanoseconds;  // within the second
};

Parts split(UtcTime time) {
    using namespace std::chrono;
    const auto ns = duration_cast<nanoseconds>(time.time_since_epoch());
    // Rounding down rather than towards zero keeps in_day from going negative before 1970: one
    // second before the epoch becomes 1969-12-31 with 86399 seconds, 23:59:59.
    const auto day_start = floor<days>(ns);
    const year_month_day date{sys_days(day_start)};
    const auto in_day = ns - day_start;
    const auto secs = duration_cast<seconds>(in_day).count();
    return Parts{int(date.year()),
                 unsigned(date.month()),
                 unsigned(date.day()),
                 static_cast<unsigned>(secs / 3600),
                 static_cast<unsigned>(secs / 60 % 60),
                 static_cast<unsigned>(secs % 60),
                 (in_day - seconds(secs)).count()};
}

}  // namespace

std::string format_log_timestamp(UtcTime time) {
    const Parts p = split(time);
    char buffer[48];
    // The division cuts and does not round, so 999,999,999 ns prints as .999 and never carries
    // into the next second.
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02u:%02u:%02u.%03uZ", p.year, p.month, p.day, p.hour,
                  p.minute, p.second, static_cast<unsigned>(p.nanoseconds / 1'000'000));
    return buffer;
}

std::string log_timestamp_now() { return format_log_timestamp(clock().utc_now()); }

std::string format_rfc3339_utc(UtcTime time) {
    const Parts p = split(time);
    char buffer[64];
    int n = std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02u:%02u:%02u", p.year, p.month, p.day, p.hour,
                          p.minute, p.second);
    // The coarsest unit that divides evenly wins: 42,000,000 ns gives .042, while 42,500,000 ns
    // gives .042500.
    if (p.nanoseconds != 0) {
        if (p.nanoseconds % 1'000'000 == 0)
            n += std::snprintf(buffer + n, sizeof buffer - n, ".%03lld",
                               static_cast<long long>(p.nanoseconds / 1'000'000));
        else if (p.nanoseconds % 1'000 == 0)
            n += std::snprintf(buffer + n, sizeof buffer - n, ".%06lld", static_cast<long long>(p.nanoseconds / 1'000));
        else n += std::snprintf(buffer + n, sizeof buffer - n, ".%09lld", static_cast<long long>(p.nanoseconds));
    }
    std::snprintf(buffer + n, sizeof buffer - n, "Z");
    return buffer;
}

}  // namespace lrpm::core
