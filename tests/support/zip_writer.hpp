#pragma once
// Builds zip archives for tests, byte by byte: each member carries its
// uncompressed data and, for a compressed method, the already-compressed
// bytes, so a test can store a member with any method id it likes.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lrpm::testing {

struct ZipMember {
    std::string name;
    std::string data;          // the uncompressed bytes (CRC and size come from them)
    std::uint16_t method = 0;  // 0 stored; otherwise `compressed` holds the member's bytes
    std::string compressed;
    std::uint16_t flags = 0x0800;               // UTF-8 names
    bool unix_symlink = false;                  // mode S_IFLNK in the external attributes
    std::optional<std::uint32_t> crc_override;  // a wrong CRC for damage tests
};

std::uint32_t crc32_of(std::string_view bytes);

// Little-endian field writers, for tests that lay out zip records by hand.
void put16(std::string& out, std::uint32_t value);
void put32(std::string& out, std::uint32_t value);

// The whole archive: local headers, data, central directory, end record.
std::string build_zip(const std::vector<ZipMember>& members);
void write_zip(const std::filesystem::path& path, const std::vector<ZipMember>& members);

// A stored member: the shortest way to say "this file with this text".
inline ZipMember stored(std::string name, std::string data) {
    ZipMember member;
    member.name = std::move(name);
    member.data = std::move(data);
    return member;
}

}  // namespace lrpm::testing
