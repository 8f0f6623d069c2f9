#pragma once
// Reading plugin zips: libzip for the container, each member's raw data
// decoded here (stored, Deflate, Deflate64, bzip2, LZMA, XZ, Zstandard) and
// checked against its declared size and CRC-32.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "library/inflate64.hpp"

struct zip;

namespace lrpm::library {

struct ZipEntryInfo {
    std::string name;           // as stored, decoded to UTF-8 by the reader
    bool is_directory = false;  // the name ends in "/" or "\"
    bool is_symlink = false;    // Unix mode of the entry says symbolic link
    std::uint16_t method = 0;
    std::uint64_t size = 0;  // uncompressed
};

// What an archive may claim before any of it is unpacked, so that a small
// zip cannot fill the disk (every member's data is also held to its
// declared size while it is decoded).
struct ZipLimits {
    std::uint64_t max_entries = 10000;
    std::uint64_t max_total_size = 256ull << 20;  // all members, uncompressed
    // A member larger than `ratio_floor` may expand at most this many times
    // its compressed size (smaller ones cannot do harm whatever they claim).
    std::uint64_t max_ratio = 200;
    std::uint64_t ratio_floor = 1ull << 20;
};

class ZipArchive {
public:
    // Opens the file (failure: `open_prefix` + the system's text) and reads
    // its central directory (failure: `invalid_prefix` + the reader's text,
    // or the limit the archive's claims go beyond).
    static core::Result<std::unique_ptr<ZipArchive>> open(const std::filesystem::path& path,
                                                          std::string_view open_prefix, std::string_view invalid_prefix,
                                                          const ZipLimits& limits = {});
    ~ZipArchive();
    ZipArchive(const ZipArchive&) = delete;
    ZipArchive& operator=(const ZipArchive&) = delete;

    std::uint64_t entry_count() const;
    // The reader's text when the entry's header cannot be read.
    core::Result<ZipEntryInfo> entry(std::uint64_t index) const;
    // Streams the entry's decompressed data to `sink`. Fails with the
    // reader's text for encrypted entries, unknown methods, damaged data and
    // a size or CRC that does not match; a sink failure passes through.
    core::Status read(std::uint64_t index, const ByteSink& sink) const;
    core::Result<std::string> read_all(std::uint64_t index) const;

private:
    explicit ZipArchive(struct zip* archive) : archive_(archive) {}
    core::Status check_limits(const ZipLimits& limits) const;
    struct zip* archive_;
};

// The decoder of one compression method applied to a member's raw bytes;
// `expected_size` bounds the output. Exposed for tests.
core::Status decode_member(std::uint16_t method, std::span<const std::uint8_t> raw, std::uint64_t expected_size,
                           const ByteSink& sink);

}  // namespace lrpm::library
