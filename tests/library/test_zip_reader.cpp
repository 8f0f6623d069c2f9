/*
 * Exercises zip reading at three depths, using archives and streams built in memory. read_member
 * writes an archive to disk and goes through ZipArchive, decode_all hands one member's raw bytes
 * to decode_member, and inflate64_all drives the Deflate64 decoder alone. The decoders deliver
 * output in pieces to a callback, which the helpers join into one string. Beyond correct round
 * trips, the tests pin the bounds on output size, dictionary size, entry count and expansion
 * ratio.
 */
#include <gtest/gtest.h>

#include <random>

#include "temp_env.hpp"
#include "compress.hpp"
#include "deflate64_encoder.hpp"
#include "library/inflate64.hpp"
#include "library/zip_reader.hpp"
#include "zip_writer.hpp"

using namespace lrpm;
using namespace lrpm::testing;

namespace {

// Gives the same text for the same size on every run, because the seed is constant and the
// standard fixes the output of mt19937. The modulus must equal the number of words, and the last
// word is cut to reach the exact size.
std::string sample_text(std::size_t size) {
    // Words in a fixed pseudo-random order: repeats shorter than 258 bytes,
    // so a plain deflate stream of it is a valid Deflate64 stream too.
    static const char* words[] = {"overlay ", "plugin ", "damage ",  "meter ",  "party ", "guild ",
                                  "hud ",     "zip ",    "catalog ", "update ", "\n",     "{\"id\": 7}, "};
    std::mt19937 random(42);
    std::string text;
    while (text.size() < size) text += words[random() % 12];
    text.resize(size);
    return text;
}

// Random content makes a copy from a wrong distance show up as wrong bytes, which repetitive text
// could hide.
std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random() & 0xFF);
    return bytes;
}

// The default limit is 16 MiB, well above what these tests unpack. On failure the pieces collected
// so far are dropped and only the error is returned.
core::Result<std::string> inflate64_all(const std::string& stream, std::uint64_t limit = 1u << 24) {
    std::string out;
    auto status = library::inflate64(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(stream.data()), stream.size()), limit,
        [&out](std::span<const std::uint8_t> bytes) {
            out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
            return core::Status{};
        });
    if (!status) return core::fail(status.error());
    return out;
}

// Errors from opening carry the "invalid: " or "open: " prefix while errors from reading the
// member do not, so an expected text without a prefix also shows that the archive itself opened.
core::Result<std::string> read_member(const std::string& zip_bytes, std::uint64_t index = 0) {
    TempDir dir;
    const auto path = dir.path() / "a.zip";
    write_text_file(path, zip_bytes);
    auto archive = library::ZipArchive::open(path, "open: ", "invalid: ");
    if (!archive) return core::fail(archive.error());
    return (*archive)->read_all(index);
}

// The declared size is a separate argument, so a test can claim a size that differs from the real
// one.
core::Result<std::string> decode_all(std::uint16_t method, const std::string& raw, std::uint64_t declared) {
    std::string out;
    auto status = library::decode_member(
        method, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()), declared,
        [&out](std::span<const std::uint8_t> bytes) {
            out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
            return core::Status{};
        });
    if (!status) return core::fail(status.error());
    return out;
}

// The XZ stream with its first block's LZMA2 dictionary byte replaced (40
// means 4 GiB - 1) and the block header's CRC-32 made right again.
std::string xz_with_dictionary_byte(std::string stream, std::uint8_t dictionary) {
    // An XZ stream header takes 12 bytes, and the block header follows. Its first byte n stands
    // for a length of (n + 1) * 4 bytes, the last four of which hold the CRC-32.
    const std::size_t header = 12;
    const std::size_t header_size = (static_cast<unsigned char>(stream[header]) + 1) * 4;
    // 0x21 is the LZMA2 filter id and 0x01 the length of its properties, so the dictionary byte
    // comes right after them. The search starts past the size and flags bytes.
    const std::size_t filter = stream.find("\x21\x01", header + 2);
    EXPECT_LT(filter + 2, header + header_size - 4);
    stream[filter + 2] = static_cast<char>(dictionary);
    // The checksum covers the header without its own four bytes and is stored lowest byte first.
    // Left stale, it would make the header count as corrupt, and the dictionary size would never
    // be judged.
    const std::uint32_t crc =
        lzma_crc32(reinterpret_cast<const std::uint8_t*>(stream.data()) + header, header_size - 4, 0);
    for (int i = 0; i < 4; ++i) stream[header + header_size - 4 + i] = static_cast<char>((crc >> (8 * i)) & 0xFF);
    return stream;
}

}  // namespace

TEST(ZipReader, EveryCompressionMethodReadsBack) {
    const std::string data = sample_text(150'000);
    struct Case {
        const char* label;
        std::uint16_t method;
        std::string compressed;
    };
    // The numbers are the method ids of the zip format. The stored case has no compressed bytes of
    // its own and relies on the writer using the plain data.
    const Case cases[] = {
        {"stored", 0, ""},          {"deflate", 8, raw_deflate(data)}, {"deflate64", 9, deflate64_literals(data)},
        {"bzip2", 12, bzip2(data)}, {"lzma", 14, zip_lzma(data)},      {"xz", 95, xz(data)},
        {"zstd", 93, zstd(data)},
    };
    for (const Case& c : cases) {
        ZipMember member;
        member.name = "manifest.json";
        member.data = data;
        member.method = c.method;
        member.compressed = c.compressed;
        auto read = read_member(build_zip({member}));
        ASSERT_TRUE(read.ok()) << c.label << ": " << read.error();
        EXPECT_EQ(*read, data) << c.label;
    }
}

TEST(ZipReader, DamagedOrUnreadableMembersFail) {
    const std::string data = sample_text(5000);
    ZipMember bad_crc = stored("a.txt", data);
    // The data is intact and only the recorded checksum is wrong, so nothing but the CRC
    // comparison can fail.
    bad_crc.crc_override = 1234;
    EXPECT_EQ(read_member(build_zip({bad_crc})).error(), "CRC error");

    ZipMember truncated;
    truncated.name = "a.txt";
    truncated.data = data;
    truncated.method = 8;
    truncated.compressed = raw_deflate(data).substr(0, 40);
    EXPECT_FALSE(read_member(build_zip({truncated})).ok());

    // This copy still holds the cut-off stream, yet the method is what gets reported, so the
    // method is checked before decoding.
    ZipMember unknown = truncated;
    unknown.method = 98;  // PPMd
    EXPECT_EQ(read_member(build_zip({unknown})).error(), "Compression method not supported (method 98)");

    ZipMember encrypted = stored("a.txt", data);
    // Bit 0 of a zip entry's flags marks it as encrypted.
    encrypted.flags |= 0x0001;
    EXPECT_EQ(read_member(build_zip({encrypted})).error(), "Encrypted entries are not supported");

    // A member that inflates to more than it declares is cut off.
    ZipMember longer;
    longer.name = "a.txt";
    // The entry declares 10 bytes while its stream unpacks to 5000.
    longer.data = data.substr(0, 10);
    longer.method = 12;
    longer.compressed = bzip2(data);
    EXPECT_EQ(read_member(build_zip({longer})).error(), "entry data is longer than its declared size");
}

TEST(ZipReader, DictionarySizesClaimedByMembersAreBounded) {
    const std::string data = sample_text(20'000);
    // A few bytes of LZMA properties could ask for a 4 GiB dictionary. Data
    // never reaches back further than its declared size, so such a member
    // still reads, with a dictionary no larger than the data.
    std::string lzma = zip_lzma(data);
    // Zip LZMA data opens with two version bytes, two bytes of properties length and one byte of
    // coder settings, so bytes 5 to 8 are the dictionary size, here 4 GiB - 1.
    for (int i = 5; i < 9; ++i) lzma[i] = '\xFF';
    auto read = decode_all(14, lzma, data.size());
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(*read, data);
    // With 4 GiB declared, capping the dictionary at the data size no longer brings it down, so
    // the member is refused.
    EXPECT_EQ(decode_all(14, lzma, std::uint64_t{1} << 32).error(), "LZMA dictionary is too large");

    // Byte 16 means 2 << 19, or 1 MiB: more than the data needs but still accepted.
    read = decode_all(95, xz_with_dictionary_byte(xz(data), 16), data.size());
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(*read, data);
    // Unlike the LZMA case, a small declared size does not rescue an oversized XZ dictionary.
    EXPECT_EQ(decode_all(95, xz_with_dictionary_byte(xz(data), 40), data.size()).error(), "XZ dictionary is too large");
}

// The first prefix is for a file that cannot be opened, the second for one that opens but is not a
// zip.
TEST(ZipReader, OpenFailuresCarryTheirPrefixes) {
    TempDir dir;
    EXPECT_EQ(library::ZipArchive::open(dir.path() / "missing.zip", "Failed to open zip: ", "Invalid zip: ").error(),
              "Failed to open zip: No such file or directory (os error 2)");
    write_text_file(dir.path() / "text.zip", "this is not a zip archive at all");
    const auto invalid = library::ZipArchive::open(dir.path() / "text.zip", "Failed to open zip: ", "Invalid zip: ");
    ASSERT_FALSE(invalid.ok());
    EXPECT_TRUE(invalid.error().starts_with("Invalid zip: ")) << invalid.error();
}

TEST(Inflate64, LongLengthsAndFarDistancesOfTheWideWindow) {
    // The history is longer than both the 64 KiB window and the farthest distance used below, so
    // the decoder has to keep going after its window has filled.
    const std::string history = random_bytes(70'000, 7);
    Deflate64Writer writer;
    writer.begin_fixed(false);
    for (const char c : history) writer.literal(static_cast<unsigned char>(c));
    writer.match_long(1000, 40'000);    // distance code 30
    writer.match_long(20'000, 55'000);  // distance code 31, length beyond deflate's 258
    writer.match_short(4, 1);
    writer.end_block();
    // A stored block starts on a byte boundary, so the bits left over from the previous block must
    // be skipped.
    writer.stored(true, "tail");
    std::string expected = history;
    expected += expected.substr(expected.size() - 40'000, 1000);
    // The string grows with each byte, so the source position moves forward along with it.
    for (int i = 0; i < 20'000; ++i) expected.push_back(expected[expected.size() - 55'000]);
    // Distance 1 with length 4 overlaps its own output and repeats the last byte four times.
    for (int i = 0; i < 4; ++i) expected.push_back(expected.back());
    expected += "tail";

    auto out = inflate64_all(writer.finish());
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(*out, expected);

    EXPECT_EQ(inflate64_all(writer.finish(), 1000).error(), "deflate64 data is longer than its declared size");
}

TEST(Inflate64, DynamicBlocksAndBadStreams) {
    // zlib's dynamic-Huffman output, with no match of 258 bytes, reads the same.
    const std::string data = sample_text(80'000);
    // The formats part ways at length code 285: deflate reads it as 258, Deflate64 as 3 plus a
    // 16-bit extra value. Text without such matches therefore decodes alike in both.
    auto out = inflate64_all(raw_deflate(data));
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(*out, data);

    EXPECT_FALSE(inflate64_all(raw_deflate(data).substr(0, 100)).ok());
    // Bits are read from the low end: 0x07 is a final-block bit of 1 followed by type 3, which is
    // reserved.
    EXPECT_EQ(inflate64_all(std::string(1, '\x07')).error(), "invalid deflate64 block type");
    Deflate64Writer too_far;
    too_far.begin_fixed(true);
    too_far.literal('a');
    // Only one byte has been written, so distance 2 points before the start of the output.
    too_far.match_short(3, 2);
    too_far.end_block();
    EXPECT_EQ(inflate64_all(too_far.finish()).error(), "deflate64 distance too far back");
}

// The limits are passed to open, and each refusal comes back from there with the "invalid: "
// prefix, before any member is read. The sizes add up to 4 * 1024 + 65536 = 69632 bytes, just over
// the 65536 total limit. The ratio applies only to entries larger than ratio_floor, so the
// 65536-byte entry is refused with a 32 KiB floor and accepted when the floor equals its size.
TEST(ZipReader, ArchivesAreHeldToTheirLimitsBeforeAnythingIsRead) {
    TempDir dir;
    const auto path = dir.path() / "a.zip";
    const std::string kib(1024, 'x');
    std::vector<ZipMember> members;
    members.reserve(4);
    for (int i = 0; i < 4; ++i) members.push_back(stored("f" + std::to_string(i), kib));
    ZipMember packed;
    packed.name = "zeros.bin";
    // Zeros shrink far beyond 10 to 1, while the stored entries stay at 1 to 1, so only this entry
    // can break the ratio limit.
    packed.data = std::string(64 * 1024, '\0');
    packed.method = 8;
    packed.compressed = raw_deflate(packed.data);
    members.push_back(packed);
    write_zip(path, members);

    const struct {
        library::ZipLimits limits;
        std::string error;  // empty: accepted
    } cases[] = {
        {{}, ""},
        {{.max_entries = 4}, "invalid: the archive has 5 entries, more than the limit of 4"},
        {{.max_total_size = 1u << 16}, "invalid: the archive unpacks to more than the limit of 65536 bytes"},
        {{.max_ratio = 10, .ratio_floor = 32 * 1024},
         "invalid: entry 'zeros.bin' expands " + std::to_string(packed.compressed.size()) +
             " bytes to 65536, more than the limit of 10 times its compressed size"},
        {{.max_ratio = 10, .ratio_floor = 64 * 1024}, ""},  // not above the floor
    };
    for (const auto& c : cases) {
        auto archive = library::ZipArchive::open(path, "open: ", "invalid: ", c.limits);
        // An archive wrongly accepted yields an empty string in the second branch, which cannot
        // equal the expected error.
        if (c.error.empty()) EXPECT_TRUE(archive.ok()) << archive.error();
        else EXPECT_EQ(archive.ok() ? std::string() : archive.error(), c.error);
    }
}
