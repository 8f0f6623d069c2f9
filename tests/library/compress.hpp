/*
 * Turns a byte string into the compressed payload of a zip member, one free function for each
 * compression method. Each makes a roomy output string first, lets the library write into it, then
 * cuts it to the length that the library reports. The functions share no state.
 */
#pragma once
// Compressors for zip member fixtures, straight from the system libraries.
#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <string>

namespace lrpm::testing {

inline std::string raw_deflate(const std::string& data) {
    z_stream s{};
    // The negative window bits make zlib leave out its own header and checksum, because a zip
    // member holds bare deflate data.
    deflateInit2(&s, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&s, data.size()) + 16, '\0');
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    s.avail_in = static_cast<uInt>(data.size());
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    deflate(&s, Z_FINISH);
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

inline std::string bzip2(const std::string& data) {
    // bzip2 asks for room for the input plus 1% plus 600 bytes; 1000 bytes of input get 1710 here.
    // The call then overwrites length with the size it wrote.
    unsigned int length = static_cast<unsigned int>(data.size() + data.size() / 100 + 700);
    std::string out(length, '\0');
    BZ2_bzBuffToBuffCompress(out.data(), &length, const_cast<char*>(data.data()),
                             static_cast<unsigned int>(data.size()), 9, 0, 0);
    out.resize(length);
    return out;
}

inline std::string xz(const std::string& data) {
    std::string out(lzma_stream_buffer_bound(data.size()), '\0');
    size_t position = 0;
    lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                            reinterpret_cast<uint8_t*>(out.data()), &position, out.size());
    out.resize(position);
    return out;
}

// A zip LZMA member: version 2 bytes, property size 2 bytes, 5 property
// bytes, then raw LZMA1 data with an end marker.
inline std::string zip_lzma(const std::string& data) {
    lzma_options_lzma options;
    lzma_lzma_preset(&options, 6);
    // The filter list has to end with the LZMA_VLI_UNKNOWN entry, which tells liblzma where the
    // chain stops.
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    uint32_t props_size = 0;
    lzma_properties_size(&props_size, &filters[0]);
    std::string props(props_size, '\0');
    lzma_properties_encode(&filters[0], reinterpret_cast<uint8_t*>(props.data()));
    std::string out(data.size() + data.size() / 2 + 1024, '\0');
    size_t position = 0;
    lzma_raw_buffer_encode(filters, nullptr, reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                           reinterpret_cast<uint8_t*>(out.data()), &position, out.size());
    out.resize(position);
    // The property size goes low byte first, so 5 becomes 5, 0. The initializer list keeps that
    // zero byte, where a C string would end at it.
    std::string header = {char(9), char(20), char(props_size & 0xFF), char(props_size >> 8)};
    return header + props + out;
}

inline std::string zstd(const std::string& data) {
    std::string out(ZSTD_compressBound(data.size()), '\0');
    out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3));
    return out;
}

}  // namespace lrpm::testing
