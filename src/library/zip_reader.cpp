/*
 * Opens a zip with libzip, holds the sizes it declares against limits, and unpacks single members
 * through decoders chosen by compression method. Reading a member first collects its raw
 * compressed bytes in memory, then decodes them block by block into a checking sink, which counts,
 * updates the CRC and passes each block on to the caller's sink. The totals are compared with the
 * declared size and CRC only after the last block, so the caller has already received the data
 * when a mismatch is reported. A failure from a sink stops the decoder and is returned unchanged.
 */
#include "library/zip_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bzlib.h>
#include <lzma.h>
#include <zip.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "core/fs.hpp"

namespace lrpm::library {
namespace {

constexpr std::size_t kChunk = 64 * 1024;
// The most memory an LZMA or XZ member may make its decoder take: the
// window Zstandard's decoder allows by default, and more than any preset
// of the LZMA tools uses. The dictionary size is the member's own claim,
// so without a bound a few bytes could ask for 4 GiB.
constexpr std::uint64_t kMaxDecoderMemory = 128u << 20;

// Turns a bare libzip error code into text. The text is copied into a string before
// zip_error_fini, because it may belong to the error object.
std::string zip_error_text(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}

// Whole multiples of 1 MiB are shortened: 268435456 gives "256 MiB", while 1500000 gives "1500000
// bytes". Zero is kept out of the first branch and reads "0 bytes".
std::string size_text(std::uint64_t bytes) {
    if (bytes != 0 && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    return std::to_string(bytes) + " bytes";
}

std::string archive_error_text(struct zip* archive) { return zip_error_strerror(zip_get_error(archive)); }

// Counts and checks what a decoder produces before it reaches the sink.
class CheckedSink {
public:
    // Keeps only a reference to `sink`, which must outlive this object.
    CheckedSink(std::uint64_t expected, const ByteSink& sink) : expected_(expected), sink_(sink) {}
    core::Status operator()(std::span<const std::uint8_t> bytes) {
        if (bytes.empty()) return {};
        // produced_ never passes expected_, so the subtraction cannot wrap. With 100 expected and
        // 60 produced, a block of 40 passes and one of 41 fails before any of it reaches the sink.
        if (bytes.size() > expected_ - produced_) return core::fail("entry data is longer than its declared size");
        produced_ += bytes.size();
        crc_ = crc32_z(crc_, bytes.data(), bytes.size());
        return sink_(bytes);
    }
    std::uint64_t produced() const { return produced_; }
    std::uint32_t crc() const { return static_cast<std::uint32_t>(crc_); }

private:
    std::uint64_t expected_;
    const ByteSink& sink_;
    std::uint64_t produced_ = 0;
    // With a null buffer crc32_z returns the starting value for a new checksum.
    uLong crc_ = crc32_z(0, nullptr, 0);
};

core::Status decode_deflate(std::span<const std::uint8_t> raw, const ByteSink& sink) {
    z_stream stream{};
    // Negative window bits select raw Deflate, as zip members carry no zlib header or trailer.
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return core::fail("deflate decoder could not start");
    std::vector<std::uint8_t> out(kChunk);
    stream.next_in = const_cast<Bytef*>(raw.data());
    stream.avail_in = static_cast<uInt>(raw.size());
    core::Status result;
    for (;;) {
        stream.next_out = out.data();
        stream.avail_out = static_cast<uInt>(out.size());
        const int code = inflate(&stream, Z_NO_FLUSH);
        const std::size_t made = out.size() - stream.avail_out;
        // Output is sent on before the return code is judged, since the call that reports the end
        // of the stream may also deliver the last bytes.
        if (made > 0) {
            if (auto sent = sink(std::span<const std::uint8_t>(out.data(), made)); !sent) {
                result = sent;
                break;
            }
        }
        if (code == Z_STREAM_END) break;
        if (code == Z_OK) continue;
        // Z_BUF_ERROR without output means that no progress is possible, which is how input that
        // stops too early shows itself. It falls through to the failure below instead of looping
        // forever.
        if (code == Z_BUF_ERROR && made > 0) continue;
        result = core::fail(std::string("invalid deflate data") + (stream.msg ? std::string(": ") + stream.msg : ""));
        break;
    }
    // The loop is left by `break`, not `return`, so that the decoder's state is released after a
    // failure too.
    inflateEnd(&stream);
    return result;
}

core::Status decode_bzip2(std::span<const std::uint8_t> raw, const ByteSink& sink) {
    bz_stream stream{};
    if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK) return core::fail("bzip2 decoder could not start");
    std::vector<char> out(kChunk);
    stream.next_in = const_cast<char*>(reinterpret_cast<const char*>(raw.data()));
    stream.avail_in = static_cast<unsigned>(raw.size());
    core::Status result;
    for (;;) {
        stream.next_out = out.data();
        stream.avail_out = static_cast<unsigned>(out.size());
        const int code = BZ2_bzDecompress(&stream);
        const std::size_t made = out.size() - stream.avail_out;
        if (made > 0) {
            if (auto sent = sink(std::span<const std::uint8_t>(reinterpret_cast<std::uint8_t*>(out.data()), made));
                !sent) {
                result = sent;
                break;
            }
        }
        if (code == BZ_STREAM_END) break;
        // bzip2 answers BZ_OK even when it has run out of input, so truncation has to be
        // recognised here: nothing came out and nothing is left to feed in. Without this test the
        // loop would not end.
        if (code == BZ_OK && (made > 0 || stream.avail_in > 0)) continue;
        result = core::fail(code == BZ_OK ? "truncated bzip2 data" : "invalid bzip2 data");
        break;
    }
    BZ2_bzDecompressEnd(&stream);
    return result;
}

// Shared loop for LZMA and XZ. It takes over a stream that has already been started and releases
// it with lzma_end on every path, so callers must not end it themselves. `what` only names the
// format in error texts.
core::Status run_lzma(lzma_stream& stream, std::span<const std::uint8_t> raw, std::uint64_t expected_size,
                      const ByteSink& sink, const char* what) {
    std::vector<std::uint8_t> out(kChunk);
    stream.next_in = raw.data();
    stream.avail_in = raw.size();
    std::uint64_t produced = 0;
    core::Status result;
    for (;;) {
        stream.next_out = out.data();
        stream.avail_out = out.size();
        // LZMA_FINISH is right from the first call because the whole input is handed over at once.
        const lzma_ret code = lzma_code(&stream, LZMA_FINISH);
        const std::size_t made = out.size() - stream.avail_out;
        produced += made;
        if (made > 0) {
            if (auto sent = sink(std::span<const std::uint8_t>(out.data(), made)); !sent) {
                result = sent;
                break;
            }
        }
        if (code == LZMA_STREAM_END) break;
        if (code == LZMA_OK) continue;
        // Data without an end marker ends where the declared size is reached.
        if (code == LZMA_BUF_ERROR && produced == expected_size) break;
        if (code == LZMA_MEMLIMIT_ERROR) {
            result = core::fail(std::string(what) + " dictionary is too large");
            break;
        }
        result = core::fail(std::string(code == LZMA_BUF_ERROR ? "truncated " : "invalid ") + what + " data");
        break;
    }
    lzma_end(&stream);
    return result;
}

// A zip LZMA member: 2 bytes version, 2 bytes property size, the LZMA
// properties, then the raw LZMA1 stream.
core::Status decode_lzma(std::span<const std::uint8_t> raw, std::uint64_t expected_size, const ByteSink& sink) {
    if (raw.size() < 4) return core::fail("truncated LZMA header");
    // The property size is little-endian: bytes 05 00 give 5. With the 4 bytes before the
    // properties, a valid member has at least 9 bytes.
    const std::size_t props_size = raw[2] | (raw[3] << 8);
    if (props_size != 5 || raw.size() < 4 + props_size) return core::fail("invalid LZMA header");
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
    // Allocates the options with malloc, as no allocator is given; they have to be freed on each
    // path after this succeeds.
    if (lzma_properties_decode(&filters[0], nullptr, raw.data() + 4, props_size) != LZMA_OK)
        return core::fail("invalid LZMA properties");
    // No match reaches back further than the data the member declares, so a
    // larger dictionary is never needed.
    auto* options = static_cast<lzma_options_lzma*>(filters[0].options);
    // A member of 1 MiB that claims a 64 MiB dictionary gets 1 MiB, and a very small one gets the
    // least size liblzma accepts. The limit below therefore only stops members whose declared size
    // and dictionary are both above it.
    const std::uint64_t needed = std::max<std::uint64_t>(expected_size, LZMA_DICT_SIZE_MIN);
    if (options->dict_size > needed) options->dict_size = static_cast<std::uint32_t>(needed);
    // Tested by hand because lzma_raw_decoder, unlike the XZ decoder, takes no memory limit.
    if (options->dict_size > kMaxDecoderMemory) {
        free(filters[0].options);
        return core::fail("LZMA dictionary is too large");
    }
    lzma_stream stream = LZMA_STREAM_INIT;
    const lzma_ret started = lzma_raw_decoder(&stream, filters);
    // The options are needed only while the decoder is being set up, so they are freed before the
    // result is looked at, which covers both outcomes.
    free(filters[0].options);
    if (started != LZMA_OK) return core::fail("LZMA decoder could not start");
    return run_lzma(stream, raw.subspan(4 + props_size), expected_size, sink, "LZMA");
}

core::Status decode_xz(std::span<const std::uint8_t> raw, std::uint64_t expected_size, const ByteSink& sink) {
    lzma_stream stream = LZMA_STREAM_INIT;
    // The limit applies to the decoder's whole memory use, not just its dictionary; the extra 1
    // MiB leaves room for the rest beside a dictionary of the full size.
    if (lzma_stream_decoder(&stream, kMaxDecoderMemory + (1u << 20), 0) != LZMA_OK)
        return core::fail("XZ decoder could not start");
    return run_lzma(stream, raw, expected_size, sink, "XZ");
}

core::Status decode_zstd(std::span<const std::uint8_t> raw, const ByteSink& sink) {
    ZSTD_DStream* stream = ZSTD_createDStream();
    if (!stream) return core::fail("Zstandard decoder could not start");
    std::vector<std::uint8_t> out(ZSTD_DStreamOutSize());
    ZSTD_inBuffer input{raw.data(), raw.size(), 0};
    core::Status result;
    // ZSTD_decompressStream returns 0 once a frame is fully decoded and flushed. Starting at 1
    // makes the loop run for empty input as well, which then ends as truncated. Input left after a
    // finished frame is decoded as a further frame.
    std::size_t last = 1;
    while (input.pos < input.size || last != 0) {
        ZSTD_outBuffer output{out.data(), out.size(), 0};
        last = ZSTD_decompressStream(stream, &output, &input);
        if (ZSTD_isError(last)) {
            result = core::fail(std::string("invalid Zstandard data: ") + ZSTD_getErrorName(last));
            break;
        }
        if (output.pos > 0) {
            if (auto sent = sink(std::span<const std::uint8_t>(out.data(), output.pos)); !sent) {
                result = sent;
                break;
            }
        }
        // A full output buffer may mean that more is waiting to be flushed, so only a partly
        // filled one, with the input used up and the frame unfinished, proves truncation.
        if (input.pos == input.size && output.pos < output.size && last != 0) {
            result = core::fail("truncated Zstandard data");
            break;
        }
    }
    ZSTD_freeDStream(stream);
    return result;
}

}  // namespace

// Deflate, bzip2 and Zstandard are not given `expected_size`; when called from ZipArchive::read,
// the sink holds their output to it.
core::Status decode_member(std::uint16_t method, std::span<const std::uint8_t> raw, std::uint64_t expected_size,
                           const ByteSink& sink) {
    switch (method) {
        case 0: {
            if (raw.size() != expected_size) return core::fail("stored entry size does not match");
            // Stored data goes out in slices: 150000 bytes become 65536, 65536 and 18928.
            for (std::size_t at = 0; at < raw.size(); at += kChunk)
                if (auto sent = sink(raw.subspan(at, std::min(kChunk, raw.size() - at))); !sent) return sent;
            return {};
        }
        case 8: return decode_deflate(raw, sink);
        case 9: return inflate64(raw, expected_size, sink);
        case 12: return decode_bzip2(raw, sink);
        case 14: return decode_lzma(raw, expected_size, sink);
        case 95: return decode_xz(raw, expected_size, sink);
        case 93:
        case 20: return decode_zstd(raw, sink);
        default: return core::fail("Compression method not supported (method " + std::to_string(method) + ")");
    }
}

core::Result<std::unique_ptr<ZipArchive>> ZipArchive::open(const std::filesystem::path& path,
                                                           std::string_view open_prefix,
                                                           std::string_view invalid_prefix, const ZipLimits& limits) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return core::fail(std::string(open_prefix) + core::os_error_text(errno));
    struct stat info {};
    // Opening a directory read-only succeeds, so the error is produced here, under the prefix for
    // files that cannot be opened rather than the one for invalid archives.
    if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        ::close(fd);
        return core::fail(std::string(open_prefix) + core::os_error_text(EISDIR));
    }
    int code = 0;
    // On success libzip owns the descriptor and closes it with the archive; on failure it still
    // belongs to this function, which closes it.
    struct zip* archive = zip_fdopen(fd, ZIP_RDONLY, &code);
    if (!archive) {
        ::close(fd);
        return core::fail(std::string(invalid_prefix) + zip_error_text(code));
    }
    // Ownership is taken before the limits are checked, so an archive that breaks them is
    // discarded on return.
    std::unique_ptr<ZipArchive> opened(new ZipArchive(archive));
    if (auto within = opened->check_limits(limits); !within)
        return core::fail(std::string(invalid_prefix) + within.error());
    return opened;
}

// Works on declared sizes alone and decompresses nothing; a size the entry does not state counts
// as 0. `max_ratio` is used as a divisor and must not be 0.
core::Status ZipArchive::check_limits(const ZipLimits& limits) const {
    const std::uint64_t count = entry_count();
    if (count > limits.max_entries)
        return core::fail("the archive has " + std::to_string(count) + " entries, more than the limit of " +
                          std::to_string(limits.max_entries));
    std::uint64_t total = 0;
    for (std::uint64_t index = 0; index < count; ++index) {
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(archive_, index, 0, &stat) != 0) continue;  // reported when the entry is read
        const std::uint64_t size = (stat.valid & ZIP_STAT_SIZE) ? stat.size : 0;
        const std::uint64_t compressed = (stat.valid & ZIP_STAT_COMP_SIZE) ? stat.comp_size : 0;
        const std::string name = (stat.valid & ZIP_STAT_NAME) && stat.name ? stat.name : std::to_string(index);
        // Dividing avoids the overflow that compressed * max_ratio could have. With a ratio of
        // 200, 2097152 / 200 is 10485, so a 2 MiB member passes with 10485 compressed bytes and
        // fails with 10484. A member of exactly `ratio_floor` bytes is not tested.
        if (size > limits.ratio_floor && size / limits.max_ratio > compressed)
            return core::fail("entry '" + name + "' expands " + std::to_string(compressed) + " bytes to " +
                              std::to_string(size) + ", more than the limit of " + std::to_string(limits.max_ratio) +
                              " times its compressed size");
        // `total` never exceeds the limit, so the subtraction cannot wrap, whereas adding a huge
        // declared size first could.
        if (size > limits.max_total_size - total)
            return core::fail("the archive unpacks to more than the limit of " + size_text(limits.max_total_size));
        total += size;
    }
    return {};
}

// Closes the archive without writing anything back.
ZipArchive::~ZipArchive() { zip_discard(archive_); }

std::uint64_t ZipArchive::entry_count() const {
    const zip_int64_t count = zip_get_num_entries(archive_, 0);
    return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

core::Result<ZipEntryInfo> ZipArchive::entry(std::uint64_t index) const {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive_, index, 0, &stat) != 0) return core::fail(archive_error_text(archive_));
    ZipEntryInfo info;
    const char* name = zip_get_name(archive_, index, ZIP_FL_ENC_GUESS);
    if (!name) return core::fail(archive_error_text(archive_));
    info.name = name;
    info.is_directory = !info.name.empty() && (info.name.back() == '/' || info.name.back() == '\\');
    info.method = (stat.valid & ZIP_STAT_COMP_METHOD) ? stat.comp_method : 0;
    info.size = (stat.valid & ZIP_STAT_SIZE) ? stat.size : 0;
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    // Unix entries keep their mode in the upper 16 bits: 0xA1FF0000 shifted gives 0xA1FF, whose
    // type bits 0xA000 mark a symbolic link. Entries from other systems give these bits other
    // meanings, so they are left as not a link.
    if (zip_file_get_external_attributes(archive_, index, 0, &opsys, &attributes) == 0 && opsys == ZIP_OPSYS_UNIX)
        info.is_symlink = ((attributes >> 16) & S_IFMT) == S_IFLNK;
    return info;
}

core::Status ZipArchive::read(std::uint64_t index, const ByteSink& sink) const {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive_, index, 0, &stat) != 0) return core::fail(archive_error_text(archive_));
    if ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) && stat.encryption_method != ZIP_EM_NONE)
        return core::fail("Encrypted entries are not supported");
    const std::uint64_t size = (stat.valid & ZIP_STAT_SIZE) ? stat.size : 0;
    const std::uint64_t compressed = (stat.valid & ZIP_STAT_COMP_SIZE) ? stat.comp_size : 0;
    const std::uint16_t method = (stat.valid & ZIP_STAT_COMP_METHOD) ? stat.comp_method : 0;
    // ZIP_FL_COMPRESSED makes libzip return the member's bytes as stored, without decompressing
    // them, so size and CRC have to be checked here.
    zip_file_t* file = zip_fopen_index(archive_, index, ZIP_FL_COMPRESSED);
    if (!file) return core::fail(archive_error_text(archive_));
    std::vector<std::uint8_t> raw;
    // The compressed size is only a claim, so at most 64 MiB is reserved up front; larger members
    // grow the buffer as their data arrives.
    raw.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(compressed, 64u << 20)));
    std::vector<std::uint8_t> chunk(kChunk);
    for (;;) {
        const zip_int64_t got = zip_fread(file, chunk.data(), chunk.size());
        if (got < 0) {
            std::string text = zip_error_strerror(zip_file_get_error(file));
            zip_fclose(file);
            return core::fail(text);
        }
        if (got == 0) break;
        raw.insert(raw.end(), chunk.begin(), chunk.begin() + got);
    }
    zip_fclose(file);

    CheckedSink checked(size, sink);
    // Captures `checked` by reference so that the count and CRC tested below are the ones the
    // decoder's blocks updated.
    const ByteSink forward = [&checked](std::span<const std::uint8_t> bytes) { return checked(bytes); };
    if (auto decoded = decode_member(method, raw, size, forward); !decoded) return decoded;
    // Too much data has already failed in the sink, so a difference here can only mean too little.
    if (checked.produced() != size) return core::fail("entry data is shorter than its declared size");
    if ((stat.valid & ZIP_STAT_CRC) && checked.crc() != stat.crc) return core::fail("CRC error");
    return {};
}

// Gathers the entire entry in memory; when the read fails, the part collected so far is dropped
// and only the error is returned.
core::Result<std::string> ZipArchive::read_all(std::uint64_t index) const {
    std::string data;
    auto status = read(index, [&data](std::span<const std::uint8_t> bytes) {
        data.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return core::Status{};
    });
    if (!status) return core::fail(status.error());
    return data;
}

}  // namespace lrpm::library
