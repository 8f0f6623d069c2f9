/*
 * Cuts a datagram into packets and recognises repeated channeled ones. Splitting recurses through
 * merged packets and appends to one shared vector. The sequence and channel it fills in later form
 * the key under which the duplicate check remembers a payload hash and time in the decoder state.
 */
#include "decode/litenet.hpp"

#include "core/clock.hpp"
#include "core/siphash.hpp"
#include "decode/record.hpp"

namespace lrpm::decode {
namespace {
// A channeled packet is dropped when the same packet was first accepted less
// than this many whole seconds ago.
constexpr int64_t duplicate_window_seconds = 2;
}  // namespace

void split_litenet_packets(Bytes datagram, uint32_t depth, std::vector<LiteNetPacket>& out) {
    if (depth > litenet_max_merge_depth || datagram.empty()) return;
    const std::size_t n = datagram.size();
    const uint8_t first = datagram[0];
    // The mask drops the fragment bit: 0x81 still gives property 1, with a 10-byte header instead
    // of 4.
    const uint8_t property = first & 0x1F;

    if (property == litenet_property_unreliable) {
        LiteNetPacket packet;
        copy_record_bytes(packet.payload, datagram.subspan(1));
        out.push_back(std::move(packet));
        return;
    }
    if (property == litenet_property_channeled) {
        // Fragments are not reassembled: each one's bytes are a packet of their own.
        const std::size_t header = (first & litenet_fragment_bit) ? 10 : 4;
        if (n < header) return;
        LiteNetPacket packet;
        copy_record_bytes(packet.payload, datagram.subspan(header));
        // Little-endian: bytes 0x34 0x12 give 0x1234.
        packet.sequence = static_cast<uint16_t>(datagram[1] | (datagram[2] << 8));
        packet.channel = datagram[3];
        packet.channeled = true;
        out.push_back(std::move(packet));
        return;
    }
    if (property == litenet_property_merged) {
        if (n < 3) return;
        std::size_t offset = 1;
        while (offset + 2 <= n) {
            const std::size_t length = datagram[offset] | (datagram[offset + 1] << 8);
            // A zero or overlong length ends the walk, but parts already appended stay in `out`.
            if (length == 0 || offset + 2 + length > n) return;
            split_litenet_packets(datagram.subspan(offset + 2, length), depth + 1, out);
            offset += 2 + length;
        }
    }
}

uint64_t litenet_payload_hash(Bytes payload) {
    core::SipHasher13 hasher(0, 0);
    hasher.write_u64_le(payload.size());
    hasher.write(payload);
    return hasher.finish();
}

bool is_duplicate_reliable(NetDecoderState& state, const LiteNetPacket& packet) {
    if (!packet.sequence || !packet.channeled) return false;
    const DuplicateKey key{packet.channel.value_or(0), *packet.sequence};
    const uint64_t hash = litenet_payload_hash(packet.payload);
    const core::MonoTime now = core::clock().monotonic_now();

    DuplicateMap& seen = state.duplicateMap;
    if (!seen.empty()) seen.purge_older_than(now, duplicate_window_seconds);
    if (const DuplicateEntry* entry = seen.find(key)) {
        // Returns without storing, so repeats do not extend the window. A gap of 1.9 seconds
        // counts as 1 and is dropped. The hash matters because a sequence number can come back
        // with other bytes.
        if (entry->payloadHash == hash && whole_seconds_between(entry->timeSeen, now) <= 1) return true;
    }
    seen.store(key, DuplicateEntry{hash, now});
    return false;
}

}  // namespace lrpm::decode
