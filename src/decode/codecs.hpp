#pragma once
// Hand-written readers of argument blocks that matter too much to the
// trackers to depend on the schema decode alone: damage, experience and
// coins, skill casts and cooldowns, status effects, and the unit sync
// fallback. Every reader yields a complete result or nothing; every writer
// stores fixed keys in the record's fields, replacing earlier values, and
// never removes a key.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "decode/damage_block.hpp"
#include "decode/record.hpp"
#include "decode/semantic_map.hpp"
#include "decode/wire.hpp"

namespace lrpm::decode {

// The four bytes that may directly precede a damage block.
inline constexpr std::array<uint8_t, 4> damage_marker{0xD4, 0x1E, 0x22, 0x11};

struct DamageMatch {
    std::size_t offset = 0;  // where the block starts (just after a marker, when there is one)
    DamageBlock block;
};

struct ExpCoinsBlock {
    int32_t exp = 0;
    int32_t level = 0;
    int32_t jobExp = 0;
    int32_t jobLevel = 0;
    int64_t coins = 0;
};

struct SkillStateBlock {
    std::string id;
    int32_t level = 0;
    float currentCooldown = 0;
    float cooldown = 0;
    float duration = 0;
    float castTime = 0;
    int32_t cost = 0;
};

struct EffectApply {
    std::string id;
    float time = 0;  // -1 when the wire value is negative or not finite
    int32_t first = 0;
    int32_t second = 0;  // negative values become 0
};

struct EffectDisplayList {
    std::vector<EffectApply> applies;
    std::vector<std::string> removes;  // null and blank removes left out
};

// Readers.
std::optional<DamageBlock> parse_damage_payload(Bytes slice, std::size_t start);
std::optional<DamageMatch> find_marked_damage(Bytes slice);
std::optional<DamageMatch> find_plausible_damage(Bytes slice);
bool is_plausible_damage(const DamageBlock& block);
std::optional<ExpCoinsBlock> parse_exp_coins_payload(Bytes slice);
std::optional<SkillStateBlock> parse_skill_state_dto(Bytes slice);
std::optional<EffectDisplayList> parse_effect_display_list(Bytes slice);

// Writers.
void apply_damage_fields(DecodedMessage& record, const DamageBlock& block);
void apply_exp_coins_fields(DecodedMessage& record, const ExpCoinsBlock& block);
void apply_skill_dto_fields(DecodedMessage& record, const SkillStateBlock& block);
// By rpcName: AutoCast_C, CastBegin_C, ToggleBegin_C, ReduceCooldown_T.
void apply_skill_state_fields(DecodedMessage& record);
// By rpcName: the effect and skill-display RPCs.
void apply_effect_fields(DecodedMessage& record);
// apply_skill_state_fields or apply_effect_fields, for the RPCs each reads
// (the local context runs it for every RPC its own rules leave); false, and
// nothing written, for any other RPC.
bool apply_skill_or_effect_fields(DecodedMessage& record, RpcId rpc);
void apply_id_fields(DecodedMessage& record, std::string_view key);
// "syncType" records only: health or mana pairs read without the schema,
// status variables through the schema (the compiled-in one by default).
void guess_unit_sync_fields(DecodedMessage& record);
void guess_unit_sync_fields(DecodedMessage& record, const RpcMap& schema);

}  // namespace lrpm::decode
