/*
 * Lays out a zip archive in memory in one pass over the members. Each member's local header and
 * body go to the output while its directory record collects in a second string, which is appended
 * after the last body and followed by the end record. Offsets are read from the output's size just
 * before the record they point to is added, so the order of appends decides whether the archive is
 * readable.
 */
#include "zip_writer.hpp"

#include <array>
#include <fstream>

namespace lrpm::testing {

void put16(std::string& out, std::uint32_t value) {
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>((value >> 8) & 0xFF));
}
void put32(std::string& out, std::uint32_t value) {
    // Low half first: 0x04034b50 comes out as 50 4b 03 04, the "PK" signature.
    put16(out, value & 0xFFFF);
    put16(out, value >> 16);
}

std::uint32_t crc32_of(std::string_view bytes) {
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    std::uint32_t crc = 0xFFFFFFFFu;
    // One table step per byte, low bits first. Starting from all ones makes leading zero bytes
    // count, and empty input gives 0.
    for (const char ch : bytes) crc = table[(crc ^ static_cast<unsigned char>(ch)) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

std::string build_zip(const std::vector<ZipMember>& members) {
    std::string out;
    std::string central;
    for (const ZipMember& member : members) {
        // For a compressed method, `data` supplies only the CRC and the declared size. Nothing
        // checks that `compressed` expands to it.
        const std::string& body = member.method == 0 ? member.data : member.compressed;
        const std::uint32_t crc = member.crc_override.value_or(crc32_of(member.data));
        const auto offset = static_cast<std::uint32_t>(out.size());
        const std::uint16_t version = member.method == 14 ? 63 : 20;
        put32(out, 0x04034b50);
        put16(out, version);
        put16(out, member.flags);
        put16(out, member.method);
        put16(out, 0);     // time
        put16(out, 0x21);  // date 1980-01-01
        put32(out, crc);
        put32(out, static_cast<std::uint32_t>(body.size()));
        put32(out, static_cast<std::uint32_t>(member.data.size()));
        put16(out, static_cast<std::uint32_t>(member.name.size()));
        put16(out, 0);
        out += member.name;
        out += body;

        put32(central, 0x02014b50);
        // The Unix host number in the high byte makes readers take the upper half of the external
        // attributes as a file mode.
        put16(central, (3u << 8) | version);  // made by Unix
        put16(central, version);
        put16(central, member.flags);
        put16(central, member.method);
        put16(central, 0);
        put16(central, 0x21);
        put32(central, crc);
        put32(central, static_cast<std::uint32_t>(body.size()));
        put32(central, static_cast<std::uint32_t>(member.data.size()));
        put16(central, static_cast<std::uint32_t>(member.name.size()));
        put16(central, 0);  // extra
        put16(central, 0);  // comment
        put16(central, 0);  // disk
        put16(central, 0);  // internal attributes
        const bool folder = !member.name.empty() && member.name.back() == '/';
        // The symlink flag wins over a trailing slash in the name.
        const std::uint32_t mode = member.unix_symlink ? 0120777u : folder ? 040755u : 0100644u;
        put32(central, mode << 16);
        put32(central, offset);
        central += member.name;
    }
    const auto central_offset = static_cast<std::uint32_t>(out.size());
    out += central;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<std::uint32_t>(members.size()));
    put16(out, static_cast<std::uint32_t>(members.size()));
    put32(out, static_cast<std::uint32_t>(central.size()));
    put32(out, central_offset);
    put16(out, 0);
    return out;
}

void write_zip(const std::filesystem::path& path, const std::vector<ZipMember>& members) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    const std::string bytes = build_zip(members);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace lrpm::testing
