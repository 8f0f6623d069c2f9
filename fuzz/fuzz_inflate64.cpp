// Feeds untrusted bytes to the Deflate64 decoder with a bounded output.
//
// Input: [limit selector][raw Deflate64 stream]. The selector picks the
// output limit (low seven bits) and, in its top bit, a sink that refuses
// its first piece, so the limit check and the sink's failure path both run.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "library/inflate64.hpp"

namespace {

constexpr std::uint64_t kLimits[] = {0, 1, 258, 32768, 65536, 65537, 1u << 20};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace lrpm;
    if (size == 0) return 0;
    const std::uint64_t limit = kLimits[(data[0] & 0x7F) % (sizeof(kLimits) / sizeof(kLimits[0]))];
    const bool refuse = (data[0] & 0x80) != 0;
    // Own copy of exactly the stream, so that sanitizers see reads past it.
    const std::vector<std::uint8_t> stream(data + 1, data + size);

    std::uint64_t received = 0;
    std::size_t pieces = 0;
    const auto status = library::inflate64(stream, limit, [&](std::span<const std::uint8_t> bytes) -> core::Status {
        ++pieces;
        unsigned sum = 0;
        for (std::uint8_t b : bytes) sum += b;
        (void)sum;
        received += bytes.size();
        if (refuse) return core::fail("refused");
        return {};
    });
    // Never more than the limit, and a refusing sink is never called twice.
    if (received > limit) std::abort();
    if (refuse && pieces > 1) std::abort();
    if (refuse && pieces == 1 && status) std::abort();
    return 0;
}
