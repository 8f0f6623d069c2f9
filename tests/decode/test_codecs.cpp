// Payload recognisers: damage, experience and coins, skill states, effects,
// and the unit sync fallback.
#include <gtest/gtest.h>

#include "datagram_builder.hpp"
#include "decode/codecs.hpp"

namespace lrpm::decode {
namespace test_codecs {

using json = nlohmann::json;
using test_support::ByteVec;
using test_support::concat;
using test_support::WireWriter;

// Builds the bytes of one damage block. The members stand in wire order, and designated
// initializers have to follow that order too. The defaults make a block that parses and counts as
// plausible, so a test names only the members it is about. Both value and hits start above 0
// because 0 is refused in either: by the parser for value, by the plausibility check for hits.
struct Damage {
    int32_t team = 0, value = 10, type = 0, hit = 0, hits = 1;
    std::optional<std::string> source{};
    int32_t attacker = 3;
    uint8_t is_clone = 0, is_summon = 1;
    int32_t element = 0, weapon = 0, range = 1;

    ByteVec bytes() const {
        WireWriter w;
        w.varint(team).varint(value).varint(type).varint(hit).varint(hits);
        // An absent source is still written, as a null string; leaving it out would shift the
        // attacker and everything after it.
        if (source) w.packed_string(*source);
        else w.null_string();
        w.varint(attacker).u8(is_clone).u8(is_summon).varint(element).varint(weapon).varint(range);
        return w.take();
    }
};

// Held as a ByteVec so that concat can join it with payload bytes.
const ByteVec marker(damage_marker.begin(), damage_marker.end());

DecodedMessage named(std::string rpc_name, ByteVec body) {
    DecodedMessage record;
    record.rpcName = std::move(rpc_name);
    record.body = std::move(body);
    return record;
}

TEST(DamagePayload, ValueAndFlags) {
    EXPECT_FALSE(parse_damage_payload(Damage{.value = 0}.bytes(), 0));
    auto block = parse_damage_payload(Damage{.value = 1}.bytes(), 0);
    ASSERT_TRUE(block);
    // The end is the position just past the block, which here is the whole buffer because the
    // block starts at 0.
    EXPECT_EQ(block->end, Damage{.value = 1}.bytes().size());
    // The clone byte is not read as a plain truth value: a 2 fails the parse instead of counting
    // as true.
    EXPECT_FALSE(parse_damage_payload(Damage{.is_clone = 2}.bytes(), 0));
    const ByteVec full = Damage{}.bytes();
    // Without its last byte the block has no range, and a missing last field fails the parse
    // rather than taking a default.
    EXPECT_FALSE(parse_damage_payload(ByteVec(full.begin(), full.end() - 1), 0));
}

TEST(DamagePayload, MarkedSearchTriesOnlyTheFirstMarker) {
    const ByteVec invalid = Damage{.value = 0}.bytes();
    const ByteVec valid = Damage{.value = 9}.bytes();
    // The block behind the first marker has value 0 and does not parse. The search ends there,
    // although a good block follows the second marker.
    EXPECT_FALSE(find_marked_damage(concat({marker, invalid, marker, valid})));
    auto match = find_marked_damage(concat({ByteVec{1, 2}, marker, valid}));
    ASSERT_TRUE(match);
    // The offset is that of the block, not of the marker: 2 leading bytes plus 4 marker bytes.
    EXPECT_EQ(match->offset, 6u);
    EXPECT_EQ(match->block.value, 9);
    EXPECT_FALSE(find_marked_damage(ByteVec{0xD4, 0x1E, 0x22}));
}

// Plausibility is a stricter check on blocks that the parser has already accepted, so every case
// must parse first and only the verdict differs. A missing source is fine, and so is one with a
// space, a hyphen and a digit, but a single character or a comma is not. Negative numbers are
// judged by field: weapon -3 fails while range -1 passes.
TEST(DamagePayload, Plausibility) {
    struct Case {
        Damage damage;
        bool plausible;
    };
    for (const Case& c :
         {Case{Damage{}, true}, Case{Damage{.source = "Fire Ball-2"}, true}, Case{Damage{.source = "x"}, false},
          Case{Damage{.source = "a,b"}, false}, Case{Damage{.team = 3}, false}, Case{Damage{.hits = 0}, false},
          Case{Damage{.weapon = -3}, false}, Case{Damage{.range = -1}, true}}) {
        auto block = parse_damage_payload(c.damage.bytes(), 0);
        ASSERT_TRUE(block);
        EXPECT_EQ(is_plausible_damage(*block), c.plausible);
    }
}

TEST(DamagePayload, PlausibleScanStartsAfterOffsetZero) {
    const ByteVec block = Damage{.value = 500}.bytes();
    // The three leading bytes keep earlier offsets from matching. A block read at offset 1 or 2
    // would have team 0 and value 0, which the parser refuses, so offset 3 is the first that gives
    // a block.
    auto match = find_plausible_damage(concat({ByteVec{0x06, 0x00, 0x00}, block}));
    ASSERT_TRUE(match);
    EXPECT_EQ(match->offset, 3u);
    EXPECT_EQ(match->block.value, 500);

    // 20 bytes without marker: offsets 1 to 7 only, so a block at 8 is missed.
    ByteVec late = concat({ByteVec(8, 0x7F), block});
    late.resize(20, 0);
    EXPECT_FALSE(find_plausible_damage(late));
}

TEST(DamagePayload, WriterKeys) {
    DecodedMessage record;
    auto block =
        parse_damage_payload(Damage{.team = 1, .value = 75, .hit = 1, .source = "Bow", .attacker = 8}.bytes(), 0);
    ASSERT_TRUE(block);
    apply_damage_fields(record, *block);
    // The whole map is compared, so it also shows what is not written: summon and range are 1 in
    // this block, yet neither gets a key. The value 75 is stored under three keys, the attacker
    // under two, and hit 1 turns into critical as true.
    const FieldMap expected = {
        {"dmg.Team", 1},       {"dmg.Value", 75}, {"dmg.Hit", 1}, {"dmg.Hits", 1},   {"dmg.DamageSourceId", "Bow"},
        {"dmg.AttackerId", 8}, {"damage", 75},    {"amount", 75}, {"attackerId", 8}, {"critical", true}};
    EXPECT_EQ(record.fields, expected);
}

// Equal entries of the same JSON types (FieldMap's == takes 75 and 75u as equal).
void expect_same_fields(const FieldMap& actual, const FieldMap& expected) {
    EXPECT_EQ(actual, expected);
    for (const auto& [key, value] : expected) {
        auto it = actual.find(key);
        // Stops the helper before the iterator is read; an ASSERT leaves only this function, so
        // the calling test carries on.
        ASSERT_NE(it, actual.end()) << key;
        EXPECT_EQ(it->second.type(), value.type()) << key;
    }
}

// Writes a block over records that already hold fields. The block's keys must win in both value
// and JSON type, and held keys it does not write must survive. For example, a held 75u under
// dmg.Value has to become the signed 75, while a held dmg.Element of 2 stays.
TEST(DamagePayload, WriterOverHeldFields) {
    const ByteVec bow = Damage{.team = 1, .value = 75, .hit = 1, .source = "Bow", .attacker = 8}.bytes();
    const FieldMap written = {{"amount", 75},   {"attackerId", 8},     {"critical", true},
                              {"damage", 75},   {"dmg.AttackerId", 8}, {"dmg.DamageSourceId", "Bow"},
                              {"dmg.Hit", 1},   {"dmg.Hits", 1},       {"dmg.Team", 1},
                              {"dmg.Value", 75}};
    struct Case {
        const char* what;
        FieldMap held;
    };
    const Case cases[] = {
        {"the schema's own values",
         {{"dmg.Team", 1},
          {"dmg.Value", 75},
          {"dmg.DamageSourceId", "Bow"},
          {"dmg.Element", 0},
          {"origin", json::array({1.0, 2.0, 3.0})}}},
        {"equal numbers of other types", {{"dmg.Value", 75u}, {"dmg.Team", 1.0}, {"damage", 75.0}, {"critical", 1}}},
        {"other values",
         {{"dmg.Hit", "1"}, {"dmg.DamageSourceId", nullptr}, {"amount", -75}, {"attackerId", json::object()}}},
        {"keys on both sides", {{"a", 1}, {"dmg.Element", 2}, {"dmg.Hits", 1}, {"dmg.WeaponType", 4}, {"zeta", "z"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DecodedMessage record;
        record.fields = c.held;
        apply_damage_fields(record, *parse_damage_payload(bow, 0));
        FieldMap expected = written;
        // Because emplace leaves existing keys alone, the written values take precedence and only
        // the other held keys are added.
        for (const auto& [key, value] : c.held) expected.emplace(key, value);
        expect_same_fields(record.fields, expected);
        apply_damage_fields(record, *parse_damage_payload(bow, 0));  // a second pass changes nothing
        expect_same_fields(record.fields, expected);
    }

    // A block without a source writes null over the held name, so a stale "Bow" cannot pass for
    // this block's source.
    DecodedMessage nameless;
    nameless.fields = {{"dmg.DamageSourceId", "Bow"}};
    apply_damage_fields(nameless, *parse_damage_payload(Damage{}.bytes(), 0));
    EXPECT_TRUE(nameless.fields.at("dmg.DamageSourceId").is_null());
}

// Each refused payload breaks one limit: level 1000, a negative exp, coins one above 2000000000,
// or a byte left over after the last number. The coins limit itself is accepted. The third and
// fourth numbers stay fixed at 10 and 2 and are not under test.
TEST(ExpCoinsPayload, Bounds) {
    auto bytes = [](int32_t exp, int32_t level, int64_t coins) {
        return WireWriter().varint(exp).varint(level).varint(10).varint(2).varint(coins).take();
    };
    auto ok = parse_exp_coins_payload(bytes(100, 5, 2000000000));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->coins, 2000000000);
    EXPECT_FALSE(parse_exp_coins_payload(bytes(100, 1000, 1)));
    EXPECT_FALSE(parse_exp_coins_payload(bytes(-1, 5, 1)));
    EXPECT_FALSE(parse_exp_coins_payload(bytes(1, 5, 2000000001)));
    EXPECT_FALSE(parse_exp_coins_payload(concat({bytes(1, 5, 1), ByteVec{0}})));

    DecodedMessage record;
    apply_exp_coins_fields(record, *ok);
    EXPECT_EQ(record.fields.at("coins"), 2000000000);
    EXPECT_EQ(record.fields.at("level"), 5);
}

TEST(SkillState, ShortAndFullBlocks) {
    // Ten bytes after the level cannot hold the five floats that precede the cost, so the block
    // still parses but the cost and cast time have no key.
    auto short_block =
        parse_skill_state_dto(concat({WireWriter().packed_string("Bash").varint(3).take(), ByteVec(10, 0)}));
    ASSERT_TRUE(short_block);
    DecodedMessage record;
    apply_skill_dto_fields(record, *short_block);
    EXPECT_EQ(record.fields.at("dto.Id"), "Bash");
    EXPECT_EQ(record.fields.at("skillId"), "Bash");
    EXPECT_EQ(record.fields.at("dto.Level"), 3);
    EXPECT_FALSE(record.fields.contains("dto.Cost"));
    EXPECT_FALSE(record.fields.contains("dto.CastTime"));

    // An id of nothing but spaces is refused, even though a level follows it.
    EXPECT_FALSE(parse_skill_state_dto(WireWriter().packed_string("  ").varint(3).take()));

    DecodedMessage autocast = named(
        "AutoCast_C",
        WireWriter().packed_string("Heal").varint(2).f32(1.5f).f32(8).f32(0).f32(1).f32(0.5f).varint(30).varint(1).f32(
            0.75f));
    // With the full layout, the first two floats are the current cooldown and the cooldown. The
    // cost is the integer after the fifth float, and one more integer stands between it and the
    // cast time.
    apply_skill_state_fields(autocast);
    EXPECT_EQ(autocast.fields.at("dto.CurrentCooldown"), 1.5);
    EXPECT_EQ(autocast.fields.at("dto.Cooldown"), 8.0);
    EXPECT_EQ(autocast.fields.at("dto.Cost"), 30);
    EXPECT_EQ(autocast.fields.at("dto.CastTime"), 0.75);
}

// Body of a cast with two places for the cast time: the end of the skill block, and the last
// argument. Between them lie 12 bytes, two integers and 12 more bytes, so the last argument is
// found only if each of these is stepped over at its right width.
ByteVec cast_begin(float block_cast_time, float cast_argument) {
    return WireWriter()
        .packed_string("Fireball")
        .varint(4)
        .f32(0)
        .f32(6)
        .f32(0)
        .f32(1)
        .f32(0)
        .varint(12)
        .varint(1)
        .f32(block_cast_time)
        .bytes(ByteVec(12, 0))
        .varint(99)  // one integer, skipped
        .varint(5)   // target
        .bytes(ByteVec(12, 0))
        .f32(cast_argument)
        .take();
}

// The last argument wins when it is above 0, as 2.25 does over the block's 1.5. An argument of 0
// falls back to the block, and when both are 0 the key is left out rather than stored as 0.
TEST(SkillState, CastBeginCastTime) {
    DecodedMessage a = named("CastBegin_C", cast_begin(1.5f, 0));
    apply_skill_state_fields(a);
    EXPECT_EQ(a.fields.at("castTime"), 1.5);
    EXPECT_EQ(a.fields.at("dto.Id"), "Fireball");

    DecodedMessage b = named("CastBegin_C", cast_begin(1.5f, 2.25f));
    apply_skill_state_fields(b);
    EXPECT_EQ(b.fields.at("castTime"), 2.25);

    DecodedMessage c = named("CastBegin_C", cast_begin(0, 0));
    apply_skill_state_fields(c);
    EXPECT_FALSE(c.fields.contains("castTime"));
}

TEST(SkillState, ToggleAndCooldown) {
    // A WireWriter converts to ByteVec here, so the call to take() can be dropped.
    DecodedMessage toggle = named("ToggleBegin_C", WireWriter().packed_string("Aura"));
    apply_skill_state_fields(toggle);
    EXPECT_EQ(toggle.fields, (FieldMap{{"id", "Aura"}, {"skillId", "Aura"}}));

    DecodedMessage reduce = named("ReduceCooldown_T", WireWriter().packed_string("Dash").f32(2));
    apply_skill_state_fields(reduce);
    EXPECT_EQ(reduce.fields, (FieldMap{{"skillId", "Dash"}, {"value", 2.0}}));

    // The id alone is not enough: without the float nothing is stored, not even the skillId that
    // was read.
    DecodedMessage no_float = named("ReduceCooldown_T", WireWriter().packed_string("Dash"));
    apply_skill_state_fields(no_float);
    EXPECT_TRUE(no_float.fields.empty());
}

// The same leading string is stored under different keys depending on the RPC name: an applied
// effect also fills statusId and level, an applied skill display fills skillId, and a removed
// display fills all three id keys. Comparing whole maps catches a key too many as well as one
// missing.
TEST(Effects, IdFields) {
    DecodedMessage status = named("ApplyEffect_T", WireWriter().packed_string("Poison").varint(3));
    apply_effect_fields(status);
    EXPECT_EQ(status.fields, (FieldMap{{"statusId", "Poison"}, {"id", "Poison"}, {"level", 3}}));

    DecodedMessage display = named("ApplySkillDisplay_O", WireWriter().packed_string("Shield"));
    apply_effect_fields(display);
    EXPECT_EQ(display.fields, (FieldMap{{"id", "Shield"}, {"skillId", "Shield"}}));

    DecodedMessage cancel = named("CancelEffect_S", WireWriter().packed_string(" Sl ").varint(1));
    apply_effect_fields(cancel);
    EXPECT_TRUE(cancel.fields.empty());  // two bytes once trimmed

    DecodedMessage removed = named("RemoveSkillDisplay_O", WireWriter().packed_string("Haste"));
    apply_effect_fields(removed);
    EXPECT_EQ(removed.fields, (FieldMap{{"id", "Haste"}, {"skillId", "Haste"}, {"statusId", "Haste"}}));
}

TEST(Effects, DisplayList) {
    DecodedMessage record = named("ApplyEffectDisplays_O", WireWriter()
                                                               .varint(1)
                                                               .packed_string("Burn")
                                                               .f32(5)
                                                               .varint(2)
                                                               .varint(-3)
                                                               .u8(1)
                                                               .varint(2)
                                                               .packed_string("Freeze")
                                                               .packed_string(" ")
                                                               .take());
    apply_effect_fields(record);
    // The time is printed with three decimals, and the last column reads 0 although the input
    // carried -3.
    EXPECT_EQ(record.fields.at("effectApplies"), json({"Burn\t5.000\t2\t0"}));
    EXPECT_EQ(record.fields.at("effectRemoves"), json({"Freeze"}));
    EXPECT_EQ(record.fields.at("applyCount"), 1);
    // The wire announces two removals, but the blank one is dropped, and the count is that of the
    // entries kept.
    EXPECT_EQ(record.fields.at("removeCount"), 1);

    // A time of -2 does not fail the list; it comes back as -1.
    auto negative_time = parse_effect_display_list(
        WireWriter().varint(1).packed_string("Cold").f32(-2).varint(0).varint(0).u8(0).varint(0).take());
    ASSERT_TRUE(negative_time);
    EXPECT_EQ(negative_time->applies[0].time, -1.0f);
    // The integer right after the time may not be negative, unlike the next one, which was -3 in
    // the list accepted above.
    EXPECT_FALSE(parse_effect_display_list(
        WireWriter().varint(1).packed_string("Cold").f32(1).varint(-1).varint(0).u8(0).varint(0).take()));
    EXPECT_FALSE(parse_effect_display_list(WireWriter().varint(0).varint(0).u8(0).take()));  // trailing byte
    // A huge count that the slice cannot hold fails without reserving for it.
    EXPECT_FALSE(parse_effect_display_list(WireWriter().varint(2000000000).varint(0).take()));
}

DecodedMessage sync_record(std::optional<std::string> type, std::optional<uint8_t> component, ByteVec data) {
    DecodedMessage record;
    record.packetName = "syncType";
    record.networkBehaviourType = std::move(type);
    record.componentIndex = component;
    // The copy has to come before the move into body; the other way round, syncData would be taken
    // from an emptied vector.
    record.syncData = data;
    record.body = std::move(data);
    return record;
}

TEST(UnitSyncGuess, Classification) {
    // Component 7 gives no behaviour type, yet the data is still read as mana: after the leading
    // 0, the byte 0x2A is 42, which zigzag decoding turns into 21. The type stays unset instead of
    // being invented.
    DecodedMessage unknown = sync_record(std::nullopt, 7, ByteVec{0x00, 0x2A});
    guess_unit_sync_fields(unknown);
    EXPECT_EQ(unknown.syncName, "Mana");
    EXPECT_EQ(unknown.fields.at("currentMana"), 21);
    EXPECT_FALSE(unknown.networkBehaviourType);

    // Each value follows a one-byte index: 0 for the current health and 1 for the maximum.
    // Component 2 supplies the missing type, and the extra entry at index 5 does not spoil the
    // other two.
    DecodedMessage health =
        sync_record(std::nullopt, 2, WireWriter().u8(0).varint(90).u8(1).varint(120).u8(5).varint(1));
    guess_unit_sync_fields(health);
    EXPECT_EQ(health.networkBehaviourType, "HealthComponent");
    EXPECT_EQ(health.syncName, "Health");
    EXPECT_EQ(health.fields.at("sync.currentHealth"), 90);
    EXPECT_EQ(health.fields.at("maxHealth"), 120);

    // A name that is already set is kept, but the value behind it is still decoded.
    DecodedMessage named_already = sync_record("SkillsComponent", 4, WireWriter().u8(0).varint(7));
    named_already.syncName = "manaSync";
    guess_unit_sync_fields(named_already);
    EXPECT_EQ(named_already.syncName, "manaSync");
    EXPECT_EQ(named_already.fields.at("currentMana"), 7);

    // Status components go through the schema's sync types.
    DecodedMessage status = sync_record(std::nullopt, 5, WireWriter().u8(0).varint(33));
    guess_unit_sync_fields(status);
    EXPECT_EQ(status.networkBehaviourType, "StatusComponent");
    EXPECT_EQ(status.syncName, "levelSync");
    EXPECT_EQ(status.fields.at("level"), 33);

    // Component 2 was recognised above, but the guess applies to sync packets only, so another
    // packet name leaves the fields empty.
    DecodedMessage rpc = sync_record(std::nullopt, 2, ByteVec{0x00, 0x02});
    rpc.packetName = "observersRpc";
    guess_unit_sync_fields(rpc);
    EXPECT_TRUE(rpc.fields.empty());
}

}  // namespace test_codecs
}  // namespace lrpm::decode
