#pragma once
// Reading RFC 3339 timestamps (any offset) into UTC time points.
#include <optional>
#include <string_view>

#include "core/clock.hpp"

namespace lrpm::library {

// "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)"; "t" or a blank may
// stand for "T" and "z" for "Z". Fractions beyond nanoseconds are cut off.
// None when the text is not such a timestamp, names an impossible date or
// a time outside what UtcTime holds (about the years 1678 to 2262).
std::optional<core::UtcTime> parse_rfc3339(std::string_view text);

}  // namespace lrpm::library
