// Sync values, unit stats and transform deltas.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "datagram_builder.hpp"
#include "decode/record_decoder.hpp"
#include "decode/sync.hpp"
#include "decode/transform.hpp"

namespace lrpm::decode {
namespace test_sync_values {

using json = nlohmann::json;
using test_support::ByteVec;
using test_support::concat;
using test_support::sync_entry_int;
using test_support::WireWriter;

// Without a codec the field is read as packedInt32, as DisplayClass shows below.
RpcParameter field(std::string name, std::optional<std::string> codec) {
    RpcParameter p;
    p.name = std::move(name);
    p.codec = std::move(codec);
    return p;
}

// The index is the byte that stands before the value on the wire. A definition has either a codec,
// for a single value, or fields, which are read one after the other in the order listed.
SyncTypeDef sync_def(int32_t index, std::string name, std::optional<std::string> codec,
                     std::optional<std::vector<RpcParameter>> fields = std::nullopt) {
    SyncTypeDef def;
    def.index = index;
    def.name = std::move(name);
    def.codec = std::move(codec);
    def.fields = std::move(fields);
    return def;
}

// A small schema of its own, so the rules do not depend on sample data.
RpcMap test_schema() {
    RpcMap map;
    // Index 1 is left out on purpose, so that a test can see the built-in maxHealth definition
    // take its place.
    BehaviourDef health{
        "HealthComponent", {}, {sync_def(0, "healthSync", "packedInt32"), sync_def(2, "barrierSync", "packedInt32")}};
    BehaviourDef player{
        "PlayerController",
        {},
        {
            sync_def(0, "ChatMutedUntil", "packedInt64"),
            sync_def(1, "ChatRoomActive", "boolean"),
            sync_def(2, "maxHealthBonus", "packedInt64"),
            sync_def(3, "Data", std::nullopt,
                     std::vector<RpcParameter>{field("DisplayName", "stringUtf8Packed"),
                                               field("DisplayClass", std::nullopt), field("Race", "packedInt32")}),
            sync_def(4, "_killInfo", std::nullopt,
                     std::vector<RpcParameter>{field("Count", "packedInt32"), field("KillTime", "float64")}),
            sync_def(6, "Lock", std::nullopt, std::vector<RpcParameter>{field("Locked", std::nullopt)}),
            sync_def(7, "Level", "packedInt32"),
        }};
    // Index 9 exists in no other behaviour here, so reading it for a PlayerController proves that
    // the base definitions are consulted.
    BehaviourDef base{"BaseUnitController", {}, {sync_def(9, "baseOnly", "float32")}};
    BehaviourDef move{
        "MoveComponent",
        {},
        {sync_def(1, "moveSync", std::nullopt, std::vector<RpcParameter>{field("MoveSpeed", "float32")})}};
    // The order matters: IndexedDefinitionsStoreUnderTheirNames reaches HealthComponent as
    // behaviours[0].
    map.behaviours = {health, player, base, move};
    return map;
}

class SyncValues : public ::testing::Test {
protected:
    RpcMap schema = test_schema();
    // Both forms, which must agree: the decoder keeps its entries for the unit
    // stats, the unit sync guess hands them over.
    DecodedMessage apply(std::string_view type, const ByteVec& data, const FieldMap& held = {}) {
        const std::vector<SyncEntry> entries = decode_sync_entries(data, type, schema);
        DecodedMessage kept;
        kept.fields = held;
        apply_sync_entries(kept, entries);
        DecodedMessage moved;
        moved.fields = held;
        // Passes a temporary copy, which the callee may move from, while the const entries above
        // stay intact for the other form.
        apply_sync_entries(moved, std::vector<SyncEntry>(entries));
        EXPECT_EQ(moved.syncName, kept.syncName);
        EXPECT_EQ(moved.syncIndex, kept.syncIndex);
        EXPECT_EQ(moved.fields, kept.fields);
        for (const auto& [key, value] : kept.fields) {
            auto it = moved.fields.find(key);
            if (it == moved.fields.end()) continue;  // the comparison above failed already
            // nlohmann::json compares numbers across types, so 250, 250u and 250.0 are equal to
            // the map comparison above. The types have to be checked separately.
            EXPECT_EQ(it->second.type(), value.type()) << key;
        }
        return moved;
    }
};

TEST_F(SyncValues, HealthAliases) {
    // Two entries in one run: each value is stored under its own name and its aliases, while
    // syncName and syncIndex come from the first entry.
    const DecodedMessage record = apply("HealthComponent", concat({sync_entry_int(0, 250), sync_entry_int(2, 30)}));
    EXPECT_EQ(record.syncName, "healthSync");
    EXPECT_EQ(record.syncIndex, 0u);
    const FieldMap expected = {
        {"healthSync", 250}, {"currentHealth", 250}, {"sync.currentHealth", 250}, {"barrierSync", 30}, {"barrier", 30}};
    EXPECT_EQ(record.fields, expected);
}

TEST_F(SyncValues, IndexedDefinitionsStoreUnderTheirNames) {
    // The schema above is written by hand, its definitions without keys; an
    // indexed one has each key made once, and a key that no longer names its
    // definition is not trusted.
    const ByteVec data = concat({sync_entry_int(0, 250), sync_entry_int(2, 30)});
    // Taken before index_rpcs changes schema, as the reference for the two comparisons below.
    const FieldMap by_hand = apply("HealthComponent", data).fields;
    index_rpcs(schema);
    EXPECT_EQ(apply("HealthComponent", data).fields, by_hand);
    // The key now disagrees with the name healthSync. Trusting it would store the value under
    // "stale", so the result must still equal by_hand.
    schema.behaviours[0].syncTypes[0].nameKey = FieldKey("stale");
    EXPECT_EQ(apply("HealthComponent", data).fields, by_hand);
}

TEST_F(SyncValues, RunStopsAtAnIndexWithoutSyncType) {
    // Entries carry no length, so an index without a definition cannot be skipped. Reading ends at
    // 5, and the valid entry for index 0 behind it is lost as well.
    const DecodedMessage none = apply("HealthComponent", concat({sync_entry_int(5, 1), sync_entry_int(0, 2)}));
    EXPECT_FALSE(none.syncName);
    EXPECT_FALSE(none.syncIndex);
    EXPECT_TRUE(none.fields.empty());
    // The built-in health variables stand in where the schema has none.
    EXPECT_EQ(apply("HealthComponent", sync_entry_int(1, 400)).fields.at("maxHealth"), 400);
}

TEST_F(SyncValues, UnsupportedSingleCodecsFailUnlessHealthOrMana) {
    // Level is read first, then index 0 with its unsupported packedInt64 ends the run. What was
    // decoded before the failure is kept.
    const ByteVec muted = concat({sync_entry_int(7, 3), WireWriter().u8(0).varint(5).take()});
    const DecodedMessage record = apply("PlayerController", muted);
    EXPECT_EQ(record.fields.at("level"), 3);
    EXPECT_FALSE(record.fields.contains("ChatMutedUntil"));
    EXPECT_FALSE(apply("PlayerController", WireWriter().u8(1).u8(1)).syncName);
    // packedInt64 on a name with "Health" reads as a 32-bit integer.
    EXPECT_EQ(apply("PlayerController", sync_entry_int(2, 12)).fields.at("maxHealthBonus"), 12);
}

TEST_F(SyncValues, FieldedVariables) {
    // Index 3, then the three fields of Data in schema order, with nothing between them.
    const ByteVec data = WireWriter().u8(3).packed_string("Ava").varint(4).varint(2).take();
    const DecodedMessage record = apply("PlayerController", data);
    EXPECT_EQ(record.fields.at("DisplayName"), "Ava");
    EXPECT_EQ(record.fields.at("displayName"), "Ava");
    EXPECT_EQ(record.fields.at("DisplayClass"), 4);  // no codec: packedInt32
    // The whole variable is also stored as one object. The lower-case alias is particular to
    // DisplayName: there is no displayClass or race beside the other two fields.
    EXPECT_EQ(record.fields.at("Data"),
              json({{"DisplayName", "Ava"}, {"displayName", "Ava"}, {"DisplayClass", 4}, {"Race", 2}}));

    // One field with an unsupported codec discards the variable, including the Count that was
    // already read.
    EXPECT_TRUE(apply("PlayerController", WireWriter().u8(4).varint(1).f64(2.0).take()).fields.empty());

    const DecodedMessage lock = apply("PlayerController", WireWriter().u8(6).varint(1).take());
    // The fields of Lock, and the object itself, are stored with a "lock." prefix; the bare name
    // Locked is filled too, as a later test checks.
    EXPECT_EQ(lock.fields.at("lock.Locked"), 1);
    EXPECT_EQ(lock.fields.at("lock.Lock"), json({{"Locked", 1}}));
}

TEST_F(SyncValues, LaterEntryWins) {
    const DecodedMessage record = apply("PlayerController", concat({sync_entry_int(7, 3), sync_entry_int(7, 4)}));
    EXPECT_EQ(record.fields.at("level"), 4);
    EXPECT_EQ(record.syncName, "Level");
}

TEST_F(SyncValues, EntriesReplaceHeldValues) {
    // The held values have other types than the decoded ones: unsigned, string, floating and
    // boolean. An update skipped because 250u equals 250 would leave the old type in place.
    const FieldMap held = {{"currentHealth", 250u}, {"healthSync", "250"}, {"barrier", 30.0},
                           {"displayName", "Old"},  {"lock.Locked", true}, {"zone", 4}};
    const DecodedMessage record =
        apply("HealthComponent", concat({sync_entry_int(0, 250), sync_entry_int(2, 30)}), held);
    for (const char* key : {"currentHealth", "healthSync", "sync.currentHealth", "barrier", "barrierSync"}) {
        ASSERT_TRUE(record.fields.contains(key)) << key;
        // is_number_integer is true for unsigned numbers too, so the second check is what shows
        // that a held 250u was replaced.
        EXPECT_TRUE(record.fields.at(key).is_number_integer() && !record.fields.at(key).is_number_unsigned()) << key;
    }
    EXPECT_EQ(record.fields.at("zone"), 4);

    const ByteVec data_then_lock = WireWriter().u8(3).packed_string("Ava").varint(4).varint(2).u8(6).varint(0).take();
    const DecodedMessage player = apply("PlayerController", data_then_lock, held);
    EXPECT_EQ(player.fields.at("displayName"), "Ava");
    EXPECT_EQ(player.fields.at("lock.Locked"), 0);
    EXPECT_EQ(player.fields.at("Locked"), 0);
    // Lock came later in the same run, but the record keeps the name of the first entry.
    EXPECT_EQ(player.syncName, "Data");
}

TEST_F(SyncValues, ControllersAlsoReadBaseUnitVariables) {
    const DecodedMessage record = apply("PlayerController", WireWriter().u8(9).f32(2.5f).take());
    // 2.5 has an exact float form, so comparing with the double needs no tolerance.
    EXPECT_EQ(record.fields.at("baseOnly"), 2.5);
}

TEST_F(SyncValues, SpawnGroupsKeepOnlyCompleteKnownGroups) {
    // Component 9 has no type here. Its group is left out of the result, but the group behind it
    // must still be found, which the value 11 proves.
    const ComponentMap components = {{3, "HealthComponent"}};
    const ByteVec data = concat({test_support::spawn_sync_group(3, {sync_entry_int(0, 10)}),
                                 test_support::spawn_sync_group(9, {sync_entry_int(0, 1), sync_entry_int(2, 2)}),
                                 test_support::spawn_sync_group(3, {sync_entry_int(0, 11)})});
    const auto groups = decode_spawn_sync_groups(data, schema, components);
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].componentIndex, 3);
    EXPECT_EQ(groups[1].entries.at(0).values.at("healthSync"), 11);

    // A group that promises three entries but holds two is dropped.
    const ByteVec short_group = concat({test_support::spawn_sync_group(3, {sync_entry_int(0, 10)}), ByteVec{3, 3},
                                        sync_entry_int(0, 1), sync_entry_int(2, 2)});
    // The incomplete group goes as a whole, including its two readable entries, while the complete
    // one before it stays.
    EXPECT_EQ(decode_spawn_sync_groups(short_group, schema, components).size(), 1u);
}

TEST(UnitStats, ByBehaviourType) {
    // healthSync appears twice and the result is 60, so the earlier -5 must not remain.
    std::vector<SyncEntry> entries = {{"healthSync", {{"healthSync", -5}}, 0},
                                      {"maxHealthSync", {{"maxHealthSync", 3.5}}, 1},
                                      {"healthSync", {{"healthSync", 60}}, 0}};
    auto health = extract_unit_stats("HealthComponent", entries);
    ASSERT_TRUE(health);
    EXPECT_EQ(health->health, 60);
    EXPECT_FALSE(health->maxHealth);  // fractional values are skipped
    // The behaviour type decides whether entries count: the same list gives nothing for
    // SkillsComponent or without a type.
    EXPECT_FALSE(extract_unit_stats("SkillsComponent", entries));
    EXPECT_FALSE(extract_unit_stats(std::nullopt, entries));

    // The second entry also has a MoveSpeed, but not under moveSync. It must not replace 4.5
    // although it comes later.
    std::vector<SyncEntry> moves = {{"moveSync", {{"MoveSpeed", 4.5}}, 1}, {"other", {{"MoveSpeed", 9}}, 0}};
    auto move = extract_unit_stats("MoveComponent", moves);
    ASSERT_TRUE(move);
    EXPECT_EQ(move->moveSpeed, 4.5f);

    FieldMap fields;
    // A stat that is not set adds no key. Infinity has no JSON number, so moveSpeed is stored as
    // null, and unlike health and mana it gets no "sync." twin.
    apply_unit_stat_fields(fields,
                           UnitStats{.health = 60, .maxMana = 8, .moveSpeed = std::numeric_limits<float>::infinity()});
    const FieldMap expected = {
        {"currentHealth", 60}, {"sync.currentHealth", 60}, {"maxMana", 8}, {"sync.maxMana", 8}, {"moveSpeed", nullptr}};
    EXPECT_EQ(fields, expected);
}

// Puts the packed length of the joined parts in front of them. The length is zigzag coded, so one
// flags byte gives 0x02 and three bytes give 0x06.
ByteVec block(std::initializer_list<ByteVec> parts) {
    ByteVec inner;
    for (const ByteVec& p : parts) inner.insert(inner.end(), p.begin(), p.end());
    return concat({WireWriter().varint(static_cast<int64_t>(inner.size())).take(), inner});
}

// The expected headings below fit 2 * acos(w): w = 1 gives 0 and w = 0 gives pi. The other three
// floats can therefore stay zero.
ByteVec quaternion_w(float w) { return WireWriter().f32(0).f32(0).f32(0).f32(w).take(); }

TEST(TransformDelta, Axes) {
    auto empty = decode_transform_delta(block({{0x00}}));
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->x || empty->y || empty->z || empty->heading);
    // The end counts the length byte as well as the single flags byte.
    EXPECT_EQ(empty->end, 2u);

    // Flag 0x01 announces x as a 16-bit integer in hundredths, so -150 becomes -1.5.
    auto half = decode_transform_delta(block({{0x01}, WireWriter().i16(-150).take()}));
    ASSERT_TRUE(half);
    EXPECT_FLOAT_EQ(*half->x, -1.5f);

    // 0x05 announces x and y, but the bytes run out after x. The x that was present is dropped
    // too, so no half-read position comes out, yet the delta itself is returned.
    auto y_missing = decode_transform_delta(block({{0x05}, WireWriter().i16(100).take()}));
    ASSERT_TRUE(y_missing);
    EXPECT_FALSE(y_missing->x);

    // 0x43 sets 0x01 and 0x02, the two encodings of x, at once. The x is left out, while the
    // quaternion announced by 0x40 still gives a heading.
    auto clash = decode_transform_delta(block({{0x43}, quaternion_w(1)}));
    ASSERT_TRUE(clash);
    EXPECT_FALSE(clash->x);
    EXPECT_FLOAT_EQ(*clash->heading, 0.0f);
}

TEST(TransformDelta, Heading) {
    // 0x42 is x as a full float, with no scaling, followed by the quaternion.
    auto full = decode_transform_delta(block({{0x42}, WireWriter().f32(3).take(), quaternion_w(0)}));
    ASSERT_TRUE(full);
    EXPECT_FLOAT_EQ(*full->x, 3.0f);
    EXPECT_FLOAT_EQ(*full->heading, static_cast<float>(M_PI));
    // A quaternion takes 16 bytes. With 12 left the heading stays unset, but the delta is not
    // refused.
    auto twelve_left = decode_transform_delta(block({{0x40}, ByteVec(12, 0)}));
    ASSERT_TRUE(twelve_left);
    EXPECT_FALSE(twelve_left->heading);
}

// Broken framing gives no delta at all, unlike a well-framed block whose content is too short,
// which gives one with values unset.
TEST(TransformDelta, BadLengths) {
    EXPECT_FALSE(decode_transform_delta(ByteVec{}));
    EXPECT_FALSE(decode_transform_delta(ByteVec{0x00, 0x00}));        // length 0
    EXPECT_FALSE(decode_transform_delta(ByteVec{0x01, 0x00}));        // length -1
    EXPECT_FALSE(decode_transform_delta(ByteVec{0x06, 0x01, 0x00}));  // length 3, two bytes
    // Each 0x80 says that another byte follows, and a 64-bit varint takes at most ten bytes, so
    // eleven of them go past that limit as well.
    EXPECT_FALSE(decode_transform_delta(ByteVec(11, 0x80)));          // unterminated length
}

}  // namespace test_sync_values
}  // namespace lrpm::decode
