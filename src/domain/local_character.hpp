#pragma once
// The local player's character as pieced together from the traffic, its page
// form (`CharacterSnapshot`), and its writers: the character-record update
// and the login rebuild that the dispatcher runs as special cases, and the
// step that keeps the record in line with the actor registry.
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_fields.hpp"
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

template <class J, class T, class F>
J list_json(const std::vector<T>& items, F&& one) {
    J out = J::array();
    for (const auto& item : items) out.push_back(one(item));
    return out;
}

// The character's records as field lists: one list per record drives the
// character's tree in any JSON type (character_snapshot_json<J>) and its
// text in either key order (append_character_text), written at once
// without a tree.
inline constexpr auto skill_ref_fields = std::tuple{
    core::json::member("id", &SkillRef::id),
    core::json::member("displayName", &SkillRef::displayName),
    core::json::member("level", &SkillRef::level),
};

inline constexpr auto aura_fields = std::tuple{
    core::json::member("id", &AuraInfo::id),
    core::json::member("name", &AuraInfo::name),
    core::json::member("stacks", &AuraInfo::stacks),
    core::json::member("remainingMs", &AuraInfo::remainingMs),
    core::json::member("spriteId", &AuraInfo::spriteId),
    core::json::member("isDebuff", &AuraInfo::isDebuff),
    core::json::member("isSkill", &AuraInfo::isSkill),
};

inline constexpr auto cast_fields = std::tuple{
    core::json::member("skillId", &CastInfo::skillId),       core::json::member("name", &CastInfo::name),
    core::json::member("castTimeMs", &CastInfo::castTimeMs), core::json::member("elapsedMs", &CastInfo::elapsedMs),
    core::json::member("spriteId", &CastInfo::spriteId),
};

inline constexpr auto inventory_item_fields = std::tuple{
    core::json::member("itemId", &InventoryItem::itemId),
    core::json::member("displayName", &InventoryItem::displayName),
    core::json::member("count", &InventoryItem::count),
    core::json::member("refine", &InventoryItem::refine),
    core::json::member("location", &InventoryItem::location),
    core::json::member("stats", &InventoryItem::stats),
};

inline constexpr auto character_fields = std::tuple{
    core::json::member("displayName", &LocalCharacter::displayName),
    core::json::member("characterId", &LocalCharacter::characterId),
    core::json::member("actorId", &LocalCharacter::actorId),
    core::json::member("level", &LocalCharacter::level),
    core::json::member("className", &LocalCharacter::className),
    core::json::member("archetypeId", &LocalCharacter::archetypeId),
    core::json::member("classConfirmed", &LocalCharacter::classConfirmed),
    core::json::member("stats", &LocalCharacter::stats),
    core::json::list<inventory_item_fields>("equipped", &LocalCharacter::equipped),
    core::json::list<inventory_item_fields>("bag", &LocalCharacter::bag),
    core::json::list<aura_fields>("auras", &LocalCharacter::auras),
    core::json::computed("cast",
                         [](const LocalCharacter& c) {
                             using Cast = core::json::Nested<cast_fields, CastInfo>;
                             return c.cast ? std::optional<Cast>(Cast{*c.cast}) : std::nullopt;
                         }),
    core::json::member("attributes", &LocalCharacter::attributes),
    core::json::list<skill_ref_fields>("skills", &LocalCharacter::skills),
    core::json::member("jobLevel", &LocalCharacter::jobLevel),
    core::json::member("experience", &LocalCharacter::experience),
    core::json::member("jobExperience", &LocalCharacter::jobExperience),
    core::json::list<skill_ref_fields>("assignedSkills", &LocalCharacter::assignedSkills),
    core::json::computed("loadouts",
                         [](const LocalCharacter& c) {
                             using Loadout = core::json::NestedList<inventory_item_fields, InventoryItem>;
                             std::vector<Loadout> loadouts;
                             loadouts.reserve(c.loadouts.size());
                             for (const auto& loadout : c.loadouts) loadouts.push_back(Loadout{loadout});
                             return loadouts;
                         }),
    core::json::member("activeLoadout", &LocalCharacter::activeLoadout),
    core::json::member("currentWeight", &LocalCharacter::currentWeight),
    core::json::member("playtimeSeconds", &LocalCharacter::playtimeSeconds),
    core::json::member("monsterKills", &LocalCharacter::monsterKills),
    core::json::member("bossKills", &LocalCharacter::bossKills),
    core::json::member("deaths", &LocalCharacter::deaths),
};

// The character snapshot as a tree: with ordered_json the keys come in
// declared order (the snapshot answer), with json in byte order (the
// `character`/`changed` payload).
template <class J>
J character_snapshot_json(const LocalCharacter& c) {
    return core::json::fields_json<J, character_fields>(c);
}

// The same as compact text, written straight into `out`: keys in declared
// order (the snapshot answer) or in byte order (the `character`/`changed`
// payload), maps in their own order or by key, as the trees give them.
void append_character_text(std::string& out, const LocalCharacter& c, bool byte_order);

}  // namespace lrpm::domain
