/*
 * Rebuilds the local character from decoded messages and keeps it in step with the actor registry.
 * local_character_cases picks the path: a character-record RPC updates the registry and then the
 * character, while an authenticated packet rebuilds the character and only reads the registry.
 * Both end in loadout_from_inventory, which merges stat block, character record, message fields,
 * registry and previous character member by member. local_player_sync then carries registry
 * changes into the stored character. The functions work on the GameState they are given and take
 * no lock themselves.
 */
#include "domain/local_character.hpp"

#include <string_view>
#include <utility>

#include "core/text.hpp"
#include "decode/identity.hpp"
#include "domain/actor_registry.hpp"
#include "domain/game_state.hpp"
#include "domain/keyed_fields.hpp"

namespace lrpm::domain {

using namespace std::string_view_literals;

namespace {

// The stat block under the names the character record uses. The decoder
// reads the block by position; this is the one place where the positions
// get their meaning:
//   first slot list (after the attributes)   -> equipped
//   fifth of the five later slot lists       -> bag
//   first named-value list                   -> skills
//   first three of the five later slot lists -> loadouts
//   second named-value list                  -> assignedSkills
//   the four level-block values, in order    -> level, experience, jobLevel, jobExperience
//   the value after the first slot list      -> activeLoadout
//   the four further optional values         -> currentWeight, monsterKills, bossKills, deaths
//   the six attribute values                 -> attributes
// The record carries no play time, so playtimeSeconds never comes from it.
// Without a block every list is null and every number absent.
struct CharacterStatBlock {
    std::optional<int64_t> playtimeSeconds;
    const decode::NamedValueList* equipped = nullptr;
    const decode::NamedValueList* bag = nullptr;
    const decode::NamedValueList* skills = nullptr;
    const decode::NamedValueList* assignedSkills = nullptr;
    const std::array<decode::NamedValueList, 3>* loadouts = nullptr;
    std::optional<int32_t> level;
    std::optional<int32_t> experience;
    std::optional<int32_t> jobLevel;
    std::optional<int32_t> jobExperience;
    std::optional<int32_t> activeLoadout;
    std::optional<int32_t> currentWeight;
    std::optional<int32_t> monsterKills;
    std::optional<int32_t> bossKills;
    std::optional<int32_t> deaths;
    const std::map<std::string, int32_t>* attributes = nullptr;
};

// Copies the numbers but only points at the lists and attributes, so `block` must outlive the
// result.
CharacterStatBlock character_stat_block(const decode::StatBlock& block) {
    return CharacterStatBlock{
        .playtimeSeconds = std::nullopt,
        .equipped = &block.equipped,
        .bag = &block.bag,
        .skills = &block.skills,
        .assignedSkills = &block.assignedSkills,
        .loadouts = &block.loadouts,
        .level = block.level,
        .experience = block.experience,
        .jobLevel = block.jobLevel,
        .jobExperience = block.jobExperience,
        .activeLoadout = block.activeLoadout,
        .currentWeight = block.currentWeight,
        .monsterKills = block.monsterKills,
        .bossKills = block.bossKills,
        .deaths = block.deaths,
        .attributes = &block.attributes,
    };
}

// Nested calls read as a priority list from left to right. Only absence moves on to the next
// source: a present 0 beats a later 5. Both arguments need the same T, which is why 32-bit values
// go through widened() before they meet 64-bit ones.
template <class T>
std::optional<T> first_of(const std::optional<T>& a, const std::optional<T>& b) {
    return a ? a : b;
}

// Makes zero and negative numbers count as unknown, so that a first_of chain goes on to its next
// source.
std::optional<int32_t> positive(std::optional<int32_t> value) { return value && *value > 0 ? value : std::nullopt; }

std::optional<int64_t> widened(std::optional<int32_t> value) {
    return value ? std::optional<int64_t>(*value) : std::nullopt;
}

std::vector<InventoryItem> items_from(const decode::NamedValueList& entries, std::string_view location) {
    std::vector<InventoryItem> items;
    items.reserve(entries.size());
    for (const decode::NamedValue& entry : entries) {
        // The entry's name fills the first two members, and the third is 1 whatever the entry's
        // value is.
        items.push_back(InventoryItem{entry.name, entry.name, 1, entry.value, std::string(location), {}});
    }
    return items;
}

std::vector<SkillRef> skills_from(const decode::NamedValueList& entries) {
    std::vector<SkillRef> skills;
    skills.reserve(entries.size());
    for (const decode::NamedValue& entry : entries) skills.push_back(SkillRef{entry.name, entry.name, entry.value});
    return skills;
}

// A block list when it has entries, else the previous value, else empty.
std::vector<InventoryItem> items_or_previous(const decode::NamedValueList* entries, std::string_view location,
                                             const std::vector<InventoryItem>* previous) {
    if (entries && !entries->empty()) return items_from(*entries, location);
    return previous ? *previous : std::vector<InventoryItem>{};
}

// Same rule as items_or_previous: an empty list is read as no news, so the earlier skills stay.
std::vector<SkillRef> skills_or_previous(const decode::NamedValueList* entries, const std::vector<SkillRef>* previous) {
    if (entries && !entries->empty()) return skills_from(*entries);
    return previous ? *previous : std::vector<SkillRef>{};
}

// The second attempt runs only when the first finds no block. When both fail the result is empty,
// and the callers' chains fall back to their other sources.
std::optional<decode::StatBlock> stat_block_of(const decode::DecodedMessage& message) {
    if (auto block = decode::parse_stat_block(message.body, true)) return block;
    return decode::parse_stat_block(message.body, false);
}

bool is_plausible(const std::optional<std::string>& name) { return name && decode::is_plausible_player_name(*name); }

}  // namespace

// An RPC added here is treated as not authoritative by apply_character_record unless it is named
// there as well.
bool is_character_record_rpc(decode::RpcId rpc) {
    using enum decode::RpcId;
    return rpc == LoadCharacter_T || rpc == InventorySync_T || rpc == CharacterCallback_T ||
           rpc == CharacterRecordSync_T;
}

// True means the message belonged to one of the two paths, even if nothing in it could be parsed.
// The RPC is tested first, so a message that matches both tests is applied as a character record
// only.
bool local_character_cases(GameState& state, const decode::DecodedMessage& message) {
    if (is_character_record_rpc(decode::rpc_id(message))) {
        apply_character_record(state, message);
        return true;
    }
    if (decode::packet_kind(message) == decode::PacketKind::authenticated) {
        apply_login_rebuild(state, message);
        return true;
    }
    return false;
}

// Starts from the defaults and not from a copy of `previous`, so a member that is not assigned
// below loses its earlier value. A new LocalCharacter member needs its own line here to survive
// the next message. The registry is only read, and storing the result is left to the caller.
LocalCharacter loadout_from_inventory(const std::optional<LocalCharacter>& previous,
                                      const std::optional<std::string>& name,
                                      const std::optional<std::string>& character_id,
                                      const decode::DecodedMessage& message,
                                      const std::optional<decode::CharacterRecord>& record,
                                      std::optional<int32_t> level, StatMap stats, const ActorRegistry& registry) {
    // `parsed` must live as long as `block`, which points into it. Without a parsed block the
    // empty CharacterStatBlock makes the chains below fall through.
    const std::optional<decode::StatBlock> parsed = stat_block_of(message);
    const CharacterStatBlock block = parsed ? character_stat_block(*parsed) : CharacterStatBlock{};
    const LocalCharacter* prev = previous ? &*previous : nullptr;
    // Gives a copy of the previous member, or a value-initialised one (an empty optional, for
    // instance) when there is no previous character, so the chains need no null test.
    auto from_prev = [prev](auto LocalCharacter::*member) {
        using Member = std::remove_cvref_t<decltype(prev->*member)>;
        return prev ? prev->*member : Member{};
    };
    auto from_block = [&block](std::optional<int32_t> CharacterStatBlock::*member) { return block.*member; };

    LocalCharacter out = local_character_default();
    out.displayName = name ? *name : std::string(local_placeholder_name);
    out.characterId = character_id;
    // The previous id comes before the registry's: with no object id in the message, 12 in the
    // previous character and 30 in the registry, the result is 12.
    out.actorId =
        first_of(message.objectId, first_of(from_prev(&LocalCharacter::actorId), registry.localActorId.get()));
    // A block level of 0 is passed over: with 0 in the block, 14 in `level` and 15 in the record,
    // the result is 14.
    out.level = first_of(positive(from_block(&CharacterStatBlock::level)),
                         first_of(level, record ? positive(record->level) : std::nullopt));

    // What this message says comes first (record, then field), then the registry, then the
    // previous character. The archetype below follows the same order.
    std::optional<std::string> class_name = record ? record->className : std::nullopt;
    if (!class_name) class_name = keyed_str(message, "className"_field);
    if (!class_name) class_name = registry.localClass;
    if (!class_name) class_name = from_prev(&LocalCharacter::className);
    out.className = std::move(class_name);
    // The decoder writes the archetype under `archetypeId`.
    out.archetypeId =
        first_of(record ? record->archetypeId : std::nullopt,
                 first_of(keyed_int32(message, "archetypeId"_field),
                          first_of(registry.localArchetypeId.get(), from_prev(&LocalCharacter::archetypeId))));
    // A class confirmed earlier stays confirmed through a rebuild, even if the registry does not
    // hold the mark.
    out.classConfirmed = registry.classConfirmed || (prev && prev->classConfirmed);
    out.stats = std::move(stats);

    // The attributes are replaced as a whole, not merged key by key: a name absent from a
    // non-empty block disappears.
    if (block.attributes && !block.attributes->empty()) {
        out.attributes = AttributeMap(block.attributes->begin(), block.attributes->end());
    } else if (prev) {
        out.attributes = prev->attributes;
    }
    out.equipped = items_or_previous(block.equipped, "equipped", prev ? &prev->equipped : nullptr);
    out.bag = items_or_previous(block.bag, "bag", prev ? &prev->bag : nullptr);
    out.skills = skills_or_previous(block.skills, prev ? &prev->skills : nullptr);
    out.assignedSkills = skills_or_previous(block.assignedSkills, prev ? &prev->assignedSkills : nullptr);
    // A parsed block has exactly three lists here and replaces the loadouts whole, empty lists
    // included. The earlier ones stay only when there is no block.
    if (block.loadouts && !block.loadouts->empty()) {
        for (const decode::NamedValueList& loadout : *block.loadouts) {
            out.loadouts.push_back(items_from(loadout, "loadout"));
        }
    } else if (prev) {
        out.loadouts = prev->loadouts;
    }
    // Nothing read from the message feeds these two, so they are copied or the rebuild would drop
    // them.
    if (prev) {
        out.auras = prev->auras;
        out.cast = prev->cast;
    }

    // Experience is taken without positive(): a block value of 0 replaces an earlier 500. A block
    // jobLevel of 0, further down, falls through to the record and then to the previous value.
    out.experience =
        first_of(widened(from_block(&CharacterStatBlock::experience)),
                 first_of(widened(record ? record->experience : std::nullopt), from_prev(&LocalCharacter::experience)));
    out.jobExperience = first_of(
        widened(from_block(&CharacterStatBlock::jobExperience)),
        first_of(widened(record ? record->jobExperience : std::nullopt), from_prev(&LocalCharacter::jobExperience)));
    out.jobLevel =
        first_of(positive(from_block(&CharacterStatBlock::jobLevel)),
                 first_of(record ? positive(record->jobLevel) : std::nullopt, from_prev(&LocalCharacter::jobLevel)));
    // From here on the character record is not asked: a value comes from the block or stays as it
    // was. A present 0 counts, so a block with 0 deaths replaces an earlier 3.
    out.playtimeSeconds = first_of(block.playtimeSeconds, from_prev(&LocalCharacter::playtimeSeconds));
    out.activeLoadout =
        first_of(from_block(&CharacterStatBlock::activeLoadout), from_prev(&LocalCharacter::activeLoadout));
    out.currentWeight =
        first_of(from_block(&CharacterStatBlock::currentWeight), from_prev(&LocalCharacter::currentWeight));
    out.monsterKills =
        first_of(from_block(&CharacterStatBlock::monsterKills), from_prev(&LocalCharacter::monsterKills));
    out.bossKills = first_of(from_block(&CharacterStatBlock::bossKills), from_prev(&LocalCharacter::bossKills));
    out.deaths = first_of(from_block(&CharacterStatBlock::deaths), from_prev(&LocalCharacter::deaths));
    return out;
}

// Works in a fixed order: choose the name and character id, write identity and record to the
// registry, then choose the level and build the character. The last steps read the registry back,
// so moving them up would make them miss what this message brought.
void apply_character_record(GameState& state, const decode::DecodedMessage& message) {
    ActorRegistry& registry = state.registry;
    const std::optional<decode::CharacterRecord> record = decode::parse_character_record(message.body);
    const std::optional<decode::CharacterIdentity> identity = decode::parse_character_identity(message.body);
    // A copy, so the old values stay readable until the new character has been built and stored.
    const std::optional<LocalCharacter> previous = state.localCharacter.get();

    const decode::RpcId rpc = decode::rpc_id(message);
    // Goes with the name to choose_player_name and to the registry; the other record RPCs pass
    // false.
    const bool authoritative = rpc == decode::RpcId::LoadCharacter_T || rpc == decode::RpcId::CharacterCallback_T;

    std::optional<std::string> candidate = keyed_str(message, "displayName"_field);
    // An implausible field is discarded, not kept as a last resort. If the message offers no other
    // name, choose_player_name is given only the current one.
    if (!is_plausible(candidate)) {
        candidate = record && decode::is_plausible_player_name(record->name) ? std::optional(record->name)
                    : identity                                               ? std::optional(identity->name)
                                                                             : std::nullopt;
    }
    std::optional<std::string> current = previous ? previous->displayName : std::nullopt;
    if (!current) current = registry.localName;
    const std::optional<std::string> name = decode::choose_player_name(
        current ? std::optional<std::string_view>(*current) : std::nullopt,
        candidate ? std::optional<std::string_view>(*candidate) : std::nullopt, authoritative);

    std::optional<std::string> character_id = keyed_str(message, "uid"_field);
    // An empty uid counts as absent; otherwise it would hide the identity's uid and the id already
    // known.
    if (character_id && character_id->empty()) character_id.reset();
    if (!character_id && identity) character_id = identity->uid;
    if (!character_id && previous) character_id = previous->characterId;

    const std::optional<std::string_view> name_view = name ? std::optional<std::string_view>(*name) : std::nullopt;
    // Offers the record's level only while the registry has none, so a level held there is not
    // overwritten: with 20 in the registry and 18 in the record, nothing is passed. It
    // dereferences `record`, so call it only where the record is known to exist.
    const auto registry_level = [&] { return registry.localLevel ? std::nullopt : record->level; };
    // With an object id the identity is set under it, even when no name was chosen. Without one, a
    // name that is not blank is required, and the registry's own actor id is used.
    if (message.objectId) {
        registry_set_local_identity(registry, true, *message.objectId, name_view, authoritative);
        if (record) registry_update_player(registry, *message.objectId, record->archetypeId, registry_level(), true);
    } else if (name && !core::is_blank(*name)) {
        // The flag says whether an id is known; the 0 only fills the argument when it is not.
        registry_set_local_identity(registry, registry.localActorId.has_value(), registry.localActorId.value_or(0),
                                    name_view, authoritative);
        if (record) {
            registry_update_player(registry, registry.localActorId.value_or(0), record->archetypeId, registry_level(),
                                   true);
        }
    }

    StatMap stats = previous ? previous->stats : StatMap{};
    // Read after the registry calls above, so a level they set is seen here. The previous
    // character, the record and the message field follow in that order.
    std::optional<int32_t> level = registry.localLevel;
    if (!level && previous) level = previous->level;
    if (!level && record) level = record->level;
    if (!level) level = keyed_int32(message, "level"_field);
    // `stats` begins with the previous entries and is written only for a positive level: an
    // earlier 10 stays when the level found is 0.
    if (level && *level > 0) stats["level"] = *level;

    // The previous character is not asked, unlike for the level. If neither source has a positive
    // value, the entry already in `stats` stays.
    std::optional<int32_t> job_level = record ? record->jobLevel : std::nullopt;
    if (!job_level) job_level = keyed_int32(message, "jobLevel"_field);
    if (job_level && *job_level > 0) stats["jobLevel"] = *job_level;

    state.localCharacter.edit() =
        loadout_from_inventory(previous, name, character_id, message, record, level, std::move(stats), registry);
}

// The rebuild for a message without a character record: class, archetype and numbers come from the
// stat block, the message fields, the registry or the previous character. `stats` is passed on
// unchanged, so a new level shows in `level` but not there.
void apply_login_rebuild(GameState& state, const decode::DecodedMessage& message) {
    const ActorRegistry& registry = state.registry;
    const std::optional<LocalCharacter> previous = state.localCharacter.get();

    std::optional<std::string> name = previous ? previous->displayName : std::nullopt;
    if (!name) name = registry.localName;
    if (!name) name = std::string(local_placeholder_name);
    const std::optional<std::string> character_id = previous ? previous->characterId : std::nullopt;
    std::optional<int32_t> level = previous ? previous->level : std::nullopt;
    // The previous level comes before the registry's, the reverse of apply_character_record. With
    // 20 before and 22 in the registry the result is 20, unless the block has a positive level.
    if (!level) level = registry.localLevel;
    StatMap stats = previous ? previous->stats : StatMap{};

    state.localCharacter.edit() =
        loadout_from_inventory(previous, name, character_id, message, std::nullopt, level, std::move(stats), registry);
}

// Returns true only when the stored character was written, so the result can serve as a change
// signal. Without a local name in the registry nothing happens, even if its other values differ.
bool local_player_sync(GameState& state) {
    ActorRegistry& registry = state.registry;
    if (!registry.localName) return false;
    const std::optional<LocalCharacter>& current = state.localCharacter.get();

    if (!current) {
        LocalCharacter fresh = local_character_default();
        fresh.displayName = registry.localName;
        fresh.className = registry.localClass;
        fresh.actorId = registry.localActorId;
        fresh.level = registry.localLevel;
        fresh.archetypeId = registry.localArchetypeId;
        fresh.classConfirmed = registry.classConfirmed;
        if (registry.localActorId) {
            // Dereferencing displayName is valid because it was copied from localName, which was
            // tested at the top.
            registry_set_local_identity(registry, true, *registry.localActorId, *fresh.displayName, false);
        }
        state.localCharacter.edit() = std::move(fresh);
        return true;
    }

    // In step when following the registry would change nothing. A value the
    // registry lacks (its actor id after a scene change, a class taken from a
    // message field) is no difference: the record keeps its own. Comparing it
    // anyway would report a change on every message.
    const auto follows = [](const auto& own, const auto& registry_value) {
        return !registry_value || own == registry_value;
    };
    // With actor id 12 in the character, a registry without an id is in step and one holding 30 is
    // not. The name is compared directly, since the registry is known to have one. The confirmed
    // mark only matters when the registry has it and the character does not.
    const bool in_step =
        current->displayName == registry.localName.get() && follows(current->actorId, registry.localActorId.get()) &&
        follows(current->className, registry.localClass.get()) &&
        follows(current->archetypeId, registry.localArchetypeId.get()) &&
        follows(current->level, registry.localLevel.get()) && (!registry.classConfirmed || current->classConfirmed);
    if (in_step) return false;

    // The copy is changed and stored in one assignment at the end, and edit() is not reached at
    // all when nothing differs.
    LocalCharacter updated = *current;
    updated.displayName = registry.localName;
    // These lines must match the in_step test member for member. One that is compared there but
    // not copied here would stay different and report a change on every call.
    updated.actorId = first_of(registry.localActorId.get(), updated.actorId);
    updated.className = first_of(registry.localClass.get(), updated.className);
    updated.archetypeId = first_of(registry.localArchetypeId.get(), updated.archetypeId);
    updated.level = first_of(registry.localLevel.get(), updated.level);
    updated.classConfirmed = registry.classConfirmed || updated.classConfirmed;
    // Only an actor id the registry holds is confirmed again: the record's
    // own may be one that a scene change dropped.
    if (registry.localActorId) {
        registry_set_local_identity(registry, true, *registry.localActorId, *updated.displayName, false);
    }
    state.localCharacter.edit() = std::move(updated);
    return true;
}

// The key order is a template argument, so the run-time flag has to choose between two
// instantiations. Both write the fields listed in character_fields.
void append_character_text(std::string& out, const LocalCharacter& c, bool byte_order) {
    if (byte_order) {
        core::json::append_fields<character_fields, core::json::KeyOrder::Bytes>(out, c);
    } else {
        core::json::append_fields<character_fields, core::json::KeyOrder::Declared>(out, c);
    }
}

}  // namespace lrpm::domain
