#pragma once
// The actor registry: which objects are the local player, what an actor is
// called, and which class and level an actor has. Fed by every decoded
// message, by the local character's identity updates, by the trackers'
// observations and by the stored settings; read by most trackers.
//
// The objects one connection owns count as one player: a name or a class
// learned on one of them spreads to the others.
//
// Everything here runs under the game-state lock; write the record through
// the operations below.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/settings.hpp"
#include "decode/record.hpp"
#include "domain/tracked.hpp"

namespace lrpm::domain {

struct GameState;

// Class knowledge of one actor or one character name.
struct ActorClass {
    std::optional<std::string> className;
    std::optional<int32_t> archetypeId;
    std::optional<int32_t> level;
    bool confirmed = false;
    bool operator==(const ActorClass&) const = default;
};

using ObjectSet = std::set<int32_t>;

// How many entries the registry's tables keep. The scene tables are emptied
// at every scene change; these limits only bound a scene or a session that
// runs for hours, dropping what was written longest ago.
inline constexpr std::size_t scene_actor_limit = 16384;
inline constexpr std::size_t remembered_name_limit = 8192;
inline constexpr std::size_t class_by_name_limit = 4096;

// The answers worked out from the registry and kept while what they read of
// it stays as it was, one bit each: the registry's field list (below) says
// which fields each one reads.
enum RegistryReader : uint32_t {
    // actor_display_name and is_local_actor_id.
    names_reader = 1u << 0,
    // is_self_object.
    self_object_reader = 1u << 1,
    // known_actors_list.
    known_actors_reader = 1u << 2,
    // The leaderboard's grouping: its rows' names, classes and local flags.
    leaderboard_reader = 1u << 3,
};

struct ActorRegistry {
    // What the registry knows is held in Watched fields: every write moves
    // the field's revision, and each kept answer compares the revisions of
    // the fields it reads (ActorRegistryFields, below) with those it was
    // worked out at.

    // Trimmed and plausible whenever set.
    Watched<std::optional<std::string>> localName;
    Watched<std::optional<std::string>> localClass;
    // Only values above 0 are stored.
    Watched<std::optional<int32_t>> localActorId;
    Watched<std::optional<int32_t>> localArchetypeId;
    Watched<std::optional<int32_t>> localLevel;
    // From a character record, an update with an archetype id or a confirmed
    // remembered class; never from skill votes. Never goes back to false.
    Watched<bool> classConfirmed{false};

    // Names seen in the current scene.
    Watched<std::map<int32_t, std::string>> names;
    // Every name an upsert recorded; kept across scenes.
    Watched<std::map<int32_t, std::string>> rememberedNames;
    Watched<ObjectSet> knownPlayers;
    Watched<ObjectSet> localObjects;
    // Owned object -> owner (0 or more), and its inverse; no empty owner sets.
    Watched<std::map<int32_t, int32_t>> ownerOf;
    Watched<std::map<int32_t, ObjectSet>> ownerObjects;
    Watched<std::map<int32_t, ActorClass>> classByActor;
    // Keyed by ASCII-lowercased character name; kept across scenes.
    Watched<std::map<std::string, ActorClass>> classByName;
    // Actor -> archetype id -> skill uses that voted for it.
    Watched<std::map<int32_t, std::map<int32_t, int64_t>>> classVotes;
    // The remembered players as settings.json stored them, keyed by
    // lowercased trimmed name; listed again as written unless this session
    // learned newer values.
    Watched<std::map<std::string, core::CachedActor>> storedActors;

    // Write order of the limited tables (not part of what the registry knows).
    // The scene's objects in two tiers: players (known players and the local
    // player's objects) leave only once no other object is left to drop, so
    // a raid among thousands of monsters keeps its players.
    Recency<int32_t> sceneOrder;
    Recency<int32_t> scenePlayerOrder;
    // The id sceneOrder was last written with (0: none since it was last
    // emptied): writing it again changes nothing, and a message's object is
    // mostly the one of the message before.
    int32_t newestSceneActor = 0;
    Recency<int32_t> rememberedOrder;
    Recency<std::string> classByNameOrder;

    // Answers of actor_display_name, is_local_actor_id and has_plausible_name, of is_self_object
    // and the known-actor list, each while the fields it reads stay
    // unchanged (not part of what the registry knows: a copy starts empty).
    // Trackers ask for the same few actors on every message.
    struct Memo {
        Memo() = default;
        Memo(const Memo&) {}
        Memo& operator=(const Memo&) {
            revision = 0;
            displayNames.clear();
            localActors.clear();
            plausibleNames.clear();
            selfRevision = 0;
            selfObjects.clear();
            knownActorsRevision = 0;
            knownActors.clear();
            return *this;
        }
        uint64_t revision = 0;
        std::unordered_map<int32_t, std::string> displayNames;
        std::unordered_map<int32_t, bool> localActors;
        std::unordered_map<int32_t, bool> plausibleNames;  // has_plausible_name
        uint64_t selfRevision = 0;
        std::unordered_map<int32_t, bool> selfObjects;
        // The known-actor list while what it is built from stays unchanged.
        uint64_t knownActorsRevision = 0;
        std::vector<core::CachedActor> knownActors;
    };
    mutable Memo memo;

    // Changes whenever a Watched field was written.
    uint64_t revision() const;
    // Changes whenever a field that one of `Readers` reads was written.
    template <uint32_t Readers>
    uint64_t revision_read_by() const;
};

// Every field of the registry, once, with the readers of each. A field that
// no kept answer reads has none (the class votes, which a fight writes on
// every hit of a player whose class is not confirmed).
using ActorRegistryFields = FieldList<
    ActorRegistry, WatchedField<&ActorRegistry::localName, names_reader | leaderboard_reader>,
    WatchedField<&ActorRegistry::localClass, known_actors_reader | leaderboard_reader>,
    WatchedField<&ActorRegistry::localActorId,
                 names_reader | self_object_reader | known_actors_reader | leaderboard_reader>,
    WatchedField<&ActorRegistry::localArchetypeId, known_actors_reader | leaderboard_reader>,
    WatchedField<&ActorRegistry::localLevel, known_actors_reader | leaderboard_reader>,
    WatchedField<&ActorRegistry::classConfirmed, known_actors_reader | leaderboard_reader>,
    WatchedField<&ActorRegistry::names, names_reader | known_actors_reader | leaderboard_reader>,
    WatchedField<&ActorRegistry::rememberedNames, names_reader | known_actors_reader | leaderboard_reader>,
    WatchedField<&ActorRegistry::knownPlayers, 0>,
    WatchedField<&ActorRegistry::localObjects, names_reader | self_object_reader | leaderboard_reader>,
    WatchedField<&ActorRegistry::ownerOf, names_reader | self_object_reader | known_actors_reader | leaderboard_reader>,
    WatchedField<&ActorRegistry::ownerObjects,
                 names_reader | self_object_reader | known_actors_reader | leaderboard_reader>,
    WatchedField<&ActorRegistry::classByActor, known_actors_reader | leaderboard_reader>,
    WatchedField<&ActorRegistry::classByName, known_actors_reader>, WatchedField<&ActorRegistry::classVotes, 0>,
    WatchedField<&ActorRegistry::storedActors, known_actors_reader>, OtherField<&ActorRegistry::sceneOrder>,
    OtherField<&ActorRegistry::scenePlayerOrder>, OtherField<&ActorRegistry::newestSceneActor>,
    OtherField<&ActorRegistry::rememberedOrder>, OtherField<&ActorRegistry::classByNameOrder>,
    OtherField<&ActorRegistry::memo>>;

inline uint64_t ActorRegistry::revision() const { return ActorRegistryFields::revision(*this); }
template <uint32_t Readers>
uint64_t ActorRegistry::revision_read_by() const {
    return ActorRegistryFields::revision<Readers>(*this);
}

ActorRegistry actor_registry_new();

// Whether the local player is identified: its actor id or at least one of
// its objects is known.
inline bool local_player_identified(const ActorRegistry& registry) {
    return registry.localActorId.has_value() || !registry.localObjects.empty();
}

// The class record of the local player (`localClass`, `localArchetypeId`,
// `localLevel`, `classConfirmed`).
ActorClass local_class_record(const ActorRegistry& registry);

// Learns from one decoded message: owners, scene resets, character records,
// identity blocks, syncs, spawns, despawns and the local player's own RPCs.
void registry_on_message(ActorRegistry& registry, const decode::DecodedMessage& message);
// The dispatcher's first step: the registry of `state` learns from the message.
void registry_learn_step(GameState& state, const decode::DecodedMessage& message);

// A forced name always wins; an unforced one only fills an unset local name
// or replaces one equal to it ignoring ASCII case.
void registry_set_local_identity(ActorRegistry& registry, bool has_id, int32_t id, std::optional<std::string_view> name,
                                 bool force);
void registry_set_local_class(ActorRegistry& registry, std::string_view class_name, bool has_archetype,
                              int32_t archetype_id, bool confirm);
void registry_update_player(ActorRegistry& registry, int32_t actor_id, std::optional<int32_t> archetype_id,
                            std::optional<int32_t> level, bool is_local);
void registry_upsert_player(ActorRegistry& registry, int32_t actor_id, std::string_view name, bool mark_known);
// Empties the scene tables; the local identity and the remembered names and
// classes stay.
void registry_reset_scene(ActorRegistry& registry);
// A skill use votes for the archetype its catalog entry names.
void registry_learn_class(ActorRegistry& registry, int32_t actor_id, std::string_view skill_id, bool is_local);

void set_object_owner(ActorRegistry& registry, int32_t object_id, int32_t owner_id);
void spread_owner_name(ActorRegistry& registry, int32_t actor_id, std::string_view name);
void mark_actor_seen(ActorRegistry& registry, int32_t actor_id);
void forget_local_object(ActorRegistry& registry, int32_t object_id);

bool is_local_object(const ActorRegistry& registry, int32_t id);
bool is_local_actor_id(const ActorRegistry& registry, int32_t id);
// Like is_local_actor_id, but an owner with 25 objects or more is no proof.
bool is_self_object(const ActorRegistry& registry, int32_t id);
bool same_or_linked_actor(const ActorRegistry& registry, int32_t a, int32_t b);
bool is_known_player(const ActorRegistry& registry, int32_t id);

// Placeholders: "Actor <id>" for an unnamed id above 0, "You" for the
// unnamed local actor, "Unknown" for an unnamed id of 0 or less.
inline constexpr std::string_view actor_name_prefix = "Actor ";
inline constexpr std::string_view local_placeholder_name = "You";
inline constexpr std::string_view unknown_actor_name = "Unknown";
std::string actor_name_lookup(const ActorRegistry& registry, int32_t id);
// The lookup, or for a placeholder a plausible name of the same owner.
std::string actor_display_name(const ActorRegistry& registry, int32_t id);

std::optional<ActorClass> owner_confirmed_class(const ActorRegistry& registry, int32_t id);
ActorClass actor_class_info(const ActorRegistry& registry, int32_t id);

}  // namespace lrpm::domain
