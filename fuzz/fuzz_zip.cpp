// Feeds untrusted zips to the plugin-zip reader: the central directory, each
// entry's header and each entry's data through its compression method, with
// the output bounded. The archive lives in an anonymous memory file, so
// nothing touches the disk.
//
// Input: a first byte below the number of methods below selects one
// member decoder: [method][u24 LE declared size][member's raw bytes]. Any
// other input is a whole archive.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "library/zip_reader.hpp"

namespace {

using namespace lrpm;

constexpr std::uint64_t kOutputLimit = 1u << 20;
constexpr std::uint16_t kMethods[] = {0, 8, 9, 12, 14, 95, 93, 20};
constexpr std::size_t kMethodCount = sizeof(kMethods) / sizeof(kMethods[0]);

// Counts what a reader hands out and stops it at the output limit.
struct BoundedSink {
    std::uint64_t received = 0;
    library::ByteSink sink() {
        return [this](std::span<const std::uint8_t> bytes) -> core::Status {
            unsigned sum = 0;
            for (std::uint8_t b : bytes) sum += b;
            (void)sum;
            received += bytes.size();
            if (received > kOutputLimit) return core::fail("output limit");
            return {};
        };
    }
};

void decode_one_member(std::uint16_t method, std::uint64_t declared, std::span<const std::uint8_t> raw) {
    BoundedSink bounded;
    (void)library::decode_member(method, raw, declared, bounded.sink());
}

int memory_file() {
    static const int fd = memfd_create("fuzz-zip", MFD_CLOEXEC);
    return fd;
}

bool load_memory_file(const std::uint8_t* data, std::size_t size) {
    const int fd = memory_file();
    if (fd < 0 || ftruncate(fd, 0) != 0) return false;
    std::size_t done = 0;
    while (done < size) {
        const ssize_t put = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
        if (put <= 0) return false;
        done += static_cast<std::size_t>(put);
    }
    return true;
}

void read_archive(const std::uint8_t* data, std::size_t size) {
    if (!load_memory_file(data, size)) std::abort();
    const std::string path = "/proc/self/fd/" + std::to_string(memory_file());
    auto archive = library::ZipArchive::open(path, "open: ", "invalid: ");
    if (!archive) return;
    const std::uint64_t count = (*archive)->entry_count();
    for (std::uint64_t index = 0; index < count; ++index) {
        auto info = (*archive)->entry(index);
        if (info) (void)info->name.size();
        BoundedSink bounded;
        auto status = (*archive)->read(index, bounded.sink());
        // A successful read hands out exactly the declared size.
        if (status && info && bounded.received != info->size) std::abort();
    }
    (void)(*archive)->entry(count);
    BoundedSink past;
    (void)(*archive)->read(count, past.sink());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 0 && data[0] < kMethodCount) {
        if (size < 4) return 0;
        const std::uint64_t declared = data[1] | (data[2] << 8) | (data[3] << 16);
        // Own copy of exactly the member, so that sanitizers see reads past it.
        const std::vector<std::uint8_t> raw(data + 4, data + size);
        decode_one_member(kMethods[data[0]], declared, raw);
        return 0;
    }
    read_archive(data, size);
    return 0;
}
