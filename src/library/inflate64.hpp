#pragma once
// A Deflate64 ("enhanced deflate") decoder. Deflate64 is deflate with a
// 64 KiB window, length code 285 carrying 16 extra bits (base 3) and the two
// distance codes 30 and 31; no Debian library decodes it.
#include <cstdint>
#include <functional>
#include <span>

#include "core/result.hpp"

namespace lrpm::library {

// Receives decoded bytes in pieces; a failure stops decoding.
using ByteSink = std::function<core::Status(std::span<const std::uint8_t>)>;

// Decodes a whole raw Deflate64 stream. Fails on malformed data, on input
// that ends before the final block, and once more than `output_limit` bytes
// would be produced.
core::Status inflate64(std::span<const std::uint8_t> input, std::uint64_t output_limit, const ByteSink& sink);

}  // namespace lrpm::library
