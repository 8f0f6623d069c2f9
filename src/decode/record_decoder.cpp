/*
 * Picks a few unit stats out of decoded sync entries and writes them into a record's field map.
 * Extraction chooses the keys to look for from the behaviour type and returns a UnitStats in which
 * each stat not found stays empty. Writing then stores each stat present under a plain key and,
 * except for move speed, under a "sync." key as well. Nothing is shared between the two steps but
 * the UnitStats passed from one to the other.
 */
#include "decode/record_decoder.hpp"

#include <cmath>
#include <limits>
#include <string_view>

#include "decode/field_writer.hpp"

namespace lrpm::decode {

using namespace std::string_view_literals;
namespace {

// JSON integers only (negative ones too; unsigned ones up to INT64_MAX),
// truncated to their low 32 bits.
std::optional<int32_t> low_32_of_integer(const nlohmann::json& value) {
    // Unsigned values are tested first because is_number_integer() is true for them too, and would
    // let those above INT64_MAX through. 4294967295 becomes -1 here.
    if (value.is_number_unsigned()) {
        const uint64_t u = value.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return static_cast<int32_t>(static_cast<uint32_t>(u));
    }
    if (value.is_number_integer()) return static_cast<int32_t>(static_cast<uint32_t>(value.get<int64_t>()));
    return std::nullopt;
}

// A missing key or a non-integer value leaves both outputs alone, so over several entries the last
// integer found wins.
void find_integer(const FieldMap& values, const FieldKey& key, std::optional<int32_t>& out, bool& found) {
    auto it = values.find(key);
    if (it == values.end()) return;
    if (auto v = low_32_of_integer(it->second)) {
        out = v;
        found = true;
    }
}

}  // namespace

std::optional<UnitStats> extract_unit_stats(std::optional<std::string_view> behaviour_type,
                                            const std::vector<SyncEntry>& entries) {
    if (!behaviour_type) return std::nullopt;
    UnitStats stats;
    bool found = false;
    if (*behaviour_type == "MoveComponent"sv) {
        for (const SyncEntry& entry : entries) {
            // Only entries with index 1 count; if several carry a numeric MoveSpeed, the last one
            // is kept.
            if (entry.index != 1 || entry.values.empty()) continue;
            auto it = entry.values.find("MoveSpeed"_field);
            if (it == entry.values.end() || !it->second.is_number()) continue;
            stats.moveSpeed = it->second.get<float>();
            found = true;
        }
    } else if (*behaviour_type == "HealthComponent"sv) {
        for (const SyncEntry& entry : entries) {
            find_integer(entry.values, "healthSync"_field, stats.health, found);
            find_integer(entry.values, "maxHealthSync"_field, stats.maxHealth, found);
        }
    } else if (*behaviour_type == "SkillsComponent"sv) {
        for (const SyncEntry& entry : entries) {
            find_integer(entry.values, "manaSync"_field, stats.mana, found);
            find_integer(entry.values, "maxManaSync"_field, stats.maxMana, found);
        }
    }
    // An empty result lets the caller skip writing; one stat found is enough to return the struct.
    if (!found) return std::nullopt;
    return stats;
}

void apply_unit_stat_fields(FieldMap& fields, const UnitStats& stats) {
    // In ascending key order; these mostly repeat the sync aliases just written.
    static const struct {
        FieldKey currentHealth{"currentHealth"}, currentMana{"currentMana"}, maxHealth{"maxHealth"}, maxMana{"maxMana"},
            moveSpeed{"moveSpeed"}, syncCurrentHealth{"sync.currentHealth"}, syncCurrentMana{"sync.currentMana"},
            syncMaxHealth{"sync.maxHealth"}, syncMaxMana{"sync.maxMana"};
    } k;
    SortedFieldWriter w(fields);
    auto put = [&](const FieldKey& key, const std::optional<int32_t>& value) {
        // An absent stat writes nothing, so a value already under that key stays.
        if (value) w.put(key, nlohmann::json(*value));
    };
    put(k.currentHealth, stats.health);
    put(k.currentMana, stats.mana);
    put(k.maxHealth, stats.maxHealth);
    put(k.maxMana, stats.maxMana);
    if (stats.moveSpeed) {
        // JSON has no NaN or infinity, so such a speed is stored as null.
        w.put(k.moveSpeed, std::isfinite(*stats.moveSpeed) ? nlohmann::json(static_cast<double>(*stats.moveSpeed))
                                                           : nlohmann::json(nullptr));
    }
    put(k.syncCurrentHealth, stats.health);
    put(k.syncCurrentMana, stats.mana);
    put(k.syncMaxHealth, stats.maxHealth);
    put(k.syncMaxMana, stats.maxMana);
}

}  // namespace lrpm::decode
