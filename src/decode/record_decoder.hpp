#pragma once
// Unit stats (health, mana, move speed) read from decoded sync entries and
// written into a record's fields under the keys the trackers read.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "decode/record.hpp"
#include "decode/sync.hpp"

namespace lrpm::decode {

struct UnitStats {
    std::optional<int32_t> health{};
    std::optional<int32_t> maxHealth{};
    std::optional<int32_t> mana{};
    std::optional<int32_t> maxMana{};
    std::optional<float> moveSpeed{};
};

// By behaviour type: MoveComponent's MoveSpeed, HealthComponent's
// healthSync / maxHealthSync, SkillsComponent's manaSync / maxManaSync.
// None when the type has no stats or nothing was found.
std::optional<UnitStats> extract_unit_stats(std::optional<std::string_view> behaviour_type,
                                            const std::vector<SyncEntry>& entries);

void apply_unit_stat_fields(FieldMap& fields, const UnitStats& stats);

}  // namespace lrpm::decode
