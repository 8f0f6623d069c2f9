/*
 * Reads damage, experience, skill, effect and unit sync values by hand from message bytes and
 * stores them in a record under fixed keys. The parse functions step a Reader through a slice and
 * return a struct or nothing, and the apply functions write fields. Damage and experience are
 * parsed and applied in separate calls, with the caller carrying the struct between them. Skill
 * and effect RPCs enter through apply_skill_or_effect_fields, whose targets parse record.body
 * themselves. Unit syncs go through guess_unit_sync_fields, which reads status variables through
 * the schema and other accepted records as index and value pairs.
 */
#include "decode/codecs.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <string_view>

#include <fmt/format.h>

#include "core/spares.hpp"
#include "core/text.hpp"
#include "decode/field_writer.hpp"
#include "decode/sync.hpp"

namespace lrpm::decode {

using namespace std::string_view_literals;
namespace {

using json = nlohmann::json;

// JSON has no NaN or infinity, so such a float is stored as null.
json float_value(float value) { return std::isfinite(value) ? json(static_cast<double>(value)) : json(nullptr); }

// Sequential reads over one slice; the first failure leaves `ok` false.
struct Reader {
    Bytes bytes;
    // Number and flag reads move this only on success; text() takes whatever position
    // read_packed_string leaves. A failure is not remembered, so callers must chain reads and stop
    // at the first empty result, or later fields would be read from the wrong place.
    std::size_t pos = 0;

    // Inlined: a damage block alone takes ten of these, on every hit. A
    // one-byte number, as most are, is read here (it always fits 32 bits);
    // the compiler keeps read_varint_i32 out of line.
    [[gnu::always_inline]] std::optional<int32_t> integer() {
        if (pos < bytes.size() && bytes[pos] < 0x80) {
            const uint32_t raw = bytes[pos++];
            // Zigzag decoding: byte 6 gives 3 ^ 0 = 3, and byte 5 gives 2 ^ 0xFFFFFFFF = -3.
            return static_cast<int32_t>((raw >> 1) ^ (0u - (raw & 1u)));
        }
        auto v = read_varint_i32(bytes, pos);
        if (!v) return std::nullopt;
        pos = v->next;
        return v->value;
    }
    std::optional<int64_t> integer64() {
        auto v = read_varint_i64(bytes, pos);
        if (!v) return std::nullopt;
        pos = v->next;
        return v->value;
    }
    std::optional<float> real() {
        auto v = read_f32_le(bytes, pos);
        if (!v) return std::nullopt;
        pos = v->next;
        return v->value;
    }
    std::optional<bool> flag() {
        auto v = read_u8(bytes, pos);
        // A byte above 1 is a failure, not true. This helps the damage search reject offsets where
        // no block starts.
        if (!v || v->value > 1) return std::nullopt;
        pos = v->next;
        return v->value == 1;
    }
    PackedString text() {
        Cursor cursor{pos};
        PackedString s = read_packed_string(bytes, cursor);
        pos = cursor.pos;
        return s;
    }
    // A text that is neither null nor blank.
    std::optional<std::string> solid_text() {
        // The position may already have moved when the text is refused, so a caller cannot retry
        // another read from the same place.
        PackedString s = text();
        if (!s.is_text() || core::is_blank(s.text)) return std::nullopt;
        return std::move(s.text);
    }
    std::size_t left() const { return pos < bytes.size() ? bytes.size() - pos : 0; }
    // All or nothing: with fewer than n bytes left the position stays put, and the next read
    // starts on those remaining bytes.
    void skip_if_left(std::size_t n) {
        if (left() >= n) pos += n;
    }
};

bool allowed_source_char(unsigned char c) {
    // Bytes of multi-byte UTF-8 characters pass without being decoded; only ASCII is held to the
    // list below.
    if (c >= 0x80) return true;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return c == ' ' || c == '-' || c == '.' || c == '/' || c == ':' || c == '_';
}

bool in_range(int32_t v, int32_t lo, int32_t hi) { return v >= lo && v <= hi; }

// A text at the start of the body whose trimmed form has at least 3 bytes.
std::optional<std::string> id_text(Bytes body, std::size_t* after = nullptr) {
    Reader r{body};
    PackedString s = r.text();
    // Only the length test uses the trimmed form. The returned text keeps its surrounding
    // whitespace, and the length is in bytes, not characters.
    if (!s.is_text() || core::trim_unicode_whitespace(s.text).size() < 3) return std::nullopt;
    if (after) *after = r.pos;
    return std::move(s.text);
}

// Tries the full layout first: id, level, five floats, cost and one more integer, all required.
// What follows is optional and only serves to find a cast time. The fourth and fifth floats are
// read to keep the position right and then dropped.
void cast_begin_fields(DecodedMessage& record) {
    Reader r{record.body};
    SkillStateBlock block;
    auto id = r.solid_text();
    auto level = id ? r.integer() : std::nullopt;
    std::optional<float> floats[5];
    bool ok = id && level;
    for (auto& f : floats) {
        if (!ok) break;
        f = r.real();
        ok = f.has_value();
    }
    auto cost = ok ? r.integer() : std::nullopt;
    auto charges = cost ? r.integer() : std::nullopt;
    // The fallback reads the same id and level but accepts a body with fewer than 20 bytes after
    // them, leaving the other values at zero. With 20 or more it needs the same two integers that
    // failed here, so it gives nothing either.
    if (!charges) {
        if (auto dto = parse_skill_state_dto(record.body)) apply_skill_dto_fields(record, *dto);
        return;
    }
    block.id = std::move(*id);
    block.level = *level;
    block.currentCooldown = *floats[0];
    block.cooldown = *floats[1];
    block.duration = *floats[2];
    block.cost = *cost;
    block.castTime = r.real().value_or(0.0f);

    float cast_time = 0.0f;
    // From here each part may be absent: 12 bytes, an integer, a second integer, 12 more bytes and
    // a float. Without the second integer the later cast time stays 0.
    r.skip_if_left(12);
    if (r.left() > 0) {
        const std::size_t before = r.pos;
        if (!r.integer()) r.pos = before;
    }
    if (r.left() > 0 && r.integer()) {
        r.skip_if_left(12);
        cast_time = r.real().value_or(0.0f);
    }
    apply_skill_dto_fields(record, block);
    // The later cast time wins when positive, while dto.CastTime keeps the earlier one. With 1.5
    // earlier and 2.0 later, castTime is 2.0 and dto.CastTime 1.5; with 0 later, both are 1.5.
    if (cast_time > 0) record.fields["castTime"] = static_cast<double>(cast_time);
    else if (block.castTime > 0) record.fields["castTime"] = static_cast<double>(block.castTime);
}

}  // namespace

// Each read runs only if the one before it succeeded, so testing the last value of a chain covers
// the whole chain. The start offset is where the block begins within the slice, and the block's
// end is counted from the start of the slice too, not from that offset.
std::optional<DamageBlock> parse_damage_payload(Bytes slice, std::size_t start) {
    Reader r{slice, start};
    auto team = r.integer();
    auto value = team ? r.integer() : std::nullopt;
    auto type = value ? r.integer() : std::nullopt;
    auto hit = type ? r.integer() : std::nullopt;
    auto hits = hit ? r.integer() : std::nullopt;
    if (!hits) return std::nullopt;
    PackedString source = r.text();
    // A null source is accepted and leaves damageSourceId unset; only a malformed one rejects the
    // block.
    if (source.is_malformed()) return std::nullopt;
    auto attacker = r.integer();
    // The two flags are not stored, but they must be read to reach the element, and each must be 0
    // or 1.
    auto is_clone = attacker ? r.flag() : std::nullopt;
    auto is_summon = is_clone ? r.flag() : std::nullopt;
    auto element = is_summon ? r.integer() : std::nullopt;
    auto weapon = element ? r.integer() : std::nullopt;
    auto range = weapon ? r.integer() : std::nullopt;
    // Requiring a positive value stops a run of zero bytes, which would otherwise read as valid
    // numbers, from passing as a hit.
    if (!range || *value <= 0) return std::nullopt;
    // Filled where it is returned from: the block is not moved on the way.
    std::optional<DamageBlock> out(std::in_place);
    DamageBlock& b = *out;
    b.team = *team;
    b.value = *value;
    b.type = *type;
    b.hit = *hit;
    b.hits = *hits;
    if (source.is_text()) b.damageSourceId = std::move(source.text);
    b.attackerId = *attacker;
    b.element = *element;
    b.weaponType = *weapon;
    b.range = *range;
    b.end = r.pos;
    return out;
}

// Tries the block after the first marker in the slice and no later one. The result has passed only
// the checks of parse_damage_payload, not the range checks of is_plausible_damage.
std::optional<DamageMatch> find_marked_damage(Bytes slice) {
    if (slice.size() <= 3) return std::nullopt;
    auto it = std::search(slice.begin(), slice.end(), damage_marker.begin(), damage_marker.end());
    if (it == slice.end()) return std::nullopt;
    const std::size_t offset = static_cast<std::size_t>(it - slice.begin()) + damage_marker.size();
    auto block = parse_damage_payload(slice, offset);
    if (!block) return std::nullopt;
    return DamageMatch{offset, std::move(*block)};
}

// Small integers can be read from almost any bytes, so a block found without a marker must also
// have every number in range and a source id of ordinary characters. A block without a source id
// is judged by its numbers alone.
bool is_plausible_damage(const DamageBlock& b) {
    if (!in_range(b.team, 0, 2) || !in_range(b.value, 1, 100000000) || !in_range(b.type, 0, 4) ||
        !in_range(b.hit, 0, 4) || !in_range(b.hits, 1, 100) || !in_range(b.element, 0, 9) ||
        !in_range(b.weaponType, -2, 30) || !in_range(b.range, -1, 100000)) {
        return false;
    }
    if (!b.damageSourceId) return true;
    const std::string& id = *b.damageSourceId;
    if (id.size() < 2 || id.size() > 128) return false;
    return std::all_of(id.begin(), id.end(), [](char c) { return allowed_source_char(static_cast<unsigned char>(c)); });
}

// Goes from the strongest evidence to the weakest: a marked block, then one at offset 0, then the
// lowest later offset that looks plausible. The order matters because the first match is returned
// and nothing compares candidates.
std::optional<DamageMatch> find_plausible_damage(Bytes slice) {
    if (slice.size() >= 4) {
        if (auto marked = find_marked_damage(slice)) return marked;
    }
    if (auto block = parse_damage_payload(slice, 0); block && is_plausible_damage(*block)) {
        return DamageMatch{0, std::move(*block)};
    }
    if (slice.size() < 14) return std::nullopt;  // no offset from 1 below length - 12
    // The size test above also keeps this unsigned subtraction from wrapping. A 14-byte slice
    // gives limit 2, so only offset 1 is tried; a 200-byte slice stops after offset 95, which
    // bounds the cost of a failed search.
    const std::size_t limit = std::min<std::size_t>(slice.size() - 12, 96);
    for (std::size_t offset = 1; offset < limit; ++offset) {
        if (auto block = parse_damage_payload(slice, offset); block && is_plausible_damage(*block)) {
            return DamageMatch{offset, std::move(*block)};
        }
    }
    return std::nullopt;
}

std::optional<ExpCoinsBlock> parse_exp_coins_payload(Bytes slice) {
    Reader r{slice};
    ExpCoinsBlock b;
    auto exp = r.integer();
    if (!exp || r.left() == 0) return std::nullopt;
    auto level = r.integer();
    auto job_exp = level ? r.integer() : std::nullopt;
    auto job_level = job_exp ? r.integer() : std::nullopt;
    auto coins = job_level ? r.integer64() : std::nullopt;
    // The five numbers must use up the slice exactly. A leftover byte means the slice holds some
    // other layout, so nothing is returned.
    if (!coins || r.pos != slice.size()) return std::nullopt;
    if (*exp < 0 || *job_exp < 0 || !in_range(*level, 0, 999) || !in_range(*job_level, 0, 999)) return std::nullopt;
    // Coins are read as 64 bits, so a larger number is still read whole and then refused by this
    // limit.
    if (*coins < 0 || *coins > 2000000000) return std::nullopt;
    b.exp = *exp;
    b.level = *level;
    b.jobExp = *job_exp;
    b.jobLevel = *job_level;
    b.coins = *coins;
    return b;
}

std::optional<SkillStateBlock> parse_skill_state_dto(Bytes slice) {
    Reader r{slice};
    SkillStateBlock b;
    auto id = r.solid_text();
    if (!id) return std::nullopt;
    auto level = r.integer();
    if (!level) return std::nullopt;
    b.id = std::move(*id);
    b.level = *level;
    // Twenty bytes are the five floats read below, so this test is what makes dereferencing the
    // first three reads valid. With 19 bytes left, the result has only the id and level, and the
    // rest stays zero.
    if (r.left() < 20) return b;
    b.currentCooldown = *r.real();
    b.cooldown = *r.real();
    b.duration = *r.real();
    r.real();  // CooldownRecoveryRate
    r.real();  // MinCooldown
    auto cost = r.integer();
    // The second integer is not kept, but a block that ends before it is rejected. The cast time
    // after it may be missing and then counts as 0.
    auto charges = cost ? r.integer() : std::nullopt;
    if (!charges) return std::nullopt;
    b.cost = *cost;
    b.castTime = r.real().value_or(0.0f);
    return b;
}

std::optional<EffectDisplayList> parse_effect_display_list(Bytes slice) {
    Reader r{slice};
    EffectDisplayList list;
    auto apply_count = r.integer();
    // A count of -1 is accepted and behaves like 0, since the loop does not run; anything lower
    // rejects the list. The remove count follows the same rule.
    if (!apply_count || *apply_count < -1) return std::nullopt;
    for (int32_t i = 0; i < *apply_count; ++i) {
        // Each apply takes at least five bytes, so a count the slice cannot
        // hold ends the loop on its first short read.
        auto id = r.solid_text();
        auto time = id ? r.real() : std::nullopt;
        auto first = time ? r.integer() : std::nullopt;
        auto second = first ? r.integer() : std::nullopt;
        auto flag = second ? r.flag() : std::nullopt;
        // A negative first number rejects the whole list, whereas a bad time or a negative second
        // number is only replaced below.
        if (!flag || *first < 0) return std::nullopt;
        const float kept_time = (std::isfinite(*time) && *time >= 0) ? *time : -1.0f;
        list.applies.push_back(EffectApply{std::move(*id), kept_time, *first, std::max(*second, 0)});
    }
    auto remove_count = r.integer();
    if (!remove_count || *remove_count < -1) return std::nullopt;
    for (int32_t i = 0; i < *remove_count; ++i) {
        PackedString s = r.text();
        if (s.is_malformed()) return std::nullopt;
        if (s.is_text() && !core::is_blank(s.text)) list.removes.push_back(std::move(s.text));
    }
    // Leftover bytes reject the list even when every entry was read, as they suggest the counts
    // were misread.
    if (r.pos != slice.size()) return std::nullopt;
    return list;
}

// True means the RPC is one of those handled, not that fields were written: a body that fails to
// parse still gives true. The called functions switch on the record's own RPC id, so the rpc
// argument must agree with it.
bool apply_skill_or_effect_fields(DecodedMessage& record, RpcId rpc) {
    switch (rpc) {
        using enum RpcId;
        case AutoCast_C:
        case CastBegin_C:
        case ToggleBegin_C:
        case ReduceCooldown_T: apply_skill_state_fields(record); return true;
        case ApplyEffect_T:
        case RemoveEffect_T:
        case CancelEffect_S:
        case ApplySkillDisplay_O:
        case RemoveSkillDisplay_O:
        case ApplyEffectDisplays_O: apply_effect_fields(record); return true;
        default: return false;
    }
}

void apply_damage_fields(DecodedMessage& record, const DamageBlock& b) {
    // In ascending key order: this runs for every hit, mostly over the same
    // dmg.* values the schema decode has just stored.
    static const struct {
        FieldKey amount{"amount"}, attackerId{"attackerId"}, critical{"critical"}, damage{"damage"},
            dmgAttackerId{"dmg.AttackerId"}, dmgDamageSourceId{"dmg.DamageSourceId"}, dmgHit{"dmg.Hit"},
            dmgHits{"dmg.Hits"}, dmgTeam{"dmg.Team"}, dmgValue{"dmg.Value"};
    } k;
    // A new key must be put at its place in byte order, where capitals sort before small letters
    // and dmg.Hit before dmg.Hits.
    SortedFieldWriter w(record.fields);
    w.put(k.amount, b.value);
    w.put(k.attackerId, b.attackerId);
    // Hit kind 1 is the critical one; the raw number is kept as dmg.Hit.
    w.put(k.critical, b.hit == 1);
    w.put(k.damage, b.value);
    w.put(k.dmgAttackerId, b.attackerId);
    // Null is stored instead of skipping the key, so an id left by an earlier decode does not
    // outlive a block that has none.
    if (b.damageSourceId) w.put_text(k.dmgDamageSourceId, *b.damageSourceId);
    else w.put(k.dmgDamageSourceId, nullptr);
    w.put(k.dmgHit, b.hit);
    w.put(k.dmgHits, b.hits);
    w.put(k.dmgTeam, b.team);
    w.put(k.dmgValue, b.value);
}

void apply_exp_coins_fields(DecodedMessage& record, const ExpCoinsBlock& b) {
    FieldMap& f = record.fields;
    f["exp"] = b.exp;
    f["level"] = b.level;
    f["jobExp"] = b.jobExp;
    f["jobLevel"] = b.jobLevel;
    f["coins"] = b.coins;
}

void apply_skill_dto_fields(DecodedMessage& record, const SkillStateBlock& b) {
    FieldMap& f = record.fields;
    f["dto.Id"] = b.id;
    f["skillId"] = b.id;
    f["dto.Level"] = b.level;
    f["dto.CurrentCooldown"] = float_value(b.currentCooldown);
    f["dto.Cooldown"] = float_value(b.cooldown);
    f["dto.Duration"] = float_value(b.duration);
    // Cost and cast time are written only when positive. Otherwise the key is left alone, and a
    // value stored earlier stays.
    if (b.cost > 0) f["dto.Cost"] = b.cost;
    if (b.castTime > 0) f["dto.CastTime"] = float_value(b.castTime);
}

void apply_skill_state_fields(DecodedMessage& record) {
    switch (rpc_id(record)) {
        case RpcId::AutoCast_C:
            if (auto dto = parse_skill_state_dto(record.body)) apply_skill_dto_fields(record, *dto);
            break;
        case RpcId::CastBegin_C: cast_begin_fields(record); break;
        case RpcId::ToggleBegin_C: {
            Reader r{record.body};
            if (auto id = r.solid_text()) {
                // The id is copied for the first key and moved into the second, so these two lines
                // cannot be swapped as they stand.
                record.fields["id"] = *id;
                record.fields["skillId"] = std::move(*id);
            }
            break;
        }
        case RpcId::ReduceCooldown_T: {
            Reader r{record.body};
            auto id = r.solid_text();
            auto value = id ? r.real() : std::nullopt;
            // Id and value are stored together or not at all; an id without a readable float
            // writes nothing.
            if (value) {
                record.fields["skillId"] = std::move(*id);
                record.fields["value"] = float_value(*value);
            }
            break;
        }
        default: break;
    }
}

// Stores the id under the given key and under id, plus skillId unless the key is statusId. The
// level is optional: when no integer follows the text, the id fields are still written.
void apply_id_fields(DecodedMessage& record, std::string_view key) {
    std::size_t after = 0;
    auto id = id_text(record.body, &after);
    if (!id) return;
    FieldMap& f = record.fields;
    f[std::string(key)] = *id;
    f["id"] = *id;
    if (key != "statusId"sv) f["skillId"] = *id;
    if (auto level = read_varint_i32(record.body, after)) f["level"] = level->value;
}

void apply_effect_fields(DecodedMessage& record) {
    const RpcId rpc = rpc_id(record);
    if (rpc == RpcId::ApplyEffect_T || rpc == RpcId::RemoveEffect_T) {
        apply_id_fields(record, "statusId");
    } else if (rpc == RpcId::ApplySkillDisplay_O) {
        apply_id_fields(record, "id");
    } else if (rpc == RpcId::CancelEffect_S || rpc == RpcId::RemoveSkillDisplay_O) {
        // One id goes under three keys, so readers of either the skill or the status key find it.
        // The last use moves the string and must stay last.
        if (auto id = id_text(record.body)) {
            record.fields["id"] = *id;
            record.fields["skillId"] = *id;
            record.fields["statusId"] = std::move(*id);
        }
    } else if (rpc == RpcId::ApplyEffectDisplays_O) {
        auto list = parse_effect_display_list(record.body);
        if (!list) return;
        json applies = json::array();
        for (const EffectApply& a : list->applies) {
            // Each apply becomes one tab-separated text: id burn, time 2.5 and numbers 1 and 0
            // give burn, 2.500, 1 and 0. A replaced time shows as -1.000.
            applies.push_back(fmt::format("{}\t{:.3f}\t{}\t{}", a.id, a.time, a.first, a.second));
        }
        record.fields["effectApplies"] = std::move(applies);
        // Copied, not moved, because the size of the same list is read below for removeCount.
        record.fields["effectRemoves"] = list->removes;
        record.fields["applyCount"] = list->applies.size();
        record.fields["removeCount"] = list->removes.size();
    }
}

void guess_unit_sync_fields(DecodedMessage& record) { guess_unit_sync_fields(record, load_rpc_map()); }

void guess_unit_sync_fields(DecodedMessage& record, const RpcMap& schema) {
    if (packet_kind(record) != PacketKind::syncType) return;
    const std::vector<uint8_t>& data = record.syncData ? *record.syncData : record.body;

    // The type as it was on the way in (it may be named below); `other` when
    // there is none.
    const bool b = record.networkBehaviourType.has_value();
    const BehaviourId type_in = behaviour_id(record);
    const std::optional<uint8_t> c = record.componentIndex;
    auto is = [&](BehaviourId type) { return type_in == type; };
    // Component index 2 counts as health even when the record names another type, unless that type
    // is the skills or move component. Index 4 works the same way for mana with its own two
    // exceptions. Index 5 means status only when no type is named. The exceptions keep health and
    // mana from both being true.
    const bool health = is(BehaviourId::HealthComponent) ||
                        (c == 2 && !is(BehaviourId::SkillsComponent) && !is(BehaviourId::MoveComponent));
    const bool mana = is(BehaviourId::SkillsComponent) ||
                      (c == 4 && !is(BehaviourId::HealthComponent) && !is(BehaviourId::CombatComponent));
    const bool status = is(BehaviourId::StatusComponent) || (!b && c == 5);

    // Only a record without a type is given one. The tests above used type_in, taken earlier, so
    // naming the record here does not change them.
    if (!b) {
        if (health) set_behaviour_type(record, BehaviourId::HealthComponent);
        else if (mana) set_behaviour_type(record, BehaviourId::SkillsComponent);
        else if (status) set_behaviour_type(record, BehaviourId::StatusComponent);
    }

    // A record typed as StatusComponent but carrying index 2 or 4 was claimed by health or mana
    // above, so it goes on to the pair reader instead.
    if (status && !health && !mana) {
        std::optional<std::string_view> type;
        // Read from the record again, not from type_in, so that the schema decode sees a name set
        // just above.
        if (record.networkBehaviourType) type = *record.networkBehaviourType;
        core::Spares<std::vector<SyncEntry>>::Lease entries;
        decode_sync_entries(data, type, schema, *entries);
        apply_sync_entries(record, std::move(*entries));
        return;
    }

    std::optional<int32_t> pair_values[2];
    std::size_t pos = 0;
    // Each pair is an index byte and a zigzag varint: bytes 00 14 01 28 give 10 for index 0 and 20
    // for index 1. Other indexes and out-of-range values are stepped over, a repeated index
    // replaces the earlier value, and an unreadable number ends the loop but keeps the pairs
    // already found.
    while (data.size() - pos >= 2) {
        const uint8_t index = data[pos];
        auto value = read_varint_i32(data, pos + 1);
        if (!value) break;
        if (index <= 1 && in_range(value->value, 0, 100000000)) pair_values[index] = value->value;
        pos = value->next;
    }
    if (!pair_values[0] && !pair_values[1]) return;

    const bool as_health = health && !mana;
    // A sync name already on the record is kept.
    if (!record.syncName) record.syncName = as_health ? "Health" : "Mana";
    // In ascending key order; these mostly repeat what the sync decode wrote.
    // Keys made once: this runs for every health and mana sync.
    static const FieldKey keys[2][4] = {{"currentHealth", "maxHealth", "sync.currentHealth", "sync.maxHealth"},
                                        {"currentMana", "maxMana", "sync.currentMana", "sync.maxMana"}};
    const FieldKey(&k)[4] = keys[as_health ? 0 : 1];
    SortedFieldWriter w(record.fields);
    auto put = [&](const FieldKey& key, const std::optional<int32_t>& value) {
        // A value that was not found leaves its keys as they were, so a sync carrying only the
        // current value does not disturb the maximum.
        if (value) w.put(key, json(*value));
    };
    // Current and maximum alternate because both plain keys sort before both sync. keys; grouping
    // the calls by value would break the ascending order.
    put(k[0], pair_values[0]);
    put(k[1], pair_values[1]);
    put(k[2], pair_values[0]);
    put(k[3], pair_values[1]);
}

}  // namespace lrpm::decode
