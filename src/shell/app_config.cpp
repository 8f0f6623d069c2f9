/*
 * Builds the start-up configuration for the platform layer, including a window icon that is
 * computed instead of loaded. Pixels run from draw_icon, which fills an RGBA buffer, through
 * encode_png, which frames them with put_chunk, crc32 and put_u32, to default_window_icon, which
 * keeps the finished bytes. app_config joins that icon with the product constants and the main
 * window's options.
 */
#include "shell/app_config.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <string>

#include <algorithm>

#include "core/app_data.hpp"

namespace lrpm::shell {
namespace {

// The icon is drawn here and written as a PNG with stored (uncompressed)
// deflate blocks, so no image library or file is needed to build it.
uint32_t crc32(const std::string& bytes, size_t from) {
    // Built once, on the first call: the CRC-32 remainder of each byte value, so that the loop
    // below advances a byte at a time instead of a bit.
    static const auto table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = from; i < bytes.size(); ++i) c = table[(c ^ static_cast<uint8_t>(bytes[i])) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

// Most significant byte first, as PNG wants its lengths, sizes and CRCs and zlib its closing
// checksum.
void put_u32(std::string& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

void put_chunk(std::string& png, const char* type, const std::string& data) {
    put_u32(png, static_cast<uint32_t>(data.size()));
    // The CRC covers the type and the data but not the length, so the start is noted after the
    // length is written.
    const size_t start = png.size();
    png.append(type, 4);
    png += data;
    put_u32(png, crc32(png, start));
}

std::string encode_png(uint32_t size, const std::string& rgba) {
    std::string raw;  // filter byte 0 before every row
    for (uint32_t y = 0; y < size; ++y) {
        raw.push_back('\0');
        raw.append(rgba, size_t(y) * size * 4, size_t(size) * 4);
    }
    std::string zlib = "\x78\x01";
    // A stored block holds at most 65535 bytes. The 64-pixel icon gives 64 * (1 + 256) = 16448
    // bytes, hence one block; the pos == 0 test lets empty input still write its final block.
    for (size_t pos = 0; pos < raw.size() || pos == 0;) {
        const size_t len = std::min<size_t>(65535, raw.size() - pos);
        const bool last = pos + len >= raw.size();
        zlib.push_back(last ? '\x01' : '\x00');
        // Deflate wants the length low byte first, followed by its one's complement, which a
        // decoder compares with it.
        zlib.push_back(static_cast<char>(len & 0xFF));
        zlib.push_back(static_cast<char>(len >> 8));
        zlib.push_back(static_cast<char>(~len & 0xFF));
        zlib.push_back(static_cast<char>((~len >> 8) & 0xFF));
        zlib.append(raw, pos, len);
        pos += len;
        if (last) break;
    }
    // Adler-32 over the uncompressed bytes, filter bytes included. Reducing at every step keeps
    // both sums below 65521, so each fits its 16 bits.
    uint32_t a = 1, b = 0;
    for (unsigned char ch : raw) {
        a = (a + ch) % 65521;
        b = (b + a) % 65521;
    }
    put_u32(zlib, (b << 16) | a);

    std::string png = "\x89PNG\r\n\x1a\n";
    std::string header;
    put_u32(header, size);
    put_u32(header, size);
    // The length is given because the literal holds zero bytes, the first of which would otherwise
    // end the string.
    header += std::string("\x08\x06\x00\x00\x00", 5);  // 8-bit RGBA
    put_chunk(png, "IHDR", header);
    put_chunk(png, "IDAT", zlib);
    put_chunk(png, "IEND", "");
    return png;
}

// A teal disc with a light ring: recognisable in a tray at any size.
std::string draw_icon(uint32_t size) {
    std::string rgba(size_t(size) * size * 4, '\0');
    // For size 64 the centre is 31.5 and the radius 31, which puts the ring between about 17.1 and
    // 22.3 pixels from the centre.
    const double centre = (size - 1) / 2.0;
    const double radius = size / 2.0 - 1;
    for (uint32_t y = 0; y < size; ++y) {
        for (uint32_t x = 0; x < size; ++x) {
            const double d = std::hypot(x - centre, y - centre);
            uint8_t* px = reinterpret_cast<uint8_t*>(&rgba[(size_t(y) * size + x) * 4]);
            // Pixels outside the disc keep the zeros the buffer was filled with and are therefore
            // fully transparent.
            if (d > radius) continue;
            const bool ring = d > radius * 0.55 && d < radius * 0.72;
            px[0] = ring ? 0xE8 : 0x1B;
            px[1] = ring ? 0xF6 : 0x9A;
            px[2] = ring ? 0xF3 : 0x8F;
            px[3] = 0xFF;
        }
    }
    return rgba;
}

}  // namespace

platform::WindowOptions main_window_options() {
    platform::WindowOptions w;
    w.label = "main";
    w.url = "index.html";
    w.title = std::string(kProductName);
    w.inner_size = {960, 720};
    w.min_inner_size = platform::LogicalSize{720, 520};
    w.decorations = false;
    // Kept with the rest of the app data, apart from every plugin's.
    if (auto web_data = core::web_data_dir()) w.webview.data_dir = *web_data / "main";
    return w;
}

platform::Icon default_window_icon() {
    // Drawn and encoded on the first call only; later calls reuse the same bytes.
    static const std::string png = encode_png(64, draw_icon(64));
    return platform::Icon{png};
}

platform::AppConfig app_config() {
    platform::AppConfig config;
    config.info = {std::string(kProductName), std::string(kProductVersion), std::string(kBundleIdentifier)};
    config.windows.push_back(main_window_options());
    config.deep_link_schemes = {std::string(kDeepLinkScheme)};
    config.default_window_icon = default_window_icon();
    return config;
}

}  // namespace lrpm::shell
