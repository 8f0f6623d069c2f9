#pragma once
// LiteNetLib framing: cutting one UDP payload into the packets it carries,
// and the filter that drops repeats of channeled packets.
#include <cstdint>
#include <optional>
#include <vector>

#include "decode/state.hpp"
#include "decode/wire.hpp"

namespace lrpm::decode {

// LiteNetLib packet properties handled here (low five bits of byte 0).
inline constexpr uint8_t litenet_property_unreliable = 0;
inline constexpr uint8_t litenet_property_channeled = 1;
inline constexpr uint8_t litenet_property_merged = 12;
inline constexpr uint8_t litenet_fragment_bit = 0x80;
// Merged packets nested deeper than this are ignored (depths 0..32 count).
inline constexpr uint32_t litenet_max_merge_depth = 32;

struct LiteNetPacket {
    std::vector<uint8_t> payload;      // bytes after the LiteNetLib header (may be empty)
    std::optional<uint16_t> sequence;  // channeled packets only
    std::optional<uint8_t> channel;    // channeled packets only
    bool channeled = false;
};

// Appends the packets of `datagram` to `out`, in wire order, depth first.
// `depth` is 0 from the caller. Never fails: odd input yields fewer packets.
void split_litenet_packets(Bytes datagram, uint32_t depth, std::vector<LiteNetPacket>& out);

// True when the packet repeats a channeled packet (same channel, sequence and
// payload) first accepted less than two whole seconds ago. Purges and updates
// the state's duplicate map; reads core::clock() once.
bool is_duplicate_reliable(NetDecoderState& state, const LiteNetPacket& packet);

// SipHash-1-3 (zero key) of the payload length as 8 little-endian bytes
// followed by the payload bytes.
uint64_t litenet_payload_hash(Bytes payload);

}  // namespace lrpm::decode
