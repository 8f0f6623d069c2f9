// The envelope text writer against nlohmann's own dump of the same value: for
// decoded records, random records and trees, and awkward strings, the text
// must be the same byte for byte.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.hpp"
#include "datagram_builder.hpp"
#include "decode/heuristics.hpp"
#include "decode/litenet.hpp"
#include "decode/message.hpp"
#include "decode/record.hpp"
#include "decode/semantic_map.hpp"
#include "decode/state.hpp"
#include "domain/credentials.hpp"
#include "domain/dispatcher.hpp"
#include "domain/envelope.hpp"
#include "domain/envelope_text.hpp"
#include "domain/packet_text.hpp"
#include "domain_fixture.hpp"

namespace lrpm::domain {
namespace test_envelope_text {

using nlohmann::json;
namespace wire = lrpm::test_support;

// ---------------------------------------------------------------------------
// The reference: the packet envelope built as an nlohmann tree and dumped,
// the way the feed wrote it before it wrote text directly.

bool reference_is_credential(std::string_view key) {
    // A key counts when it is one of the two names or ends in a dot and that name. For
    // "dto.admissionId" the character at index 15 - 11 - 1 = 3 is the dot, so it matches; for
    // "notadmissionId" index 2 holds a 't', so it does not. The size test keeps that index from
    // wrapping below zero.
    for (std::string_view name : {std::string_view("admissionId"), std::string_view("bindingToken")}) {
        if (key == name) return true;
        if (key.size() > name.size() && key.ends_with(name) && key[key.size() - name.size() - 1] == '.') return true;
    }
    return false;
}

// Works in place on a tree the caller owns and goes down through objects and arrays. Scalars fall
// through untouched, since only a member's key can mark it as a credential.
void reference_redact(json& value) {
    if (value.is_object()) {
        for (auto& [key, member] : value.items()) {
            if (reference_is_credential(key)) {
                // The whole value is replaced whatever its type, null and arrays included, and
                // nothing below it is visited.
                member = "[redacted]";
            } else {
                reference_redact(member);
            }
        }
    } else if (value.is_array()) {
        // Elements have no key of their own, so an array only passes the search on to the objects
        // inside it.
        for (auto& element : value) reference_redact(element);
    }
}

template <class T>
json reference_optional(const std::optional<T>& value) {
    // An absent optional still gives its key a null, so the set of keys in a description stays the
    // same for each message.
    return value ? json(*value) : json(nullptr);
}

json reference_float(std::optional<float> value) {
    // NaN and the infinities become null here already, so they cannot be told from an absent value
    // in the text.
    if (!value || !std::isfinite(*value)) return nullptr;
    // The float is widened, not rounded to its short decimal form: 1.1f reads 1.100000023841858 in
    // the text, and the direct writer has to give those same digits.
    return static_cast<double>(*value);
}

json reference_description(const decode::DecodedMessage& message) {
    // The library's default object keeps its keys sorted by bytes, so the order of the assignments
    // below has no effect on the text. A direct writer has to put the keys out in that sorted
    // order itself.
    json out = json::object();
    out["tick"] = message.tick;
    out["packetName"] = message.packetName;
    out["packetId"] = message.packetId;
    out["objectId"] = reference_optional(message.objectId);
    out["rpcName"] = reference_optional(message.rpcName);
    out["networkBehaviourType"] = reference_optional(message.networkBehaviourType);
    out["rpcHash"] = reference_optional(message.rpcHash);
    out["broadcastName"] = reference_optional(message.broadcastName);
    out["syncName"] = reference_optional(message.syncName);
    out["rpcResolution"] = reference_optional(message.rpcResolution);
    out["spawnLocalX"] = reference_float(message.spawnLocalX);
    out["spawnLocalY"] = reference_float(message.spawnLocalY);
    out["spawnLocalZ"] = reference_float(message.spawnLocalZ);
    out["spawnHeading"] = reference_float(message.spawnHeading);
    json transform = json::object();
    transform["x"] = reference_float(message.networkTransform.x);
    transform["y"] = reference_float(message.networkTransform.y);
    transform["z"] = reference_float(message.networkTransform.z);
    transform["heading"] = reference_float(message.networkTransform.heading);
    out["networkTransform"] = std::move(transform);
    // The entries appear twice in the description, once at the top level and once inside fields.
    // This is a copy taken from the message, and a message without them gets null.
    auto sync_entries = message.fields.find("spawnSyncEntries");
    out["spawnSyncEntries"] = sync_entries != message.fields.end() ? sync_entries->second : json(nullptr);
    out["fields"] = json(message.fields);
    out["componentIndex"] = reference_optional(message.componentIndex);
    // Redaction comes after both copies are made and runs on each of them, because the top-level
    // entries are separate from those in fields. The message itself is const and keeps its values.
    // The other keys are fixed names that need no search.
    reference_redact(out["fields"]);
    reference_redact(out["spawnSyncEntries"]);
    return out;
}

// Compact form, with non-ASCII characters left as they are. The replace handler turns invalid
// UTF-8 into U+FFFD; the default handler would throw on the broken strings these tests use.
std::string dumped(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// `head` followed by the dump of `value`: what a writer appending to a
// string that already holds `head` must leave.
std::string dumped_after(std::string_view head, const json& value) {
    std::string out(head);
    out += dumped(value);
    return out;
}

std::string reference_packet_text(const decode::DecodedMessage& message) {
    return dumped(make_envelope("protocol", "packet", reference_description(message)));
}

// Every way the new text is produced for one message must match the reference.
void expect_same_text(const decode::DecodedMessage& message) {
    // The reference is built once and compared with three results: the text in one string, the
    // shared text joined, and the library's dump of the description tree. If only the last
    // differs, the tree builder is at fault and not the text writer. A failed ASSERT leaves this
    // helper only, so the calling test goes on with its next message.
    const std::string expected = reference_packet_text(message);
    ASSERT_EQ(packet_envelope_text(message), expected);
    ASSERT_EQ(packet_envelope_shared_text(message)->joined(), expected);
    ASSERT_EQ(dumped(make_envelope("protocol", "packet", packet_description_json(message))), expected);
}

// ---------------------------------------------------------------------------
// Random values.

class RandomValues {
public:
    // A fixed seed makes a run repeatable. The engine's numbers are set by the standard but those
    // of the distributions are not, so another standard library may draw other values from the
    // same seed.
    explicit RandomValues(uint32_t seed) : rng_(seed) {}

    // Both ends are included and low must not exceed high, so callers that index a list pass its
    // size minus one and need the list to be non-empty.
    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }
    // The draw is 0 to 99, so 70 accepts the seventy values 0 to 69, 0 accepts none and 100
    // accepts all.
    bool chance(int percent) { return pick(0, 99) < percent; }

    // Texts from pieces that each stress one rule of the string writer.
    std::string text() {
        // The zero byte needs the counted constructor, because a plain literal would end at it and
        // give an empty string. Pieces are joined without regard to each other, so broken ones can
        // also combine: "\xc2" followed by "\x80" is a valid two-byte character.
        static const std::vector<std::string> pieces = {
            "a", "Zz", "plain words", " ", "\"", "\\", "/", "\b", "\f", "\n", "\r", "\t", std::string(1, '\0'), "\x01",
            "\x1f", "\x7f", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xef\xbf\xbd", "\xf4\x8f\xbf\xbf",
            // Invalid: lone continuation, leads that lead nothing, overlongs,
            // surrogates, past U+10FFFF, broken and cut sequences.
            "\x80", "\xbf", "\xc0\xaf", "\xc1", "\xc2", "\xe0\x80\x80", "\xe0\x9f", "\xed\xa0\x80", "\xed\x9f\xbf",
            "\xf0\x8f\xbf\xbf", "\xf4\x90\x80\x80", "\xf5", "\xfe", "\xff", "\xe2\x82", "\xf0\x9f\x98", "\xe2(",
            "\xc3\x28", "\xf0\x28\x8c\xbc", "admissionId", "[redacted]", "a longer run of plain text, past one word",
            "12345678"};
        std::string out;
        // A count of zero gives the empty string, which is wanted as a text and as a key.
        const int count = pick(0, 6);
        for (int i = 0; i < count; ++i)
            out += pieces[static_cast<std::size_t>(pick(0, static_cast<int>(pieces.size()) - 1))];
        return out;
    }

    std::string key() {
        // Five of these keys must be redacted, the two bare names and the three with a dot before
        // the name. The next four are near misses that must be kept: no dot, a longer word, the
        // name in front of the dot, and another case. "Z", "_" and "~" test byte order, as they
        // sort before, before and after the lower-case letters.
        static const std::vector<std::string> keys = {"admissionId",
                                                      "bindingToken",
                                                      "dto.admissionId",
                                                      "a.b.bindingToken",
                                                      ".admissionId",
                                                      "notadmissionId",
                                                      "admissionIdCount",
                                                      "bindingToken.x",
                                                      "admissionid",
                                                      "spawnSyncEntries",
                                                      "dmg.Value",
                                                      "items[0]",
                                                      "Z",
                                                      "_",
                                                      "~",
                                                      "value",
                                                      "name"};
        // The remaining 30 percent are free texts, so a key can be empty, hold invalid UTF-8 or
        // need escapes.
        return chance(70) ? keys[static_cast<std::size_t>(pick(0, static_cast<int>(keys.size()) - 1))] : text();
    }

    double number() {
        // Cases 6 to 9 share the default, so four draws in ten are raw bit patterns. The named
        // cases cover values that random bits would hardly ever hit, such as the two zeros.
        switch (pick(0, 9)) {
            case 0: return std::numeric_limits<double>::quiet_NaN();
            case 1:
                return pick(0, 1) ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
            case 2: return pick(0, 1) ? 0.0 : -0.0;
            // Small multiples of the least positive double are exact and stay in the subnormal
            // range.
            case 3: return std::numeric_limits<double>::denorm_min() * pick(1, 1000);
            case 4: return static_cast<double>(pick(-100000, 100000));
            case 5: return static_cast<double>(float32());
            default: {
                // Any 64-bit pattern is a double, so this reaches every exponent and also NaNs.
                // Copying the bytes is the defined way to reinterpret them.
                uint64_t bits = std::uniform_int_distribution<uint64_t>()(rng_);
                double value;
                std::memcpy(&value, &bits, sizeof value);
                return value;
            }
        }
    }

    float float32() {
        // Half of the draws are raw bits and the other half fixed values, so NaN and negative
        // infinity turn up often enough to test the null path.
        switch (pick(0, 7)) {
            case 0: return std::numeric_limits<float>::quiet_NaN();
            case 1: return -std::numeric_limits<float>::infinity();
            case 2: return std::numeric_limits<float>::max();
            case 3: return 1.1f;
            default: {
                uint32_t bits = std::uniform_int_distribution<uint32_t>()(rng_);
                float value;
                std::memcpy(&value, &bits, sizeof value);
                return value;
            }
        }
    }

    json value(int depth) {
        // At depth 0 the range stops at 7, which leaves out the array and object kinds. This ends
        // the recursion, since each nested container is drawn with a depth one lower.
        const int kind = pick(0, depth > 0 ? 9 : 7);
        switch (kind) {
            case 0: return nullptr;
            case 1: return chance(50);
            case 2: return std::uniform_int_distribution<int64_t>()(rng_);
            case 3:
                // The two ends of the integer range: the lowest signed value has no positive
                // counterpart in its type, and the highest unsigned one does not fit a signed
                // integer.
                return pick(0, 1) ? json(std::numeric_limits<int64_t>::min())
                                  : json(std::numeric_limits<uint64_t>::max());
            case 4: return std::uniform_int_distribution<uint64_t>()(rng_);
            case 5: return number();
            case 6:
            case 7: return text();
            case 8: {
                json array = json::array();
                const int count = pick(0, 4);
                for (int i = 0; i < count; ++i) array.push_back(value(depth - 1));
                return array;
            }
            default: return json(object(depth - 1));
        }
    }

    json::object_t object(int depth) {
        json::object_t out;
        const int count = pick(0, 6);
        // The right side of an assignment is evaluated first, so the value is drawn before its
        // key. Splitting the statement the other way round would change what a seed produces. A
        // repeated key overwrites the earlier member, so the object may hold fewer than count
        // members.
        for (int i = 0; i < count; ++i) out[key()] = value(depth);
        return out;
    }

    template <class T>
    std::optional<T> maybe(T value) {
        // The argument is drawn by the caller before this coin toss, so the engine advances
        // equally whether or not the value is kept.
        return chance(50) ? std::optional<T>(value) : std::nullopt;
    }

    decode::DecodedMessage message() {
        decode::DecodedMessage m;
        m.tick = std::uniform_int_distribution<uint32_t>()(rng_);
        m.packetId = static_cast<uint16_t>(pick(0, 65535));
        m.packetName = text();
        m.objectId = maybe(std::uniform_int_distribution<int32_t>()(rng_));
        m.componentIndex = maybe(static_cast<uint8_t>(pick(0, 255)));
        m.rpcHash = maybe(std::uniform_int_distribution<uint32_t>()(rng_));
        m.rpcName = maybe(text());
        m.networkBehaviourType = maybe(text());
        m.broadcastName = maybe(text());
        m.syncName = maybe(text());
        m.rpcResolution = maybe(std::string(pick(0, 1) ? "verified" : "ambiguous"));
        m.spawnLocalX = maybe(float32());
        m.spawnLocalY = maybe(float32());
        m.spawnLocalZ = maybe(float32());
        m.spawnHeading = maybe(float32());
        // A braced list is evaluated from left to right, so the four draws have a fixed order.
        // Each value is present or absent on its own, which gives mixed transforms as well as
        // empty ones.
        m.networkTransform = {maybe(float32()), maybe(float32()), maybe(float32()), maybe(float32())};
        m.fields = object(pick(0, 4));
        if (chance(40)) {
            json entries = json::array();
            for (int i = pick(0, 3); i > 0; --i) entries.push_back(json(object(2)));
            // One time in five the entries are some other value and not a list of objects, so the
            // copy to the top level is tried with scalars and null too. Messages that skip this
            // block can still have the member, because key() also offers that name.
            m.fields["spawnSyncEntries"] = chance(80) ? entries : value(2);
        }
        return m;
    }

private:
    // All draws share this one engine, so one more or one fewer draw anywhere changes every value
    // after it.
    std::mt19937_64 rng_;
};

// ---------------------------------------------------------------------------
// Records the decoder makes from the bytes the game sends.

std::vector<decode::DecodedMessage> decode_datagram(decode::NetDecoderState& state, const wire::ByteVec& datagram) {
    // A datagram may hold several packets and a packet several messages. The result is the flat
    // list in the order they were read, while state carries over to the caller's next datagram.
    std::vector<decode::LiteNetPacket> packets;
    decode::split_litenet_packets(datagram, 0, packets);
    std::vector<decode::DecodedMessage> records;
    for (const auto& packet : packets) {
        for (auto& record : decode::decode_packet_messages(state, packet.payload, packet.channeled)) {
            // The inference edits the record in place, so it has to run before the record is moved
            // into the result.
            decode::infer_local_context(record);
            records.push_back(std::move(record));
        }
    }
    return records;
}

std::vector<wire::ByteVec> game_datagrams(RandomValues& random) {
    std::vector<wire::ByteVec> datagrams;
    uint16_t sequence = 1;
    // Each channeled datagram takes the next sequence number, while the unreliable ones below take
    // none. At most 1 + 20 + 300 numbers are used, far from the end of 16 bits.
    auto channeled = [&](const wire::ByteVec& payload) { return wire::litenet_channeled(sequence++, 0, payload); };
    datagrams.push_back(channeled(wire::fishnet_payload(1, {wire::msg::authenticated(7)})));
    // The spawns for objects 101 to 120 come before all other traffic, because the messages in the
    // second loop pick their object from exactly this range.
    for (int32_t id = 101; id < 121; ++id) {
        wire::SpawnSpec layout;
        layout.objectId = id;
        // Every third object gets the id 7 that was passed to authenticated above, the others -1,
        // so both kinds of owner are spawned.
        layout.ownerId = id % 3 == 0 ? 7 : -1;
        layout.position = std::array<float, 3>{random.float32(), 1.5f, -2.25f};
        layout.rotation = wire::rotation_quaternion(0.0f, 0.38268f, 0.0f, random.float32());
        layout.prefabId = id % 2 ? 4 : 5;
        // The link number is 22 plus the object id, 123 for object 101. The rpc_link case further
        // down builds its number the same way, so its messages refer to links announced here.
        layout.rpcLinks = {{2, {{static_cast<uint16_t>(22 + id), 0, 9}}}};
        const std::vector<wire::ByteVec> groups = {
            wire::spawn_sync_group(2, {wire::sync_entry_int(0, id * 10), wire::sync_entry_int(1, id * 20)}),
            wire::spawn_sync_group(0, {wire::sync_entry(2, wire::WireWriter().packed_string(random.text()).take()),
                                       wire::sync_entry_int(4, id % 6)}),
        };
        // The groups are laid end to end in one block, the one for component 2 first and then the
        // one for component 0.
        for (const auto& group : groups) layout.syncBlock.insert(layout.syncBlock.end(), group.begin(), group.end());
        datagrams.push_back(channeled(wire::fishnet_payload(2, {wire::msg::object_spawn(layout)})));
    }
    for (int i = 0; i < 300; ++i) {
        const int32_t object = 101 + random.pick(0, 19);
        const auto component = static_cast<uint8_t>(random.pick(0, 8));
        wire::WireWriter args;
        // Zero to six arguments of random types, chosen without regard to the object, component or
        // hash. The decoder therefore meets argument bytes that need not fit the call they belong
        // to, and whatever record results must still give equal texts.
        for (int n = random.pick(0, 6); n > 0; --n) {
            switch (random.pick(0, 3)) {
                case 0: args.varint(random.pick(-5000, 5000)); break;
                case 1: args.packed_string(random.text()); break;
                case 2: args.f32(random.float32()); break;
                default: args.u8(static_cast<uint8_t>(random.pick(0, 255))); break;
            }
        }
        const auto hash = static_cast<uint32_t>(random.pick(0, 3));
        const uint32_t tick = static_cast<uint32_t>(100 + i);
        switch (random.pick(0, 5)) {
            case 0:
                // This case and the next send the same kind of call over the two transports, and
                // the last flag changes along with the transport.
                datagrams.push_back(channeled(wire::fishnet_payload(
                    tick, {wire::msg::observers_rpc(object, component, hash, args.data(), true)})));
                break;
            case 1:
                datagrams.push_back(wire::litenet_unreliable(wire::fishnet_payload(
                    tick, {wire::msg::observers_rpc(object, component, hash, args.data(), false)})));
                break;
            case 2:
                // Entry 1 carries the raw argument bytes, so it may be empty or hold anything,
                // while entry 0 in front of it is a well-formed integer.
                datagrams.push_back(channeled(wire::fishnet_payload(
                    tick, {wire::msg::sync_type(object, component,
                                                wire::concat({wire::sync_entry_int(0, random.pick(0, 9000)),
                                                              wire::sync_entry(1, args.data())}))})));
                break;
            case 3:
                // The id comes from the whole 16-bit range, so ids that the schema does not name
                // can occur as well.
                datagrams.push_back(channeled(wire::fishnet_payload(
                    tick, {wire::msg::broadcast_of(static_cast<uint16_t>(random.pick(0, 65535)), args.data())})));
                break;
            case 4:
                datagrams.push_back(channeled(
                    wire::fishnet_payload(tick, {wire::msg::rpc_link(static_cast<uint16_t>(22 + object),
                                                                     wire::msg::rpc_body(0, args.data()), true)})));
                break;
            default: {
                // Bytes from nowhere: whatever the decoder makes of them.
                wire::ByteVec noise;
                // The length may be zero. Half of the noise goes inside a well-formed payload and
                // half straight into an unreliable packet, so different layers of the decoder are
                // the first to meet it.
                for (int n = random.pick(0, 40); n > 0; --n) noise.push_back(static_cast<uint8_t>(random.pick(0, 255)));
                datagrams.push_back(random.chance(50) ? channeled(wire::fishnet_payload(tick, {noise}))
                                                      : wire::litenet_unreliable(noise));
                break;
            }
        }
    }
    return datagrams;
}

TEST(EnvelopeText, DecodedRecordsMatchTheTreeText) {
    // The schema is loaded before any decoding, and a failure stops the test here, since records
    // made without it would not be the ones meant to be compared.
    ASSERT_TRUE(decode::load_network_schema().ok());
    RandomValues random(11);
    // One state serves all datagrams in order, so that later messages can use what the spawns
    // before them set up.
    decode::NetDecoderState state;
    std::size_t records = 0;
    for (const auto& datagram : game_datagrams(random)) {
        for (const auto& record : decode_datagram(state, datagram)) {
            ++records;
            expect_same_text(record);
        }
    }
    // Guards against an empty pass: if the decoder produced few records, the loop above would
    // compare next to nothing and still succeed. The input is 321 datagrams.
    EXPECT_GT(records, 300u);
}

TEST(EnvelopeText, RandomRecordsMatchTheTreeText) {
    RandomValues random(2024);
    // These messages skip the decoder, so they reach combinations of members and broken strings
    // that decoded traffic may not contain.
    for (int i = 0; i < 3000; ++i) expect_same_text(random.message());
}

TEST(EnvelopeText, CredentialsAreRedactedAtEveryDepth) {
    decode::DecodedMessage message;
    message.packetName = "objectSpawn";
    // The credential sits in an object in an array in an object, under a dotted key, and its value
    // is an array that must go as a whole.
    message.fields["outer"] = json::object({{"inner", json::array({json::object({{"x.bindingToken", {1, 2}}})})}});
    // A credential that is null must still be replaced. Its neighbour "keep" shows that the rest
    // of the entry survives.
    message.fields["spawnSyncEntries"] = json::array({json::object({{"admissionId", nullptr}, {"keep", "v"}})});
    message.fields["admissionIdCount"] = 3;
    const std::string text = packet_envelope_text(message);
    // Equality alone would also hold if writer and reference both missed a key, so the parsed text
    // is checked against literal values below.
    EXPECT_EQ(text, reference_packet_text(message));
    const auto payload = json::parse(text)["payload"];
    EXPECT_EQ(payload["fields"]["outer"]["inner"][0]["x.bindingToken"], "[redacted]");
    EXPECT_EQ(payload["spawnSyncEntries"][0]["admissionId"], "[redacted]");
    EXPECT_EQ(payload["fields"]["spawnSyncEntries"][0]["admissionId"], "[redacted]");
    EXPECT_EQ(payload["fields"]["admissionIdCount"], 3);
    EXPECT_EQ(payload["spawnSyncEntries"][0]["keep"], "v");
}

TEST(EnvelopeText, AnyEnvelopeTreeMatchesItsDump) {
    RandomValues random(77);
    for (int i = 0; i < 3000; ++i) {
        // Depth 4 allows containers within containers down to four levels. Domain and event are
        // random texts too, so they need the same escaping as any string.
        const json payload = random.value(4);
        const std::string domain = random.text();
        const std::string event = random.text();
        const json envelope = make_envelope(domain, event, payload);
        ASSERT_EQ(envelope_text(envelope), dumped(envelope));
        ASSERT_EQ(envelope_text(domain, event, payload), dumped(envelope));
        ASSERT_EQ(envelope_shared_text(envelope)->joined(), dumped(envelope));
        ASSERT_EQ(envelope_shared_text(domain, event, payload)->joined(), dumped(envelope));
        // The two "around" forms take a payload that is already text. It must go in as it stands,
        // since quoting or escaping it again would turn the object into a string.
        ASSERT_EQ(envelope_shared_text_around(domain, event, dumped(payload))->joined(), dumped(envelope));
        ASSERT_EQ(envelope_text_around(domain, event, dumped(payload)), dumped(envelope));
    }
    // Values the trackers never make are still written as the library writes them.
    const json binary = json::binary({1, 2, 3}, 9);
    // The library writes a binary value as an object with its bytes and subtype, here
    // {"bytes":[1,2,3],"subtype":9}.
    EXPECT_EQ(envelope_text(binary), dumped(binary));
}

TEST(EnvelopeText, StringsAndNumbersAreWrittenAsTheLibraryWritesThem) {
    // The string with a zero byte is given its length of 8, because without it the text would end
    // after "nul". Several entries stop in the middle of a UTF-8 sequence, so the end of the input
    // is tested as well as a wrong next byte.
    const std::vector<std::string> strings = {"",
                                              "plain",
                                              "\"quoted\" \\ back",
                                              std::string("nul\0byte", 8),
                                              "\x01\x1f\x7f",
                                              "tab\tnew\nline\rff\fbs\b",
                                              "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
                                              "\x80",
                                              "\xc3",
                                              "ab\xe2\x82",
                                              "\xe0\x80\x80z",
                                              "\xed\xa0\x80",
                                              "\xf4\x90\x80\x80",
                                              "\xf0\x9f\x98",
                                              "\xc3\x28\xc3",
                                              "\xff\xfe"};
    for (const std::string& text : strings) {
        std::string out;
        // The function adds the surrounding quotes itself, as the comparison is with the dump of a
        // whole JSON string.
        core::json::append_string(out, text);
        EXPECT_EQ(out, dumped(json(text))) << ::testing::PrintToString(text);
    }
    const std::vector<double> numbers = {0.0,
                                         -0.0,
                                         1.5,
                                         3.0,
                                         1e300,
                                         -1e-300,
                                         5e-324,
                                         1.7976931348623157e308,
                                         static_cast<double>(1.1f),
                                         std::nan(""),
                                         std::numeric_limits<double>::infinity()};
    for (double number : numbers) {
        std::string out;
        // NaN and infinity have no JSON form and must come out as null, like in the library's
        // dump.
        core::json::append_double(out, number);
        EXPECT_EQ(out, dumped(json(number))) << number;
    }
}

// Keys are checked and copied a block at a time, the last block overlapping
// the one before it: every length around the block sizes, with the odd byte
// at the start, the middle and the end, as a record's field key and as a key
// inside a value.
TEST(EnvelopeText, KeysOfEveryLengthAndOddByteAreWrittenAsTheLibraryWritesThem) {
    // The empty entry is the plain case, a key made of nothing but 'k'. The last one is a cut
    // sequence, followed by a 'k' or by the end of the key depending on where it is inserted.
    const std::vector<std::string> odd_bytes = {"",     "\"",       "\\",   "\x01",    std::string(1, '\0'),
                                                "\x7f", "\xc3\xa9", "\xff", "\xe2\x82"};
    for (std::size_t length = 0; length <= 40; ++length) {
        for (const std::string& odd : odd_bytes) {
            // For length 7 the odd byte goes to 0, 3 and 7, so before, inside and after the run.
            // For length 0 the three places are the same.
            for (const std::size_t at : {std::size_t{0}, length / 2, length}) {
                std::string key(length, 'k');
                key.insert(at, odd);
                decode::DecodedMessage message;
                message.packetName = key;
                // The same bytes serve as field key, as key inside a value and as string value.
                // The neighbours "a", "z" and "~" make the key sort first, between or last: one
                // starting with a quote comes before "a", one starting with "\xc3" after "~".
                message.fields[key] = json::object({{key, key}, {"a", 1}});
                message.fields["~"] = json::array({json::object({{"z", 0}, {key, nullptr}})});
                expect_same_text(message);
                const json object = json::object({{key, json::object({{key, 2}})}, {"b", key}});
                ASSERT_EQ(envelope_text(object), dumped(object)) << ::testing::PrintToString(key);
            }
        }
    }
}

// Integers of every digit count and sign, from every member that holds one.
TEST(EnvelopeText, IntegersOfEveryDigitCountAreWrittenAsTheLibraryWritesThem) {
    std::vector<json> numbers;
    // Covers every number of one to four digits with both signs, and crosses into five digits at
    // each end.
    for (int64_t n = -10100; n <= 10100; ++n) numbers.emplace_back(n);
    uint64_t power = 1;
    for (int digits = 1; digits <= 20; ++digits) {
        // Steps over each change in digit count, for example 99, 100 and 101.
        for (const uint64_t near : {power - 1, power, power + 1}) {
            numbers.emplace_back(near);
            // Only values that fit a signed integer are negated. From 10^19 - 1 on they do not
            // fit, and the conversion would give some other number.
            if (near <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
                numbers.emplace_back(-static_cast<int64_t>(near));
            }
        }
        // 10^19 still fits 64 unsigned bits but 10^20 does not, so the last multiplication is left
        // out.
        if (digits < 20) power *= 10;
    }
    // The lowest signed value cannot be reached by negating a positive one, so it is added by
    // hand.
    numbers.emplace_back(std::numeric_limits<int64_t>::min());
    numbers.emplace_back(std::numeric_limits<int64_t>::max());
    numbers.emplace_back(std::numeric_limits<uint64_t>::max());
    const json list(numbers);
    ASSERT_EQ(envelope_text(list), dumped(list));

    for (const json& number : numbers) {
        decode::DecodedMessage message;
        message.packetName = "rpc";
        message.fields["value"] = number;
        if (number.is_number_integer()) {
            // The casts cut each number down to the width of its member, which spreads the values
            // over every width. The highest unsigned value becomes -1 here, then 4294967295 as
            // tick, 65535 as packetId and 255 as componentIndex.
            const auto value = number.get<int64_t>();
            message.tick = static_cast<uint32_t>(value);
            message.packetId = static_cast<uint16_t>(value);
            message.objectId = static_cast<int32_t>(value);
            message.componentIndex = static_cast<uint8_t>(value);
            message.rpcHash = static_cast<uint32_t>(value);
        }
        expect_same_text(message);
    }
}

// The texts of recent doubles are reused by bit pattern: values written
// again soon after, values that share a kept place and values that pushed
// each other out all read as the library writes them.
TEST(EnvelopeText, DoublesWrittenAgainReadAsTheLibraryWritesThem) {
    std::mt19937_64 bits(20261216);
    std::vector<double> values;
    while (values.size() < 3000) {
        const double value = std::bit_cast<double>(bits());
        // Only finite values are kept, because the others are all written as null and have no
        // digits to compare.
        if (std::isfinite(value)) values.push_back(value);
        // Mixes in ordinary magnitudes, 0.37 times the current count, next to the extreme ones
        // that random bits mostly give. A pass may add two values, so the list can end one above
        // 3000.
        values.push_back(static_cast<double>(static_cast<float>(values.size()) * 0.37f));
    }
    // A second engine picks the indexes, so changing the rounds does not alter the list of values.
    std::mt19937 pick(7);
    // Even rounds walk the list in order, so a value returns only after thousands of others. Odd
    // rounds jump about at random, which varies the distance between two uses.
    for (int round = 0; round < 4; ++round) {
        for (std::size_t i = 0; i < values.size(); ++i) {
            // Now the value just written, now one from far back.
            const double value = values[(round % 2 == 0) ? i : pick() % values.size()];
            std::string out;
            // Two writes in a row make the second one follow directly on the first use of the same
            // bits. Both must append the full digits, with nothing between them.
            core::json::append_double(out, value);
            core::json::append_double(out, value);
            ASSERT_EQ(out, json(value).dump() + json(value).dump()) << value;
        }
    }
}

// Doubles are nlohmann's own digits wherever they are written: in values, as
// the widened 32-bit floats of a record's positions, and in the text writers'
// own entry.
TEST(EnvelopeText, OddNumbersAreWrittenAsTheLibraryWritesThem) {
    // Several pairs lie on either side of the change to exponent form: 123456789012345.0 is
    // written in full but 1e15 as 1e+15, and 1e-4 as 0.0001 but 1e-5 as 1e-05. Whole numbers keep
    // their ".0", and negative zero keeps its sign.
    const std::vector<double> doubles = {0.0,
                                         -0.0,
                                         1.0,
                                         -1.0,
                                         0.1,
                                         1.5,
                                         3.0,
                                         43.0,
                                         1e15,
                                         1e16,
                                         123456789012345.0,
                                         1e-4,
                                         1e-5,
                                         1e21,
                                         1e300,
                                         -1e-300,
                                         std::numeric_limits<double>::denorm_min(),
                                         -std::numeric_limits<double>::denorm_min(),
                                         std::numeric_limits<double>::min(),
                                         std::numeric_limits<double>::max(),
                                         -std::numeric_limits<double>::max(),
                                         std::numeric_limits<double>::quiet_NaN(),
                                         std::numeric_limits<double>::infinity(),
                                         -std::numeric_limits<double>::infinity()};
    // A float has 24 bits of precision, so 16777217.0f is rounded to 16777216.0f, and both entries
    // must give the same text.
    const std::vector<float> floats = {0.0f,
                                       -0.0f,
                                       1.1f,
                                       0.1f,
                                       102.68f,
                                       -49.16f,
                                       0.5237983f,
                                       16777216.0f,
                                       16777217.0f,
                                       3.4e-38f,
                                       1e-7f,
                                       std::numeric_limits<float>::min(),
                                       std::numeric_limits<float>::denorm_min(),
                                       std::numeric_limits<float>::max(),
                                       std::numeric_limits<float>::lowest(),
                                       std::numeric_limits<float>::quiet_NaN(),
                                       std::numeric_limits<float>::infinity(),
                                       -std::numeric_limits<float>::infinity()};
    std::vector<double> all = doubles;
    for (const float f : floats) all.push_back(static_cast<double>(f));
    for (const double number : all) {
        // The number stands as an object member and at both ends of an array, with an integer
        // between, so a separator or bracket follows it in each place.
        const json value = json::object({{"n", number}, {"list", json::array({number, 0, number})}});
        ASSERT_EQ(envelope_text(value), dumped(value)) << number;
        // The bracket already in the string shows that the writer appends and leaves earlier text
        // alone.
        std::string out = "[";
        core::json::append_double(out, number);
        ASSERT_EQ(out, dumped_after("[", json(number))) << number;
    }
    for (const float f : floats) {
        decode::DecodedMessage message;
        message.packetName = "spawn";
        message.spawnLocalX = f;
        // Both signs of each float go through the record's own members, and line by line the same
        // values go into fields as doubles, so the two routes are checked in one message.
        message.spawnLocalY = -f;
        message.spawnLocalZ = f;
        message.spawnHeading = f;
        message.networkTransform = {f, -f, f, f};
        message.fields["position"] = json::array({static_cast<double>(f), 0.0, static_cast<double>(-f)});
        expect_same_text(message);
    }
}

// An absent transform is written as one fixed text; any present value puts
// every key back on its own.
TEST(EnvelopeText, EveryMixOfTransformValuesMatchesTheTreeText) {
    // Each of the four low bits of present switches one value on, which gives all 16 mixes. With
    // 5, binary 0101, the first and third values are set and the others are absent.
    for (int present = 0; present < 16; ++present) {
        decode::DecodedMessage message;
        message.packetName = "observersRpc";
        const auto value = [&](int bit, float f) {
            return (present >> bit) & 1 ? std::optional<float>(f) : std::nullopt;
        };
        // The second value is NaN, which is present in the message but written as null. A writer
        // that looked only at whether a value is set would print it wrongly.
        message.networkTransform = {value(0, 1.25f), value(1, std::nanf("")), value(2, -0.0f), value(3, 0.3f)};
        SCOPED_TRACE(present);
        expect_same_text(message);
    }
}

// Texts longer than the room the writer keeps on the stack move to the heap
// part way; what is already written must come along whole.
TEST(EnvelopeText, TextsPastTheWritersStackRoomMatchTheTreeText) {
    RandomValues random(31);
    // The lengths crowd around 2048, with one below, the number itself and one above, and then go
    // far past it.
    const std::vector<std::size_t> lengths = {300, 2000, 2040, 2047, 2048, 2049, 4096, 9000, 40000};
    for (const std::size_t length : lengths) {
        std::string plain(length, 'p');
        // Built from a six-byte piece that grows to 14 bytes when written: the quote takes 2, the
        // control character 6 and the invalid byte 3. A 300-byte text thus becomes 700 bytes, so
        // the output outgrows its room at other points than with the plain text.
        std::string escaped;
        while (escaped.size() < length) escaped += "q\"\x01\xc3\xa9\xff";
        for (const std::string& text : {plain, escaped}) {
            decode::DecodedMessage message = random.message();
            message.fields["long"] = text;
            // Makes a long key as well as long values. The cut at 3000 bytes falls between two
            // six-byte pieces, so it splits no character of the escaped text.
            message.fields[text.substr(0, 3000)] = json::array({text, 1.5, text});
            message.fields["spawnSyncEntries"] = json::array({json::object({{"name", text}})});
            expect_same_text(message);

            // This writer gives the description alone, without the envelope around it, and must
            // keep the text that was there even when the rest is long.
            std::string description = "before:";
            append_packet_description(description, message);
            EXPECT_EQ(description, dumped_after("before:", reference_description(message)));

            const json value = json::array({text, json::object({{text, text}})});
            EXPECT_EQ(envelope_text(value), dumped(value));
            EXPECT_EQ(envelope_text("domain", text, value), dumped(make_envelope("domain", text, value)));
            // The string and value writers are tried on their own, each with a character in front
            // that has to survive the growth of the output.
            std::string quoted = "[";
            core::json::append_string(quoted, text);
            EXPECT_EQ(quoted, dumped_after("[", json(text)));
            std::string whole = "{";
            core::json::append_value(whole, value);
            EXPECT_EQ(whole, dumped_after("{", value));
        }
    }
}

// The dispatcher sends the written text under both event names.
TEST(EnvelopeText, DispatcherSendsTheSameTextUnderBothNames) {
    // With no identity handlers, trackers or state envelopes, a message leads to its packet
    // envelope and nothing else. Being static, the table outlives the fixture made from it.
    static const DispatchTable bare_table{.identity = {}, .trackers = {}, .state_envelopes = {}};
    testing::DomainFixture f(bare_table);
    f.connect();
    RandomValues random(5);
    std::vector<std::string> expected;
    for (int i = 0; i < 20; ++i) {
        const decode::DecodedMessage message = random.message();
        expected.push_back(reference_packet_text(message));
        // apply_message works on the locked state. The guard is made anew in each pass and
        // released at its end, so the lock is not held when the sent texts are read after the
        // loop.
        auto guard = f.hub.state.lock();
        apply_message(*guard, f.sink, message, bare_table);
    }
    // Comparing whole lists checks the order and the number of events as well as their texts:
    // exactly one for each of the 20 messages under this name, and the same below under the other.
    EXPECT_EQ(f.api_texts(), expected);
    std::vector<std::string> second;
    for (const auto& event : f.sink->named("__qz_game_state")) second.push_back(event.payload_json);
    EXPECT_EQ(second, expected);
}

}  // namespace test_envelope_text
}  // namespace lrpm::domain
