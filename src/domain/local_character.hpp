#pragma once
// The local player's character as pieced together from the traffic, its page
// form (`CharacterSnapshot`), and its writers: the character-record update
// and the login rebuild that the dispatcher runs as special cases, and the
// step that keeps the record in line with the actor registry.
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "decode/character_record.hpp"
#include "decode/record.hpp"
#include "domain/trackers/skill_records.hpp"

namespace lrpm::domain {

struct ActorRegistry;
struct GameState;

using StatMap = std::unordered_map<std::string, double>;
using AttributeMap = std::unordered_map<std::string, int32_t>;

struct InventoryItem {
    std::string itemId;
    std::string displayName;
    int32_t count = 0;
    int32_t refine = 0;
    std::string location;
    StatMap stats;
    bool operator==(const InventoryItem&) const = default;
};

struct LocalCharacter {
    std::optional<std::string> displayName;
    std::optional<std::string> characterId;
    std::optional<int32_t> actorId;
    std::optional<int32_t> level;
    std::optional<std::string> className;
    std::optional<int32_t> archetypeId;
    bool classConfirmed = false;
    StatMap stats;
    std::vector<InventoryItem> equipped;
    std::vector<InventoryItem> bag;
    std::vector<AuraInfo> auras;
    std::optional<CastInfo> cast;
    AttributeMap attributes;
    std::vector<SkillRef> skills;
    std::optional<int32_t> jobLevel;
    std::optional<int64_t> experience;
    std::optional<int64_t> jobExperience;
    std::vector<SkillRef> assignedSkills;
    std::vector<std::vector<InventoryItem>> loadouts;
    std::optional<int32_t> activeLoadout;
    std::optional<int32_t> currentWeight;
    std::optional<int64_t> playtimeSeconds;
    std::optional<int32_t> monsterKills;
    std::optional<int32_t> bossKills;
    std::optional<int32_t> deaths;
    bool operator==(const LocalCharacter&) const = default;
};

// Every optional absent, every list and map empty, the class unconfirmed.
inline LocalCharacter local_character_default() { return LocalCharacter{}; }

// The dispatcher's special cases: the character-record update for the
// character-record RPCs, else the login rebuild for `authenticated`. True
// when one of them ran, whatever it changed.
bool local_character_cases(GameState& state, const decode::DecodedMessage& message);
// "LoadCharacter_T", "InventorySync_T", "CharacterCallback_T", "CharacterRecordSync_T".
bool is_character_record_rpc(decode::RpcId rpc);
void apply_character_record(GameState& state, const decode::DecodedMessage& message);
void apply_login_rebuild(GameState& state, const decode::DecodedMessage& message);

// Builds the new record from the message's stat block, the character record
// and what was known before; the caller puts it in place.
LocalCharacter loadout_from_inventory(const std::optional<LocalCharacter>& previous,
                                      const std::optional<std::string>& name,
                                      const std::optional<std::string>& character_id,
                                      const decode::DecodedMessage& message,
                                      const std::optional<decode::CharacterRecord>& record,
                                      std::optional<int32_t> level, StatMap stats, const ActorRegistry& registry);

// Copies the registry's view of the local player into the record, creating
// it once the registry knows a name; true when it replaced or created it.
bool local_player_sync(GameState& state);

// A number that may be NaN or infinite: JSON has no such numbers.
template <class J>
J finite_number(double value) {
    return std::isfinite(value) ? J(value) : J(nullptr);
}

template <class J>
J stat_map_json(const StatMap& stats) {
    J out = J::object();
    for (const auto& [key, value] : stats) out[key] = finite_number<J>(value);
    return out;
}

template <class J>
J inventory_item_json(const InventoryItem& item) {
    J out = J::object();
    out["itemId"] = item.itemId;
    out["displayName"] = item.displayName;
    out["count"] = item.count;
    out["refine"] = item.refine;
    out["location"] = item.location;
    out["stats"] = stat_map_json<J>(item.stats);
    return out;
}

template <class J, class T, class F>
J list_json(const std::vector<T>& items, F&& one) {
    J out = J::array();
    for (const auto& item : items) out.push_back(one(item));
    return out;
}

// The character snapshot's one field list, which drives both of its forms:
// with ordered_json the keys come in declared order (the snapshot answer),
// with json in byte order (the `character`/`changed` payload).
template <class J>
J character_snapshot_json(const LocalCharacter& c) {
    auto item = [](const InventoryItem& i) { return inventory_item_json<J>(i); };
    auto skill = [](const SkillRef& s) { return skill_ref_json<J>(s); };
    J out = J::object();
    out["displayName"] = optional_value<J>(c.displayName);
    out["characterId"] = optional_value<J>(c.characterId);
    out["actorId"] = optional_value<J>(c.actorId);
    out["level"] = optional_value<J>(c.level);
    out["className"] = optional_value<J>(c.className);
    out["archetypeId"] = optional_value<J>(c.archetypeId);
    out["classConfirmed"] = c.classConfirmed;
    out["stats"] = stat_map_json<J>(c.stats);
    out["equipped"] = list_json<J>(c.equipped, item);
    out["bag"] = list_json<J>(c.bag, item);
    out["auras"] = list_json<J>(c.auras, [](const AuraInfo& a) { return aura_json<J>(a); });
    out["cast"] = c.cast ? cast_json<J>(*c.cast) : J(nullptr);
    J attributes = J::object();
    for (const auto& [key, value] : c.attributes) attributes[key] = value;
    out["attributes"] = std::move(attributes);
    out["skills"] = list_json<J>(c.skills, skill);
    out["jobLevel"] = optional_value<J>(c.jobLevel);
    out["experience"] = optional_value<J>(c.experience);
    out["jobExperience"] = optional_value<J>(c.jobExperience);
    out["assignedSkills"] = list_json<J>(c.assignedSkills, skill);
    J loadouts = J::array();
    for (const auto& loadout : c.loadouts) loadouts.push_back(list_json<J>(loadout, item));
    out["loadouts"] = std::move(loadouts);
    out["activeLoadout"] = optional_value<J>(c.activeLoadout);
    out["currentWeight"] = optional_value<J>(c.currentWeight);
    out["playtimeSeconds"] = optional_value<J>(c.playtimeSeconds);
    out["monsterKills"] = optional_value<J>(c.monsterKills);
    out["bossKills"] = optional_value<J>(c.bossKills);
    out["deaths"] = optional_value<J>(c.deaths);
    return out;
}

}  // namespace lrpm::domain
