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

template <class J, class T, class F>
J list_json(const std::vector<T>& items, F&& one) {
    J out = J::array();
    for (const auto& item : items) out.push_back(one(item));
    return out;
}

// The character's records as key lists: each key, in declared order, with
// the writer of its value into a sink. The one list drives the character's
// tree in any JSON type (character_snapshot_json<J>) and its text in either
// key order (append_character_text), written at once without a tree.
template <class Record, class Sink>
struct RecordKey {
    std::string_view key;
    void (*write)(Sink& sink, const Record& record);
};

template <class Sink>
inline constexpr RecordKey<SkillRef, Sink> skill_ref_keys[] = {
    {"id", [](Sink& sink, const SkillRef& s) { sink.put(s.id); }},
    {"displayName", [](Sink& sink, const SkillRef& s) { sink.put(s.displayName); }},
    {"level", [](Sink& sink, const SkillRef& s) { sink.put(s.level); }},
};

template <class Sink>
inline constexpr RecordKey<AuraInfo, Sink> aura_keys[] = {
    {"id", [](Sink& sink, const AuraInfo& a) { sink.put(a.id); }},
    {"name", [](Sink& sink, const AuraInfo& a) { sink.put(a.name); }},
    {"stacks", [](Sink& sink, const AuraInfo& a) { sink.put(a.stacks); }},
    {"remainingMs", [](Sink& sink, const AuraInfo& a) { sink.put(a.remainingMs); }},
    {"spriteId", [](Sink& sink, const AuraInfo& a) { sink.put(a.spriteId); }},
    {"isDebuff", [](Sink& sink, const AuraInfo& a) { sink.put(a.isDebuff); }},
    {"isSkill", [](Sink& sink, const AuraInfo& a) { sink.put(a.isSkill); }},
};

template <class Sink>
inline constexpr RecordKey<CastInfo, Sink> cast_keys[] = {
    {"skillId", [](Sink& sink, const CastInfo& c) { sink.put(c.skillId); }},
    {"name", [](Sink& sink, const CastInfo& c) { sink.put(c.name); }},
    {"castTimeMs", [](Sink& sink, const CastInfo& c) { sink.put(c.castTimeMs); }},
    {"elapsedMs", [](Sink& sink, const CastInfo& c) { sink.put(c.elapsedMs); }},
    {"spriteId", [](Sink& sink, const CastInfo& c) { sink.put(c.spriteId); }},
};

template <class Sink>
inline constexpr RecordKey<InventoryItem, Sink> inventory_item_keys[] = {
    {"itemId", [](Sink& sink, const InventoryItem& i) { sink.put(i.itemId); }},
    {"displayName", [](Sink& sink, const InventoryItem& i) { sink.put(i.displayName); }},
    {"count", [](Sink& sink, const InventoryItem& i) { sink.put(i.count); }},
    {"refine", [](Sink& sink, const InventoryItem& i) { sink.put(i.refine); }},
    {"location", [](Sink& sink, const InventoryItem& i) { sink.put(i.location); }},
    {"stats", [](Sink& sink, const InventoryItem& i) { sink.put(i.stats); }},
};

template <class Sink>
inline constexpr RecordKey<LocalCharacter, Sink> character_keys[] = {
    {"displayName", [](Sink& sink, const LocalCharacter& c) { sink.put(c.displayName); }},
    {"characterId", [](Sink& sink, const LocalCharacter& c) { sink.put(c.characterId); }},
    {"actorId", [](Sink& sink, const LocalCharacter& c) { sink.put(c.actorId); }},
    {"level", [](Sink& sink, const LocalCharacter& c) { sink.put(c.level); }},
    {"className", [](Sink& sink, const LocalCharacter& c) { sink.put(c.className); }},
    {"archetypeId", [](Sink& sink, const LocalCharacter& c) { sink.put(c.archetypeId); }},
    {"classConfirmed", [](Sink& sink, const LocalCharacter& c) { sink.put(c.classConfirmed); }},
    {"stats", [](Sink& sink, const LocalCharacter& c) { sink.put(c.stats); }},
    {"equipped", [](Sink& sink, const LocalCharacter& c) { sink.put(c.equipped); }},
    {"bag", [](Sink& sink, const LocalCharacter& c) { sink.put(c.bag); }},
    {"auras", [](Sink& sink, const LocalCharacter& c) { sink.put(c.auras); }},
    {"cast", [](Sink& sink, const LocalCharacter& c) { sink.put(c.cast); }},
    {"attributes", [](Sink& sink, const LocalCharacter& c) { sink.put(c.attributes); }},
    {"skills", [](Sink& sink, const LocalCharacter& c) { sink.put(c.skills); }},
    {"jobLevel", [](Sink& sink, const LocalCharacter& c) { sink.put(c.jobLevel); }},
    {"experience", [](Sink& sink, const LocalCharacter& c) { sink.put(c.experience); }},
    {"jobExperience", [](Sink& sink, const LocalCharacter& c) { sink.put(c.jobExperience); }},
    {"assignedSkills", [](Sink& sink, const LocalCharacter& c) { sink.put(c.assignedSkills); }},
    {"loadouts", [](Sink& sink, const LocalCharacter& c) { sink.put(c.loadouts); }},
    {"activeLoadout", [](Sink& sink, const LocalCharacter& c) { sink.put(c.activeLoadout); }},
    {"currentWeight", [](Sink& sink, const LocalCharacter& c) { sink.put(c.currentWeight); }},
    {"playtimeSeconds", [](Sink& sink, const LocalCharacter& c) { sink.put(c.playtimeSeconds); }},
    {"monsterKills", [](Sink& sink, const LocalCharacter& c) { sink.put(c.monsterKills); }},
    {"bossKills", [](Sink& sink, const LocalCharacter& c) { sink.put(c.bossKills); }},
    {"deaths", [](Sink& sink, const LocalCharacter& c) { sink.put(c.deaths); }},
};

// The key list of each of the character's records, for a sink.
template <class Sink>
constexpr const auto& record_keys(const SkillRef*) {
    return skill_ref_keys<Sink>;
}
template <class Sink>
constexpr const auto& record_keys(const AuraInfo*) {
    return aura_keys<Sink>;
}
template <class Sink>
constexpr const auto& record_keys(const CastInfo*) {
    return cast_keys<Sink>;
}
template <class Sink>
constexpr const auto& record_keys(const InventoryItem*) {
    return inventory_item_keys<Sink>;
}
template <class Sink>
constexpr const auto& record_keys(const LocalCharacter*) {
    return character_keys<Sink>;
}

// Builds the tree of a value in the JSON type J: keys in the order J keeps
// them (declared with ordered_json, byte order with json).
template <class J>
struct CharacterTreeSink {
    J value;

    template <class T>
    void put(const std::optional<T>& v) {
        if (v) {
            put(*v);
        } else {
            value = J(nullptr);
        }
    }
    void put(const std::string& text) { value = J(text); }
    void put(bool flag) { value = J(flag); }
    void put(int32_t number) { value = J(number); }
    void put(int64_t number) { value = J(number); }
    void put(uint64_t number) { value = J(number); }
    // JSON has no NaN or infinite numbers.
    void put(double number) { value = std::isfinite(number) ? J(number) : J(nullptr); }
    template <class V>
    void put(const std::unordered_map<std::string, V>& map) {
        J out = J::object();
        for (const auto& [key, member] : map) {
            CharacterTreeSink one;
            one.put(member);
            out[key] = std::move(one.value);
        }
        value = std::move(out);
    }
    template <class T>
    void put(const std::vector<T>& items) {
        J out = J::array();
        for (const T& item : items) {
            CharacterTreeSink one;
            one.put(item);
            out.push_back(std::move(one.value));
        }
        value = std::move(out);
    }
    template <class Record>
    requires requires { record_keys<CharacterTreeSink>(static_cast<const Record*>(nullptr)); }
    void put(const Record& record) {
        J out = J::object();
        for (const auto& entry : record_keys<CharacterTreeSink>(static_cast<const Record*>(nullptr))) {
            CharacterTreeSink one;
            entry.write(one, record);
            out[entry.key] = std::move(one.value);
        }
        value = std::move(out);
    }
};

// The character snapshot as a tree: with ordered_json the keys come in
// declared order (the snapshot answer), with json in byte order (the
// `character`/`changed` payload).
template <class J>
J character_snapshot_json(const LocalCharacter& c) {
    CharacterTreeSink<J> sink;
    sink.put(c);
    return std::move(sink.value);
}

// The same as compact text, written straight into `out`: keys in declared
// order (the snapshot answer) or in byte order (the `character`/`changed`
// payload), maps in their own order or by key, as the trees give them.
void append_character_text(std::string& out, const LocalCharacter& c, bool byte_order);

}  // namespace lrpm::domain
