// Writes the seed inputs of the frame, zip, Deflate64, JSON, text and
// pipeline fuzz targets, each in its target's input form, into
// <corpus root>/<target>/. The pipeline target reads the decoder target's
// form, so the decoder seeds already in <corpus root>/decoder/ seed it too.
//
//     make-fuzz-seeds fuzz/corpus
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "compress.hpp"
#include "core/settings.hpp"
#include "datagram_builder.hpp"
#include "deflate64_encoder.hpp"
#include "frames.hpp"
#include "zip_writer.hpp"

namespace fs = std::filesystem;
using namespace lrpm::testing;

namespace {

// Set by main before it calls the seed functions. write_seed and pipeline_seeds build their paths
// from it.
fs::path root;

// Makes the target's folder on demand, so the seed functions need no setup and can run in any
// order. An existing file is replaced, and the size is passed explicitly, so zero bytes inside a
// seed are kept.
void write_seed(const std::string& target, const std::string& name, const std::string& bytes) {
    const fs::path folder = root / target;
    fs::create_directories(folder);
    std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The selector goes in as one raw byte, not as a digit: 6 becomes 0x06. Values above 0x7F, such as
// 0x86, survive the cast to char with the same bits.
std::string with_selector(std::uint8_t selector, const std::string& body) {
    return std::string(1, static_cast<char>(selector)) + body;
}

std::string as_text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Words in a fixed pseudo-random order: every repeat is shorter than 258
// bytes, so a plain deflate stream of it reads the same as Deflate64.
std::string sample_text(std::size_t size) {
    // The loop below picks with `% 8`, which must equal the number of words here.
    static const char* words[] = {"overlay ", "plugin ", "damage ", "meter ", "party ", "hud ", "\n", "{\"id\": 7}, "};
    // The fixed seed and the standard's exact definition of mt19937 give the same text on every
    // run and platform, so the seed files stay stable.
    std::mt19937 random(7);
    std::string text;
    while (text.size() < size) text += words[random() % 8];
    // The loop stops after a whole word and can overshoot by up to ten characters, one less than
    // the longest word. Cutting here gives exactly the size asked for.
    text.resize(size);
    return text;
}

// Builds one IPv4 and one IPv6 packet around the same five-byte payload, then wraps them in the
// different link-layer headers. A difference between two seeds therefore comes from the framing or
// the extension headers, except in the last one, which passes its own UDP options.
void frame_seeds() {
    const Bytes payload{0x01, 0x02, 0x03, 0x04, 0x05};
    const Ipv4 a{10, 0, 0, 2}, b{192, 168, 1, 9};
    Ipv6 c{}, d{};
    c[0] = 0xfe;
    c[1] = 0x80;
    c[15] = 1;
    d[0] = 0x20;
    d[1] = 0x01;
    d[15] = 2;
    const Bytes v4 = ipv4_udp(a, b, payload);
    const Bytes v6 = ipv6_udp(c, d, payload);
    // IPv6 next-header numbers: hop-by-hop options, routing, fragment, authentication and
    // destination options.
    const std::uint8_t every_extension[] = {0, 43, 44, 51, 60};
    const Bytes v6_extensions = ipv6_udp(c, d, payload, every_extension);
    // VLAN tag types. In the two-tag list the service tag 0x88A8 stands before the customer tag
    // 0x8100.
    const std::uint16_t one_tag[] = {0x8100};
    const std::uint16_t two_tags[] = {0x88A8, 0x8100};
    // The selector is the index of the link type in the target's table.
    struct Seed {
        const char* name;
        std::uint8_t selector;
        Bytes frame;
    };
    // Selectors 0 to 8 are each used at least once, and 1 has three seeds: IPv4 without a tag,
    // IPv6 with one tag and IPv4 with two. Inserting an entry in the target's table shifts the
    // later indexes, and the numbers here have to shift with it.
    const Seed seeds[] = {
        {"null_ipv4", 0, bsd_loopback(v4)},
        {"ethernet_ipv4", 1, ethernet(0x0800, v4)},
        {"ethernet_vlan_ipv6", 1, ethernet(0x86DD, v6, one_tag)},
        {"ethernet_qinq_ipv4", 1, ethernet(0x0800, v4, two_tags)},
        {"raw12_ipv4", 2, v4},
        {"raw14_ipv6", 3, v6},
        {"raw_ipv6_extensions", 4, v6_extensions},
        {"loop_ipv6", 5, bsd_loopback(v6)},
        {"sll_ipv4", 6, linux_sll(0x0800, v4)},
        {"sll2_ipv6_extensions", 7, linux_sll2(0x86DD, v6_extensions)},
        {"unknown_link_ethernet", 8, ethernet(0x0800, ipv4_udp(a, b, payload, UdpOptions{40000, 7777, 3}))},
    };
    for (const Seed& seed : seeds)
        write_seed("frames", std::string(seed.name) + ".bin", with_selector(seed.selector, as_text(seed.frame)));
}

// Low half first, like put32: 16 is written as 10 followed by seven zero bytes. The first cast
// keeps just the lower 32 bits.
void put64(std::string& out, std::uint64_t v) {
    put32(out, static_cast<std::uint32_t>(v));
    put32(out, static_cast<std::uint32_t>(v >> 32));
}

// One stored member with every size and offset in ZIP64 extra fields and
// the ZIP64 end records in front of the classic one.
std::string zip64_archive(const std::string& name, const std::string& data) {
    const std::uint32_t crc = crc32_of(data);
    std::string out;
    put32(out, 0x04034b50);
    // Version 4.5 is the one that introduced ZIP64, so it is what a reader needs to extract this
    // member.
    put16(out, 45);
    put16(out, 0x0800);
    put16(out, 0);
    put16(out, 0);
    put16(out, 0x21);
    put32(out, crc);
    // All ones in both size fields sends the reader to the ZIP64 extra field for the real values,
    // even though the data here would fit in 32 bits.
    put32(out, 0xFFFFFFFF);
    put32(out, 0xFFFFFFFF);
    put16(out, static_cast<std::uint32_t>(name.size()));
    // Length of the extra field that follows the name: 2 bytes of id, 2 of length and two 8-byte
    // sizes make 20. The 16 written further down counts the sizes alone.
    put16(out, 20);
    out += name;
    put16(out, 0x0001);
    put16(out, 16);
    // Uncompressed size first, then compressed. They are equal because the member is stored.
    put64(out, data.size());
    put64(out, data.size());
    out += data;

    // Read before the directory is appended, so it is the position of the directory's first byte.
    const std::uint64_t central_offset = out.size();
    std::string central;
    put32(central, 0x02014b50);
    put16(central, (3u << 8) | 45);
    put16(central, 45);
    put16(central, 0x0800);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0x21);
    put32(central, crc);
    put32(central, 0xFFFFFFFF);
    put32(central, 0xFFFFFFFF);
    put16(central, static_cast<std::uint32_t>(name.size()));
    // 28 = 2 + 2 + 24: the directory's extra field has a third 8-byte value, the offset of the
    // local header. The local header has no such value, which is why its extra field is 20 bytes
    // long.
    put16(central, 28);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, 0100644u << 16);
    // Marks the header offset as moved to the extra field too. The value there is 0, since the
    // only member starts the archive.
    put32(central, 0xFFFFFFFF);
    central += name;
    put16(central, 0x0001);
    put16(central, 24);
    put64(central, data.size());
    put64(central, data.size());
    put64(central, 0);
    out += central;

    // The locator below points to this position, so it must be read before the ZIP64 end record is
    // written.
    const std::uint64_t end64_offset = out.size();
    put32(out, 0x06064b50);
    // The size leaves out the signature and this field itself: two 2-byte versions, two 4-byte
    // disk numbers and four 8-byte values give 4 + 8 + 32 = 44.
    put64(out, 44);
    put16(out, 45);
    put16(out, 45);
    put32(out, 0);
    put32(out, 0);
    put64(out, 1);
    put64(out, 1);
    put64(out, central.size());
    put64(out, central_offset);
    // The locator has a fixed size and sits directly before the classic end record, where a reader
    // looks for it. It leads back to the ZIP64 record through end64_offset, and the final 1 is the
    // number of disks.
    put32(out, 0x07064b50);
    put32(out, 0);
    put64(out, end64_offset);
    put32(out, 1);
    // Counts, directory size and directory offset are all saturated here, so a reader has to take
    // them from the ZIP64 record.
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, 0xFFFF);
    put16(out, 0xFFFF);
    put32(out, 0xFFFFFFFF);
    put32(out, 0xFFFFFFFF);
    put16(out, 0);
    return out;
}

// A Deflate64 stream that uses what plain deflate lacks: length code 285
// with its 16 extra bits and distances past 32 KiB (codes 30 and 31).
// 8 + 60000 + 1000 + 5 + 1 = 61014 bytes out.
constexpr std::size_t kFarMatchesSize = 61'014;
// Each match has to reach back into bytes already produced. After 8 literals the 60000-byte match
// at distance 8 repeats "plugins!", giving 60008 bytes. The next one goes back 39000 and brings
// the total to 61008. The short one starts at 61008 - 50001 = 11007, which is 7 past a multiple of
// 8, so it yields "!plug". Changing a length means updating kFarMatchesSize, because the zip seed
// declares that size.
std::string deflate64_far_matches() {
    Deflate64Writer writer;
    writer.begin_fixed(true);
    for (char c : std::string("plugins!")) writer.literal(static_cast<unsigned char>(c));
    writer.match_long(60'000, 8);
    writer.match_long(1000, 39'000);
    writer.match_short(5, 50'001);
    writer.literal('!');
    writer.end_block();
    return writer.finish();
}

// The caller must pass bytes that were compressed from `data` with the same method, since the
// headers take CRC and size from `data`.
ZipMember member(std::string name, const std::string& data, std::uint16_t method, std::string compressed) {
    ZipMember m;
    m.name = std::move(name);
    m.data = data;
    m.method = method;
    m.compressed = std::move(compressed);
    return m;
}

// One byte of method index, then the declared size as three little-endian bytes, then the member's
// bytes. 300 becomes 2C 01 00 and 61014 becomes 56 EE 00. A size of 16 MiB or more would lose its
// upper bits.
std::string member_seed(std::uint8_t method_index, std::size_t declared, const std::string& raw) {
    std::string out(1, static_cast<char>(method_index));
    out.push_back(static_cast<char>(declared & 0xFF));
    out.push_back(static_cast<char>((declared >> 8) & 0xFF));
    out.push_back(static_cast<char>((declared >> 16) & 0xFF));
    return out + raw;
}

void zip_seeds() {
    const std::string text = sample_text(600);
    const std::string manifest = R"({"id":"meter","name":"Meter","version":"1.0.0","main":"index.html"})";
    // The middle member's trailing slash makes build_zip give it the folder mode.
    write_seed(
        "zip", "stored.zip",
        build_zip({stored("manifest.json", manifest), stored("web/", ""), stored("web/index.html", "<p>hi</p>")}));
    write_seed("zip", "deflate.zip", build_zip({member("a.txt", text, 8, raw_deflate(text))}));
    write_seed("zip", "deflate64.zip", build_zip({member("a.txt", text, 9, deflate64_literals(text))}));
    // Here the numbers are real zip method ids: 12 bzip2, 14 LZMA, 95 xz, 93 Zstandard. The member
    // seeds below use table indexes 0 to 6 instead, so the two must not be mixed.
    write_seed("zip", "other_methods.zip",
               build_zip({member("b.txt", text, 12, bzip2(text)), member("l.txt", text, 14, zip_lzma(text)),
                          member("x.txt", text, 95, xz(text)), member("z.txt", text, 93, zstd(text))}));
    ZipMember link = stored("current", "web/index.html");
    // A zip symlink stores its target path as the member's data, so "web/index.html" is where the
    // link points.
    link.unix_symlink = true;
    ZipMember damaged = stored("bad.txt", "damaged");
    // build_zip writes this value to both the local header and the directory record. The two agree
    // with each other, and a reader notices the damage only by computing the CRC of the data.
    damaged.crc_override = 1;
    write_seed("zip", "link_and_bad_crc.zip", build_zip({link, damaged}));
    write_seed("zip", "zip64.zip", zip64_archive("big.txt", text.substr(0, 100)));

    // Raw members: the selector is the index of the method in the target's table.
    const std::string small = sample_text(300);
    write_seed("zip", "member_stored.bin", member_seed(0, small.size(), small));
    write_seed("zip", "member_deflate.bin", member_seed(1, small.size(), raw_deflate(small)));
    // This one declares its own size because its stream does not come from `small`.
    write_seed("zip", "member_deflate64.bin", member_seed(2, kFarMatchesSize, deflate64_far_matches()));
    write_seed("zip", "member_bzip2.bin", member_seed(3, small.size(), bzip2(small)));
    write_seed("zip", "member_lzma.bin", member_seed(4, small.size(), zip_lzma(small)));
    write_seed("zip", "member_xz.bin", member_seed(5, small.size(), xz(small)));
    write_seed("zip", "member_zstd.bin", member_seed(6, small.size(), zstd(small)));
}

void inflate64_seeds() {
    const std::string text = sample_text(2000);
    // Selector: the output limit's index in the target's table (6: 1 MiB).
    write_seed("inflate64", "fixed_literals.bin", with_selector(6, deflate64_literals("Deflate64 literals")));
    // Plain deflate output can serve as a Deflate64 seed because of how sample_text keeps its
    // repeats short.
    write_seed("inflate64", "dynamic_blocks.bin", with_selector(6, raw_deflate(text)));
    write_seed("inflate64", "far_matches.bin", with_selector(6, deflate64_far_matches()));
    // Two stored blocks in one stream, so the output "first second" has to continue across a block
    // boundary.
    Deflate64Writer stored_only;
    stored_only.stored(false, "first ");
    stored_only.stored(true, "second");
    write_seed("inflate64", "stored_blocks.bin", with_selector(6, stored_only.finish()));
    // The same stream as dynamic_blocks.bin under a different limit index. refusing_sink.bin
    // reuses it as well, with 0x86, which is 6 plus the top bit. Only the first byte tells these
    // three files apart.
    write_seed("inflate64", "over_limit.bin", with_selector(2, raw_deflate(text)));
    write_seed("inflate64", "refusing_sink.bin", with_selector(0x86, raw_deflate(text)));
}

void json_seeds() {
    // The numbers sit at the edges of the usual types: the largest unsigned 64-bit value, the
    // smallest signed one, and 1e-400, which is too small for a double. The raw string leaves the
    // backslashes in place, so the escapes, among them a surrogate pair, reach the JSON parser
    // undecoded.
    write_seed("json", "tree.json",
               with_selector(0, R"({"a":[1,-2,3.5e-3,18446744073709551615,-9223372036854775808,1e-400],)"
                                R"("b":{"c":null,"d":true,"e":"\u00e9\ud83d\ude00\n\"\\"},"a":[]})"));
    // Goes through the program's own serializer, so the seed follows the settings format when that
    // changes. The other JSON seeds are literals and have to be edited by hand.
    lrpm::core::Settings settings;
    settings.gamePath = "/games/Lumenreach";
    settings.localCharacterName = "Aster";
    settings.knownActors.push_back({7, "Brin", "Mage", 3});
    write_seed("json", "settings.json", with_selector(1, lrpm::core::settings_file_text(settings)));
    write_seed(
        "json", "registry.json",
        with_selector(2, R"({"mods":[{"id":"meter","name":"Meter","zipFile":"meter.zip",)"
                         R"("installedAt":"2025-03-09T07:05:01.042+02:00","installedPaths":["meter/index.html"],)"
                         R"("installRoot":"meter"}]})"));
    // Both objects are built once and reused: the catalog seed nests `mod` and `app`, and `app` is
    // also written alone under selector 4.
    const std::string mod =
        R"({"id":"meter","name":"Meter","latestVersion":"1.2.0","changelog":"","filename":"meter.zip",)"
        R"("sha256":"00","sizeBytes":10,"downloadUrl":"https://example.invalid/m.zip","publishedAt":"x"})";
    const std::string app =
        R"({"version":"1.2.0","changelog":"c","publishedAt":null,)"
        R"("installer":{"filename":"s.exe","sha256":"ab","sizeBytes":1,"downloadUrl":"u"},"portable":null})";
    write_seed("json", "catalog.json", with_selector(3, R"({"mods":[)" + mod + R"(],"app":)" + app + "}"));
    write_seed("json", "app_release.json", with_selector(4, app));
    write_seed("json", "manifest.json",
               with_selector(5, R"({"id":"meter","name":"Meter","version":"1.0.0","main":"ui/index.html",)"
                                R"("description":"d","catalogId":null,"permissions":["overlay"]})"));
    // Same selector as manifest.json, but an array of plain values where that seed has an object
    // with keys.
    write_seed("json", "manifest_array.json", with_selector(5, R"(["meter","Meter","1.0.0"])"));
    // Mixes a plain entry with a padded name and a key that is not a number.
    write_seed("json", "map_ids.json", with_selector(6, R"({"entries":{"1":"Harbor","57":" New Map ","x":"skip"}})"));
    write_seed("json", "hotkeys.json",
               with_selector(7, R"({"unlockHuds":"Ctrl+Shift+U","hideHuds":"F9","resetEncounter":""})"));
}

void text_seeds() {
    write_seed("texts", "timestamp", with_selector(0, "2025-03-09T07:05:01.123456789-05:30"));
    // A leap second, with a space in place of the T and a lower-case zone letter.
    write_seed("texts", "timestamp_leap", with_selector(0, "2016-12-31 23:59:60z"));
    // Two versions separated by a line feed. Compared as numbers, 1.10 is above 1.9; compared as
    // text, it would be below.
    write_seed("texts", "versions", with_selector(1, "1.10.0-beta\n1.9.99"));
    write_seed("texts", "accelerators", with_selector(2, "Ctrl + Shift + K\nF2\nAlt+Numpad0\nSuper+ArrowUp\nctrl+k"));
    write_seed("texts", "base64", with_selector(3, "TW9kIGJ5dGVzAP8="));
    // Valid multi-byte characters come first. Then follow 0xFF, which does not occur in UTF-8, and
    // C0 80, an overlong form of the zero character.
    write_seed("texts", "utf8", with_selector(4, "\xe2\x80\x83 sch\xc3\xb6n \xef\xac\x80 \xc3\x9f\xff\xc0\x80 "));
    write_seed("texts", "names", with_selector(5, "../My_Cool Plugin (beta 2).ZIP"));
    write_seed("texts", "addresses", with_selector(6, " Meter-2 \nhttps://catalog.example.invalid//"));
    std::string dll = "Lumen.Meter.cfg\n";
    dll += std::string("\0\0Lumen.Meter.Plugin\0", 20);
    // A zero after each ASCII character gives the UTF-16LE form of the name, next to the
    // single-byte names added before it.
    for (char c : std::string("com.example.hud")) dll += std::string(1, c) + std::string(1, '\0');
    write_seed("texts", "dll_scan", with_selector(7, dll));
    write_seed("texts", "config_name", with_selector(8, " Lumen.Meter.CFG "));
    write_seed("texts", "config_escape", with_selector(8, "..\\..\\x.cfg"));
}

// Sessions of datagrams that reach every tracker, in the pipeline target's
// form: [clock step][u16 LE length][datagram] per record.
namespace ts = lrpm::test_support;

struct Datagram {
    std::uint8_t clock_step;
    ts::ByteVec bytes;
};

// The length field is 16 bits wide, so each datagram must be shorter than 65536 bytes. An empty
// one is allowed and takes three bytes: the step and a zero length.
std::string session_bytes(const std::vector<Datagram>& datagrams) {
    ts::WireWriter w;
    for (const Datagram& d : datagrams)
        w.u8(d.clock_step).u16(static_cast<std::uint16_t>(d.bytes.size())).bytes(d.bytes);
    return as_text(w.take());
}

// One message per channeled datagram, each with the next sequence number.
class Session {
public:
    // Each call uses up one sequence number and one tick, so the order of calls is the order on
    // the wire. Returning the session lets the seeds chain their messages in one expression.
    Session& send(const ts::ByteVec& message, std::uint8_t clock_step = 1) {
        datagrams_.push_back(
            {clock_step, ts::litenet_channeled(sequence_++, 0, ts::fishnet_payload(tick_++, {message}))});
        return *this;
    }
    // Adds the datagram as it is and leaves both counters alone. The caller chooses the sequence
    // number, which is how a repeated packet can be expressed.
    Session& raw(ts::ByteVec datagram, std::uint8_t clock_step = 1) {
        datagrams_.push_back({clock_step, std::move(datagram)});
        return *this;
    }
    std::string bytes() const { return session_bytes(datagrams_); }

private:
    std::vector<Datagram> datagrams_;
    std::uint16_t sequence_ = 1;
    std::uint32_t tick_ = 100;
};

constexpr std::int32_t local_player = 300, monster = 900;
// Second argument of the RPC and sync helpers, after the object id. The RPCs addressed to the
// monster pass a plain 3 there.
constexpr std::uint8_t controller = 0, health = 2, skills = 4, status = 5, player_save = 7;

// Packs the strings back to back with no count in front, so the reader must know how many to
// expect.
ts::ByteVec texts(std::initializer_list<std::string_view> values) {
    ts::WireWriter w;
    for (std::string_view value : values) w.packed_string(value);
    return w.take();
}

// The local player spawned and marked local by a call of its own to the server.
Session logged_in() {
    ts::SpawnSpec layout;
    layout.objectId = local_player;
    layout.ownerId = 7;
    layout.prefabId = 4;
    layout.position = std::array<float, 3>{10.f, 0.f, -4.f};
    layout.syncBlock = ts::spawn_sync_group(health, {ts::sync_entry_int(0, 120), ts::sync_entry_int(1, 150)});
    // The two messages take sequence numbers 1 and 2, so a caller's first send gets 3. The session
    // is returned by value, and each seed extends its own.
    Session session;
    session.send(ts::msg::object_spawn(layout));
    session.send(ts::msg::server_rpc(local_player, status, 5, texts({"None"}), true));
    return session;
}

void pipeline_seeds() {
    // The decoder's seeds, in the same form.
    std::error_code error;
    // The error code keeps the constructor from throwing when the decoder folder is missing. The
    // loop then has nothing to visit and only the sessions built below are written. To include the
    // decoder seeds, make-decoder-corpus has to run first.
    for (const auto& entry : fs::directory_iterator(root / "decoder", error)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        // istreambuf_iterator reads raw characters, so whitespace bytes are not skipped. The extra
        // parentheses stop the line from being parsed as a function declaration.
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The prefix keeps the copies apart from this function's own files: decoder/session.bin
        // becomes pipeline/decoder-session.bin.
        write_seed("pipeline", "decoder-" + entry.path().filename().string(), bytes);
    }

    Session social = logged_in();
    // Order matters in this chain. The party list naming actor 301 comes before the sync for
    // object 301, and the one-byte payloads for 50 and 16 come after the full lists sent with the
    // same numbers. Some JSON objects spell their keys differently on purpose of variety in the
    // input, such as CharacterName beside displayName, and 9000000000 does not fit in 32 bits.
    social.send(ts::msg::target_rpc(local_player, controller, 22, texts({"world", "Kestrel", "well met"}), true))
        .send(ts::msg::target_rpc(local_player, controller, 21, texts({"room-1", "Aria", "hi"}), true))
        .send(ts::msg::observers_rpc(local_player, controller, 24, texts({"Aria", "\"quoted\" words"}), true))
        .send(ts::msg::target_rpc(local_player, controller, 8, texts({"Kestrel", "p-12", "7"}), true))
        .send(ts::msg::target_rpc(local_player, controller, 9, texts({"Aria", "p-13", "7"}), true))
        .send(ts::msg::target_rpc(
            local_player, controller, 50,
            ts::WireWriter()
                .u8(0)
                .packed_string(
                    R"({"PartyId":7,"Members":[{"CharacterName":"Kestrel","ActorId":301,"Health":50,"Status":["Burn"],"IsLeader":true},{"displayName":"Aria","actorId":302}]})")
                .take(),
            true))
        .send(ts::msg::sync_type(301, health, ts::concat({ts::sync_entry_int(0, 40), ts::sync_entry_int(1, 90)})))
        .send(ts::msg::target_rpc(local_player, controller, 50, ts::ByteVec{1}, true))
        .send(ts::msg::server_rpc(local_player, controller, 7, {}, true))
        .send(ts::msg::target_rpc(local_player, controller, 17, texts({"Wardens", "Kestrel"}), true))
        .send(ts::msg::target_rpc(
            local_player, controller, 16,
            ts::WireWriter()
                .u8(0)
                .varint(12)
                .packed_string("Wardens")
                .packed_string(R"([{"Name":"Kestrel","Rank":"Officer","Online":true},{"name":"Aria"}])")
                .take(),
            true))
        .send(ts::msg::target_rpc(local_player, controller, 16, ts::ByteVec{1}, true))
        .send(ts::msg::server_rpc(local_player, controller, 19, {}, true))
        .send(ts::msg::target_rpc(local_player, controller, 10, texts({"Kestrel", "p-12"}), true))
        .send(ts::msg::target_rpc(local_player, controller, 11, texts({R"({"PartnerName": "Kestrel"})"}), true))
        .send(ts::msg::target_rpc(local_player, controller, 12, texts({R"({"Items":[]})"}), true))
        .send(ts::msg::target_rpc(local_player, controller, 13, {}, true))
        .send(ts::msg::target_rpc(local_player, controller, 14, {}, true))
        .send(ts::msg::observers_rpc(
            local_player, controller, 25,
            texts({R"({"ShopName":"Ale","CharacterName":"Kestrel","MapId":"town","AccountId":"acc-9"})"}), true))
        .send(ts::msg::target_rpc(
            local_player, controller, 27,
            texts({R"([{"ShopName":"Bread"},{"CharacterDisplayName":"Aria","AccountId":"acc-2"},{}])"}), true))
        .send(ts::msg::observers_rpc(local_player, controller, 28, texts({"acc-9"}), true))
        .send(ts::msg::target_rpc(local_player, controller, 30,
                                  ts::WireWriter().u8(1).packed_string("collected").take(), true))
        .send(ts::msg::server_rpc(local_player, controller, 31,
                                  ts::WireWriter().packed_string("sword").null_string().varint(20).take(), true))
        .send(ts::msg::target_rpc(
            local_player, controller, 32,
            texts(
                {R"({"Success":true,"Message":"ok","NextCursor":"c2","HasMore":true,"Listings":[{"ListingId":"l1","SellerDisplayName":"Aria","ItemDisplayName":"Sword","UnitPrice":1500,"AvailableQuantity":2}]})"}),
            true))
        .send(ts::msg::target_rpc(local_player, controller, 33, texts({R"({"PendingCoins":9000000000})"}), true))
        .send(
            ts::msg::target_rpc(local_player, controller, 34, ts::WireWriter().u8(1).varint(3).varint(10).take(), true))
        .send(ts::msg::target_rpc(local_player, controller, 35,
                                  texts({R"({"Listings":[{"ListingId":"l2","UnitPrice":-1}]})"}), true));
    write_seed("pipeline", "social.bin", social.bytes());

    const ts::ByteVec cast = ts::skill_cast(
        {.skillId = "Fireball", .level = 3, .currentCooldown = 8, .cooldown = 8, .cost = 5, .castTime = 1.5f});
    Session skill_session = logged_in();
    // Clock steps stretch this session: the last three messages carry 220, 255 and 255. A step is
    // one byte, so a longer pause has to be spread over several datagrams.
    skill_session.send(ts::msg::observers_rpc(local_player, skills, 0, cast, true))
        .send(ts::msg::target_rpc(local_player, skills, 7, ts::WireWriter().packed_string("Fireball").f32(2.5f).take(),
                                  true),
              10)
        .send(ts::msg::target_rpc(local_player, skills, 7, ts::WireWriter().packed_string("Fireball").f32(-4.0f).take(),
                                  true))
        .send(ts::msg::target_rpc(local_player, skills, 8, ts::WireWriter().f32(1.2f).take(), true))
        .send(ts::msg::observers_rpc(local_player, skills, 2, texts({"ExplosiveGrenade"}), true))
        .send(ts::msg::observers_rpc(local_player, skills, 4, texts({"Fireball"}), true))
        .send(ts::msg::target_rpc(local_player, status, 3, ts::WireWriter().packed_string("Burn").f32(8).take(), true))
        .send(ts::msg::observers_rpc(local_player, status, 0,
                                     ts::WireWriter().packed_string("Haste").varint(2).f32(12).take(), true))
        .send(ts::msg::observers_rpc(local_player, status, 2,
                                     ts::WireWriter()
                                         .varint(1)
                                         .packed_string("Poison")
                                         .f32(5)
                                         .varint(2)
                                         .varint(-3)
                                         .u8(0)
                                         .varint(1)
                                         .packed_string("Burn")
                                         .take(),
                                     true))
        .send(ts::msg::target_rpc(local_player, status, 4, texts({"Haste"}), true), 220)
        .send(ts::msg::sync_type(local_player, skills,
                                 ts::concat({ts::sync_entry_int(0, 30), ts::sync_entry_int(1, 80)})),
              255)
        .send(ts::msg::observers_rpc(local_player, controller, 50, texts({"Prontera"}), true), 255);
    write_seed("pipeline", "skills.bin", skill_session.bytes());

    // The owner is -1 where the player has 7, and the prefab id differs too. The position is two
    // units from the player's along x.
    ts::SpawnSpec monster_layout;
    monster_layout.objectId = monster;
    monster_layout.ownerId = -1;
    monster_layout.prefabId = 5;
    monster_layout.position = std::array<float, 3>{12.f, 0.f, -4.f};
    // Only team, value and attacker vary between hits. The order of the writes is the argument
    // format, so a new field has to go in at its exact place.
    const auto damage = [](std::int32_t team, std::int32_t value, std::int32_t attacker) {
        return ts::WireWriter()
            .varint(team)
            .varint(value)
            .varint(0)
            .varint(1)
            .varint(1)
            .packed_string("Fireball")
            .varint(attacker)
            .u8(0)
            .u8(0)
            .varint(3)
            .varint(2)
            .varint(5)
            .vector3(12, 0, -4)
            .vector3(10, 0, -4)
            .take();
    };
    // The monster is spawned before any hit names it and despawned after the last one. Damage runs
    // both ways: the player is the attacker in the messages sent to the monster, and the monster
    // in the one sent to the player.
    Session combat = logged_in();
    combat.send(ts::msg::object_spawn(monster_layout))
        .send(ts::msg::observers_rpc(monster, 3, 0, damage(0, 340, local_player), true))
        .send(ts::msg::observers_rpc(monster, 3, 0, damage(1, 120, local_player), true), 20)
        .send(ts::msg::observers_rpc(local_player, health, 0, damage(0, 55, monster), true))
        .send(ts::msg::observers_rpc(
            local_player, health, 1,
            ts::WireWriter().varint(150).bytes({0x00, 0x00, 0xac, 0x02, 0x00, 0x00, 0x00, 0x00}).take(), true))
        .send(ts::msg::observers_rpc(monster, 3, 2, damage(0, 9000, local_player), true))
        .send(ts::msg::target_rpc(local_player, player_save, 43,
                                  ts::WireWriter().varint(1500).varint(12).varint(300).varint(4).varint(98765).take(),
                                  true))
        .send(ts::msg::object_despawn(monster), 200)
        .send(ts::msg::authenticated(4), 60)
        .send(ts::msg::disconnect());
    write_seed("pipeline", "combat.bin", combat.bytes());

    // A capture with a repeated packet and a quiet stretch.
    Session replay;
    // Uses raw throughout so that sequence 3 can be sent twice with identical bytes. The step of
    // 60 makes the quiet stretch, and the final empty datagram encodes as 01 00 00.
    replay.raw(ts::litenet_unreliable(ts::fishnet_payload(1, {ts::msg::ping_pong(5)})), 0)
        .raw(ts::litenet_channeled(3, 0, ts::fishnet_payload(2, {ts::msg::authenticated(4)})))
        .raw(ts::litenet_channeled(3, 0, ts::fishnet_payload(2, {ts::msg::authenticated(4)})))
        .raw(ts::litenet_unreliable(ts::fishnet_payload(9, {ts::msg::timing_update(7)})), 60)
        .raw({}, 1);
    write_seed("pipeline", "replay.bin", replay.bytes());
}

}  // namespace

// A wrong argument count returns 2 before anything is written. root must be assigned before the
// first seed function runs, or the folders would be created relative to the current directory.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make-fuzz-seeds <corpus root>\n");
        return 2;
    }
    root = argv[1];
    frame_seeds();
    zip_seeds();
    inflate64_seeds();
    json_seeds();
    text_seeds();
    // Reads the decoder folder, which none of the calls above writes to.
    pipeline_seeds();
    return 0;
}
