#pragma once
// UTC timestamps as texts.
#include <string>

#include "core/clock.hpp"

namespace lrpm::core {

// "%Y-%m-%dT%H:%M:%S%.3fZ", e.g. 2025-03-09T07:05:01.042Z: the log's form.
std::string format_log_timestamp(UtcTime time);
// The log form of core::clock()'s current UTC time.
std::string log_timestamp_now();

// RFC 3339 in UTC with "Z": seconds, then a fraction only when it is not
// zero, with 3 digits for whole milliseconds, 6 for whole microseconds and
// 9 otherwise, e.g. 2025-03-09T07:05:01Z, 2025-03-09T07:05:01.042Z.
std::string format_rfc3339_utc(UtcTime time);

}  // namespace lrpm::core
