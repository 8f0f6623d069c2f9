// The one-pass field writer the recognisers and the sync decode write with:
// whatever the order of its keys, the fields end as a plain map's would.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "decode/field_writer.hpp"

namespace lrpm::decode {
namespace test_field_writer {

using json = nlohmann::json;

// The library's own == calls 3, 3u and 3.0 equal. same_json must keep them apart, since they are
// stored as different number types.
TEST(SameJson, TellsNumberTypesApart) {
    struct Case {
        json a, b;
        bool same;
    };
    const Case cases[] = {
        {3, 3, true},
        {3, 3u, false},
        {3u, 3u, true},
        {3, 3.0, false},
        {3.5, 3.5, true},
        {true, 1, false},
        {true, true, true},
        {false, true, false},
        {"a", "a", true},
        {"a", "b", false},
        {nullptr, nullptr, true},
        {nullptr, 0, false},
        {json::array({1, 2}), json::array({1, 2}), true},
        {json::array({1, 2}), json::array({1, 3}), false},
        {-4, 4u, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(same_json(c.a, c.b), c.same) << c.a.dump() << " vs " << c.b.dump();
        // The swapped call shows that the answer does not depend on which side holds which type.
        EXPECT_EQ(same_json(c.b, c.a), c.same) << c.b.dump() << " vs " << c.a.dump();
    }
}

TEST(KeyOrder, IsByteOrder) {
    // Short keys, and long ones that differ inside and after the first eight bytes.
    const std::vector<std::string> keys = {"",
                                           "a",
                                           "ab",
                                           "b",
                                           "dmg.Hit",
                                           "dmg.Hits",
                                           "dmg.",
                                           "dmg.Value",
                                           "dmg.DamageSourceId",
                                           "dmg.DamageSourceIe",
                                           "dmg.DamageSource",
                                           "sync",
                                           "sync.max",
                                           "sync.currentHealth",
                                           "sync.currentMana",
                                           "abcdefgh",
                                           "abcdefghi",
                                           "abcdefg\xFF",
                                           "abcdefgA\x80",
                                           "\x01\x01\x01\x01\x01\x01\x01\x01",
                                           "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF",
                                           std::string("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFE\x00", 9),
                                           "\x7F",
                                           "\xC3\xA9",
                                           "\xFF",
                                           "Z",
                                           "z"};
    // Each key also meets itself, which covers the zero result.
    for (const std::string& a : keys) {
        for (const std::string& b : keys) {
            // std::string compares unsigned bytes and then lengths, so it serves as the reference:
            // "dmg.Hit" comes before "dmg.Hits", and "\x7F" before "\xC3\xA9".
            const int expected = a < b ? -1 : (a == b ? 0 : 1);
            const int order = key_order(a, b);
            // Only the sign of key_order counts, so it is reduced to -1, 0 or 1: an order of 5
            // gives 1 - 0 = 1, and -5 gives 0 - 1 = -1.
            EXPECT_EQ((order > 0) - (order < 0), expected) << a << " vs " << b;
        }
    }
}

// Exact equality: the same keys in the same order with values of the same types.
void expect_same_fields(const FieldMap& actual, const FieldMap& expected) {
    // The sizes must agree before the walk, because the iterator over actual advances once per
    // expected field and would otherwise run past the end. A failed ASSERT leaves this function
    // but not the calling test.
    ASSERT_EQ(actual.size(), expected.size());
    auto it = actual.begin();
    for (const auto& [key, value] : expected) {
        EXPECT_EQ(it->first, key);
        EXPECT_TRUE(same_json(it->second, value)) << key << ": " << it->second.dump() << " vs " << value.dump();
        ++it;
    }
}

// Writes in every order (ascending runs, falling keys, repeats, keys before
// and after every held one) against a map written key by key.
TEST(SortedFieldWriter, AnyKeyOrderEndsAsAPlainMap) {
    // Thirteen keys are few enough that random writes often hit a held field, and they include
    // prefixes such as "sync." and "sync.a".
    const std::vector<std::string> alphabet = {"a", "amount", "b",     "damage", "dmg.Hit", "dmg.Hits", "dmg.Value",
                                               "m", "origin", "sync.", "sync.a", "zz",      "\xC3\xA9"};
    // 1, 1u and 1.0 are equal under the library's ==. A writer that skipped a write because the
    // old value looked equal would keep the wrong type, and same_json would show it.
    const std::vector<json> values = {json(1), json(1u), json(1.0), json("1"), json(nullptr), json(true), json(-2)};
    std::mt19937 random(20240611);
    // Gives an index from 0 to n - 1, so n must not be zero.
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    for (int round = 0; round < 400; ++round) {
        FieldMap fields;
        // Up to twelve draws fill the map before the writer starts. Repeated keys overwrite each
        // other, so fewer fields may be held, or none.
        const std::size_t held = pick(alphabet.size());
        for (std::size_t i = 0; i < held; ++i) {
            fields.insert_or_assign(std::string(alphabet[pick(alphabet.size())]), json(values[pick(values.size())]));
        }
        FieldMap model = fields;

        // Mostly ascending runs, sometimes falling back.
        std::vector<std::string> keys;
        const std::size_t writes = 1 + pick(12);
        for (std::size_t i = 0; i < writes; ++i) keys.push_back(alphabet[pick(alphabet.size())]);
        // Even rounds give the writer ascending keys with repeats side by side; odd rounds keep
        // the random order, so keys also fall back.
        if (round % 2 == 0) std::sort(keys.begin(), keys.end());

        // One writer serves the whole round, so whatever place it keeps between calls is tested
        // from key to key. The model is written by plain inserts and has no such state.
        SortedFieldWriter writer(fields);
        for (const std::string& key : keys) {
            SCOPED_TRACE("round " + std::to_string(round) + ", key " + key);
            const json* found = writer.find(key);
            // find gives null for a key that is not held. The ASSERT stops the test on a mismatch,
            // before model.at could throw for a missing key.
            ASSERT_EQ(found != nullptr, model.contains(key));
            if (found) {
                EXPECT_TRUE(same_json(*found, model.at(key)));
            }

            const json& value = values[pick(values.size())];
            // The draw picks the way of writing: 0 moves the value in, 1 passes it by reference, 2
            // writes text, 3 only looks, and 4 also hands over the key. The continue in case 3
            // belongs to the for loop, so the model is left unwritten too.
            switch (pick(5)) {
                case 4: writer.put_taking_key(std::string(key), json(value)); break;
                case 3: continue;  // a look without a write
                case 0: writer.put(key, json(value)); break;
                case 1: writer.put(key, value); break;
                default:
                    // put_text takes text alone, so the values that are not strings go through put
                    // instead.
                    if (value.is_string()) writer.put_text(key, value.get_ref<const std::string&>());
                    else writer.put(key, json(value));
                    break;
            }
            model.insert_or_assign(std::string(key), json(value));
            // Comparing the whole map after each write ties a misplaced field to the write that
            // caused it, with round and key named by the trace.
            expect_same_fields(fields, model);
        }
    }
}

// The five keys cover a number, null, the same text already there, an array, and a key not yet
// held.
TEST(SortedFieldWriter, TextReplacesOtherValues) {
    FieldMap fields = {{"a", 1}, {"b", nullptr}, {"c", "same"}, {"d", json::array({"x"})}};
    SortedFieldWriter writer(fields);
    for (const char* key : {"a", "b", "c", "d", "e"}) writer.put_text(key, "same");
    for (const char* key : {"a", "b", "c", "d", "e"}) {
        // at() does not add a missing key, so a write that never landed cannot pass here.
        ASSERT_TRUE(fields.at(key).is_string()) << key;
        EXPECT_EQ(fields.at(key), "same") << key;
    }
    // Four fields are overwritten and "e" is added, so 4 + 1 = 5; a second copy of a held key
    // would raise the count.
    EXPECT_EQ(fields.size(), 5u);
}

}  // namespace test_field_writer
}  // namespace lrpm::decode
