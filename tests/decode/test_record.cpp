/*
 * Covers decoded records from their making to their reuse, and the field map inside them.
 * make_message_record cuts a byte range out of a packet, and the room of a dropped or reset record
 * may serve a later one, which must show none of the old content. The record_get functions walk a
 * list of keys through a record's fields and return the first value that qualifies. FieldMap is
 * driven by seeded random operations next to a std::map, which supplies the expected answer after
 * each change.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <thread>

#include "decode/record.hpp"

namespace lrpm::decode {
namespace test_record {

using ByteVec = std::vector<uint8_t>;

TEST(MessageRecord, ClipsToThePacket) {
    const ByteVec packet = {1, 2, 3, 4, 5, 6};
    // A start past the six bytes gives empty bytes, not an error.
    auto beyond = make_message_record(packet, 7, 9, 1, 2, "x");
    EXPECT_TRUE(beyond.rawBytes.empty());
    EXPECT_TRUE(beyond.body.empty());
    // The end is exclusive, so 1 to 3 covers the bytes 2 and 3. Both count as the message id,
    // which leaves no body.
    auto two = make_message_record(packet, 1, 3, 1, 2, "x");
    EXPECT_EQ(two.rawBytes, (ByteVec{2, 3}));
    EXPECT_TRUE(two.body.empty());
    // The end 100 is pulled back to 6. The body begins two bytes after the start, at the value 5.
    auto clipped = make_message_record(packet, 2, 100, 9, 12, "broadcast");
    EXPECT_EQ(clipped.rawBytes, (ByteVec{3, 4, 5, 6}));
    EXPECT_EQ(clipped.body, (ByteVec{5, 6}));
    EXPECT_EQ(clipped.tick, 9u);
    EXPECT_EQ(clipped.packetId, 12);
    EXPECT_EQ(clipped.packetName, "broadcast");
    EXPECT_FALSE(clipped.objectId);
    EXPECT_FALSE(clipped.rpcName);
    EXPECT_FALSE(clipped.networkTransform.x);
    EXPECT_TRUE(clipped.fields.empty());
}

// Records are dropped after every datagram and the next ones take over their
// emptied room: nothing of a gone record may show in the next, and records
// that a thread still holds when its pool is gone are freed as usual.
TEST(MessageRecord, TheNextRecordsStartEmptyInAGoneRecordsRoom) {
    const ByteVec packet = {9, 0, 1, 2, 3, 4, 5, 6, 7, 8};
    {
        // Filled well beyond what the next record needs, then destroyed at the closing brace, so
        // that its room is free before the next record is made.
        DecodedMessage gone = make_message_record(packet, 0, 10, 1, 9, "observersRpc");
        for (int i = 0; i < 20; ++i) gone.fields["key" + std::to_string(i)] = i;
        gone.fields["list"] = nlohmann::json::array({1, 2, 3});
    }
    DecodedMessage next = make_message_record(packet, 4, 7, 2, 3, "objectSpawn");
    EXPECT_EQ(next.rawBytes, (ByteVec{3, 4, 5}));
    EXPECT_EQ(next.body, (ByteVec{5}));
    EXPECT_TRUE(next.fields.empty());
    next.fields["b"] = 2;
    next.fields["a"] = "one";
    EXPECT_FALSE(next.fields.contains("key3"));
    // Inserted as b, then a; the output follows key order, not insertion order.
    EXPECT_EQ(nlohmann::json(next.fields).dump(), R"({"a":"one","b":2})");
    EXPECT_EQ(make_message_record(packet, 12, 14, 1, 2, "x").rawBytes, ByteVec{});

    // A new thread starts without a pool of its own, which lets the test fix the order in which
    // pool and record are destroyed. Nothing is asserted inside: the thread merely has to end
    // without crashing.
    std::thread([&] {
        // Made before the thread's pool, so destroyed after it at the thread's end.
        thread_local DecodedMessage held_to_the_end;
        held_to_the_end = make_message_record(packet, 0, 6, 1, 9, "syncType");
        held_to_the_end.fields["a"] = 1;
        // Dropped when the lambda returns, while the pool still exists, so the thread covers both
        // ways for a record to go.
        DecodedMessage passing = make_message_record(packet, 0, 8, 1, 9, "syncType");
        passing.fields["b"] = 2;
    }).join();
}

// A reset keeps the room of a record's names and lists for the next
// message: none of the old text or values may show through it.
TEST(MessageRecord, AResetRecordKeepsRoomButNoneOfItsNamesOrLists) {
    DecodedMessage record;
    set_behaviour_type(record, "FishNet.Component.Transforming.NetworkTransform");
    set_rpc_name(record, RpcId::ObserversUpdateClientAuthoritativeTransform);
    record.fields["position"] = nlohmann::json::array({1.5, 2.5, 3.5});
    record.reset();
    // Equality with a new record covers the names and the fields together.
    EXPECT_TRUE(record == DecodedMessage());
    EXPECT_FALSE(record.networkBehaviourType);
    EXPECT_EQ(rpc_id(record), RpcId::other);
    // A list handed out after the reset may be the one that held 1.5, 2.5 and 3.5, so it must come
    // out empty, and so must the ones taken after it.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(take_json_list(), nlohmann::json::array()) << i;

    set_behaviour_type(record, "MoveComponent");
    // With the id given as uncached, rpc_id has to find it from the text, and must not answer with
    // the id set before the reset.
    set_rpc_name(record, "MoveTo_C", RpcId::uncached);
    EXPECT_EQ(record.networkBehaviourType, std::optional<std::string>("MoveComponent"));
    EXPECT_EQ(behaviour_id(record), lookup_behaviour_id("MoveComponent"));
    EXPECT_EQ(record.rpcName, std::optional<std::string>("MoveTo_C"));
    EXPECT_EQ(rpc_id(record), lookup_rpc_id("MoveTo_C"));
    // Written again over a name it holds.
    set_behaviour_type(record, "HealthComponent");
    EXPECT_EQ(record.networkBehaviourType, std::optional<std::string>("HealthComponent"));
    const DecodedMessage copy = record;
    EXPECT_TRUE(copy == record);
}

// Without b the key is absent. That differs from a JSON null, which is present but does not
// qualify in the getters.
DecodedMessage with_a(nlohmann::json a, std::optional<nlohmann::json> b = std::nullopt) {
    DecodedMessage m;
    m.fields["a"] = std::move(a);
    if (b) m.fields["b"] = std::move(*b);
    return m;
}

TEST(RecordGetInt, FirstQualifyingKeyWins) {
    struct Case {
        nlohmann::json a;
        std::optional<nlohmann::json> b;
        std::optional<int64_t> expected;
    };
    // Each row is read with the keys a, then b. JSON integers may use the full int64_t range:
    // 9223372036854775807 is taken, one more is passed over in favour of b. Texts must fit 32 bits
    // and consist of an optional sign and digits, with no spaces. A float never qualifies, not
    // even 3.0.
    const std::vector<Case> cases = {
        {2.5, 7, 7},
        {"12", std::nullopt, 12},
        {"+12", std::nullopt, 12},
        {"-2147483648", std::nullopt, -2147483648LL},
        {" 12", std::nullopt, std::nullopt},
        {"12 ", std::nullopt, std::nullopt},
        {"1.5", std::nullopt, std::nullopt},
        {"+", std::nullopt, std::nullopt},
        {"-", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"2147483648", std::nullopt, std::nullopt},
        {"9000000000", std::nullopt, std::nullopt},  // 64-bit text is not found
        {3.0, std::nullopt, std::nullopt},
        {true, std::nullopt, std::nullopt},
        {nullptr, 4, 4},
        {nlohmann::json::array({1}), std::nullopt, std::nullopt},
        {-5, 9, -5},
        {uint64_t{9223372036854775807ULL}, std::nullopt, 9223372036854775807LL},
        {uint64_t{9223372036854775808ULL}, 1, 1},
        {int64_t{-9000000000LL}, std::nullopt, -9000000000LL},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(record_get_int(with_a(c.a, c.b), {"a", "b"}), c.expected) << c.a.dump();
    }
    EXPECT_FALSE(record_get_int(with_a(1), {}));
    EXPECT_FALSE(record_get_int(DecodedMessage{}, {"a"}));
    // The order of the keys in the call decides, not their order in the map: b is asked before a,
    // so 2 wins.
    EXPECT_EQ(record_get_int(with_a(1, 2), {"missing", "b", "a"}), 2);
}

TEST(RecordGetF64, NumbersAndDecimalTexts) {
    struct Case {
        nlohmann::json a;
        std::optional<double> expected;
    };
    // Texts may have a fraction or an exponent here, but the whole text must be a finite decimal
    // number, so "1e" and "inf" fail. The largest uint64_t has no exact double; the getter's
    // result and the literal round to the same value.
    const std::vector<Case> cases = {
        {"1e3", 1000.0},
        {"-2.5", -2.5},
        {"+4", 4.0},
        {".5", 0.5},
        {"7.", 7.0},
        {3, 3.0},
        {uint64_t{18446744073709551615ULL}, 18446744073709551615.0},
        {-8, -8.0},
        {1.25, 1.25},
        {true, std::nullopt},
        {" 1", std::nullopt},
        {"1e", std::nullopt},
        {"abc", std::nullopt},
        {"inf", std::nullopt},
        {"", std::nullopt},
        {nullptr, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(record_get_f64(with_a(c.a), {"a"}), c.expected) << c.a.dump();
    // A boolean is not taken as 1; the search moves on to b.
    EXPECT_EQ(record_get_f64(with_a(true, 2), {"a", "b"}), 2.0);
}

TEST(RecordGetStr, OnlyTexts) {
    EXPECT_FALSE(record_get_str(with_a(5), "a"));
    // An empty text is a found value, distinct from no value.
    EXPECT_EQ(record_get_str(with_a(""), "a"), "");
    EXPECT_EQ(record_get_str(with_a("Prontera"), "a"), "Prontera");
    EXPECT_FALSE(record_get_str(with_a("x"), "A"));  // keys are case-sensitive
    EXPECT_FALSE(record_get_str(with_a(nullptr), "a"));
    // The first key that holds a text wins, even an empty one; other values are passed over.
    EXPECT_EQ(record_get_str(with_a(5, "second"), {"a", "b"}), "second");
    EXPECT_EQ(record_get_str(with_a("", "second"), {"a", "b"}), "");
    EXPECT_FALSE(record_get_str(with_a(5, 6), {"a", "b"}));
}

TEST(RecordGetInt32, LowBitsOfTheFirstQualifyingKey) {
    EXPECT_EQ(record_get_int32(with_a(int64_t{4294967297LL}), {"a"}), 1);
    EXPECT_EQ(record_get_int32(with_a(uint64_t{4294967295ULL}), {"a"}), -1);
    EXPECT_EQ(record_get_int32(with_a("-7"), {"a"}), -7);
    EXPECT_EQ(record_get_int32(with_a(2.5, 9), {"a", "b"}), 9);
    EXPECT_FALSE(record_get_int32(with_a("x"), {"a"}));
}

// The flat field map against the map of texts it stands for: the same
// operations in the same order give the same entries in the same order
// (byte order of the keys, bytes above 0x7F after ASCII), the same answers
// to lookups, and the same JSON object.
TEST(FieldMap, BehavesAsAMapOfTexts) {
    using Reference = std::map<std::string, nlohmann::json, std::less<>>;
    // Picked to strain the ordering: keys that are prefixes of others, the empty key, keys that
    // differ in case, and "items[10]", which sorts before "items[2]" by bytes. Being so few, they
    // are often hit again, so overwriting and erasing happen too.
    const std::string keys[] = {"dmg.Value", "dmg.Team",
                                "a",         "",
                                "amount",    "Amount",
                                "dmg",       "dmg.",
                                "items[0]",  "items[10]",
                                "items[2]",  "\xC3\xA9t\xC3\xA9",
                                "z",         "_killInfo.KillTime"};
    // The fixed seed makes each run draw the same sequence, so the round and step in a failure
    // message can be reproduced.
    std::mt19937 rng(20);
    for (int round = 0; round < 200; ++round) {
        FieldMap flat;
        Reference reference;
        auto hint = flat.begin();
        for (int step = 0; step < 40; ++step) {
            const std::string& key = keys[rng() % std::size(keys)];
            const nlohmann::json value = static_cast<int>(rng() % 100);
            switch (rng() % 5) {
                case 0:
                    flat[key] = value;
                    reference[key] = value;
                    hint = flat.begin();  // an insertion moves the entries behind it
                    break;
                case 1: {
                    // As with std::map, emplace on a held key changes nothing and returns false;
                    // the comparison after the switch would notice an overwritten value.
                    const bool added = flat.emplace(key, value).second;
                    EXPECT_EQ(added, reference.emplace(key, value).second) << key;
                    hint = flat.begin();
                    break;
                }
                case 2:
                    // A hint that is right or wrong: either way the entry lands in order.
                    hint = std::next(flat.insert_or_assign(rng() % 2 ? hint : flat.begin(), std::string(key),
                                                           nlohmann::json(value)));
                    reference.insert_or_assign(key, value);
                    break;
                case 3:
                    // Both return the number of entries removed, 0 or 1.
                    EXPECT_EQ(flat.erase(key), reference.erase(key)) << key;
                    hint = flat.begin();
                    break;
                default: {
                    const auto found = flat.find(key);
                    const auto expected = reference.find(key);
                    // Must hold before the values are compared, since the end iterator of either
                    // map may not be dereferenced.
                    ASSERT_EQ(found == flat.end(), expected == reference.end()) << key;
                    if (found != flat.end()) {
                        EXPECT_EQ(found->second, expected->second);
                    }
                    EXPECT_EQ(flat.contains(key), reference.contains(key));
                }
            }
            ASSERT_EQ(flat.size(), reference.size());
            // std::equal walks both maps from the front, so a right entry in the wrong place fails
            // as well.
            ASSERT_TRUE(
                std::equal(flat.begin(), flat.end(), reference.begin(), reference.end(),
                           [](const auto& a, const auto& b) { return a.first == b.first && a.second == b.second; }))
                << "round " << round << " step " << step;
        }
        const nlohmann::json as_json = flat;
        EXPECT_EQ(as_json, nlohmann::json(reference));
        // The way back from JSON must rebuild an equal map.
        EXPECT_EQ(as_json.get<FieldMap>(), flat);
    }
    const FieldMap listed = {{"b", 1}, {"a", 2}, {"b", 3}};
    EXPECT_EQ(nlohmann::json(listed).dump(), R"({"a":2,"b":1})");  // of repeated keys the first stays
    EXPECT_THROW((void)listed.at("c"), std::out_of_range);
}

// Past the first room and past the kept rooms' size, through every way in
// (an insertion at a known place among them), on maps that were copied
// (whose room is then exactly full) or had entries erased.
TEST(FieldMap, GrowsInOrderPastItsRoom) {
    using Reference = std::map<std::string, nlohmann::json, std::less<>>;
    // Gives 180 distinct keys. The letters run from 'A' to 'z' and start over after 58, but the
    // digit then differs: i = 0 gives "A0" and i = 58 gives "A2".
    std::vector<std::string> keys;
    for (int i = 0; i < 90; ++i) {
        keys.push_back("items[" + std::to_string(i) + "]");
        keys.push_back(std::string(1, static_cast<char>('A' + i % 58)) + std::to_string(i % 7));
    }
    std::mt19937 rng(77);
    for (int round = 0; round < 60; ++round) {
        FieldMap flat;
        Reference reference;
        for (int step = 0; step < 150; ++step) {
            const std::string& key = keys[rng() % keys.size()];
            const nlohmann::json value = static_cast<int>(rng() % 100);
            // Gives the place where the key is or belongs. Both maps hold the same order, so its
            // distance from the start is also the index in flat: with "items[10]" and "items[2]"
            // held, "items[1]" belongs at index 1.
            const auto expected = reference.lower_bound(key);
            const bool held = expected != reference.end() && expected->first == key;
            switch (rng() % 6) {
                case 0:
                case 1:
                    // insert_at is used just for a key that is missing, at its exact place. The
                    // continue belongs to the step loop, so a held key skips the rest of this
                    // step.
                    if (held) continue;
                    {
                        const auto place = flat.cbegin() + std::distance(reference.begin(), expected);
                        const auto added = flat.insert_at(place, key, nlohmann::json(value));
                        EXPECT_EQ(added->first, key);
                    }
                    break;
                case 2: flat[key] = value; break;
                case 3: flat.insert_or_assign(std::string(key), nlohmann::json(value)); break;
                case 4:
                    // Erasing and copying skip the comparison below; a later write checks their
                    // effect along with its own.
                    flat.erase(key);
                    reference.erase(key);
                    continue;
                // The copy has no spare room, so the next insertion must grow it.
                default: flat = FieldMap(flat); continue;
            }
            reference[key] = value;
            ASSERT_EQ(flat.size(), reference.size());
            ASSERT_TRUE(
                std::equal(flat.begin(), flat.end(), reference.begin(), reference.end(),
                           [](const auto& a, const auto& b) { return a.first == b.first && a.second == b.second; }))
                << "round " << round << " step " << step << " key " << key;
            ASSERT_TRUE(flat.contains(key));
        }
        // Also checks lookups after a round whose last steps were erasures or copies.
        for (const auto& [key, value] : reference) ASSERT_EQ(flat.at(key), value) << key;
    }
}

}  // namespace test_record
}  // namespace lrpm::decode
