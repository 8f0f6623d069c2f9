#pragma once
// Builds the bytes the game puts on the wire: LiteNetLib packets (unreliable,
// channeled, fragment, merged) around FishNet packet payloads (a 4-byte tick
// and messages of every kind), so that decoder tests start from bytes.
//
//     using namespace lrpm::test_support;
//     auto payload = fishnet_payload(7, {msg::ping_pong(), msg::version()});
//     auto datagram = litenet_channeled(12, 0, payload);
#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace lrpm::test_support {

using ByteVec = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// FishNet wire primitives, appended in order.
class WireWriter {
public:
    WireWriter& u8(uint8_t v);
    WireWriter& u16(uint16_t v);
    WireWriter& i16(int16_t v);
    WireWriter& u32(uint32_t v);
    WireWriter& i32(int32_t v);
    WireWriter& u64(uint64_t v);
    WireWriter& f32(float v);
    WireWriter& f64(double v);
    // Zigzag variable-length integer (as written for Int32 and Int64).
    WireWriter& varint(int64_t v);
    // Base-128 number without zigzag (for hand-made odd encodings).
    WireWriter& raw_varint(uint64_t v);
    // Zigzag length, then the UTF-8 bytes.
    WireWriter& packed_string(std::string_view text);
    // Length -1: a null string.
    WireWriter& null_string();
    // Object id varint, the byte 1, the component index.
    WireWriter& behaviour_ref(int32_t object_id, uint8_t component_index);
    WireWriter& vector3(float x, float y, float z);
    WireWriter& bytes(ByteView data);
    WireWriter& bytes(std::initializer_list<uint8_t> data);
    // The text's bytes as they are, with no length in front.
    WireWriter& ascii(std::string_view text);
    WireWriter& zeros(std::size_t count);

    const ByteVec& data() const { return out_; }
    std::size_t size() const { return out_.size(); }
    ByteVec take() { return std::move(out_); }
    operator ByteVec() const { return out_; }

private:
    ByteVec out_;
};

ByteVec concat(std::initializer_list<ByteView> parts);

// ---------------------------------------------------------------------------
// LiteNetLib packets.

// Property 0: one header byte.
ByteVec litenet_unreliable(ByteView payload);
// Property 1: property byte, sequence (LE), channel.
ByteVec litenet_channeled(uint16_t sequence, uint8_t channel, ByteView payload);
// Property 1 with the fragment bit: 4 header bytes plus a 6-byte fragment
// header (fragment id, part, total parts).
ByteVec litenet_fragment(uint16_t sequence, uint8_t channel, uint16_t fragment_id, uint16_t part, uint16_t total_parts,
                         ByteView payload);
// Property 12: each embedded packet preceded by its 16-bit length.
ByteVec litenet_merged(std::initializer_list<ByteView> packets);
ByteVec litenet_merged(const std::vector<ByteVec>& packets);
// An unreliable packet wrapped in `depth` levels of merged packets.
ByteVec litenet_nested(ByteView innermost, int depth);

// ---------------------------------------------------------------------------
// FishNet packet payload: the tick (u32 LE), then the messages back to back.
ByteVec fishnet_payload(uint32_t tick, std::initializer_list<ByteView> messages);
ByteVec fishnet_payload(uint32_t tick, const std::vector<ByteVec>& messages);

// FishNet packet ids.
namespace packet_id {
inline constexpr uint16_t unset = 0, authenticated = 1, split = 2, object_spawn = 3, object_despawn = 4,
                          predicted_spawn_result = 5, unknown6 = 6, sync_type = 7, server_rpc = 8, observers_rpc = 9,
                          target_rpc = 10, ownership_change = 11, broadcast = 12, bulk_spawn_or_despawn = 13,
                          ping_pong = 14, replicate = 15, reconcile = 16, disconnect = 17, timing_update = 18,
                          unknown19 = 19, state_update = 20, version = 21;
}  // namespace packet_id

// One FishNet message each (starting with its 2-byte id).
namespace msg {

// Any id followed by raw bytes (the kinds whose body is never read, or
// deliberately broken messages).
ByteVec raw(uint16_t id, ByteView rest = {});
ByteVec raw(uint16_t id, std::initializer_list<uint8_t> rest);

ByteVec authenticated(int32_t client_id = 0);
ByteVec disconnect();
ByteVec split(uint16_t index, uint16_t count, ByteView fragment);
// Cuts `inner` (a whole message) into `count` split messages of near-equal size.
std::vector<ByteVec> split_all(ByteView inner, uint16_t count);
ByteVec object_despawn(int32_t object_id, uint8_t despawn_type = 0);
ByteVec predicted_spawn_result(uint8_t success, int32_t first, int32_t second);
// With object id -1 the flag byte is left out, as on the wire.
ByteVec ownership_change(int32_t object_id, uint8_t flag, int32_t new_owner);
// Two unread bytes, the body length varint, the body.
ByteVec broadcast(ByteView body);
// A body that starts with the 16-bit type hash.
ByteVec broadcast_of(uint16_t type_hash, ByteView rest = {});
ByteVec ping_pong(uint32_t value = 0);
ByteVec timing_update(uint32_t value = 0);
ByteVec version(uint8_t value = 0);

// The RPC body: the hash as one byte (below 256) or two LE bytes, then the
// argument bytes.
ByteVec rpc_body(uint32_t hash, ByteView args);
// serverRpc / observersRpc / targetRpc. Channeled packets carry a length
// varint in front of the body; unchanneled ones run to the packet end.
ByteVec rpc(uint16_t kind_id, int32_t object_id, uint8_t component_index, ByteView body, bool channeled);
ByteVec observers_rpc(int32_t object_id, uint8_t component_index, uint32_t hash, ByteView args, bool channeled);
ByteVec target_rpc(int32_t object_id, uint8_t component_index, uint32_t hash, ByteView args, bool channeled);
ByteVec server_rpc(int32_t object_id, uint8_t component_index, uint32_t hash, ByteView args, bool channeled);
// Link id (22 or more); channeled packets carry a length varint.
ByteVec rpc_link(uint16_t link_id, ByteView body, bool channeled);
// Behaviour reference, u32 length, sync data.
ByteVec sync_type(int32_t object_id, uint8_t component_index, ByteView sync_data);

}  // namespace msg

// Sync data: entries back to back, [index byte][value].
ByteVec sync_entry(uint8_t index, ByteView value);
ByteVec sync_entry_int(uint8_t index, int32_t value);  // packedInt32 value
// Spawn sync group: [component index][entry count][entries].
ByteVec spawn_sync_group(uint8_t component_index, const std::vector<ByteVec>& entries);

// A skill cast's arguments as the skills component sends them.
struct SkillCastSpec {
    std::string_view skillId;
    int32_t level = 1;
    float currentCooldown = 0, cooldown = 0, duration = 0, recoveryRate = 1, minimumCooldown = 0;
    int32_t cost = 0, charges = 1;
    float castTime = 0;
};
ByteVec skill_cast(const SkillCastSpec& spec);

// ---------------------------------------------------------------------------
// objectSpawn.

struct RpcLinkSpec {
    uint16_t linkId = 22;
    uint16_t rpcHash = 0;
    uint16_t kind = 9;  // 9 observersRpc, 10 targetRpc, 16 reconcile
};

struct RpcLinkGroupSpec {
    uint8_t componentIndex = 0;
    std::vector<RpcLinkSpec> links;
};

struct SpawnSpec {
    uint8_t spawnFlags = 0x04;  // exactly one of 0x02, 0x04, 0x08; 0x01 nested
    // Nested part (spawn flags 0x01): parent id; the flag byte is written
    // unless the parent id is -1.
    int32_t nestedParentId = -1;
    uint8_t nestedParentFlag = 0;
    int32_t objectId = 1;
    uint16_t collectionId = 0;
    int32_t discarded = 0;
    int32_t ownerId = -1;
    std::optional<std::array<float, 3>> position;
    // Rotation bytes: empty for none; 4, 8 or 16 bytes (16 = four floats,
    // the fourth is the heading).
    ByteVec rotation;
    bool scale = false;
    int32_t prefabId = 0;        // written when spawn flags 0x02 is clear
    uint64_t sceneObjectId = 0;  // written when spawn flags 0x02 is set
    ByteVec firstBlock;
    std::vector<RpcLinkGroupSpec> rpcLinks;
    std::optional<ByteVec> rawRpcLinkBlock;  // replaces rpcLinks when set
    ByteVec syncBlock;
};

ByteVec rotation_quaternion(float x, float y, float z, float w);
ByteVec rpc_link_block(const std::vector<RpcLinkGroupSpec>& groups);

namespace msg {
ByteVec object_spawn(const SpawnSpec& spec);
}  // namespace msg

}  // namespace lrpm::test_support
