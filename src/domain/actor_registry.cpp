/*
 * Learns from decoded messages who the objects of the scene are: their names, their classes, which
 * connection owns them and which belong to the local player. registry_on_message is the way in; it
 * records the object and its owner first, then hands the message to the step for its kind, and the
 * steps write through the registry functions. Names and classes spread among objects of one owner,
 * so a fact learned for one can answer for the others. A scene reset empties the tables keyed by
 * scene objects but keeps the local player's name and class and what is remembered by name. The
 * lookups at the end read these tables, partly through a memo that is emptied when the fields
 * behind it change.
 */
#include "domain/actor_registry.hpp"
#include "domain/testing/actor_registry.hpp"

#include <algorithm>
#include <atomic>
#include <string_view>
#include <utility>

#include "core/text.hpp"
#include "decode/character_record.hpp"
#include "decode/class_names.hpp"
#include "decode/identity.hpp"
#include "domain/game_state.hpp"
#include "domain/keyed_fields.hpp"
#include "domain/sprite_lookups.hpp"
#include "domain/tracked.hpp"

namespace lrpm::domain {

using namespace std::string_view_literals;

namespace {

// By default the class hints come from the installed sprite store's skill catalog.
std::optional<SkillClassHint> catalog_class_hint(std::string_view skill_id) {
    std::optional<SkillCatalogEntry> entry = skill_entry_by_id(skill_id);
    if (!entry) return std::nullopt;
    return SkillClassHint{std::move(entry->className), entry->archetypeId};
}

// Atomic so that the lookup can be replaced while another thread learns classes. A null pointer
// turns learning from skills off: registry_learn_class then returns before it votes.
std::atomic<SkillClassLookup> skill_class_lookup{catalog_class_hint};

bool plausible(std::string_view text) { return decode::is_plausible_player_name(text); }

std::string trimmed(std::string_view text) { return std::string(core::trim_unicode_whitespace(text)); }

bool equals_local(const std::optional<int32_t>& local, int32_t id) { return local && *local == id; }

bool local_name_plausible(const ActorRegistry& registry) {
    return registry.localName && plausible(*registry.localName);
}

// The fields read for every sync and spawn.
struct RegistryKeys {
    decode::FieldKey displayName{"displayName"}, archetypeId{"archetypeId"}, level{"level"};
};
// Built on first use and shared afterwards, so the keys are not made again for each message.
const RegistryKeys& registry_keys() {
    static const RegistryKeys made;
    return made;
}

// A text field that is present and not empty.
std::optional<std::string> field_text(const decode::DecodedMessage& message, const decode::FieldKey& key) {
    // Empty counts as absent so that callers go on to the name found in the message's bytes.
    auto value = keyed_str(message, key);
    if (value && value->empty()) return std::nullopt;
    return value;
}

std::optional<std::string> table_name(std::optional<int32_t> archetype_id) {
    if (!archetype_id) return std::nullopt;
    return decode::class_name_for_archetype(*archetype_id);
}

// The first argument wins when both are set. The class merges below depend on the argument order
// to say which source takes precedence.
template <class T>
std::optional<T> first_of(const std::optional<T>& a, const std::optional<T>& b) {
    return a ? a : b;
}

// Goes from the object to its owner and from there to all of that owner's objects, the object
// itself included. Null when no owner is known. The set is borrowed, so ownerObjects must not
// change while a caller walks it.
const ObjectSet* owner_set(const ActorRegistry& registry, int32_t id) {
    const auto owner = registry.ownerOf.find(id);
    if (owner == registry.ownerOf.end()) return nullptr;
    const auto objects = registry.ownerObjects.find(owner->second);
    return objects == registry.ownerObjects.end() ? nullptr : &objects->second;
}

const std::string* name_of(const std::map<int32_t, std::string>& names, int32_t id) {
    const auto found = names.find(id);
    return found == names.end() ? nullptr : &found->second;
}

// Entries the memo holds at most between two changes of the registry.
constexpr std::size_t memo_limit = 4096;

// Declared ahead because has_plausible_name needs it; the definition stands in the second unnamed
// namespace further down.
ActorRegistry::Memo& current_memo(const ActorRegistry& registry);

// Asked for the attacker of every hit: kept in the memo while the names stand.
bool has_plausible_name(const ActorRegistry& registry, int32_t id) {
    ActorRegistry::Memo& memo = current_memo(registry);
    if (const auto found = memo.plausibleNames.find(id); found != memo.plausibleNames.end()) return found->second;
    const std::string* name = name_of(registry.names, id);
    const bool answer = name && plausible(*name);
    // A full memo still gives right answers; further ids are just worked out on each call.
    if (memo.plausibleNames.size() < memo_limit) memo.plausibleNames.emplace(id, answer);
    return answer;
}

const ActorClass* class_of(const ActorRegistry& registry, int32_t id) {
    const auto found = registry.classByActor.find(id);
    return found == registry.classByActor.end() ? nullptr : &found->second;
}

// The name is lower-cased here, so a key must be stored lower-cased to be found again.
const ActorClass* class_by_name(const ActorRegistry& registry, std::string_view name) {
    const auto found = registry.classByName.find(core::to_ascii_lower(name));
    return found == registry.classByName.end() ? nullptr : &found->second;
}

// The key must already be lower-cased, as class_by_name looks it up that way. The order list and
// the table change together: a name pushed out of one is erased from the other.
void set_class_by_name(ActorRegistry& registry, const std::string& key, const ActorClass& record) {
    registry.classByName.assign(key, record);
    registry.classByNameOrder.touch(key);
    keep_newest(registry.classByNameOrder, class_by_name_limit,
                [&](const std::string& oldest) { registry.classByName.erase(oldest); });
}

// Files the local class under the local name, from where registry_reset_scene and
// registry_upsert_player take it back. Without a local name there is no key and nothing is stored.
void remember_local_class(ActorRegistry& registry) {
    if (registry.localName)
        set_class_by_name(registry, core::to_ascii_lower(*registry.localName), local_class_record(registry));
}

void leave_owner(ActorRegistry& registry, int32_t object_id) {
    const auto owner = registry.ownerOf.find(object_id);
    if (owner == registry.ownerOf.end()) return;
    const int32_t owner_id = owner->second;
    if (const auto objects = registry.ownerObjects.find(owner_id); objects != registry.ownerObjects.end()) {
        // The last member takes the whole set with it, so no empty set stays behind for an owner
        // that has gone.
        if (objects->second.size() <= 1 && objects->second.contains(object_id)) {
            registry.ownerObjects.erase(owner_id);
        } else if (objects->second.contains(object_id)) {
            registry.ownerObjects.edit().at(owner_id).erase(object_id);
        }
    }
    registry.ownerOf.erase(object_id);
}

// Everything the scene tables hold for one object, but the local player's own.
void drop_scene_actor(ActorRegistry& registry, int32_t id) {
    // The local player's objects may leave the order lists, but their table rows stay, so the
    // tables can hold more than the limit by those objects.
    if (is_local_object(registry, id)) return;
    registry.names.erase(id);
    registry.classByActor.erase(id);
    registry.knownPlayers.erase(id);
    registry.classVotes.erase(id);
    leave_owner(registry, id);
}

// Players' objects: known players, the local player's objects and every
// object a connection owns (monsters and the world's objects have no owner).
bool is_scene_player(const ActorRegistry& registry, int32_t id) {
    return registry.knownPlayers.contains(id) || registry.localObjects.contains(id) || registry.ownerOf.contains(id);
}

// An object of the scene found to be a player's, as it is written: it moves
// to the players' tier.
void rank_scene_player(ActorRegistry& registry, int32_t id) {
    // An id that is not among the other objects is either unseen or already ranked as a player,
    // and its place in the players' order is left alone.
    if (!registry.sceneOrder.contains(id)) return;
    registry.sceneOrder.forget(id);
    registry.scenePlayerOrder.touch(id);
}

void mark_known_player(ActorRegistry& registry, int32_t id) {
    registry.knownPlayers.insert(id);
    rank_scene_player(registry, id);
}

// An object id written in the scene tables: the scene keeps the newest ones,
// dropping other objects before any player.
void note_scene_actor(ActorRegistry& registry, int32_t id) {
    // Repeated messages about one object skip the work below. A change of tier is not missed by
    // that, because rank_scene_player moves the object when it becomes a player.
    if (id < 1 || id == registry.newestSceneActor) return;
    if (is_scene_player(registry, id)) {
        // Leaving the other tier first keeps an id in one list at a time; otherwise it would count
        // twice against the limit.
        registry.sceneOrder.forget(id);
        registry.scenePlayerOrder.touch(id);
    } else {
        registry.scenePlayerOrder.forget(id);
        registry.sceneOrder.touch(id);
    }
    registry.newestSceneActor = id;
    // The object just written is the newest of its tier and never the one to go.
    while (registry.sceneOrder.size() + registry.scenePlayerOrder.size() > scene_actor_limit) {
        // Other objects go first, oldest first. When the sole other object is the one just
        // written, the oldest player goes instead.
        const std::optional<int32_t> other = registry.sceneOrder.oldest();
        if (other && *other != id) {
            registry.sceneOrder.forget(*other);
            // It became a player after its last write: it joins the players.
            if (is_scene_player(registry, *other)) {
                // This pass frees nothing, but it makes sceneOrder one shorter, so the loop still
                // comes to an end.
                registry.scenePlayerOrder.touch(*other);
            } else {
                drop_scene_actor(registry, *other);
            }
            continue;
        }
        const std::optional<int32_t> player = registry.scenePlayerOrder.oldest();
        // Nothing but the object just written is left to drop, so the limit gives way.
        if (!player || *player == id) break;
        registry.scenePlayerOrder.forget(*player);
        drop_scene_actor(registry, *player);
    }
}

// The object is one of the local player's own (it called one of the local
// player's component RPCs).
void adopt_local_object(ActorRegistry& registry, int32_t object_id) {
    // Recorded as local before the calls below, which may consult who is local. The known local
    // name then goes to this object and on to its owner's other objects.
    registry.localObjects.insert(object_id);
    mark_known_player(registry, object_id);
    if (registry.localName) {
        registry.names.assign(object_id, *registry.localName);
        spread_owner_name(registry, object_id, *registry.localName);
    }
    // The first adopted object stands for the player when no actor id is known; later ones join
    // localObjects without replacing it.
    if (!registry.localActorId) registry.localActorId = object_id;
}

void character_record_step(ActorRegistry& registry, const decode::DecodedMessage& message) {
    const std::optional<decode::CharacterRecord> record = decode::parse_character_record(message.body);
    // Sources are tried in order: the decoded field, the parsed record, the identity in the body
    // and, while no local name is known, the strings scanned from the body. A later source is read
    // just when the earlier ones gave nothing.
    std::optional<std::string> name = field_text(message, registry_keys().displayName);
    if (!name && record && !record->name.empty()) name = record->name;
    if (!name) {
        if (auto identity = decode::parse_character_identity(message.body)) name = std::move(identity->name);
    }
    if (!name && !registry.localName) name = decode::find_guid_strings(message.body);

    // Forced, because a character record speaks for the local player and may replace a plausible
    // name that differs.
    registry_set_local_identity(registry, message.objectId.has_value(), message.objectId.value_or(0),
                                name ? std::optional<std::string_view>(*name) : std::nullopt, true);
    if (!record) return;
    // Read after the identity was set, which may have just filled localActorId. With neither id
    // the actor is 0, and registry_update_player then changes the local fields alone.
    const int32_t actor = message.objectId ? *message.objectId : registry.localActorId.value_or(0);
    std::optional<int32_t> level = record->level;
    // A CharacterCallback_T supplies a level while none is known; it does not replace one, whereas
    // LoadCharacter_T does.
    if (decode::rpc_id(message) == decode::RpcId::CharacterCallback_T && registry.localLevel) level.reset();
    registry_update_player(registry, actor, record->archetypeId, level, true);
}

void identity_block_step(ActorRegistry& registry, const decode::DecodedMessage& message) {
    // The decoder has mostly read this body for an identity already.
    if (message.body.size() <= 15 || message.identityAbsent) return;
    const std::optional<decode::CharacterIdentity> identity = decode::parse_character_identity(message.body);
    if (!identity) return;
    const std::string& name = identity->name;
    const decode::BehaviourId behaviour = decode::behaviour_id(message);
    // A save names the local player, as any identity does while none is known;
    // a controller's case comes between the two.
    // NOLINTNEXTLINE(bugprone-branch-clone)
    if (behaviour == decode::BehaviourId::PlayerSave) {
        // Not forced: a plausible local name stays unless this one differs from it in letter case
        // alone.
        registry_set_local_identity(registry, message.objectId.has_value(), message.objectId.value_or(0), name, false);
    } else if (behaviour == decode::BehaviourId::PlayerController) {
        // The name goes to the object, not to the local identity, since a controller message does
        // not by itself show whose controller it is.
        if (message.objectId) registry_upsert_player(registry, *message.objectId, name, true);
    } else if (!registry.localName) {
        registry_set_local_identity(registry, message.objectId.has_value(), message.objectId.value_or(0), name, false);
    } else if (message.objectId && name != *registry.localName) {
        registry_upsert_player(registry, *message.objectId, name, true);
    }
}

void sync_step(ActorRegistry& registry, const decode::DecodedMessage& message, int32_t object_id) {
    const decode::Bytes data = message.syncData ? decode::Bytes(*message.syncData) : decode::Bytes(message.body);
    std::optional<decode::NamePair> entry;
    // The cheap reading at a fixed place is tried first; the scan of the whole data runs when that
    // finds no pair.
    if (data.size() >= 2 && data[0] == 5) entry = decode::read_name_level_pair(data, 1);
    if (!entry) entry = decode::scan_name_level_entries(data);

    const RegistryKeys& k = registry_keys();
    std::optional<std::string> name = field_text(message, k.displayName);
    if (!name && entry && !entry->name.empty()) name = entry->name;
    const bool local = registry.localObjects.contains(object_id) || equals_local(registry.localActorId, object_id);
    // A local object keeps a plausible local name, so a name scanned out of sync data cannot
    // displace it. Objects of others, and a local player without a good name, take it.
    if (name && !(local && local_name_plausible(registry))) registry_upsert_player(registry, object_id, *name, true);

    // The decoder writes the archetype under `archetypeId`.
    const std::optional<int32_t> archetype = entry ? entry->archetype_id : keyed_int32(message, k.archetypeId);
    const std::optional<int32_t> level = keyed_int32(message, k.level);
    if (!archetype && !level) return;
    // Wider than the test above: an object that merely shares a small owner set with a local one
    // also updates the local class and level.
    const bool is_self = local || is_self_object(registry, object_id);
    registry_update_player(registry, object_id, archetype, level, is_self);
}

void spawn_step(ActorRegistry& registry, const decode::DecodedMessage& message, int32_t object_id) {
    const std::optional<decode::NamePair> entry = decode::scan_name_level_entries(message.rawBytes);
    std::optional<std::string> name = field_text(message, registry_keys().displayName);
    if (!name && entry && !entry->name.empty()) name = entry->name;
    // Compared before the upsert, which may itself replace localName.
    const bool same_as_local = name && registry.localName && core::equals_ignore_ascii_case(*registry.localName, *name);
    if (name) registry_upsert_player(registry, object_id, *name, true);
    if (!entry) return;
    const bool is_self = same_as_local || registry.localObjects.contains(object_id) ||
                         equals_local(registry.localActorId, object_id) || is_self_object(registry, object_id);
    // The spawn step passes no level, so a level already known stays.
    registry_update_player(registry, object_id, entry->archetype_id, std::nullopt, is_self);
}

bool is_local_component(decode::BehaviourId behaviour) {
    using enum decode::BehaviourId;
    return behaviour == HealthComponent || behaviour == SkillsComponent || behaviour == StatusComponent ||
           behaviour == CombatComponent || behaviour == PlayerController;
}

bool owner_set_holds_local(const ActorRegistry& registry, const ObjectSet& objects) {
    if (registry.localActorId && objects.contains(*registry.localActorId)) return true;
    for (int32_t local : registry.localObjects) {
        if (objects.contains(local)) return true;
    }
    return false;
}

}  // namespace

ActorRegistry actor_registry_new() { return ActorRegistry{}; }

// Packs the loose local fields into the form the class tables use, so that they can be filed by
// name or returned by actor_class_info.
ActorClass local_class_record(const ActorRegistry& registry) {
    return ActorClass{registry.localClass, registry.localArchetypeId, registry.localLevel, registry.classConfirmed};
}

void set_skill_class_lookup(SkillClassLookup lookup) { skill_class_lookup.store(lookup, std::memory_order_release); }

void registry_on_message(ActorRegistry& registry, const decode::DecodedMessage& message) {
    const std::optional<int32_t>& object_id = message.objectId;
    // The object enters the scene order before its owner is set, so set_object_owner can move it
    // to the players' tier. Both come before the message is interpreted, as the steps below use
    // owner sets.
    if (object_id) note_scene_actor(registry, *object_id);
    if (object_id && message.ownerId) set_object_owner(registry, *object_id, *message.ownerId);

    const decode::RpcId rpc = decode::rpc_id(message);
    const bool character_rpc = rpc == decode::RpcId::LoadCharacter_T || rpc == decode::RpcId::CharacterCallback_T;
    // The reset runs before the identity steps, so what this message says about the player is
    // learned into the new scene instead of being wiped.
    if (rpc == decode::RpcId::MapChange_C) registry_reset_scene(registry);
    if (character_rpc) character_record_step(registry, message);
    if (!character_rpc) identity_block_step(registry, message);

    const decode::PacketKind kind = decode::packet_kind(message);
    // Here the reset comes after the identity step: a local name learned from this message
    // survives, while the object ids do not. Nothing further is read from it.
    if (kind == decode::PacketKind::authenticated) {
        registry_reset_scene(registry);
        return;
    }
    if (!object_id) return;
    if (kind == decode::PacketKind::syncType) {
        sync_step(registry, message, *object_id);
    } else if (kind == decode::PacketKind::objectSpawn) {
        spawn_step(registry, message, *object_id);
    } else if (kind == decode::PacketKind::objectDespawn) {
        // The object leaves its owner's set but keeps its name and class, so later lookups by its
        // id still answer.
        leave_owner(registry, *object_id);
    } else if (kind == decode::PacketKind::serverRpc && *object_id > 0 &&
               is_local_component(decode::behaviour_id(message))) {
        adopt_local_object(registry, *object_id);
    }
}

void registry_learn_step(GameState& state, const decode::DecodedMessage& message) {
    registry_on_message(state.registry, message);
}

void set_object_owner(ActorRegistry& registry, int32_t object_id, int32_t owner_id) {
    // Zero is accepted as an owner here; same_or_linked_actor treats it with more care.
    if (object_id < 1 || owner_id < 0) return;
    const auto current = registry.ownerOf.find(object_id);
    // An unchanged owner ends the call early, so messages that repeat it cost one lookup and do
    // not share names again.
    if (current != registry.ownerOf.end() && current->second == owner_id) return;
    // Leaving the old set first keeps an object in one owner's set at a time.
    leave_owner(registry, object_id);
    registry.ownerOf.assign(object_id, owner_id);
    registry.ownerObjects[owner_id].insert(object_id);
    rank_scene_player(registry, object_id);
    const ObjectSet& objects = registry.ownerObjects.at(owner_id);

    std::optional<std::string> shared;
    // The first plausible name in set order is shared. If there is none and the set holds the
    // local actor, the local name serves.
    for (int32_t member : objects) {
        if (has_plausible_name(registry, member)) {
            shared = registry.names.at(member);
            break;
        }
    }
    if (!shared && registry.localName && registry.localActorId && objects.contains(*registry.localActorId)) {
        shared = *registry.localName;
    }
    if (!shared) return;
    for (int32_t member : objects) {
        const std::string* name = name_of(registry.names, member);
        // Fills gaps only: a member with a plausible name keeps it, even if it differs from the
        // shared one.
        if (!name || !plausible(*name)) registry.names.assign(member, *shared);
    }
}

void spread_owner_name(ActorRegistry& registry, int32_t actor_id, std::string_view name) {
    const ObjectSet* objects = owner_set(registry, actor_id);
    if (!objects) return;
    // Walks a borrowed owner set, so nothing called in this loop may change ownerObjects.
    for (int32_t member : *objects) {
        if (member == actor_id) continue;
        const std::string* current = name_of(registry.names, member);
        // A member with a different plausible name is left alone. One that has this name already
        // still goes on, to be marked as a known player.
        if (current && plausible(*current) && *current != name) continue;
        registry.names.assign(member, std::string(name));
        mark_known_player(registry, member);
    }
}

void registry_set_local_identity(ActorRegistry& registry, bool has_id, int32_t id, std::optional<std::string_view> name,
                                 bool force) {
    if (name) {
        std::string candidate = trimmed(*name);
        if (!candidate.empty() && plausible(candidate)) {
            // A plausible name gives way when forced or when the new one differs in letter case
            // alone: "anna" may become "Anna", but "Berta" needs force. An implausible candidate
            // is ignored, while the id below is still taken.
            const bool keep = local_name_plausible(registry) && !force &&
                              !core::equals_ignore_ascii_case(candidate, *registry.localName);
            if (!keep) registry.localName = std::move(candidate);
        }
    }
    if (has_id && id > 0) {
        note_scene_actor(registry, id);
        // From here on this object stands for the player. The former actor id, if it was in
        // localObjects, remains there as one of the player's objects.
        registry.localActorId = id;
        mark_known_player(registry, id);
        registry.localObjects.insert(id);
        if (registry.localName) {
            registry.names.assign(id, *registry.localName);
            spread_owner_name(registry, id, *registry.localName);
        }
    } else if (registry.localName && registry.localActorId) {
        // Without a usable id the name still reaches the known actor, but it is not spread to the
        // owner's other objects.
        registry.names.assign(*registry.localActorId, *registry.localName);
    }
}

void registry_set_local_class(ActorRegistry& registry, std::string_view class_name, bool has_archetype,
                              int32_t archetype_id, bool confirm) {
    std::string name = trimmed(class_name);
    // A guess cannot replace a confirmed class, while a confirmation may replace either. An empty
    // name changes nothing, not even the archetype.
    if (name.empty() || (registry.classConfirmed && !confirm)) return;
    registry.localClass = std::move(name);
    if (has_archetype) registry.localArchetypeId = archetype_id;
    if (confirm) registry.classConfirmed = true;
    remember_local_class(registry);
}

void registry_update_player(ActorRegistry& registry, int32_t actor_id, std::optional<int32_t> archetype_id,
                            std::optional<int32_t> level, bool is_local) {
    // A local update may come without an object id; it then skips the actor tables and changes the
    // local fields alone.
    if (actor_id < 1 && !is_local) return;
    const std::optional<std::string> given_name = table_name(archetype_id);
    if (actor_id >= 1) {
        note_scene_actor(registry, actor_id);
        const ActorClass* known = class_of(registry, actor_id);
        // A copy, because the assignment below overwrites the row the pointer refers to.
        const ActorClass old = known ? *known : ActorClass{};
        ActorClass updated;
        updated.archetypeId = first_of(archetype_id, old.archetypeId);
        updated.className = given_name ? given_name : old.className ? old.className : table_name(old.archetypeId);
        updated.level = first_of(level, old.level);
        // An archetype given by a message confirms the class; a level alone leaves the earlier
        // standing as it was.
        updated.confirmed = archetype_id ? true : old.confirmed;
        registry.classByActor.assign(actor_id, updated);
        mark_known_player(registry, actor_id);
        if (const ObjectSet* objects = owner_set(registry, actor_id)) {
            for (int32_t member : *objects) {
                if (member == actor_id) continue;
                const ActorClass* current = class_of(registry, member);
                ActorClass other = current ? *current : ActorClass{};
                // Values given in this call replace the member's own, while values merely
                // remembered for the actor fill gaps. If the member has archetype 2, the actor had
                // 3 and the call brings level 10 alone, the member keeps 2 and takes level 10.
                other.archetypeId = first_of(archetype_id, first_of(other.archetypeId, updated.archetypeId));
                other.className = first_of(given_name, first_of(other.className, updated.className));
                other.level = first_of(level, first_of(other.level, updated.level));
                other.confirmed = updated.confirmed || other.confirmed;
                registry.classByActor.assign(member, other);
            }
        }
    }
    if (is_local || equals_local(registry.localActorId, actor_id)) {
        if (archetype_id) {
            registry.localArchetypeId = archetype_id;
            if (given_name) registry.localClass = given_name;
            registry.classConfirmed = true;
        }
        if (level) registry.localLevel = level;
        // Filed again after each local change, so a later scene reset finds the newest class and
        // level.
        remember_local_class(registry);
    }
}

void registry_upsert_player(ActorRegistry& registry, int32_t actor_id, std::string_view name, bool mark_known) {
    if (actor_id < 1) return;
    std::string text = trimmed(name);
    if (!plausible(text)) return;
    const bool is_local_actor = equals_local(registry.localActorId, actor_id);
    // The local actor's plausible name changes to a different one just when the new text scores
    // higher; an equal score keeps the present name. A difference in letter case passes without
    // scoring.
    if (is_local_actor && local_name_plausible(registry) &&
        !core::equals_ignore_ascii_case(*registry.localName, text) &&
        decode::score_name_text(text) <= decode::score_name_text(*registry.localName)) {
        return;
    }
    note_scene_actor(registry, actor_id);
    if (mark_known) mark_known_player(registry, actor_id);
    registry.names.assign(actor_id, text);
    // A second copy that survives a scene reset, from which actor_name_lookup answers when the
    // scene has no name for the id. It is limited in size, and the oldest id goes first.
    registry.rememberedNames.assign(actor_id, text);
    registry.rememberedOrder.touch(actor_id);
    keep_newest(registry.rememberedOrder, remembered_name_limit,
                [&](int32_t oldest) { registry.rememberedNames.erase(oldest); });

    // A class learned for this name in an earlier scene, or under another object id, is carried
    // over to this object.
    if (const ActorClass* remembered = class_by_name(registry, text)) {
        const ActorClass entry = *remembered;
        const ActorClass* known = class_of(registry, actor_id);
        const ActorClass old = known ? *known : ActorClass{};
        if (entry.confirmed) {
            // A confirmed record wins over what the object had, except for the level, where the
            // object's own value comes first. With an old guess of archetype 2 at level 30 and a
            // confirmed 5 at level 28, the object gets 5 at level 30.
            registry.classByActor.assign(actor_id, ActorClass{first_of(entry.className, old.className),
                                                              first_of(entry.archetypeId, old.archetypeId),
                                                              first_of(old.level, entry.level), true});
        } else {
            // An unconfirmed record fills gaps and leaves the object's confirmed flag as it was.
            registry.classByActor.assign(actor_id, ActorClass{first_of(old.className, entry.className),
                                                              first_of(old.archetypeId, entry.archetypeId),
                                                              first_of(old.level, entry.level), old.confirmed});
        }
    }
    // Comes after the checks above, so a name refused for the local actor does not reach the other
    // objects of its owner.
    spread_owner_name(registry, actor_id, text);
    if (is_local_actor) registry.localName = text;

    const ActorClass* remembered = class_by_name(registry, text);
    // A confirmed class becomes the local one when this is the local actor or bears the local
    // name. The level is not taken over here.
    if (remembered && remembered->confirmed &&
        (is_local_actor || (registry.localName && core::equals_ignore_ascii_case(*registry.localName, text)))) {
        const ActorClass entry = *remembered;
        registry.classConfirmed = true;
        if (entry.archetypeId) registry.localArchetypeId = entry.archetypeId;
        if (entry.className) registry.localClass = entry.className;
    }
}

void registry_reset_scene(ActorRegistry& registry) {
    registry.sceneOrder.clear();
    registry.scenePlayerOrder.clear();
    // Without this, the first write of the same id in the new scene would be skipped by
    // note_scene_actor and the object would miss its place in the order.
    registry.newestSceneActor = 0;
    registry.names.clear();
    registry.classByActor.clear();
    registry.knownPlayers.clear();
    registry.ownerOf.clear();
    registry.ownerObjects.clear();
    registry.classVotes.clear();
    registry.localObjects.clear();
    registry.localActorId.reset();

    if (!registry.localName) return;
    const ActorClass* remembered = class_by_name(registry, *registry.localName);
    // A remembered guess is of no use once the local class is confirmed. Otherwise the record
    // fills missing fields, and a confirmed one also sets the flag.
    if (!remembered || !(remembered->confirmed || !registry.classConfirmed)) return;
    const ActorClass entry = *remembered;
    if (!registry.localArchetypeId) registry.localArchetypeId = entry.archetypeId;
    if (!registry.localClass) registry.localClass = entry.className;
    if (entry.confirmed) registry.classConfirmed = true;
}

void registry_learn_class(ActorRegistry& registry, int32_t actor_id, std::string_view skill_id, bool is_local) {
    // Votes are for unknown classes: a confirmed local class, or below a confirmed class of the
    // actor or of one of its owner's objects, ends the call before anything is counted.
    if (is_local && registry.classConfirmed) return;
    if (actor_id > 0) {
        const ActorClass* known = class_of(registry, actor_id);
        if ((known && known->confirmed) || owner_confirmed_class(registry, actor_id)) return;
    }
    const SkillClassLookup lookup = skill_class_lookup.load(std::memory_order_acquire);
    if (!lookup) return;
    const std::optional<SkillClassHint> skill = lookup(skill_id);
    if (!skill || !skill->archetypeId) return;

    const int32_t voter = actor_id > 0 ? actor_id : registry.localActorId.value_or(0);
    // Called before the votes row is made, as it may drop the rows of older objects. For voter 0
    // it does nothing.
    note_scene_actor(registry, voter);
    // Votes gather per object over its skills, so one skill of another class does not decide
    // alone. Dropping the object or resetting the scene discards them.
    std::map<int32_t, int64_t>& votes = registry.classVotes[voter];
    votes[*skill->archetypeId] += 1;
    // Ascending ids: a later equal count is a higher id and wins the tie.
    int32_t winner = votes.begin()->first;
    int64_t best = votes.begin()->second;
    // With votes of 3 for archetype 2 and 3 for archetype 5, the walk starts with 2 and ends with
    // 5.
    for (const auto& [archetype, count] : votes) {
        if (count >= best) {
            winner = archetype;
            best = count;
        }
    }
    // The skill's own class name fits when its archetype won; for another winner the name must
    // come from the table.
    const std::optional<std::string> class_name =
        (skill->className && *skill->archetypeId == winner) ? skill->className : table_name(winner);

    if (actor_id > 0) {
        const ActorClass* known = class_of(registry, actor_id);
        const ActorClass old = known ? *known : ActorClass{};
        // Stored as unconfirmed, so a later message with an archetype can replace it. The level is
        // kept.
        registry.classByActor.assign(actor_id,
                                     ActorClass{class_name ? class_name : old.className, winner, old.level, false});
    }
    if (is_local) {
        // Passed on as a guess, which registry_set_local_class refuses if the class is confirmed.
        // A winner without a name leaves the local class unchanged.
        if (class_name) registry_set_local_class(registry, *class_name, true, winner, false);
        return;
    }
    const std::string* name = name_of(registry.names, actor_id);
    if (!name) return;
    const std::string key = core::to_ascii_lower(*name);
    const ActorClass* entry = class_by_name(registry, key);
    // A guess must not overwrite a confirmed class filed under this name.
    if (entry && entry->confirmed) return;
    // Filed by name so that the guess comes back when registry_upsert_player meets the name again.
    // The level already on file goes along, as the record is replaced whole.
    set_class_by_name(registry, key, ActorClass{class_name, winner, entry ? entry->level : std::nullopt, false});
}

void mark_actor_seen(ActorRegistry& registry, int32_t actor_id) {
    if (actor_id <= 0) return;
    // The first plausible name in the owner's set is taken, even over a name the actor has itself.
    // The actor may be that first member, and then nothing changes.
    if (const ObjectSet* objects = owner_set(registry, actor_id)) {
        for (int32_t member : *objects) {
            if (!has_plausible_name(registry, member)) continue;
            // Copied only when it differs (a map's values stay in place as it grows).
            registry.names.assign(actor_id, registry.names.at(member));
            break;
        }
    }
    if (has_plausible_name(registry, actor_id)) mark_known_player(registry, actor_id);
}

// When the actor id itself goes, the first remaining local object takes its place, so localActorId
// is empty after that just when no local object is left.
void forget_local_object(ActorRegistry& registry, int32_t object_id) {
    registry.localObjects.erase(object_id);
    if (!equals_local(registry.localActorId, object_id)) return;
    if (registry.localObjects.empty()) {
        registry.localActorId.reset();
    } else {
        registry.localActorId = *registry.localObjects.begin();
    }
}

bool is_local_object(const ActorRegistry& registry, int32_t id) {
    // Checks both places, as the actor id and localObjects are separate fields.
    return id > 0 && (registry.localObjects.contains(id) || equals_local(registry.localActorId, id));
}

namespace {

// The registry's memo of names and local ids, emptied when a field those
// read changed since it was filled.
ActorRegistry::Memo& current_memo(const ActorRegistry& registry) {
    // The memo is filled and emptied even through a const registry, so a lookup is not free of
    // writes.
    ActorRegistry::Memo& memo = registry.memo;
    const uint64_t revision = registry.revision_read_by<names_reader>();
    // The three tables are emptied together because they share one revision. selfObjects follows
    // its own revision in is_self_object and is not touched here.
    if (memo.revision != revision) {
        memo.displayNames.clear();
        memo.localActors.clear();
        memo.plausibleNames.clear();
        memo.revision = revision;
    }
    return memo;
}

bool owned_by_local_player(const ActorRegistry& registry, int32_t id) {
    const ObjectSet* objects = owner_set(registry, id);
    return objects && owner_set_holds_local(registry, *objects);
}

std::string display_name_from_tables(const ActorRegistry& registry, int32_t id) {
    std::string name = actor_name_lookup(registry, id);
    // A name made from the id is the sign that no table knew the object; then the first plausible
    // name among its owner's objects is shown instead.
    if (!name.starts_with(actor_name_prefix)) return name;
    if (const ObjectSet* objects = owner_set(registry, id)) {
        for (int32_t member : *objects) {
            if (has_plausible_name(registry, member)) return registry.names.at(member);
        }
    }
    return name;
}

}  // namespace

// Direct membership is tested first and needs no memo. An object also counts as local when its
// owner's set holds a local one, whatever the size of that set; is_self_object is stricter.
bool is_local_actor_id(const ActorRegistry& registry, int32_t id) {
    if (is_local_object(registry, id)) return true;
    if (id <= 0) return false;
    ActorRegistry::Memo& memo = current_memo(registry);
    if (const auto found = memo.localActors.find(id); found != memo.localActors.end()) return found->second;
    const bool local = owned_by_local_player(registry, id);
    if (memo.localActors.size() < memo_limit) memo.localActors.emplace(id, local);
    return local;
}

bool is_self_object(const ActorRegistry& registry, int32_t id) {
    if (id <= 0) return false;
    // Read from the fields self_object_reader names, so this answer is kept and dropped apart from
    // the names memo.
    const uint64_t revision = registry.revision_read_by<self_object_reader>();
    ActorRegistry::Memo& memo = registry.memo;
    if (memo.selfRevision != revision) {
        memo.selfObjects.clear();
        memo.selfRevision = revision;
    }
    if (const auto found = memo.selfObjects.find(id); found != memo.selfObjects.end()) return found->second;
    const ObjectSet* objects = nullptr;
    // A set of 25 or more objects does not make its members the player's own: with 24 objects and
    // a local one among them the answer is yes, with 25 it is no. An object that is local itself
    // passes at any size.
    const bool self = is_local_object(registry, id) || ((objects = owner_set(registry, id)) && objects->size() < 25 &&
                                                        owner_set_holds_local(registry, *objects));
    if (memo.selfObjects.size() < memo_limit) memo.selfObjects.emplace(id, self);
    return self;
}

bool same_or_linked_actor(const ActorRegistry& registry, int32_t a, int32_t b) {
    if (a <= 0 || b <= 0) return false;
    if (a == b) return true;
    const auto owner_a = registry.ownerOf.find(a);
    const auto owner_b = registry.ownerOf.find(b);
    if (owner_a == registry.ownerOf.end() || owner_b == registry.ownerOf.end()) return false;
    if (owner_a->second != owner_b->second) return false;
    // Sharing owner 0 does not link two objects by itself: both must then be the local player's.
    // Under another owner, equal owner ids are enough.
    if (owner_a->second != 0) return true;
    return is_local_object(registry, a) && is_local_object(registry, b);
}

// A plausible name is enough to count as a player, even if the object was not marked as one.
bool is_known_player(const ActorRegistry& registry, int32_t id) {
    if (id < 1) return false;
    return equals_local(registry.localActorId, id) || registry.knownPlayers.contains(id) ||
           has_plausible_name(registry, id);
}

std::string actor_name_lookup(const ActorRegistry& registry, int32_t id) {
    // The local actor answers from localName alone, so an older name in the tables cannot show
    // through. For others the scene's name comes first, then the remembered one, then a name made
    // from the id.
    if (id > 0 && equals_local(registry.localActorId, id)) {
        return registry.localName ? *registry.localName : std::string(local_placeholder_name);
    }
    if (const std::string* name = name_of(registry.names, id)) return *name;
    if (const std::string* name = name_of(registry.rememberedNames, id)) return *name;
    if (id > 0) return std::string(actor_name_prefix) + std::to_string(id);
    return std::string(unknown_actor_name);
}

// Adds the owner's objects to what actor_name_lookup tries and keeps the answer until a field it
// depends on changes.
std::string actor_display_name(const ActorRegistry& registry, int32_t id) {
    ActorRegistry::Memo& memo = current_memo(registry);
    if (const auto found = memo.displayNames.find(id); found != memo.displayNames.end()) return found->second;
    std::string name = display_name_from_tables(registry, id);
    if (memo.displayNames.size() < memo_limit) memo.displayNames.emplace(id, name);
    return name;
}

std::optional<ActorClass> owner_confirmed_class(const ActorRegistry& registry, int32_t id) {
    const ObjectSet* objects = owner_set(registry, id);
    if (!objects) return std::nullopt;
    for (int32_t member : *objects) {
        const ActorClass* record = class_of(registry, member);
        // A confirmed flag alone is not enough; the record must also carry an archetype or a class
        // name to be worth returning.
        if (record && record->confirmed && (record->archetypeId || record->className)) return *record;
    }
    return std::nullopt;
}

// Goes from the surest source to the weakest: the actor's confirmed class, a confirmed class among
// its owner's objects, its own guess, the local record, then a partial record of a fellow object.
// An actor guessed as archetype 3 whose owner has an object confirmed as 7 is therefore reported
// as 7.
ActorClass actor_class_info(const ActorRegistry& registry, int32_t id) {
    const ActorClass* own = class_of(registry, id);
    if (own && own->confirmed) return *own;
    if (auto owner = owner_confirmed_class(registry, id)) return *owner;
    if (own) {
        ActorClass unconfirmed = *own;
        unconfirmed.confirmed = false;
        return unconfirmed;
    }
    if (equals_local(registry.localActorId, id)) return local_class_record(registry);
    if (const ObjectSet* objects = owner_set(registry, id)) {
        for (int32_t member : *objects) {
            const ActorClass* record = class_of(registry, member);
            // A level alone is enough here, so the result may have no class. It is returned with
            // the flag of the record it came from.
            if (record && (record->archetypeId || record->level)) return *record;
        }
    }
    return ActorClass{};
}

}  // namespace lrpm::domain
