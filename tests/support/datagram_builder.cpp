/*
 * Appends fields to a WireWriter in wire order, so the order of the chained calls is the byte
 * layout, and moves the finished vector out with take(). Data is built from the inside out: an RPC
 * body goes into an RPC message, messages go into a FishNet payload, and the payload goes into a
 * LiteNetLib packet. Inner pieces are finished first because their length is often written in
 * front of them. Sizes and counts are cast to the width of their field, so callers must stay
 * within that width.
 */
#include "datagram_builder.hpp"

#include <algorithm>
#include <array>
#include <bit>

namespace lrpm::test_support {

WireWriter& WireWriter::u8(uint8_t v) {
    out_.push_back(v);
    return *this;
}
// Shifting puts the low byte first whatever the host's byte order: 0x1234 becomes 34 12.
WireWriter& WireWriter::u16(uint16_t v) {
    out_.push_back(static_cast<uint8_t>(v));
    out_.push_back(static_cast<uint8_t>(v >> 8));
    return *this;
}
// The cast keeps the two's complement bits, so -2 becomes FE FF.
WireWriter& WireWriter::i16(int16_t v) { return u16(static_cast<uint16_t>(v)); }
WireWriter& WireWriter::u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
}
WireWriter& WireWriter::i32(int32_t v) { return u32(static_cast<uint32_t>(v)); }
WireWriter& WireWriter::u64(uint64_t v) {
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
}
// Writes the float's bit pattern, not its converted value: 1.0f is 0x3F800000, sent as 00 00 80
// 3F.
WireWriter& WireWriter::f32(float v) { return u32(std::bit_cast<uint32_t>(v)); }
WireWriter& WireWriter::f64(double v) { return u64(std::bit_cast<uint64_t>(v)); }
// Seven bits per byte, lowest group first, with 0x80 set while more follow: 300 becomes AC 02. The
// do-while makes zero still write one byte.
WireWriter& WireWriter::raw_varint(uint64_t v) {
    do {
        uint8_t b = v & 0x7F;
        v >>= 7;
        if (v != 0) b |= 0x80;
        out_.push_back(b);
    } while (v != 0);
    return *this;
}
WireWriter& WireWriter::varint(int64_t v) {
    // Folds the sign into bit 0 so that small negatives stay short: 0, -1, 1, -2 become 0, 1, 2,
    // 3. The shift of v by 63 gives all ones for a negative and zero otherwise; the left shift is
    // done unsigned so that large values cannot overflow.
    const uint64_t zigzag = (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
    return raw_varint(zigzag);
}
WireWriter& WireWriter::packed_string(std::string_view text) {
    varint(static_cast<int64_t>(text.size()));
    out_.insert(out_.end(), text.begin(), text.end());
    return *this;
}
// The -1 zigzags to the single byte 01, while an empty string has length byte 00, so the two stay
// distinct.
WireWriter& WireWriter::null_string() { return varint(-1); }
WireWriter& WireWriter::behaviour_ref(int32_t object_id, uint8_t component_index) {
    return varint(object_id).u8(1).u8(component_index);
}
WireWriter& WireWriter::vector3(float x, float y, float z) { return f32(x).f32(y).f32(z); }
WireWriter& WireWriter::bytes(ByteView data) {
    out_.insert(out_.end(), data.begin(), data.end());
    return *this;
}
WireWriter& WireWriter::bytes(std::initializer_list<uint8_t> data) {
    out_.insert(out_.end(), data.begin(), data.end());
    return *this;
}

WireWriter& WireWriter::ascii(std::string_view text) {
    out_.insert(out_.end(), text.begin(), text.end());
    return *this;
}
WireWriter& WireWriter::zeros(std::size_t count) {
    out_.insert(out_.end(), count, 0);
    return *this;
}

ByteVec concat(std::initializer_list<ByteView> parts) {
    ByteVec out;
    for (ByteView part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// ---------------------------------------------------------------------------

ByteVec litenet_unreliable(ByteView payload) { return WireWriter().u8(0).bytes(payload).take(); }

ByteVec litenet_channeled(uint16_t sequence, uint8_t channel, ByteView payload) {
    return WireWriter().u8(1).u16(sequence).u8(channel).bytes(payload).take();
}

ByteVec litenet_fragment(uint16_t sequence, uint8_t channel, uint16_t fragment_id, uint16_t part, uint16_t total_parts,
                         ByteView payload) {
    // 0x81 is property 1 with bit 0x80 added. The payload begins at offset 10.
    return WireWriter()
        .u8(0x81)
        .u16(sequence)
        .u8(channel)
        .u16(fragment_id)
        .u16(part)
        .u16(total_parts)
        .bytes(payload)
        .take();
}

// No packet count is written; the embedded packets simply run to the end. An empty list gives just
// the property byte.
ByteVec litenet_merged(const std::vector<ByteVec>& packets) {
    WireWriter w;
    w.u8(12);
    for (const ByteVec& p : packets) w.u16(static_cast<uint16_t>(p.size())).bytes(p);
    return w.take();
}

ByteVec litenet_merged(std::initializer_list<ByteView> packets) {
    WireWriter w;
    w.u8(12);
    for (ByteView p : packets) w.u16(static_cast<uint16_t>(p.size())).bytes(p);
    return w.take();
}

// The innermost bytes go in as given, so the caller supplies their packet header. Each level adds
// three bytes, the property and a 16-bit length: 10 bytes at depth 2 become 16. Depth 0 returns a
// plain copy.
ByteVec litenet_nested(ByteView innermost, int depth) {
    ByteVec packet(innermost.begin(), innermost.end());
    for (int i = 0; i < depth; ++i) packet = litenet_merged({ByteView(packet)});
    return packet;
}

// Nothing separates the messages, so one without a length of its own, such as an unchanneled RPC,
// has to come last.
ByteVec fishnet_payload(uint32_t tick, std::initializer_list<ByteView> messages) {
    WireWriter w;
    w.u32(tick);
    for (ByteView m : messages) w.bytes(m);
    return w.take();
}

ByteVec fishnet_payload(uint32_t tick, const std::vector<ByteVec>& messages) {
    WireWriter w;
    w.u32(tick);
    for (const ByteVec& m : messages) w.bytes(m);
    return w.take();
}

// ---------------------------------------------------------------------------

namespace msg {

ByteVec raw(uint16_t id, ByteView rest) { return WireWriter().u16(id).bytes(rest).take(); }
ByteVec raw(uint16_t id, std::initializer_list<uint8_t> rest) { return WireWriter().u16(id).bytes(rest).take(); }

ByteVec authenticated(int32_t client_id) { return WireWriter().u16(packet_id::authenticated).varint(client_id).take(); }
ByteVec disconnect() { return raw(packet_id::disconnect); }

ByteVec split(uint16_t index, uint16_t count, ByteView fragment) {
    return WireWriter().u16(packet_id::split).u16(index).u16(count).bytes(fragment).take();
}

std::vector<ByteVec> split_all(ByteView inner, uint16_t count) {
    std::vector<ByteVec> parts;
    const std::size_t n = inner.size();
    for (uint16_t i = 0; i < count; ++i) {
        // Each piece ends where the next begins, so nothing is lost or repeated: 10 bytes in 3
        // parts are cut at 0, 3, 6 and 10. With more parts than bytes some pieces are empty, and a
        // count of 0 never reaches the division.
        const std::size_t from = n * i / count;
        const std::size_t to = n * (i + 1) / count;
        parts.push_back(split(i, count, inner.subspan(from, to - from)));
    }
    return parts;
}

ByteVec object_despawn(int32_t object_id, uint8_t despawn_type) {
    return WireWriter().u16(packet_id::object_despawn).varint(object_id).u8(despawn_type).take();
}

ByteVec predicted_spawn_result(uint8_t success, int32_t first, int32_t second) {
    return WireWriter().u16(packet_id::predicted_spawn_result).u8(success).varint(first).varint(second).take();
}

ByteVec ownership_change(int32_t object_id, uint8_t flag, int32_t new_owner) {
    WireWriter w;
    w.u16(packet_id::ownership_change).varint(object_id);
    // For object id -1 the flag argument is ignored: with new owner 3 the message is 0B 00 01 06.
    if (object_id != -1) w.u8(flag);
    return w.varint(new_owner).take();
}

ByteVec broadcast(ByteView body) {
    return WireWriter().u16(packet_id::broadcast).u16(0).varint(static_cast<int64_t>(body.size())).bytes(body).take();
}

ByteVec broadcast_of(uint16_t type_hash, ByteView rest) {
    // The hash is part of the body, so the broadcast length counts its two bytes.
    return broadcast(WireWriter().u16(type_hash).bytes(rest).take());
}

ByteVec ping_pong(uint32_t value) { return WireWriter().u16(packet_id::ping_pong).u32(value).take(); }
ByteVec timing_update(uint32_t value) { return WireWriter().u16(packet_id::timing_update).u32(value).take(); }
ByteVec version(uint8_t value) { return WireWriter().u16(packet_id::version).u8(value).take(); }

ByteVec rpc_body(uint32_t hash, ByteView args) {
    WireWriter w;
    // Nothing in the bytes marks which width was used: 255 is FF, 256 is 00 01.
    if (hash < 256) {
        w.u8(static_cast<uint8_t>(hash));
    } else {
        w.u16(static_cast<uint16_t>(hash));
    }
    return w.bytes(args).take();
}

ByteVec rpc(uint16_t kind_id, int32_t object_id, uint8_t component_index, ByteView body, bool channeled) {
    WireWriter w;
    w.u16(kind_id).behaviour_ref(object_id, component_index);
    // The length covers the hash and arguments but not the behaviour reference before it.
    if (channeled) w.varint(static_cast<int64_t>(body.size()));
    return w.bytes(body).take();
}

ByteVec observers_rpc(int32_t object_id, uint8_t component_index, uint32_t hash, ByteView args, bool channeled) {
    return rpc(packet_id::observers_rpc, object_id, component_index, rpc_body(hash, args), channeled);
}
ByteVec target_rpc(int32_t object_id, uint8_t component_index, uint32_t hash, ByteView args, bool channeled) {
    return rpc(packet_id::target_rpc, object_id, component_index, rpc_body(hash, args), channeled);
}
ByteVec server_rpc(int32_t object_id, uint8_t component_index, uint32_t hash, ByteView args, bool channeled) {
    return rpc(packet_id::server_rpc, object_id, component_index, rpc_body(hash, args), channeled);
}

// The link id stands in for the packet id, behaviour reference and hash, so the body is normally
// the bare arguments, without rpc_body.
ByteVec rpc_link(uint16_t link_id, ByteView body, bool channeled) {
    WireWriter w;
    w.u16(link_id);
    if (channeled) w.varint(static_cast<int64_t>(body.size()));
    return w.bytes(body).take();
}

ByteVec sync_type(int32_t object_id, uint8_t component_index, ByteView sync_data) {
    // This length is a fixed four bytes and is written on either kind of channel, unlike the RPC
    // length.
    return WireWriter()
        .u16(packet_id::sync_type)
        .behaviour_ref(object_id, component_index)
        .u32(static_cast<uint32_t>(sync_data.size()))
        .bytes(sync_data)
        .take();
}

}  // namespace msg

// An entry carries no length, so a reader must know the value's type to find the next entry.
ByteVec sync_entry(uint8_t index, ByteView value) { return WireWriter().u8(index).bytes(value).take(); }
ByteVec sync_entry_int(uint8_t index, int32_t value) { return WireWriter().u8(index).varint(value).take(); }

ByteVec spawn_sync_group(uint8_t component_index, const std::vector<ByteVec>& entries) {
    WireWriter w;
    w.u8(component_index).u8(static_cast<uint8_t>(entries.size()));
    for (const ByteVec& e : entries) w.bytes(e);
    return w.take();
}

ByteVec skill_cast(const SkillCastSpec& spec) {
    return WireWriter()
        .packed_string(spec.skillId)
        .varint(spec.level)
        .f32(spec.currentCooldown)
        .f32(spec.cooldown)
        .f32(spec.duration)
        .f32(spec.recoveryRate)
        .f32(spec.minimumCooldown)
        .varint(spec.cost)
        .varint(spec.charges)
        .f32(spec.castTime)
        .take();
}

ByteVec rotation_quaternion(float x, float y, float z, float w) {
    return WireWriter().f32(x).f32(y).f32(z).f32(w).take();
}

// There is no group count; object_spawn's byte length in front bounds the block. A group takes 3
// bytes plus 6 per link, so three links make 21.
ByteVec rpc_link_block(const std::vector<RpcLinkGroupSpec>& groups) {
    WireWriter w;
    for (const RpcLinkGroupSpec& group : groups) {
        w.u8(group.componentIndex).u16(static_cast<uint16_t>(group.links.size()));
        for (const RpcLinkSpec& link : group.links) w.u16(link.linkId).u16(link.rpcHash).u16(link.kind);
    }
    return w.take();
}

namespace msg {

ByteVec object_spawn(const SpawnSpec& spec) {
    WireWriter w;
    w.u16(packet_id::object_spawn).u8(spec.spawnFlags);
    // Parent 5 with flag 1 gives 00 0A 01 00; parent -1 gives 00 01 00.
    if (spec.spawnFlags & 0x01) {
        w.u8(0).varint(spec.nestedParentId);
        if (spec.nestedParentId != -1) w.u8(spec.nestedParentFlag);
        w.u8(0);
    }
    w.varint(spec.objectId).u16(spec.collectionId).varint(spec.discarded).varint(spec.ownerId);
    // The flags come from the same fields that decide what is written below, so they must be kept
    // in step. Position and rotation without scale give 0x03.
    uint8_t transform_flags = 0;
    if (spec.position) transform_flags |= 0x01;
    if (!spec.rotation.empty()) transform_flags |= 0x02;
    if (spec.scale) transform_flags |= 0x04;
    w.u8(transform_flags);
    if (spec.position) w.vector3((*spec.position)[0], (*spec.position)[1], (*spec.position)[2]);
    // Empty rotation appends nothing, matching its clear flag. Its size is not written.
    w.bytes(spec.rotation);
    if (spec.scale) w.vector3(1, 1, 1);
    if (spec.spawnFlags & 0x02) {
        w.u64(spec.sceneObjectId);
    } else {
        w.varint(spec.prefabId);
    }
    // Each block length is written even for an empty block, so three empty blocks end the message
    // with ten zero bytes. The middle length is 16-bit, the others 32-bit.
    w.u32(static_cast<uint32_t>(spec.firstBlock.size())).bytes(spec.firstBlock);
    // A raw block that is set but empty still replaces the links. Its length is taken from the
    // bytes used, so even a malformed block is framed correctly.
    const ByteVec links = spec.rawRpcLinkBlock ? *spec.rawRpcLinkBlock : rpc_link_block(spec.rpcLinks);
    w.u16(static_cast<uint16_t>(links.size())).bytes(links);
    w.u32(static_cast<uint32_t>(spec.syncBlock.size())).bytes(spec.syncBlock);
    return w.take();
}

}  // namespace msg

}  // namespace lrpm::test_support
