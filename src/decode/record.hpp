#pragma once
// DecodedMessage: the one record the decoder produces per FishNet message,
// and the accessors every consumer reads its field map through.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "decode/wire.hpp"

namespace lrpm::decode {

// Decoded values keyed by field path ("dmg.Value", "items[0]", "settingsHex").
// Keys are case-sensitive and unique; values are JSON.
using FieldMap = nlohmann::json::object_t;

// Position and heading decoded from a transform RPC.
struct NetworkTransform {
    std::optional<float> x;
    std::optional<float> y;
    std::optional<float> z;
    std::optional<float> heading;
    bool operator==(const NetworkTransform&) const = default;
};

struct DecodedMessage {
    uint32_t tick = 0;
    uint16_t packetId = 0;
    std::string packetName;
    std::vector<uint8_t> rawBytes;  // from the first id byte to the message end
    std::vector<uint8_t> body;      // rawBytes without the id, or the part's own body
    std::optional<std::string> networkBehaviourType;
    std::optional<std::string> rpcName;
    std::optional<uint32_t> rpcHash;
    std::optional<std::string> rpcResolution;  // "verified" or "ambiguous"
    std::optional<std::string> syncName;
    std::optional<uint32_t> syncIndex;
    std::optional<std::vector<uint8_t>> syncData;
    std::optional<std::string> broadcastName;
    std::optional<int32_t> objectId;
    std::optional<uint8_t> componentIndex;
    std::optional<int32_t> ownerId;
    std::optional<int32_t> spawnPrefabId;
    std::optional<uint16_t> spawnCollectionId;
    std::optional<float> spawnLocalX;
    std::optional<float> spawnLocalY;
    std::optional<float> spawnLocalZ;
    std::optional<float> spawnHeading;
    NetworkTransform networkTransform;
    std::optional<uint16_t> rpcLinkId;
    std::optional<bool> linkFound;
    FieldMap fields;
};

// rawBytes = packet[start, min(end, packet size)) (empty when start lies at
// or past that point); body = rawBytes without its first two bytes; tick,
// packetId and packetName set; everything else empty. Never fails.
DecodedMessage make_message_record(Bytes packet, std::size_t start, std::size_t end, uint32_t tick,
                                   uint16_t packet_id, std::string_view kind_name);

// First key (in order) whose value is an integer number (unsigned ones up to
// INT64_MAX) or a text holding a decimal 32-bit integer ("+12", "-7").
// Floats never qualify, not even 3.0.
std::optional<int64_t> record_get_int(const DecodedMessage& record, std::span<const std::string_view> keys);
std::optional<int64_t> record_get_int(const DecodedMessage& record, std::initializer_list<std::string_view> keys);

// A value the decoder hands over as 64 bits that is 32 bits on the wire: its
// low 32 bits.
constexpr int32_t low_32_bits(int64_t value) { return static_cast<int32_t>(static_cast<uint32_t>(value)); }

// record_get_int taken as 32 bits (its low bits).
std::optional<int32_t> record_get_int32(const DecodedMessage& record, std::initializer_list<std::string_view> keys);

// First key whose value is any number, or a text that parses completely as a
// decimal floating-point number.
std::optional<double> record_get_f64(const DecodedMessage& record, std::span<const std::string_view> keys);
std::optional<double> record_get_f64(const DecodedMessage& record, std::initializer_list<std::string_view> keys);

// The text under `key`; any other value or a missing key gives nothing.
std::optional<std::string> record_get_str(const DecodedMessage& record, std::string_view key);
// The text under the first key (in order) that holds one.
std::optional<std::string> record_get_str(const DecodedMessage& record, std::initializer_list<std::string_view> keys);

// Lower-case hexadecimal text of bytes ("settingsHex" and friends).
std::string to_hex(Bytes bytes);

}  // namespace lrpm::decode
