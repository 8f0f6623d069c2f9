// Declared parameters decoded into path-keyed fields.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "datagram_builder.hpp"
#include "decode/field_decoder.hpp"

namespace lrpm::decode {
namespace test_field_decoder {

using json = nlohmann::json;
using test_support::ByteVec;
using test_support::WireWriter;

// Makes a leaf parameter, read by the named codec; tests set the flags for lists, dictionaries and
// nulls on the result.
RpcParameter codec_param(std::string name, std::string codec) {
    RpcParameter p;
    p.name = std::move(name);
    p.codec = std::move(codec);
    return p;
}

// Makes a record, which has fields in place of a codec of its own; the fields are read one after
// another.
RpcParameter record_param(std::string name, std::vector<RpcParameter> fields) {
    RpcParameter p;
    p.name = std::move(name);
    p.fields = std::move(fields);
    return p;
}

// Decodes at offset 0 and hands back only the value, after checking where the decoder stopped. A
// failed decode gives nullopt and skips that check, as there is no end position to compare.
std::optional<json> value_of(const ByteVec& bytes, std::string_view codec, std::size_t expected_next) {
    auto v = decode_field_value(bytes, 0, codec);
    if (!v) return std::nullopt;
    EXPECT_EQ(v->next, expected_next) << codec;
    return v->value;
}

TEST(FieldValue, CodecTable) {
    // One buffer for one codec; a value of nullopt means that the decode has to fail.
    struct Case {
        const char* codec;
        ByteVec bytes;
        std::optional<json> value;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Fixed-width numbers are little-endian: 00 80 is 32768 as uint16 and -32768 as int16. JSON
    // has no NaN, so a NaN float becomes null. 64-bit varints come out as text, decimal for
    // packedInt64 and hex for packedUInt64, while packedInt32 refuses 2147483648 instead of
    // wrapping. An array count of -1 means null and 0 means empty; -2, 100001 or more elements
    // than the bytes hold all fail. Ten bytes of 0x80 fail because the varint never ends.
    const std::vector<Case> cases = {
        {"int8", {0xFF}, json(-1)},
        {"uint8", {0xFF}, json(255)},
        {"int16", {0x00, 0x80}, json(-32768)},
        {"uint16", {0x00, 0x80}, json(32768)},
        {"int32", WireWriter().i32(-5), json(-5)},
        {"uint32", WireWriter().u32(4000000000u), json(4000000000u)},
        {"boolean", {1}, json(true)},
        {"boolean", {2}, std::nullopt},
        {"float32", WireWriter().f32(1.5f), json(1.5)},
        {"float32", WireWriter().f32(nan), json(nullptr)},
        {"float64", WireWriter().f64(-2.25), json(-2.25)},
        {"vector2", WireWriter().f32(1).f32(nan), json({json(1.0), json(nullptr)})},
        {"vector3", WireWriter().vector3(1, 2, 3), json({1.0, 2.0, 3.0})},
        {"quaternion", WireWriter().vector3(0, 0, 0).f32(1), json({0.0, 0.0, 0.0, 1.0})},
        {"packedInt32", WireWriter().varint(-70), json(-70)},
        {"packedInt32", WireWriter().varint(2147483648LL), std::nullopt},
        {"packedInt64", WireWriter().varint(2147483648LL), json("2147483648")},
        {"packedInt64", WireWriter().varint(-9), json("-9")},
        {"packedUInt64", {0x00}, json("0x0")},
        {"packedUInt64", WireWriter().raw_varint(0xABCDEF), json("0xabcdef")},
        {"packedUInt64", ByteVec(10, 0x80), std::nullopt},
        {"packedInt32Array", WireWriter().varint(-1), json(nullptr)},
        {"packedInt32Array", WireWriter().varint(0), json::array()},
        {"packedInt32Array", WireWriter().varint(2).varint(5).varint(-6), json({5, -6})},
        {"packedInt32Array", WireWriter().varint(-2), std::nullopt},
        {"packedInt32Array", WireWriter().varint(100001), std::nullopt},
        {"packedInt32Array", WireWriter().varint(3).varint(1), std::nullopt},
        {"stringUtf8Packed", WireWriter().packed_string("Ava"), json("Ava")},
        {"stringUtf8Packed", WireWriter().null_string(), json(nullptr)},
        {"stringUtf8Packed", WireWriter().varint(5).bytes({'a'}), std::nullopt},
        {"vector3IntPacked", WireWriter().varint(1).varint(-2).varint(3), json({1, -2, 3})},
        {"PackedInt32", {0x02}, std::nullopt},  // names are case-sensitive
        {"int32", {1, 2, 3}, std::nullopt},     // short read
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.codec);
        // Passing the buffer size as the expected end makes each successful decode use up every
        // byte.
        auto v = value_of(c.bytes, c.codec, c.bytes.size());
        // Has to be an ASSERT: the next check reads c.value, which is empty in the cases that must
        // fail.
        ASSERT_EQ(v.has_value(), c.value.has_value());
        if (v) {
            EXPECT_EQ(*v, *c.value);
        }
    }
}

TEST(FieldValue, PackedInt32ArrayCountNullConsumesOnlyTheCount) {
    // The count -1 takes one byte, so the decode ends at 1. The 7 belongs to whatever follows and
    // must not be taken for an element.
    const ByteVec bytes = WireWriter().varint(-1).varint(7);
    auto v = decode_field_value(bytes, 0, "packedInt32Array");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->next, 1u);
}

// A parameter without a codec can get one from its type name, as System.Int32 gives packedInt32; a
// type name with no match leaves it undecodable. Having a codec name is enough to count as
// decodable, even an unknown one like zigzag128, so a true answer does not promise that decoding
// will succeed. A record needs at least one field, and all of its fields must be decodable.
TEST(FieldParams, CodecFromTypeNameAndDecodability) {
    RpcParameter by_type;
    by_type.typeName = "System.Int32";
    EXPECT_EQ(param_codec_name(by_type), "packedInt32");
    RpcParameter opaque;
    opaque.typeName = "FloaterSettings";
    EXPECT_FALSE(param_codec_name(opaque));
    EXPECT_FALSE(is_param_decodable(opaque));
    RpcParameter unknown_codec = codec_param("x", "zigzag128");
    EXPECT_EQ(param_codec_name(unknown_codec), "zigzag128");
    EXPECT_TRUE(is_param_decodable(unknown_codec));
    EXPECT_TRUE(is_param_decodable(record_param("r", {codec_param("a", "uint8")})));
    EXPECT_FALSE(is_param_decodable(record_param("r", {codec_param("a", "uint8"), opaque})));
    EXPECT_FALSE(is_param_decodable(record_param("r", {})));
}

TEST(FieldParams, NestedRecordsListsAndDictionaries) {
    RpcParameter members =
        record_param("Members", {codec_param("Name", "stringUtf8Packed"), codec_param("Level", "packedInt32")});
    members.repeated = true;
    RpcParameter stats = codec_param("Stats", "packedInt32");
    // Setting dictionaryKey makes the parameter a counted run of pairs: the key is read with this
    // codec, then the value with the parameter's own.
    stats.dictionaryKey = "stringUtf8Packed";
    const std::vector<RpcParameter> params = {record_param("party", {members, stats})};

    // Counts come before their elements: 2 members of name and level, then 2 pairs of key and
    // value. The record itself adds no bytes.
    const ByteVec bytes = WireWriter()
                              .varint(2)
                              .packed_string("Ava")
                              .varint(10)
                              .packed_string("Bo")
                              .varint(11)
                              .varint(2)
                              .packed_string("str")
                              .varint(5)
                              .packed_string("dex")
                              .varint(6);
    FieldEntries entries;
    FieldWalk walk = flatten_record_paths(bytes, 0, params, "", entries);
    EXPECT_TRUE(walk.ok);
    // Ending exactly at the size shows that neither count made the walk read too little or too
    // much.
    EXPECT_EQ(walk.pos, bytes.size());

    DecodedMessage record;
    store_decoded_fields(record, entries);
    // List elements are numbered in the path. A dictionary entry puts its value at the numbered
    // path and its key beside it under $key, so "str" and 5 share the index 0.
    const FieldMap expected = {
        {"party.Members[0].Name", "Ava"}, {"party.Members[0].Level", 10}, {"party.Members[1].Name", "Bo"},
        {"party.Members[1].Level", 11},   {"party.Stats[0].$key", "str"}, {"party.Stats[0]", 5},
        {"party.Stats[1].$key", "dex"},   {"party.Stats[1]", 6},
    };
    EXPECT_EQ(record.fields, expected);  // the ".length" entries stay out
}

// A count of 0 and a null count of -1 both succeed and store no field, while a missing count or
// one of 100001 fails. A list of 3 with bytes for only 2 fails as well, but the two elements
// already read are kept.
TEST(FieldParams, CountedValueEdges) {
    RpcParameter list = codec_param("xs", "uint8");
    list.repeated = true;
    struct Case {
        ByteVec bytes;
        bool ok;
        std::size_t entries;  // without ".length"
    };
    for (const Case& c :
         {Case{WireWriter().varint(0), true, 0}, Case{WireWriter().varint(-1), true, 0}, Case{{}, false, 0},
          Case{WireWriter().varint(100001), false, 0}, Case{WireWriter().varint(3).u8(1).u8(2), false, 2}}) {
        FieldEntries entries;
        FieldWalk walk = flatten_record_paths(c.bytes, 0, {list}, "", entries);
        EXPECT_EQ(walk.ok, c.ok);
        // The entries are counted after storing because the raw list also carries the ".length"
        // entries, which the store leaves out.
        DecodedMessage record;
        store_decoded_fields(record, entries);
        EXPECT_EQ(record.fields.size(), c.entries);
    }
}

// A nullable record starts with a presence byte that works the opposite way to a boolean: 1 means
// null, 0 means that the fields follow, and 2 is an error. A null record leaves one null entry at
// its own path, so it can be told from a record that was never read.
TEST(FieldParams, NullableRecord) {
    RpcParameter info = record_param("info", {codec_param("Id", "packedInt32")});
    info.nullable = true;
    FieldEntries entries;
    EXPECT_TRUE(flatten_record_paths(ByteVec{1}, 0, {info}, "", entries).ok);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].path, "info");
    EXPECT_TRUE(entries[0].value.is_null());

    entries.clear();
    // After the presence byte, 0x0E is 14, which zigzag decoding turns into 7.
    EXPECT_TRUE(flatten_record_paths(ByteVec{0, 0x0E}, 0, {info}, "", entries).ok);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].path, "info.Id");
    EXPECT_EQ(entries[0].value, 7);

    entries.clear();
    EXPECT_FALSE(flatten_record_paths(ByteVec{2}, 0, {info}, "", entries).ok);

    // A prefix parameter stands for the presence byte alone. The walk must stop at 1 and leave
    // both 9s for the parameters that come after it.
    RpcParameter prefix;
    prefix.name = "party";
    prefix.nullable = true;
    prefix.prefix = true;
    FieldWalk walk = decode_param_value(ByteVec{0, 9, 9}, 0, prefix, "party", entries);
    EXPECT_TRUE(walk.ok);
    EXPECT_EQ(walk.pos, 1u);  // the presence byte is the whole value
}

// Reading b takes 4 bytes and only 2 are left, so the walk fails. The position stays at 1, where b
// begins, rather than somewhere inside it, and c is not tried: it could have been read from those
// bytes, but the value would be wrong.
TEST(FieldParams, RunningOutKeepsWhatWasDecoded) {
    const std::vector<RpcParameter> params = {codec_param("a", "packedInt32"), codec_param("b", "int32"),
                                              codec_param("c", "packedInt32")};
    const ByteVec bytes = WireWriter().varint(4).u8(1).u8(2);
    FieldEntries entries;
    FieldWalk walk = flatten_record_paths(bytes, 0, params, "", entries);
    EXPECT_FALSE(walk.ok);
    EXPECT_EQ(walk.pos, 1u);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].path, "a");
}

// Decoding a compiled plan straight into a record must leave the record as
// the entry list stored by store_decoded_fields leaves it, whatever the
// shape: the plan's paths and store rules are worked out once, the list's
// from each entry's text.
TEST(FieldPlan, StoresWhatTheEntryListStores) {
    RpcParameter dmg =
        record_param("dmg", {codec_param("Team", "packedInt32"), codec_param("Value", "packedInt32"),
                             codec_param("Source", "stringUtf8Packed"), codec_param("IsClone", "boolean")});
    const std::vector<RpcParameter> damage = {dmg, codec_param("position", "vector3"),
                                              codec_param("origin", "vector3")};
    // The sizes are 1 byte for the team, 2 for 538, 11 for the name, 1 for the flag and 12 for
    // each vector, 39 in all. The case cut to 20 bytes therefore ends inside position, which
    // starts at 15.
    const ByteVec damage_bytes =
        WireWriter().varint(2).varint(538).packed_string("frost_nova").u8(0).vector3(118, 0, 46).vector3(100, 0, 50);

    RpcParameter members =
        record_param("Members", {codec_param("Name", "stringUtf8Packed"), codec_param("mapId", "packedInt32")});
    members.repeated = true;
    RpcParameter stats = codec_param("Stats", "packedInt32");
    stats.dictionaryKey = "stringUtf8Packed";
    const std::vector<RpcParameter> party = {record_param("party", {members, stats})};
    // Cutting this to 7 bytes keeps the count, all of the first member and the length byte of
    // "Bo", so the walk fails with one member complete and the second just begun.
    const ByteVec party_bytes = WireWriter()
                                    .varint(2)
                                    .packed_string("Ava")
                                    .varint(3)
                                    .packed_string("Bo")
                                    .varint(4)
                                    .varint(1)
                                    .packed_string("str")
                                    .varint(5);

    RpcParameter info =
        record_param("info", {codec_param("Id", "packedInt32"), codec_param("Query", "stringUtf8Packed")});
    info.nullable = true;
    // The names mapId and Query are chosen because the store derives mapName and query from them,
    // so the plan has to follow those rules as well.
    const std::vector<RpcParameter> nullable = {info, codec_param("mapId", "packedInt32")};

    // A field named "length", one without a name (it takes its record's
    // path) and one path written twice.
    RpcParameter unnamed;
    unnamed.codec = "uint8";
    // With the bytes 1, 2, 3, 4 the values go to x.length, to x itself, and then to a twice, so
    // the order of the writes matters.
    const std::vector<RpcParameter> odd_names = {record_param("x", {codec_param("length", "uint8"), unnamed}),
                                                 codec_param("a", "uint8"), codec_param("a", "uint8")};
    const std::vector<RpcParameter> unknown = {codec_param("a", "uint8"), codec_param("b", "zigzag128")};

    struct Case {
        const char* name;
        // Only a reference, so the vectors it names must outlive the cases; they are locals
        // declared earlier in this test.
        const std::vector<RpcParameter>& params;
        ByteVec bytes;
    };
    const std::vector<Case> cases = {
        {"plain record", damage, damage_bytes},
        {"plain record cut short", damage, ByteVec(damage_bytes.begin(), damage_bytes.begin() + 20)},
        {"lists and dictionaries", party, party_bytes},
        {"list cut inside an element", party, ByteVec(party_bytes.begin(), party_bytes.begin() + 7)},
        {"null record", nullable, WireWriter().u8(1).varint(3)},
        {"present record", nullable, WireWriter().u8(0).varint(9).packed_string("sword").varint(3)},
        {"bad presence byte", nullable, WireWriter().u8(2).varint(3)},
        {"names the store treats apart", odd_names, ByteVec{1, 2, 3, 4}},
        {"unknown codec", unknown, ByteVec{1, 2}},
        {"no bytes", damage, ByteVec{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One plan serves both starting records and is also used for measuring, so walking it must
        // not change it.
        const ParamPlan plan = compile_params(c.params);
        // Into an empty record, and into one that already holds fields.
        for (const FieldMap& before : {FieldMap{}, FieldMap{{"dmg.Value", 1}, {"mapName", "old"}, {"zz", 2}}}) {
            // The reference result: the entry list is built first and then stored. The starting
            // fields include dmg.Value and mapName, keys that some of the cases write too, so the
            // two routes must also agree on what happens to a value already held.
            FieldEntries entries;
            const FieldWalk listed = flatten_record_paths(c.bytes, 0, c.params, "", entries);
            DecodedMessage from_list;
            from_list.fields = before;
            store_decoded_fields(from_list, entries);

            DecodedMessage direct;
            direct.fields = before;
            // The last argument sets how many parameters are walked; plan.listed covers the whole
            // list, as the walk over c.params does. Failed walks are compared too, so whatever was
            // decoded before the failure must match as well.
            const FieldWalk walked = decode_params_into(direct, c.bytes, 0, plan, plan.listed);
            EXPECT_EQ(walked.ok, listed.ok);
            EXPECT_EQ(walked.pos, listed.pos);
            EXPECT_EQ(direct.fields, from_list.fields);

            // Measuring takes no record and only finds the end, but it must succeed, fail and stop
            // exactly where decoding does.
            const FieldWalk measured = measure_params(c.bytes, 0, plan, plan.listed);
            EXPECT_EQ(measured.ok, listed.ok);
            EXPECT_EQ(measured.pos, listed.pos);
        }
    }
}

// Settings has a type name that yields no codec, so its width is unknown and nothing after it can
// be located. Only the one parameter before it counts as leading, although b would be decodable by
// itself.
TEST(FieldPlan, LeadingDecodableParametersAndTheirEnd) {
    RpcParameter settings;
    settings.name = "settings";
    settings.typeName = "FloaterSettings";
    const std::vector<RpcParameter> heal = {codec_param("amount", "packedInt32"), settings, codec_param("b", "uint8")};
    const ParamPlan plan = compile_params(heal);
    EXPECT_FALSE(plan.allDecodable);
    ASSERT_EQ(plan.leadingDecodable, 1u);
    const ByteVec bytes = WireWriter().varint(300).u8(7).u8(8);
    // Limited to that one parameter, the walk reads 300, which zigzag encoding makes 600 and so a
    // two-byte varint.
    const FieldWalk walk = measure_params(bytes, 0, plan, plan.leadingDecodable);
    EXPECT_TRUE(walk.ok);
    EXPECT_EQ(walk.pos, 2u);  // the settings bytes start after the amount
}

// Gives id 3 a name of its own and leaves the others in the "Map #" form, so a test can tell
// whether this lookup was used.
std::string test_map_names(int32_t id) { return id == 3 ? "Harbor Town" : "Map #" + std::to_string(id); }

TEST(FieldStore, MapIdsAndQueries) {
    DecodedMessage record;
    // The last part of the path decides: mapId adds a mapName and Query adds a query, while the
    // decoded entry is kept under its full path. With no lookup set, the name is made from the
    // number.
    store_decoded_fields(record, {{"dto.mapId", json(7)}, {"search.Query", json("sword")}});
    EXPECT_EQ(record.fields.at("mapName"), "Map #7");
    EXPECT_EQ(record.fields.at("query"), "sword");
    EXPECT_EQ(record.fields.at("dto.mapId"), 7);

    // The lookup is shared by the whole process, so it is set just around the one call and cleared
    // before the checks; left in place, it would change the names that later tests see.
    set_map_name_lookup(&test_map_names);
    DecodedMessage named;
    store_decoded_fields(named, {{"mapId", json(3)}, {"xmapId", json(4)}});
    set_map_name_lookup(nullptr);
    EXPECT_EQ(named.fields.at("mapName"), "Harbor Town");
    // The three fields are mapId, xmapId and the one mapName. The name must match a whole path
    // part, so xmapId is stored but does not replace "Harbor Town" with the name for 4.
    EXPECT_EQ(named.fields.size(), 3u);

    // The extra fields also depend on the value: 1.5 is no integer id and 3 is no text, so neither
    // adds one.
    DecodedMessage floaty;
    store_decoded_fields(floaty, {{"mapId", json(1.5)}, {"x.Query", json(3)}});
    EXPECT_FALSE(floaty.fields.contains("mapName"));
    EXPECT_FALSE(floaty.fields.contains("query"));
}

}  // namespace test_field_decoder
}  // namespace lrpm::decode
