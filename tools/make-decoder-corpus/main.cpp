// Writes the seed corpus of the decoder fuzz target: sequences of typical
// and edge-case datagrams in the fuzz input form
// ([clock step][u16 LE length][datagram] per record).
//
//     make-decoder-corpus fuzz/corpus/decoder
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "datagram_builder.hpp"

using namespace lrpm::test_support;

namespace {

// One record before encoding. The clock step is a single byte, so 255 is the longest step a record
// can carry.
struct Step {
    uint8_t clock_step;
    ByteVec datagram;
};

// Joins the records with no count or end mark, so a reader finds the next record only through the
// length. That length is cut to 16 bits while the bytes are written whole: a datagram must stay
// below 65536 bytes or the records after it are misread.
ByteVec encode(const std::vector<Step>& steps) {
    WireWriter w;
    for (const Step& s : steps) w.u8(s.clock_step).u16(static_cast<uint16_t>(s.datagram.size())).bytes(s.datagram);
    return w.take();
}

// The 30 listed in rpcLinks is the number main passes to rpc_link, and the session seed sends this
// spawn before that message.
ByteVec player_spawn(int32_t object_id) {
    SpawnSpec layout;
    layout.objectId = object_id;
    layout.ownerId = 1;
    layout.position = std::array<float, 3>{10.f, 0.f, -4.f};
    layout.rotation = rotation_quaternion(0, 0, 0, 90);
    layout.prefabId = 4;
    layout.rpcLinks = {{2, {{30, 0, 9}, {31, 1, 9}, {32, 2, 9}}}};
    layout.syncBlock = spawn_sync_group(2, {sync_entry_int(0, 120), sync_entry_int(1, 150)});
    return msg::object_spawn(layout);
}

// The fields carry no tags, so their order is the format. The same bytes serve as arguments of
// both the full RPC and the linked one.
ByteVec damage_args() {
    WireWriter w;
    w.varint(1).varint(42).varint(0).varint(1).varint(1).packed_string("Fireball").varint(7);
    w.u8(0).u8(0).varint(3).varint(0).varint(1).vector3(1, 2, 3).vector3(0, 0, 0);
    return w.take();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    std::filesystem::create_directories(dir);

    // The spawn, the damage, the sync and the map change all use object id 7, so the later
    // messages refer to an object that the session has already introduced.
    const ByteVec spawn = player_spawn(7);
    const ByteVec damage = msg::observers_rpc(7, 2, 0, damage_args(), true);
    const ByteVec sync = msg::sync_type(7, 2, concat({sync_entry_int(0, 99), sync_entry_int(1, 150)}));
    const ByteVec link = msg::rpc_link(30, damage_args(), true);
    const ByteVec map_change = msg::observers_rpc(7, 0, 50, WireWriter().packed_string("Prontera").take(), true);
    // 300 equal bytes are enough to cut into several pieces. The split seed indexes parts 0 to 2,
    // so split_all must return at least three.
    const ByteVec big = msg::raw(13, ByteVec(300, 0x11));
    auto parts = msg::split_all(big, 3);

    // Each name becomes a file name, and order inside a seed matters. The session seed uses
    // sequence numbers 1, 2, 3, 3, 4, 3, 9: a repeat of 3 at once, another with a clock step of
    // 45, then a gap. The merged seed passes 32 and then 33 to litenet_nested, two neighbouring
    // values. The split seed sends parts 2, 0, 1, so the pieces arrive out of order. The last two
    // malformed entries are bare bytes with no helper-built framing around them.
    const std::vector<std::pair<std::string, std::vector<Step>>> seeds = {
        {"session",
         {
             {0, litenet_channeled(1, 0, fishnet_payload(1, {msg::authenticated(1)}))},
             {1, litenet_channeled(2, 0, fishnet_payload(2, {spawn}))},
             {1, litenet_channeled(3, 0, fishnet_payload(3, {damage, sync}))},
             {1, litenet_channeled(3, 0, fishnet_payload(3, {damage, sync}))},  // retransmission
             {1, litenet_unreliable(fishnet_payload(4, {msg::ping_pong(5), msg::timing_update(6)}))},
             {1, litenet_channeled(4, 0, fishnet_payload(5, {link, map_change}))},
             {45, litenet_channeled(3, 0, fishnet_payload(3, {damage, sync}))},  // after the window
             {1, litenet_channeled(9, 0, fishnet_payload(9, {msg::disconnect()}))},
         }},
        {"merged",
         {
             {0, litenet_merged({litenet_channeled(1, 0, fishnet_payload(1, {spawn})),
                                 litenet_unreliable(fishnet_payload(1, {msg::version(1), msg::version(2)})),
                                 litenet_channeled(2, 1, fishnet_payload(1, {sync}))})},
             {0, litenet_nested(litenet_unreliable(fishnet_payload(2, {msg::ping_pong()})), 32)},
             {0, litenet_nested(litenet_unreliable(fishnet_payload(2, {msg::ping_pong()})), 33)},
         }},
        {"split",
         {
             {0, litenet_channeled(1, 0, fishnet_payload(8, {parts[2]}))},
             {0, litenet_channeled(2, 0, fishnet_payload(8, {parts[0]}))},
             {0, litenet_channeled(3, 0, fishnet_payload(8, {parts[1]}))},
             {0, litenet_channeled(4, 0, fishnet_payload(9, {msg::split(0, 65535, ByteVec{1})}))},
             {250, litenet_channeled(5, 0, fishnet_payload(9, {msg::split(3, 2, ByteVec{1})}))},
         }},
        {"fragments",
         {
             {0, litenet_fragment(1, 0, 1, 0, 2, fishnet_payload(1, {msg::version()}))},
             {0, litenet_fragment(2, 0, 1, 1, 2, ByteVec{1, 2, 3})},
             {0, ByteVec{0x81, 0, 0, 0, 0, 0, 0, 0, 0}},
         }},
        {"broadcasts",
         {
             {0, litenet_unreliable(fishnet_payload(
                     1, {msg::broadcast_of(24702, ByteVec{1, 2}), msg::broadcast_of(1), msg::broadcast(ByteVec{7})}))},
             {0,
              litenet_unreliable(fishnet_payload(1, {msg::ownership_change(-1, 0, 3), msg::ownership_change(4, 1, 5),
                                                     msg::object_despawn(4), msg::predicted_spawn_result(1, 2, 3)}))},
         }},
        {"malformed",
         {
             {0, litenet_unreliable(fishnet_payload(1, {msg::raw(9, {0x80, 0x80, 0x80})}))},
             {0,
              litenet_channeled(1, 0, fishnet_payload(1, {msg::raw(7, {0x02, 0x01, 0x00, 0xFF, 0xFF, 0xFF, 0x7F})}))},
             {0, litenet_channeled(2, 0, fishnet_payload(1, {msg::raw(12, {0, 0, 0x7E})}))},
             {0, litenet_channeled(3, 0, fishnet_payload(1, {msg::raw(3, {0x04, 0x01})}))},
             {0, litenet_channeled(4, 0, fishnet_payload(1, {msg::raw(40, {0x7F})}))},
             {0, ByteVec{0x0C, 0xFF, 0xFF, 0x00}},
             {0, ByteVec{0x01}},
         }},
    };
    // Opening for output truncates, so a second run replaces the seeds of the same name. A seed
    // that was renamed or removed from the table leaves its old file in the folder. Binary mode
    // keeps a 0x0A byte from being expanded on platforms that translate line ends.
    for (const auto& [name, steps] : seeds) {
        std::ofstream out(dir / (name + ".bin"), std::ios::binary);
        const ByteVec bytes = encode(steps);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    std::printf("wrote %zu seeds to %s\n", seeds.size(), dir.c_str());
    return 0;
}
